// The monotonic clock, per-thread CPU time and sleeping to a deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plat/plat.h"

namespace {

u64 mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

void spin_ns(u64 ns) {
    u64 end = plat_now_ns() + ns;
    while (plat_now_ns() < end) {
    }
}

}  // namespace

TEST(Clock, IsTheMonotonicClockInNanosecondsAndNeverGoesBack) {
    u64 a = mono_ns(), now = plat_now_ns(), b = mono_ns();
    EXPECT_LE(a, now);
    EXPECT_LE(now, b);
    std::atomic<bool> back{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            u64 last = plat_now_ns();
            for (int i = 0; i < 200000; i++) {
                u64 v = plat_now_ns();
                if (v < last) back = true;
                last = v;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(back.load());
}

TEST(ThreadCpu, CountsOnlyTheCallingThreadsWork) {
    u64 c0 = plat_thread_cpu_ns(), w0 = plat_now_ns();
    spin_ns(20000000);
    u64 c1 = plat_thread_cpu_ns(), w1 = plat_now_ns();
    EXPECT_GT(c1, c0);
    // One thread cannot use more CPU time than time passed (the two clocks are read a moment apart).
    EXPECT_LE(c1 - c0, w1 - w0 + 1000000);
    // Time spent asleep, or another thread's work, is not this thread's CPU time.
    u64 c2 = plat_thread_cpu_ns(), w2 = plat_now_ns();
    std::thread busy([] { spin_ns(30000000); });
    busy.join();
    plat_sleep_until_ns(plat_now_ns() + 20000000);
    u64 c3 = plat_thread_cpu_ns(), w3 = plat_now_ns();
    EXPECT_LT(c3 - c2, (w3 - w2) / 2);
}

TEST(Sleep, NeverReturnsBeforeTheDeadline) {
    struct Case { const char* what; i64 offset_ns; } cases[] = {
        {"far past", INT64_MIN}, {"just past", -1000000}, {"now", 0},
        {"spun only (50 us)", 50000}, {"spun only (150 us)", 150000}, {"just over the spin limit", 250000},
        {"1 ms", 1000000}, {"10 ms", 10000000},
    };
    for (const Case& c : cases) {
        u64 now = plat_now_ns();
        u64 deadline = c.offset_ns == INT64_MIN ? 0 : (u64)((i64)now + c.offset_ns);
        plat_sleep_until_ns(deadline);
        EXPECT_GE(plat_now_ns(), deadline) << c.what;
    }
}

namespace {
std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms++; }
}  // namespace

TEST(Sleep, SignalsDoNotCutTheSleepShort) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: every signal interrupts the sleep
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval it = {{0, 500}, {0, 500}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    u64 deadline = plat_now_ns() + 30000000;
    plat_sleep_until_ns(deadline);
    u64 woke = plat_now_ns();
    itimerval stop = {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(woke, deadline);
    EXPECT_GT(g_alarms.load(), 0);
}
