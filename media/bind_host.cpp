// Which host button drives a game button, given the pad in use: the face buttons follow their
// labels on non-Nintendo pads when the user asks for it.
#include <SDL3/SDL.h>

#include "media/bind.h"
#include "media/input.h"
#include "core/settings.h"

int bind_face_exchanged(int code) {
    if (code == BIND_SOUTH) return BIND_EAST;
    if (code == BIND_EAST) return BIND_SOUTH;
    return code;
}

int bind_label_family() {
    if (int f = input_pad_family()) return f;
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    int family = 0;
    if (ids && count > 0) family = input_family_of_type(SDL_GetGamepadTypeForID(ids[0]));
    SDL_free(ids);
    return family;
}

bool bind_face_swap() { return g_settings.face_buttons_by_label && input_pad_family() != 0; }

int bind_pad_host(int slot) {
    if (slot < 0 || slot >= BIND_PAD_SLOTS) return -1;
    int code = g_bind_pad[slot].load(std::memory_order_relaxed);
    return bind_face_swap() ? bind_face_exchanged(code) : code;
}

int bind_prompt_host(int slot) { return bind_pad_host(slot); }

