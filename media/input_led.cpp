// The controller light: only noticed and logged; no colour is ever set.
#include <SDL3/SDL.h>

#include "media/input_internal.h"
#include "guest/hle/hle.h"
#include "plat/log.h"

#define LOG_AREA "[led] "

namespace {
SDL_JoystickID g_examined = 0;
}

void input_led_forget() { g_examined = 0; }

void input_led_poll() {
    SDL_Gamepad* p = input_pad();
    if (!p || g_input.host_test.load()) {
        g_examined = 0;
        return;
    }
    SDL_JoystickID id = SDL_GetGamepadID(p);
    if (id == g_examined) return;
    g_examined = id;
    if (SDL_GetBooleanProperty(SDL_GetGamepadProperties(p), SDL_PROP_GAMEPAD_CAP_RGB_LED_BOOLEAN, false)) {
        const char* name = SDL_GetGamepadName(p);
        rt_log(LOG_AREA "%s has a light\n", name ? name : "");
    }
}

void input_led_stop() {}
void input_led_reset() {}

RT_RESET(input_led_reset, RESET_INPUT_LED);
