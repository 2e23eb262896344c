// SEAM: the start screen is built elsewhere. This weak stand-in starts the game at once; the real
// one replaces it as soon as its code is linked (its library must be linked whole, as the runtime's
// guest library is, or this stand-in would keep an archive member out).
#include "boot/boot_loop.h"
#include "plat/log.h"

#define LOG_AREA "[main] "

__attribute__((weak)) void launcher_run(const char* game_dir) {
    rt_log(LOG_AREA "the start screen is not part of this build: starting the game from %s\n", game_dir);
}
