// YQVUZURA_VSYNC_BT: a host backtrace of the first two waits on the display's vsync event, to find
// which part of the game waits for it.
#include <atomic>

#include "core/fatal.h"
#include "guest/hle/services/services.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"

#define LOG_AREA "[vsync-bt] "

void svc_vsync_backtrace(const GuestCpu* cpu, const u32* handles, i32 count, i64 timeout) {
    static int vsync_bt = -1;
    static std::atomic<int> vsync_bt_n{0};
    if (!rt_env_flag(&vsync_bt, "YQVUZURA_VSYNC_BT")) return;
    u32 vh = vi_vsync_handle();
    for (i32 i = 0; i < count; i++) {
        if (handles[i] != vh || vh == 0) continue;
        if (vsync_bt_n.fetch_add(1) < 2) {
            rt_log(LOG_AREA "wait on vsync (%d handles, timeout %lld) lr %llx:\n", count, (long long)timeout,
                   (unsigned long long)cpu->x[30]);
            plat_print_backtrace();
        }
        return;
    }
}
