// The binding tables, their defaults and names, the labels of gamepad buttons and the chord checks.
#include <SDL3/SDL.h>

#include <cstring>

#include "media/bind.h"

const i16 k_def_pad[BIND_PAD_SLOTS] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};
const i16 k_def_key[BIND_KEY_SLOTS] = {14, 13, 15, 12, 9, 98, 20, 8, 30, 32, 40, 42,
                                       80, 82, 79, 81, 26, 22, 4,  7,  96, 93, 92, 94};
const i8 k_def_menu[2][2] = {{5, -1}, {4, 6}};

std::atomic<i16> g_bind_pad[BIND_PAD_SLOTS] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};
std::atomic<i16> g_bind_key[BIND_KEY_SLOTS] = {14, 13, 15, 12, 9, 98, 20, 8, 30, 32, 40, 42,
                                               80, 82, 79, 81, 26, 22, 4,  7,  96, 93, 92, 94};
std::atomic<i8> g_bind_menu[2][2] = {{5, -1}, {4, 6}};

const char* const k_ini[BIND_SLOTS] = {
    "a",  "b",      "x",       "y",        "lstick", "rstick",  "l",       "r",        "zl",
    "zr", "plus",   "minus",   "left",     "up",     "right",   "down",    "ls_up",    "ls_down",
    "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right", "menu1", "menu2"};
const char* const k_names[BIND_SLOTS] = {
    "A", "B", "X", "Y", "Left stick press", "Right stick press", "L", "R", "ZL", "ZR", "Plus", "Minus",
    "D-pad Left", "D-pad Up", "D-pad Right", "D-pad Down", "Left stick Up", "Left stick Down",
    "Left stick Left", "Left stick Right", "Right stick Up", "Right stick Down", "Right stick Left",
    "Right stick Right", "Open menu", "Open menu"};
const char* const k_pad_ini[BIND_HOST_CODES] = {
    "south",    "east",     "west",      "north",      "back",     "guide",    "start",
    "lstick",   "rstick",   "lshoulder", "rshoulder",  "dpad_up",  "dpad_down", "dpad_left",
    "dpad_right", "misc1",  "rpaddle1",  "lpaddle1",   "rpaddle2", "lpaddle2", "touchpad",
    "misc2",    "misc3",    "misc4",     "misc5",      "misc6",    "ltrigger", "rtrigger"};

namespace {

// Labels of codes 0..27 in the Nintendo, Xbox and PlayStation families.
const char* const k_labels[3][BIND_HOST_CODES] = {
    {"B", "A", "Y", "X", "Minus", "Home", "Plus", "Left stick press", "Right stick press", "L", "R",
     "D-pad Up", "D-pad Down", "D-pad Left", "D-pad Right", "Capture", "Right paddle 1", "Left paddle 1",
     "Right paddle 2", "Left paddle 2", "Touchpad", "Misc 2", "Misc 3", "Misc 4", "Misc 5", "Misc 6", "ZL",
     "ZR"},
    {"A", "B", "X", "Y", "View", "Xbox", "Menu", "LS (press)", "RS (press)", "LB", "RB", "D-pad Up",
     "D-pad Down", "D-pad Left", "D-pad Right", "Share", "Paddle P1", "Paddle P3", "Paddle P2", "Paddle P4",
     "Touchpad", "Misc 2", "Misc 3", "Misc 4", "Misc 5", "Misc 6", "LT", "RT"},
    {"Cross", "Circle", "Square", "Triangle", "Create", "PS", "Options", "L3", "R3", "L1", "R1", "D-pad Up",
     "D-pad Down", "D-pad Left", "D-pad Right", "Mute", "Right back button", "Left back button", "Right Fn",
     "Left Fn", "Touchpad", "Misc 2", "Misc 3", "Misc 4", "Misc 5", "Misc 6", "L2", "R2"},
};

int find_name(const char* const* table, int n, const char* name) {
    if (!name) return -1;
    for (int i = 0; i < n; i++)
        if (strcmp(table[i], name) == 0) return i;
    return -1;
}


}  // namespace

int bind_slot_from_name(const char* name) { return find_name(k_ini, BIND_SLOTS, name); }
int bind_pad_from_name(const char* name) { return find_name(k_pad_ini, BIND_HOST_CODES, name); }

const char* bind_input_name(int slot) { return slot >= 0 && slot < BIND_SLOTS ? k_names[slot] : "?"; }

const char* bind_pad_label(int code, int family) {
    if (code < 0 || code >= BIND_HOST_CODES) return "(none)";
    return k_labels[family == 1 || family == 2 ? family : 0][code];
}

const char* bind_key_label(int scancode) {
    if (scancode < 1 || scancode >= BIND_SCANCODES) return "(none)";
    const char* n = SDL_GetScancodeName((SDL_Scancode)scancode);
    return n && *n ? n : "(unnamed key)";
}

bool bind_is_default_slot(bool keyboard, int slot) {
    if (keyboard) return slot >= 0 && slot < BIND_KEY_SLOTS && g_bind_key[slot] == k_def_key[slot];
    if (slot >= 0 && slot < BIND_PAD_SLOTS) return g_bind_pad[slot] == k_def_pad[slot];
    if (slot == BIND_MENU_SLOT || slot == BIND_MENU_SLOT + 1) {
        int i = slot - BIND_MENU_SLOT;
        return g_bind_menu[i][0] == k_def_menu[i][0] && g_bind_menu[i][1] == k_def_menu[i][1];
    }
    return false;
}

bool bind_is_default(bool keyboard) {
    int n = keyboard ? BIND_KEY_SLOTS : BIND_MENU_SLOT + 2;
    for (int s = 0; s < n; s++) {
        if (!keyboard && s >= BIND_PAD_SLOTS && s < BIND_MENU_SLOT) continue;
        if (!bind_is_default_slot(keyboard, s)) return false;
    }
    return true;
}

bool bind_menu_pressed(int button, u32 held) {
    for (int i = 0; i < 2; i++) {
        int a = g_bind_menu[i][0], b = g_bind_menu[i][1];
        if (a < 0) continue;
        if (b < 0) {
            if (button == a) return true;
        } else if (button == a && b < 32 && (held >> b & 1)) {
            return true;
        } else if (button == b && a < 32 && (held >> a & 1)) {
            return true;
        }
    }
    return false;
}

bool bind_menu_single(int button) {
    for (int i = 0; i < 2; i++)
        if (g_bind_menu[i][0] == button && g_bind_menu[i][1] < 0) return true;
    return false;
}
