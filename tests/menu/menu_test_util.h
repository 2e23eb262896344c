// The menu's neighbours as counting fakes, and helpers to make SDL events and read the queue.
#pragma once
#include <SDL3/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "menu/menu.h"
#include "menu/menu_internal.h"

namespace menu_test {

struct Calls {
    int input_resets, capture_cancels, saves, record_toggles, osk_cancels, preview_resets;
    bool chord;           // bind_menu_pressed answers true
    bool capture_takes;   // bind_capture_event consumes
    int pad_key;          // what ui_pad_key answers
};
inline Calls g_calls;

inline SDL_Event key(SDL_EventType type, SDL_Keycode k, SDL_Scancode sc, bool repeat = false, SDL_Keymod mod = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.key = k;
    e.key.scancode = sc;
    e.key.repeat = repeat;
    e.key.mod = mod;
    e.key.down = type == SDL_EVENT_KEY_DOWN;
    return e;
}

inline SDL_Event axis(SDL_GamepadAxis a, i16 value) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.axis = (u8)a;
    e.gaxis.value = value;
    return e;
}

inline SDL_Event pad(SDL_EventType type, SDL_GamepadButton b) {
    SDL_Event e{};
    e.type = type;
    e.gbutton.button = (u8)b;
    e.gbutton.down = type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    return e;
}

inline SDL_Event text(const char* t) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.text = t;
    return e;
}

inline SDL_Event motion(float x, float y) {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

inline std::vector<QEvent> drain() {
    std::vector<QEvent> v;
    menu_take_events(&v);
    return v;
}

// Closed, idle, nothing queued, no calls counted.
inline void reset_all() {
    menu_reset();
    menu_set_text_busy(false);
    menu_set_window_pixels(1.0f, 0, 0);
    menu_drop_events();
    g_calls = Calls{};
}

}  // namespace menu_test

// The neighbours, placed once in each test program (they replace the program's own definitions,
// so they must be ordinary, not inline, definitions).
#define MENU_TEST_NEIGHBOURS                                                                    \
    void input_reset() { menu_test::g_calls.input_resets++; }                                   \
    void bind_capture_cancel() { menu_test::g_calls.capture_cancels++; }                        \
    bool bind_capture_event(const SDL_Event*) { return menu_test::g_calls.capture_takes; }      \
    bool bind_menu_pressed(int, u32) { return menu_test::g_calls.chord; }                       \
    bool settings_save() { return menu_test::g_calls.saves++, true; }                           \
    void recorder_toggle() { menu_test::g_calls.record_toggles++; }                             \
    void osk_cancel() { menu_test::g_calls.osk_cancels++; }                                     \
    void preview_reset() { menu_test::g_calls.preview_resets++; }                               \
    ImGuiKey ui_pad_key(uint32_t, uint8_t, bool) { return (ImGuiKey)menu_test::g_calls.pad_key; }
