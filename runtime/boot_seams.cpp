// SEAM: stand-ins for the window and renderer, the start screen, the video recorder and the iOS
// export, which are built elsewhere. Each is a weak definition: the real one replaces it as soon
// as its code is linked (the renderer's and launcher's libraries must be linked whole, as the
// runtime's guest library is, or a weak stand-in here would keep an archive member out).
//
// Without them the program runs headless: there is no window, and the main thread only waits
// for a reboot request while the game runs on its guest threads.
#include <ctime>

#include "runtime/boot_loop.h"
#include "runtime/log.h"

// SEAM: no window exists, so there is nothing to bring up.
__attribute__((weak)) void ui_window_init() {}

// SEAM: the window's event loop. Headless, it waits for a reboot request, checking every 16 ms.
// It also counts those 16 ms steps as presents (the count runs on across boots, as the real
// present count does), so scripted reboots work without a renderer.
__attribute__((weak)) int ui_run() {
    static u64 presents = 0;
    ui_window_init();
    for (;;) {
        int code = rt_reboot_requested();
        if (code) return code;
        timespec ts{0, 16000000};
        nanosleep(&ts, nullptr);
        reboot_test_frame(++presents);
    }
}

// SEAM: no renderer, nothing to stop, clear or reset.
__attribute__((weak)) void backend_quit() {}
__attribute__((weak)) void backend_reset() {}
__attribute__((weak)) void backend_clear_window() {}
__attribute__((weak)) void backend_guest_memory_reset() {}

// SEAM: no start screen yet: the game starts at once.
__attribute__((weak)) void launcher_run(const char* game_dir) {
    rt_log("[main] the start screen is not part of this build: starting the game from %s\n", game_dir);
}

// SEAM: no video recorder, so never a recording to stop.
__attribute__((weak)) void recorder_stop() {}

// SEAM: the iOS export is not part of this build.
__attribute__((weak)) bool iosexport_run_cli(const char* kit, const char* game_dir) {
    (void)kit;
    (void)game_dir;
    rt_log("[iosexport] failed: the iOS export is not part of this build\n");
    return false;
}
