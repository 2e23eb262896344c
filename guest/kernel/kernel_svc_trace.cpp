// The SVC entry: every system call of the game passes here, and with YQVUZURA_TRACE_SVC set each is
// logged with its arguments and results.
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"

#define LOG_AREA "[svc] "

void svc_entry(GuestCpu* cpu, u32 n, u64 pc) {
    static int prof = -1;
    if (rt_env_flag(&prof, "YQVUZURA_PROF_SVC") && n <= SVC_LAST) {
        svc_profiled(cpu, n, pc);
        return;
    }
    static int trace = -1;
    if (!rt_env_flag(&trace, "YQVUZURA_TRACE_SVC")) {
        svc_impl(cpu, n, pc);
        return;
    }
    u64 a0 = cpu->x[0], a1 = cpu->x[1], a2 = cpu->x[2], a3 = cpu->x[3];
    svc_impl(cpu, n, pc);
    rt_log(LOG_AREA "%02x(%llx, %llx, %llx, %llx) -> %llx %llx %llx  @%llx\n", n, (unsigned long long)a0,
           (unsigned long long)a1, (unsigned long long)a2, (unsigned long long)a3, (unsigned long long)cpu->x[0],
           (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[2], (unsigned long long)pc);
}
