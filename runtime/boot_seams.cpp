// SEAM: stand-ins for the start screen and the iOS export, which are built
// elsewhere. Each is a weak definition: the real one replaces it as soon as its code is linked
// (their libraries must be linked whole, as the runtime's guest library is, or a weak stand-in
// here would keep an archive member out).
#include "runtime/boot_loop.h"
#include "runtime/log.h"

// SEAM: no start screen yet: the game starts at once.
__attribute__((weak)) void launcher_run(const char* game_dir) {
    rt_log("[main] the start screen is not part of this build: starting the game from %s\n", game_dir);
}

// SEAM: the iOS export is not part of this build.
__attribute__((weak)) bool iosexport_run_cli(const char* kit, const char* game_dir) {
    (void)kit;
    (void)game_dir;
    rt_log("[iosexport] failed: the iOS export is not part of this build\n");
    return false;
}
