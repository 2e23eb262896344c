// SEAM: the iOS export is built elsewhere. This weak stand-in refuses; the real one replaces it as
// soon as its code is linked (its library must be linked whole, as the runtime's guest library is,
// or this stand-in would keep an archive member out).
#include "boot/boot_loop.h"
#include "plat/log.h"

#define LOG_AREA "[iosexport] "

__attribute__((weak)) bool iosexport_run_cli(const char* kit, const char* game_dir) {
    (void)kit;
    (void)game_dir;
    rt_log(LOG_AREA "failed: the iOS export is not part of this build\n");
    return false;
}
