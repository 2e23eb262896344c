// The mouse cursor hides while keys or a gamepad are in use and comes back when the mouse moves
// a little more than a nudge, is clicked or wheeled.
#include <SDL3/SDL.h>

#include <cmath>

#include "media/input_internal.h"
#include "plat/log.h"

#define LOG_AREA "[cursor] "

namespace {

constexpr int HIDE_AXIS = 12001;
constexpr float SHOW_TRAVEL = 6.0f;
constexpr u32 SC_FIRST_MODIFIER = 224, SC_LAST_MODIFIER = 231;

bool g_hidden = false;
float g_travel = 0.0f;

void hide(const char* why) {
    if (g_hidden) return;
    SDL_HideCursor();
    g_hidden = true;
    g_travel = 0.0f;
    rt_log(LOG_AREA "hidden (%s): SDL cursor visible=%d\n", why, SDL_CursorVisible() ? 1 : 0);
}

void show(const char* why) {
    if (!g_hidden) return;
    SDL_ShowCursor();
    g_hidden = false;
    rt_log(LOG_AREA "shown (mouse %s): SDL cursor visible=%d\n", why, SDL_CursorVisible() ? 1 : 0);
}

}  // namespace

void input_cursor_event(const SDL_Event* e) {
    switch (e->type) {
        case SDL_EVENT_KEY_DOWN:
            if (!e->key.repeat && (e->key.scancode < SC_FIRST_MODIFIER || e->key.scancode > SC_LAST_MODIFIER))
                hide("key");
            return;
        case SDL_EVENT_GAMEPAD_AXIS_MOTION:
            if (e->gaxis.value >= HIDE_AXIS || e->gaxis.value <= -HIDE_AXIS) hide("controller");
            return;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN: hide("controller"); return;
        case SDL_EVENT_MOUSE_MOTION:
            if (!g_hidden) return;
            g_travel += std::fabs(e->motion.xrel) + std::fabs(e->motion.yrel);
            if (g_travel > SHOW_TRAVEL) show("moved");
            return;
        case SDL_EVENT_MOUSE_BUTTON_DOWN: show("button"); return;
        case SDL_EVENT_MOUSE_WHEEL: show("wheel"); return;
        default: return;
    }
}

bool input_cursor_hidden() { return g_hidden; }
