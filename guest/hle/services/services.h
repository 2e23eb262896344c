// The system services' state and entry points that other parts of the runtime (and the tests)
// reach: the display's vsync, the applet message queue, the reset hooks, the fonts, and the
// neighbours the services call (controller vibration, the window's focus, the keyboard entry).
#pragma once
#include "guest/guest.h"
#include "guest/kernel/kernel.h"
#include "plat/types.h"

// ---- Display and vsync ------------------------------------------------------------------------------

constexpr u64 VSYNC_PERIOD_NS = 16666667;
extern u64 g_vsync_count;  // vsync signals so far (atomic increment)
extern u64 g_vsync_ns;     // plat_now_ns of the latest signal
extern KernelEvent* vsync_event;
extern u32 vsync_w, vsync_r;
extern u64 g_native_window;

u32 vi_vsync_handle();
// The first part of GetDisplayVsyncEvent: the event (and the vsync thread) once per process,
// fresh handles once per boot; answers the readable handle.
u32 vi_vsync_handles();
// Whether this tick counts and signals (off while the game is held for an unfocused window).
bool vsync_should_signal();
// One tick's schedule: the base of the next period after a wake-up at now for deadline; logs a
// late wake-up (the first 40 of the process).
u64 vsync_next_base(u64 deadline, u64 now);
void vi_reset();

// ---- Applet ------------------------------------------------------------------------------------------

constexpr u32 AM_RESULT_NO_MESSAGE = 0x680;
constexpr u32 AM_RESULT_NO_LAUNCH_PARAMETER = 0x480;
extern const u8 g_user_id[16];
void am_reset();

// ---- Time, hid, fonts ----------------------------------------------------------------------------

void hid_reset();
void time_reset();
extern u32 g_shmem_handle;
void pl_reset();
constexpr int PL_FONTS = 6;
struct PlFont {
    u64 addr;
    u64 size;
};
extern PlFont fonts[PL_FONTS];
// The entry that answers for a font type (loads every font on the first call of a boot).
const PlFont* font_for(u32 type);
// true when the TrueType font maps the code point to a glyph.
bool font_has(const u8* font, u64 size, u32 cp);
bool load_one_checked(const char* path, PlFont* entry, bool glyph_check);

// ---- Neighbours ------------------------------------------------------------------------------------

// Controller vibration (the input code). value: low-band amplitude, low-band frequency,
// high-band amplitude, high-band frequency.
void input_rumble_send(u32 handle, const float value[4]);
void input_rumble_get(float out[4], u32 handle);
void input_rumble_permit(int flag);
int input_rumble_permitted();
// Device index 0 or 1 of a vibration device handle, -1 when the handle has no device.
int input_vibration_device(u32 handle);

// The window's focus: the window code registers its query when the window exists; without one
// there is no window and so no focus. Vsync is held while it is 0 and the user asked to pause
// unfocused.
using ViFocusQuery = int (*)();
void vi_set_focus_query(ViFocusQuery query);
int vi_window_focused();

// The in-game menu's text entry, registered from above: blocks the game thread until the entry
// ends; 1 with the confirmed text in out, else 0. Without one every entry counts as cancelled.
using SwkbdEntry = int (*)(const char* initial, int max_len, char* out, int out_size);
void swkbd_set_entry(SwkbdEntry entry);
