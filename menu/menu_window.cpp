// The window changes only the main thread may make (fullscreen, SDL text input, the scripted size
// and position) and the remembered window size.
#include <SDL3/SDL.h>

#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "gpu/device/device.h"
#include "core/settings.h"

namespace {

constexpr int MIN_REMEMBERED_W = 320;
constexpr int MIN_REMEMBERED_H = 180;

SDL_Window* g_remember_win;

}  // namespace

void rt_window_size(int* width, int* height) {
    const Settings& s = g_settings;
    if (!s.remember_window || s.window_width < MIN_REMEMBERED_W || s.window_height < MIN_REMEMBERED_H) return;
    *width = s.window_width;
    *height = s.window_height;
}

void rt_window_remember(SDL_Window* window) { g_remember_win = window; }

// On the main thread at the window's close, while SDL and the window still exist: an exit handler
// could run after SDL is gone or beside threads still drawing.
void rt_window_closing(SDL_Window* window) {
    if (!window || window != g_remember_win || !g_settings.remember_window) return;
    if (SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED)) return;
    int w = 0, h = 0;
    if (!SDL_GetWindowSize(window, &w, &h)) return;
    if (w == g_settings.window_width && h == g_settings.window_height) return;
    g_settings.window_width = w;
    g_settings.window_height = h;
    settings_save();
}

void menu_apply_window_requests(SDL_Window* window) {
    static bool text_input = false;
    static bool first = true;
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    menu_set_window_pixels(SDL_GetWindowPixelDensity(window), w, h);
    bool want_text = menu_is_open() || menu_kbd() == KBD_TYPING;
    if (want_text != text_input) {
        if (want_text) SDL_StartTextInput(window);
        else SDL_StopTextInput(window);
        text_input = want_text;
    }
    if (menu_take_fullscreen_apply() || first) SDL_SetWindowFullscreen(window, g_settings.fullscreen);
    first = false;
    ui_window_requests_apply(window);
}
