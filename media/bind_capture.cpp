// Changing the bindings: capture of the next key or button, storing a binding with its swap,
// the menu chords, reset and clear, and the last result the user interface shows.
#include <SDL3/SDL.h>

#include "media/bind.h"
#include "plat/log.h"

#define LOG_AREA "[input] "

namespace {

constexpr u64 BIND_CAPTURE_MS = 5000;
constexpr int SC_ESCAPE = 41, SC_F1 = 58, SC_F8 = 65, SC_F9 = 66, SC_F11 = 68;

struct Capture {
    std::atomic<int> device{BIND_NONE};
    std::atomic<int> slot{-1};
    std::atomic<int> first{-1};
    std::atomic<u64> deadline{0};
};
Capture g_cap;

struct LastResult {
    std::atomic<int> kind{BIND_RESULT_NONE}, device{-1}, slot{-1}, other{-1}, serial{0};
};
LastResult g_last;

const char* device_word(int device) { return device == BIND_KEYBOARD ? "keyboard" : "controller"; }

// Ends the running capture; false when another caller ended it first, so a capture ends once.
bool capture_take(int* device, int* slot) {
    int d = g_cap.device.exchange(BIND_NONE);
    if (d == BIND_NONE) return false;
    *device = d;
    *slot = g_cap.slot.load();
    return true;
}

void capture_end(int kind) {
    int d, s;
    if (capture_take(&d, &s)) bind_record_result(kind, d, s, -1);
}

void capture_bind(int code) {
    int d, s;
    if (capture_take(&d, &s)) bind_store_slot(d, s, code);
}

// A single-button chord on a button that drives a game button would steal that button.
bool chord_single_allowed(int button) {
    for (int i = 0; i < BIND_PAD_SLOTS; i++)
        if (bind_pad_host(i) == button) return false;
    return true;
}

void capture_chord_event(const SDL_Event* e, int slot) {
    if (e->type != SDL_EVENT_GAMEPAD_BUTTON_DOWN && e->type != SDL_EVENT_GAMEPAD_BUTTON_UP) return;
    int button = e->gbutton.button;
    if (button < 0 || button >= BIND_SDL_BUTTONS) return;
    int first = g_cap.first.load();
    if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        if (first < 0) {
            g_cap.first.store(button);
        } else if (button != first) {
            int d, s;
            if (capture_take(&d, &s)) bind_store_chord(s - BIND_MENU_SLOT, first, button);
        }
        return;
    }
    if (button != first) return;
    int d, s;
    if (!capture_take(&d, &s)) return;
    if (chord_single_allowed(button)) bind_store_chord(s - BIND_MENU_SLOT, button, -1);
    else bind_record_result(BIND_RESULT_CHORD_REFUSED, d, s, -1);
}

bool consumes(u32 type) {
    switch (type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP:
        case SDL_EVENT_TEXT_INPUT:
        case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        case SDL_EVENT_GAMEPAD_BUTTON_UP: return true;
        default: return false;
    }
}

}  // namespace

void bind_record_result(int kind, int device, int slot, int other) {
    g_last.device.store(device);
    g_last.slot.store(slot);
    g_last.other.store(other);
    g_last.kind.store(kind);
    g_last.serial.fetch_add(1);
}

int bind_last_result(int* device, int* slot, int* other, int* serial) {
    if (device) *device = g_last.device.load();
    if (slot) *slot = g_last.slot.load();
    if (other) *other = g_last.other.load();
    if (serial) *serial = g_last.serial.load();
    return g_last.kind.load();
}

void bind_store_slot(int device, int slot, int code) {
    bool key = device == BIND_KEYBOARD;
    int n = key ? BIND_KEY_SLOTS : BIND_PAD_SLOTS;
    if (slot < 0 || slot >= n) return;
    std::atomic<i16>* table = key ? g_bind_key : g_bind_pad;
    if (!key && bind_face_swap()) code = bind_face_exchanged(code);
    i16 old = table[slot].load();
    int partner = -1;
    for (int i = 0; i < n; i++) {
        if (i == slot || table[i].load() != code) continue;
        table[i].store(old);
        partner = i;
    }
    table[slot].store((i16)code);
    auto value = [&](int c) { return key ? bind_key_label(c) : c >= 0 && c < BIND_HOST_CODES ? k_pad_ini[c] : "?"; };
    if (partner < 0) {
        rt_log(LOG_AREA "%s %s -> %s%s%s%s\n", device_word(device), k_names[slot], value(code), "", "", "");
    } else {
        rt_log(LOG_AREA "%s %s -> %s%s%s%s\n", device_word(device), k_names[slot], value(code),
               " (swapped with ", k_names[partner], ")");
        rt_log(LOG_AREA "  %s -> %s\n", k_names[partner], value(old));
    }
    bind_record_result(partner < 0 ? BIND_RESULT_BOUND : BIND_RESULT_SWAPPED, device, slot, partner);
}

