// The teardown between two boots.
#include "boot/boot_loop.h"
#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[reboot] "

// Everything of one boot that the next must not see, in the order the parts depend on each other.
int boot_teardown(int code) {
    recorder_stop();
    u64 t0 = plat_now_ns();
    kernel_stop_threads(reboot_idle);
    backend_clear_window();
    backend_reset();
    int hooks = hle_run_resets();
    kernel_reset();
    if (!plat_reset_guest(KERNEL_GUEST_LO, KERNEL_GUEST_HI)) {
        rt_fatal_msg("cannot reset guest memory\n");
        rt_fatal_trace();
    }
    backend_guest_memory_reset();
    g_nmodules = 0;
    rt_reboot_take();
    rt_log(LOG_AREA "game torn down in %llums (%d reset hooks)\n", (unsigned long long)((plat_now_ns() - t0) / 1000000), hooks);
    return code;
}
