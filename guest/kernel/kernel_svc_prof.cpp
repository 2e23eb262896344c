// The SVC profile's counts (YQVUZURA_PROF_SVC): calls and time per thread row and call, logged and
// cleared every two seconds.
#include <atomic>
#include <cstdio>

#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"

// Adds each finished call's time and count to tables of 32 rows, using relaxed atomics so that
// threads sharing a row lose no update. When the interval is over, callers compete to replace
// prof_report_ns; of those that read the same old stamp one wins and prints.
#define LOG_AREA "[svcprof] "

namespace {

u64 svc_wait_ns[32][SVC_LAST + 1];
u64 svc_calls[32][SVC_LAST + 1];
std::atomic<u64> prof_report_ns{0};

void report() {
    for (int r = 0; r < 32; r++) {
        char line[2048];
        int len = snprintf(line, sizeof line, LOG_AREA "t%d", r);
        bool any = false;
        for (u32 i = 0; i <= SVC_LAST; i++) {
            // Swapping in zero reads and clears in one step, so a call counted meanwhile lands in
            // this report or the next.
            u64 c = __atomic_exchange_n(&svc_calls[r][i], 0, __ATOMIC_RELAXED);
            u64 w = __atomic_exchange_n(&svc_wait_ns[r][i], 0, __ATOMIC_RELAXED);
            if (!c) continue;
            any = true;
            if (len < (int)sizeof line - 48)
                len += snprintf(line + len, sizeof line - (size_t)len, " %02x:%llu/%llums", i,
                                (unsigned long long)c, (unsigned long long)(w / 1000000));
        }
        if (any) rt_log("%s\n", line);
    }
}

}  // namespace

// Neither index is checked here: row must be 0 to 31 and n at most SVC_LAST.
void svc_prof_count(int row, u32 n, u64 dt, u64 now) {
    __atomic_add_fetch(&svc_wait_ns[row][n], dt, __ATOMIC_RELAXED);
    __atomic_add_fetch(&svc_calls[row][n], 1, __ATOMIC_RELAXED);
    u64 last = prof_report_ns.load(std::memory_order_relaxed);
    if (now - last > 2000000000 && prof_report_ns.compare_exchange_strong(last, now)) report();
}
