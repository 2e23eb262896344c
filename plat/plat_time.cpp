// The program's one monotonic clock, per-thread CPU time and precise sleeping to a deadline.
#include <cerrno>
#include <ctime>

#include "plat/plat.h"

namespace {

constexpr u64 NS = 1000000000ull;
// Below this much remaining time the kernel's wake-up latency is larger than the wait itself, so
// the rest is spun; longer waits sleep until this early margin before the deadline.
constexpr u64 SPIN_BELOW_NS = 200000;
constexpr u64 WAKE_EARLY_NS = 100000;

u64 ns_of(const timespec& ts) { return (u64)ts.tv_sec * NS + (u64)ts.tv_nsec; }

}  // namespace

u64 plat_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns_of(ts);
}

// The kernel keeps each thread's CPU time in nanoseconds already, so no cycle-counter calibration
// is needed.
u64 plat_thread_cpu_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return ns_of(ts);
}

void plat_sleep_until_ns(u64 deadline) {
    for (;;) {
        u64 now = plat_now_ns();
        if (now >= deadline) return;
        u64 r = deadline - now;
        if (r < SPIN_BELOW_NS) {
            __builtin_ia32_pause();
            continue;
        }
        // An absolute wake-up on the same clock as plat_now_ns: no drift from the time spent
        // getting here, and a signal that cuts the sleep short just goes round the loop.
        u64 wake = deadline - WAKE_EARLY_NS;
        timespec ts;
        ts.tv_sec = (time_t)(wake / NS);
        ts.tv_nsec = (long)(wake % NS);
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc != 0 && rc != EINTR) {
            timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
}

void plat_nap_ns(u64 ns) {
    timespec ts{(time_t)(ns / NS), (long)(ns % NS)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
