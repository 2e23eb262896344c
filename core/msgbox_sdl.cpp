/*
 * Turns the caller's labels into SDL button records whose ids are their indices, so the id SDL
 * reports is already the return value; a build without SDL3 answers -1.
 */
#include "core/msgbox.h"

#ifdef ZV_HAVE_SDL3
#include <SDL3/SDL.h>

#include <vector>

int rt_sdl_message_box(int kind, const char* title, const char* text, const char* const* buttons,
                       int nbuttons, int enter_default, int escape_default) {
    static const char* const ok[] = {"OK"};
    // Both defaults move to the single OK button, since indices meant for a missing list could
    // point past it.
    if (!buttons || nbuttons <= 0) {
        buttons = ok;
        nbuttons = 1;
        enter_default = escape_default = 0;
    }
    std::vector<SDL_MessageBoxButtonData> data((size_t)nbuttons);
    for (int i = 0; i < nbuttons; i++) {
        SDL_MessageBoxButtonFlags flags = 0;
        if (i == enter_default) flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
        if (i == escape_default) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        data[(size_t)i] = SDL_MessageBoxButtonData{flags, i, buttons[i]};
    }
    SDL_MessageBoxData box{};
    box.flags = kind == 2 ? SDL_MESSAGEBOX_ERROR
              : kind == 1 ? SDL_MESSAGEBOX_WARNING
                          : SDL_MESSAGEBOX_INFORMATION;
    box.title = title;
    box.message = text;
    box.numbuttons = nbuttons;
    box.buttons = data.data();
    int chosen = -1;
    // chosen can stay negative after a successful call: an escape_default of 1 then returns 1, and
    // a negative one returns button 0.
    if (!SDL_ShowMessageBox(&box, &chosen)) return -1;
    // Closing the box without a button counts as the escape choice.
    return chosen >= 0 ? chosen : (escape_default >= 0 ? escape_default : 0);
}
#else
int rt_sdl_message_box(int, const char*, const char*, const char* const*, int, int, int) {
    return -1;
}
#endif
