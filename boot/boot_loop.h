// The program's spine: the guest-range reservation before main, start-up, the first-start build
// window, the boot loop that loads and runs the game once per boot, reboot requests and the
// teardown between two boots.
#pragma once
#include <cstddef>

#include "core/reboot.h"
#include "guest/code/cpu.h"
#include "plat/types.h"

constexpr int BOOT_REEXEC_MAX = 20;

// Set before main when the guest range is ours.
extern bool g_guest_reserved;

// ---- Pure start-up decisions ----------------------------------------------------------------------

// "main.npdm": the main thread's priority and stack size, and the system resource size when the
// file carries one (has_resource).
struct NpdmInfo {
    i32 priority = 44;
    u32 stack = 0x100000;
    bool has_resource = false;
    u64 resource = 0;
};
// Never fails: a missing, short or foreign file gives the defaults.
NpdmInfo npdm_read(const char* path);

struct StartScreen {
    bool allowed;  // the start screen may be shown at a return to it
    bool play;     // the start screen is skipped now
    bool show;     // the start screen is shown before the next boot
};
// version_key: the recognised game version's key, null when the files are not recognised.
// force_launcher: YQVUZURA_FORCE_LAUNCHER is set.
StartScreen boot_start_screen(bool play, const char* version_key, bool force_launcher);

// ---- Start-up and the boot loop -------------------------------------------------------------------

// Everything main does after the crash handler and the message-box implementation are in place.
int boot_main(int argc, char** argv);
// Logs why this run is a re-run of the program, when it is one.
void boot_log_restart();
// Everything of one boot that the next must not see, in the order the parts depend on each other;
// returns code.
int boot_teardown(int code);

void first_start_build(const char* game_dir);
bool first_start_draw(double fraction, const char* text);
bool first_start_cancelled();

// The runtime-loader callbacks handed to the game's entry (HLE functions).
int rtld_init_sdk(GuestCpu* cpu);
int rtld_init_main(GuestCpu* cpu);
int rtld_fini(GuestCpu* cpu);

// The teardown's idle step: drains window events, ends the process when the window closes.
void reboot_idle();

// ---- Neighbours -----------------------------------------------------------------------------------
// The window and renderer, the start screen and the video recorder.
void ui_window_init();
int ui_run();
void backend_quit();
void backend_reset();
void backend_clear_window();
void backend_guest_memory_reset();
extern "C" void launcher_run(const char* game_dir);
