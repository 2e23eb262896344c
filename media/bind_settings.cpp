// The binding lines of the settings file: "bind_pad_<slot> = <button>" and
// "bind_key_<slot> = <key name>", written only for bindings that differ from their defaults.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "media/bind.h"

namespace {

constexpr size_t PREFIX_LEN = 9;  // "bind_pad_" and "bind_key_"

// Chord codes exclude the triggers.
int chord_code(const char* name) {
    int c = bind_pad_from_name(name);
    return c >= 0 && c < BIND_SDL_BUTTONS ? c : -1;
}

void load_chord(int index, const char* value) {
    if (strcmp(value, "none") == 0) {
        g_bind_menu[index][0].store(-1);
        g_bind_menu[index][1].store(-1);
    } else {
        char a[24] = "", b[24] = "";
        int n = sscanf(value, "%23[^+]+%23s", a, b);
        if (n < 1) return;
        int ca = chord_code(a), cb = n == 2 ? chord_code(b) : -1;
        if (ca < 0 || (n == 2 && cb < 0)) return;
        g_bind_menu[index][0].store((i8)ca);
        g_bind_menu[index][1].store((i8)cb);
    }
    if (g_bind_menu[0][0] < 0 && g_bind_menu[1][0] < 0)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) g_bind_menu[i][j].store(k_def_menu[i][j]);
}

void load_pad(const char* slot_name, const char* value) {
    if (strcmp(slot_name, "menu1") == 0 || strcmp(slot_name, "menu2") == 0) {
        load_chord(slot_name[4] - '1', value);
        return;
    }
    int slot = bind_slot_from_name(slot_name);
    int code = bind_pad_from_name(value);
    if (slot >= 0 && slot < BIND_PAD_SLOTS && code >= 0) g_bind_pad[slot].store((i16)code);
}

void load_key(const char* slot_name, const char* value) {
    int slot = bind_slot_from_name(slot_name);
    if (slot < 0 || slot >= BIND_KEY_SLOTS) return;
    if (strcmp(value, "none") == 0) {
        g_bind_key[slot].store(0);
        return;
    }
    SDL_Scancode sc = SDL_GetScancodeFromName(value);
    if (sc > 0 && sc < BIND_SCANCODES) g_bind_key[slot].store((i16)sc);
}

void save_chord(FILE* f, int index) {
    int a = g_bind_menu[index][0], b = g_bind_menu[index][1];
    if (a == k_def_menu[index][0] && b == k_def_menu[index][1]) return;
    const char* name = index == 0 ? "menu1" : "menu2";
    if (a < 0 || a >= BIND_SDL_BUTTONS) {
        fprintf(f, "bind_pad_%s = none\n", name);
        return;
    }
    bool two = b >= 0 && b < BIND_SDL_BUTTONS;
    fprintf(f, "bind_pad_%s = %s%s%s\n", name, k_pad_ini[a], two ? "+" : "", two ? k_pad_ini[b] : "");
}

}  // namespace

bool bind_settings_load(const char* key, const char* value) {
    bool pad = strncmp(key, "bind_pad_", PREFIX_LEN) == 0;
    if (!pad && strncmp(key, "bind_key_", PREFIX_LEN) != 0) return false;
    if (pad) load_pad(key + PREFIX_LEN, value);
    else load_key(key + PREFIX_LEN, value);
    return true;
}

void bind_settings_save(FILE* f) {
    for (int i = 0; i < BIND_PAD_SLOTS; i++) {
        int c = g_bind_pad[i];
        if (c != k_def_pad[i] && c >= 0 && c < BIND_HOST_CODES) fprintf(f, "bind_pad_%s = %s\n", k_ini[i], k_pad_ini[c]);
    }
    save_chord(f, 0);
    save_chord(f, 1);
    for (int i = 0; i < BIND_KEY_SLOTS; i++) {
        int c = g_bind_key[i];
        if (c == k_def_key[i]) continue;
        const char* n = c > 0 && c < BIND_SCANCODES ? SDL_GetScancodeName((SDL_Scancode)c) : nullptr;
        fprintf(f, "bind_key_%s = %s\n", k_ini[i], c == 0 ? "none" : n ? n : "");
    }
}
