// The SVC profile's timing (YQVUZURA_PROF_SVC): every call is timed and counted, and the main
// thread's waits and any call over 10 ms are logged as they end.
#include <atomic>

#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[slow] "

namespace {

std::atomic<u32> slow_lines{0};

}  // namespace

void svc_profiled(GuestCpu* cpu, u32 n, u64 pc) {
    u64 a0 = cpu->x[0], a1 = cpu->x[1], a2 = cpu->x[2], a3 = cpu->x[3], lr = cpu->x[30];
    u32 h0 = (n == SVC_WAIT_SYNCHRONIZATION && (i32)a2 > 0) ? *reinterpret_cast<const u32*>(a1) : 0;
    u64 t0 = plat_now_ns();
    svc_impl(cpu, n, pc);
    u64 now = plat_now_ns();
    u64 dt = now - t0;
    u64 tid = t_cur ? t_cur->id : 0;
    bool slow = (tid == KERNEL_FIRST_THREAD_ID && (n == SVC_WAIT_SYNCHRONIZATION || n == SVC_WAIT_FOR_ADDRESS)) ||
                (dt > 10000000 && n != SVC_SLEEP_THREAD && n != SVC_WAIT_PROCESS_WIDE_KEY_ATOMIC);
    if (slow && slow_lines.fetch_add(1, std::memory_order_relaxed) < 20000)
        rt_log(LOG_AREA "t%llu svc%02x %llums a=%llx,%llx,%llx,%llx h0=%x lr=%llx\n", (unsigned long long)tid, n,
               (unsigned long long)(dt / 1000000), (unsigned long long)a0, (unsigned long long)a1,
               (unsigned long long)a2, (unsigned long long)a3, h0, (unsigned long long)lr);
    svc_prof_count(t_cur ? (int)(tid % 32) : 31, n, dt, now);
}
