// Helpers of the input tests: an SDL session on the dummy video driver, virtual gamepads of each
// prompt family, and the event loop's order of calls for the events SDL reports.
#pragma once
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "media/bind.h"
#include "media/input.h"
#include "guest/code/cpu.h"
#include "plat/plat.h"
#include "tests/guest_range.h"

// Defined by each test program (INPUT_TEST_NEIGHBOURS below).
u64 renderer_present_count();

namespace input_test {

// The neighbours the input code asks, steered by the tests (the test program's definitions
// replace the program's stand-ins).
struct Neighbours {
    std::atomic<bool> menu_open{false}, captured{false};
    std::atomic<u64> presented{0};
    std::atomic<int> record_starts{0}, record_stops{0};
};
inline Neighbours g_n;

enum Family { NINTENDO = 0, XBOX = 1, PLAYSTATION = 2 };

struct PadKind {
    Family family;
    u16 vendor, product;
    const char* name;
};
inline const PadKind k_pads[] = {
    {NINTENDO, 0x057e, 0x2009, "Test Switch Pro"},
    {XBOX, 0x045e, 0x028e, "Test Xbox 360"},
    {PLAYSTATION, 0x054c, 0x05c4, "Test DualShock 4"},
};

struct RumbleLog {
    std::vector<std::pair<u16, u16>> calls;
};

inline bool SDLCALL record_rumble(void* user, Uint16 low, Uint16 high) {
    static_cast<RumbleLog*>(user)->calls.push_back({low, high});
    return true;
}

// A virtual gamepad with every button and axis, attached at construction, detached (and the
// removal handled) at destruction.
struct VirtualPad {
    SDL_JoystickID id = 0;
    SDL_Joystick* joy = nullptr;
    RumbleLog rumble;
    explicit VirtualPad(const PadKind& k) {
        SDL_VirtualJoystickDesc d;
        SDL_INIT_INTERFACE(&d);
        d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        d.vendor_id = k.vendor;
        d.product_id = k.product;
        d.naxes = SDL_GAMEPAD_AXIS_COUNT;
        d.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        d.button_mask = (1u << SDL_GAMEPAD_BUTTON_COUNT) - 1;
        d.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1;
        d.name = k.name;
        d.userdata = &rumble;
        d.Rumble = record_rumble;
        id = SDL_AttachVirtualJoystick(&d);
        joy = id ? SDL_OpenJoystick(id) : nullptr;
        // A full-range axis at 0 is a half-pulled trigger: the triggers start released.
        axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
        axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
    }
    ~VirtualPad() { detach(); }
    void detach();
    void button(int b, bool down) { SDL_SetJoystickVirtualButton(joy, b, down); }
    void axis(int a, i16 v) { SDL_SetJoystickVirtualAxis(joy, a, v); }
};

// Hands every queued event to the input code in the event loop's order (no menu is there).
inline void pump() {
    SDL_UpdateJoysticks();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        input_rumble_poll();
        if (e.type == SDL_EVENT_QUIT) continue;
        if (input_user_blocked(&e)) continue;
        input_cursor_event(&e);
        input_handle_event(&e);
    }
}

inline void VirtualPad::detach() {
    if (!id) return;
    if (joy) SDL_CloseJoystick(joy);
    SDL_DetachVirtualJoystick(id);
    id = 0;
    joy = nullptr;
    pump();
}

// One key event as SDL's keyboard would report it.
inline void key(SDL_Scancode sc, bool down, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    e.key.repeat = repeat;
    e.key.which = 1;
    SDL_PushEvent(&e);
    pump();
}

// The guest range, reserved once per process: the game's records live there.
// SDL with the dummy video driver, the gamepad subsystem and the input state back at rest.
struct SdlInput : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(zvt::guest_range_reserved()) << "the guest range is taken in this process";
        SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_EVENTS)) << SDL_GetError();
        rest();
    }
    void TearDown() override {
        rest();
        SDL_Quit();
    }
    static void rest() {
        pump();
        input_reset();
        input_pad_poll();
        bind_reset(true);
        bind_reset(false);
        g_n.menu_open = false;
        g_n.captured = false;
        g_n.presented = 0;
        input_set_frame_counter(renderer_present_count);
    }
};

constexpr u64 k_record = 0x7100000000ull, k_id = 0x7100000100ull;

// Reads the controller as the game does: a 40-byte record in guest memory.
struct NpadRecord {
    i64 sampling;
    u64 buttons;
    i32 lx, ly, rx, ry;
    u32 attributes, reserved;
};

// GetNpadState for controller id: the record as the game sees it.
inline NpadRecord read_pad(u32 id = 0) {
    *reinterpret_cast<u32*>(k_id) = id;
    GuestCpu cpu{};
    cpu.x[0] = k_record;
    cpu.x[1] = k_id;
    input_fill_state(&cpu);
    NpadRecord r;
    memcpy(&r, reinterpret_cast<const void*>(k_record), sizeof r);
    return r;
}

}  // namespace input_test

// The test program's neighbours, placed once in each test program (they replace the program's
// weak stand-ins, so they must be ordinary, not inline, definitions).
#define INPUT_TEST_NEIGHBOURS                                                        \
    bool menu_is_open() { return input_test::g_n.menu_open; }                       \
    bool menu_input_captured() { return input_test::g_n.captured; }                 \
    u64 renderer_present_count() { return input_test::g_n.presented; }              \
    void recorder_start() { input_test::g_n.record_starts++; }                      \
    void recorder_stop() { input_test::g_n.record_stops++; }
