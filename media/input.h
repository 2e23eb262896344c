// Host input: the keyboard and gamepads as SDL reports them on the main thread, turned into one
// controller state that the game reads on its own threads; rumble and the controller light; and
// the scripted input of automated runs.
//
// Writers run on the main thread (events) and on the presenting thread (scripts); guest threads
// read. Every word a reader sees is an atomic.
#pragma once
#include <atomic>

#include "plat/types.h"

union SDL_Event;
struct GuestCpu;

constexpr u32 INPUT_TEST_DEVICE = 0x7E57;  // device id of every event the scripts push
constexpr i32 INPUT_STICK_MAX = 32767;     // full deflection of a controller stick axis

// Game button set bits 0..15 (the binding slots); 16..23 are stick directions.
enum InputButton : u64 {
    INPUT_A = 1ull << 0, INPUT_B = 1ull << 1, INPUT_X = 1ull << 2, INPUT_Y = 1ull << 3,
    INPUT_LSTICK = 1ull << 4, INPUT_RSTICK = 1ull << 5, INPUT_L = 1ull << 6, INPUT_R = 1ull << 7,
    INPUT_ZL = 1ull << 8, INPUT_ZR = 1ull << 9, INPUT_PLUS = 1ull << 10, INPUT_MINUS = 1ull << 11,
    INPUT_LEFT = 1ull << 12, INPUT_UP = 1ull << 13, INPUT_RIGHT = 1ull << 14, INPUT_DOWN = 1ull << 15,
};

// ---- Host input (main thread) ----------------------------------------------------------------------
void input_handle_event(const SDL_Event* e);
void input_pad_poll();
void input_reset();
void input_reboot_reset();
void input_cursor_event(const SDL_Event* e);
bool input_cursor_hidden();
u32 input_active_pad();
bool input_gamepad_connected();
void input_apply_background();
void input_load_user_mappings();
int input_family_of_type(int sdl_gamepad_type);
int input_pad_family();
int input_menu_family(u32 joystick_id);
u64 input_buttons_now();

// ---- Controller state for the game -------------------------------------------------------------
constexpr u64 INPUT_STATE_SIZE = 40;
// fill_state: x0 the 40-byte state record, x1 the address of the controller id.
void input_fill_state(GuestCpu* cpu);
// Device index 0/1 of a vibration handle, -1 when the handle has no device.
int input_vibration_device(u32 handle);

// ---- Rumble and light ----------------------------------------------------------------------------
void input_rumble_send(u32 handle, const float value[4]);
void input_rumble_get(float out[4], u32 handle);
void input_rumble_permit(int flag);
int input_rumble_permitted();
extern "C" void input_rumble_pulse(u32 low, u32 high, u32 ms);
void input_rumble_poll();
void input_rumble_stop();
void input_rumble_reset();
void input_led_poll();
void input_led_stop();
void input_led_reset();

// ---- Scripted input (presenting thread) --------------------------------------------------------------
void input_frame(u64 frame);
bool input_user_blocked(const SDL_Event* e);
extern "C" void input_script_state(u64* buttons, i32* x, i32* y);

// ---- Flags shared with other parts (plain words, exported to the game library; every access is an
// __atomic builtin) ---------------------------------------------------------------------------------
extern "C" {
extern int g_debug_frame_request;  // set by F9, taken by the next present
extern int g_interp_ring_request;  // set by F10 and Backslash
extern int g_inject_plus;          // the movie player's skip: Plus for ten presented frames
}

// ---- Neighbours (the menu and the recorder) ------------------------------------------------------------
bool menu_input_captured();
bool menu_is_open();
void recorder_start();
void recorder_stop();
extern "C" {
extern u32 g_window_resize_request;  // width << 16 | height
extern u64 g_window_move_request;    // bit 63 | (x + 32768) << 16 | (y + 32768)
}
// A window shot's path, written by a script's shot item (the first byte last) and taken by the next
// present.
extern "C" char g_window_shot_request[256];

// The number of frames presented so far, which the taps' latch and the Plus injection count in.
// The present path is above this library, so the program's start-up hands its counter down; none
// (the start) counts 0.
using InputFrameCounter = u64 (*)();
void input_set_frame_counter(InputFrameCounter count);
