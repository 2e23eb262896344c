// State shared between the input files. Guest threads read the words marked "read by the game".
#pragma once
#include <atomic>

#include "media/bind.h"
#include "media/input.h"

struct SDL_Gamepad;

struct InputShared {
    // Read by the game.
    std::atomic<u64> key_buttons{0}, pad_buttons{0};
    std::atomic<i32> key_lx{0}, key_ly{0}, key_rx{0}, key_ry{0};
    std::atomic<i32> pad_lx{0}, pad_ly{0}, pad_rx{0}, pad_ry{0};
    std::atomic<u64> press_unseen{0}, tap_buttons{0};
    std::atomic<u64> script_buttons{0};
    std::atomic<i32> script_lx{0}, script_ly{0}, script_rx{0}, script_ry{0};
    // Written by the scripts on the presenting thread, read by the main thread.
    std::atomic<bool> host_test{false};
    std::atomic<u8> keys_down[BIND_SCANCODES]{}, test_keys[BIND_SCANCODES]{};
    std::atomic<u32> test_pad{0};
    std::atomic<i32> test_lx{0}, test_ly{0};
    std::atomic<int> pad_family{0};
    std::atomic<u32> pad_id{0};  // SDL joystick id of the active pad, 0 none
};
extern InputShared g_input;

// The active gamepad; main thread only.
SDL_Gamepad* input_pad();

void input_recompute_keyboard();
void input_recompute_pad();
// The press latch: pressed bits marked, released bits turned into taps when never seen.
void input_latch(u64 pressed, u64 released);

// Rumble book-keeping the pad switch resets (main thread).
void input_rumble_forget_sent();
void input_rumble_clear_values();
void input_rumble_heartbeat(u64 ticks_ms);
void input_led_forget();
// The prompt family parsed from YQVUZURA_PAD_TYPE, -1 when it is not set.
int input_env_pad_type();

// Guest address of the game's controller object, 0 until the first read of controller 0.
u64 input_controller_object();

// Scripts' cached environment, read once per process.
const char* input_env(const char* name);