void bind_store_chord(int index, int a, int b) {
    if (index < 0 || index > 1) return;
    i8 first = (i8)(b < 0 ? a : std::min(a, b)), second = (i8)(b < 0 ? -1 : std::max(a, b));
    int other = 1 - index;
    bool swap = g_bind_menu[other][0] == first && g_bind_menu[other][1] == second;
    if (swap) {
        g_bind_menu[other][0].store(g_bind_menu[index][0].load());
        g_bind_menu[other][1].store(g_bind_menu[index][1].load());
    }
    g_bind_menu[index][0].store(first);
    g_bind_menu[index][1].store(second);
    rt_log(LOG_AREA "controller Open menu %d -> %s%s%s%s\n", index + 1, k_pad_ini[first], second < 0 ? "" : "+",
           second < 0 ? "" : k_pad_ini[second], swap ? " (swapped)" : "");
    bind_record_result(swap ? BIND_RESULT_SWAPPED : BIND_RESULT_BOUND, BIND_PAD, BIND_MENU_SLOT + index,
                       swap ? BIND_MENU_SLOT + other : -1);
}

void bind_reset(bool keyboard) {
    if (keyboard) {
        for (int i = 0; i < BIND_KEY_SLOTS; i++) g_bind_key[i].store(k_def_key[i]);
    } else {
        for (int i = 0; i < BIND_PAD_SLOTS; i++) g_bind_pad[i].store(k_def_pad[i]);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) g_bind_menu[i][j].store(k_def_menu[i][j]);
    }
    rt_log(LOG_AREA "%s bindings reset to the defaults\n", keyboard ? "keyboard" : "controller");
    bind_record_result(BIND_RESULT_RESET, keyboard ? BIND_KEYBOARD : BIND_PAD, -1, -1);
}

bool bind_menu_clear(int index) {
    if (index < 0 || index > 1) return false;
    bool other_set = g_bind_menu[1 - index][0] >= 0;
    if (other_set) {
        g_bind_menu[index][0].store(-1);
        g_bind_menu[index][1].store(-1);
        rt_log(LOG_AREA "controller Open menu %d cleared\n", index + 1);
    }
    bind_record_result(other_set ? BIND_RESULT_CLEARED : BIND_RESULT_NOT_CLEARED, BIND_PAD, BIND_MENU_SLOT + index, -1);
    return other_set;
}

void bind_capture_begin(int device, int slot) {
    bool ok = (device == BIND_KEYBOARD && slot >= 0 && slot < BIND_KEY_SLOTS) ||
              (device == BIND_PAD && ((slot >= 0 && slot < BIND_PAD_SLOTS) || slot == BIND_MENU_SLOT ||
                                      slot == BIND_MENU_SLOT + 1));
    if (!ok) return;
    g_cap.first.store(-1);
    g_cap.deadline.store(SDL_GetTicks() + BIND_CAPTURE_MS);
    g_cap.slot.store(slot);
    g_cap.device.store(device);
}

void bind_capture_cancel() { capture_end(BIND_RESULT_CANCELLED); }

bool bind_capture_active(int* device, int* slot, int* ms_left) {
    u64 now = SDL_GetTicks();
    if (g_cap.device.load() != BIND_NONE && now >= g_cap.deadline.load()) capture_end(BIND_RESULT_TIMED_OUT);
    int d = g_cap.device.load();
    bool on = d != BIND_NONE;
    u64 dl = g_cap.deadline.load();
    if (device) *device = d;
    if (slot) *slot = on ? g_cap.slot.load() : -1;
    if (ms_left) *ms_left = on && dl > now ? (int)(dl - now) : 0;
    return on;
}

bool bind_capture_event(const SDL_Event* e) {
    int device = g_cap.device.load();
    if (device == BIND_NONE) return false;
    if (!consumes(e->type)) return false;
    int slot = g_cap.slot.load();
    if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat) {
        int sc = e->key.scancode;
        if (sc == SC_ESCAPE) {
            capture_end(BIND_RESULT_CANCELLED);
        } else if (device == BIND_KEYBOARD && sc < BIND_SCANCODES && sc != SC_F1 && sc != SC_F8 && sc != SC_F9 &&
                   sc != SC_F11) {
            capture_bind(sc);
        }
        return true;
    }
    if (device != BIND_PAD) return true;
    if (slot >= BIND_MENU_SLOT) {
        capture_chord_event(e, slot);
        return true;
    }
    if (e->type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
        int axis = e->gaxis.axis;
        if ((axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) &&
            e->gaxis.value >= BIND_TRIGGER_PRESS)
            capture_bind(axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? BIND_LTRIGGER : BIND_RTRIGGER);
    } else if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        int b = e->gbutton.button;
        if (b >= 0 && b < BIND_SDL_BUTTONS && b != BIND_GUIDE) capture_bind(b);
    }
    return true;
}
