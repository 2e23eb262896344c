// Results of a binding capture become one line under the rows, and the changes that already
// took effect are written to the settings file at once: the menu might never close cleanly.
#include "menu/controls_tables.h"

#include <cstring>

#include "media/bind.h"
#include "ui/i18n.h"
#include "ui/ui_fmt.h"

namespace {

// Converts between stored values and what the Controls tab shows: strength steps, shortened device
// names, shortcut labels, result messages and clash marks. Apart from the text buffers passed in,
// nothing is changed here; labels and clashes are read from the live binding tables, so they show
// the state after a swap.
constexpr int STRENGTH_STEP = 25;
// 27 kept characters plus the three dots make 30 again.
constexpr size_t NAME_MAX_CHARS = 30, NAME_KEEP_CHARS = 27;

size_t utf8_count(const char* s) {
    size_t n = 0;
    for (; *s; s++)
        if (((unsigned char)*s & 0xC0) != 0x80) n++;
    return n;
}

}  // namespace

int controls_strength_index(int strength) {
    // Values below 25 or from 125 up select the last entry, "100%". Others round down to a step:
    // 60 gives 60 / 25 - 1 = 1, "50%".
    if (strength < STRENGTH_STEP || strength >= 125) return CONTROLS_STRENGTHS - 1;
    return strength / STRENGTH_STEP - 1;
}

int controls_strength_value(int index) {
    if (index < 0) index = 0;
    if (index >= CONTROLS_STRENGTHS) index = CONTROLS_STRENGTHS - 1;
    return index * STRENGTH_STEP + STRENGTH_STEP;
}

const char* controls_device_name(const char* name, char* out, size_t size) {
    if (!name || !*name) name = "Controller";
    if (utf8_count(name) <= NAME_MAX_CHARS) {
        ui_fmt(out, size, "%s", name);
        return out;
    }
    // keep is used as a byte count by the format below, so the cut falls between whole characters.
    size_t keep = ui_utf8_chars(name, NAME_KEEP_CHARS);
    ui_fmt(out, size, "%.*s...", (int)keep, name);
    return out;
}

char* menu_label(int index, int family, char* buf) {
    if (index < 0 || index > 1) index = 0;
    int a = g_bind_menu[index][0].load(), b = g_bind_menu[index][1].load();
    // A negative first button means the shortcut is unset; a negative second one means it is a
    // single button.
    if (a < 0) {
        ui_fmt(buf, MENU_LABEL_SIZE, "%s", L("(none)"));
    } else if (b < 0) {
        ui_fmt(buf, MENU_LABEL_SIZE, "%s", L(bind_pad_label(a, family)));
    } else {
        ui_fmt(buf, MENU_LABEL_SIZE, "%s + %s", L(bind_pad_label(a, family)), L(bind_pad_label(b, family)));
    }
    return buf;
}

bool controls_result_note(int kind, int device, int other, int family, char* msg, size_t size) {
    if (size) msg[0] = 0;
    switch (kind) {
    case BIND_RESULT_SWAPPED:
        // The partner was a shortcut: the first menu slot is reported as Shortcut 1. With a
        // negative partner no text is written, yet the swap is still saved.
        if (other >= BIND_MENU_SLOT) {
            char label[MENU_LABEL_SIZE];
            ui_fmt(msg, size, L("Swapped. Shortcut %d is %s now."), other - BIND_MENU_SLOT + 1,
                   menu_label(other - BIND_MENU_SLOT, family, label));
        } else if (other >= 0) {
            const char* label = device == BIND_KEYBOARD
                                    ? (other < BIND_KEY_SLOTS ? bind_key_label(g_bind_key[other].load()) : "?")
                                    : bind_pad_label(bind_pad_host(other), family);
            ui_fmt(msg, size, L("Swapped. %s is on %s now."), L(bind_input_name(other)), L(label));
        }
        return true;
    case BIND_RESULT_BOUND:
    case BIND_RESULT_RESET:
    case BIND_RESULT_CLEARED:
        return true;
    // Refusals changed no binding, so they give a message but no save.
    case BIND_RESULT_CHORD_REFUSED:
        ui_fmt(msg, size, "%s", L("The game uses that button. Hold it with a second button."));
        return false;
    case BIND_RESULT_NOT_CLEARED:
        ui_fmt(msg, size, "%s", L("Keep at least one shortcut, so a controller can open this menu."));
        return false;
    default:
        return false;
    }
}

bool controls_clash(bool keyboard, int slot) {
    if (slot >= BIND_MENU_SLOT) {
        if (keyboard || slot >= BIND_SLOTS) return false;
        int i = slot - BIND_MENU_SLOT, a = g_bind_menu[i][0].load(), b = g_bind_menu[i][1].load();
        // An unset shortcut or a two-button chord never clashes; a single button does if a game
        // slot holds it too.
        if (a < 0 || b >= 0) return false;
        for (int s = 0; s < BIND_PAD_SLOTS; s++)
            if (g_bind_pad[s].load() == a) return true;
        return false;
    }
    int n = keyboard ? BIND_KEY_SLOTS : BIND_PAD_SLOTS;
    if (slot < 0 || slot >= n) return false;
    std::atomic<i16>* table = keyboard ? g_bind_key : g_bind_pad;
    int v = table[slot].load();
    // Several keys may be unbound at once, which is no clash.
    if (keyboard && v <= 0) return false;
    for (int s = 0; s < n; s++)
        if (s != slot && table[s].load() == v) return true;
    return !keyboard && bind_menu_single(v);
}
