// "Configure inputs": the device, the five categories and Restore on the left, the binding rows of
// the selected category on the right. Back steps out one level at a time (rows, then categories,
// then the main page) and is never the menu's own back.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <cstring>

#include "media/bind.h"
#include "media/input.h"
#include "menu/controls_internal.h"
#include "menu/controls_tables.h"
#include "menu/pages.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/ui_fmt.h"

namespace {

// Draws the second page of the Controls tab and turns input on it into calls that start, cancel,
// clear or reset bindings. Each draw rebuilds the device list, settles which device is selected,
// picks up a new binding result and then takes one snapshot of the running capture, shared by the
// rows and the hint under them. Back is handled before the page's items are drawn and relies on
// g_ctl.in_right from the previous draw; the new value is stored after the right pane. Focus moves
// as a request in g_ctl.focus, which is carried out just after the matching item is drawn.
struct Capture {
    bool active;
    int device, slot, ms_left;
};

Capture capture_now() {
    Capture c{};
    c.active = bind_capture_active(&c.device, &c.slot, &c.ms_left);
    return c;
}

// Index of the remembered device in this draw's list. Gamepads match by id, the keyboard by not
// being a pad. If the remembered gamepad is gone the answer is 0, which is another gamepad or the
// "Controller" placeholder, since the keyboard comes last.
int select_device(const ControlsDevices& d) {
    for (int i = 0; i < d.count; i++)
        if (d.dev[i].pad == g_ctl.dev_pad && (!g_ctl.dev_pad || d.dev[i].id == g_ctl.dev_id)) return i;
    if (!g_ctl.dev_pad) return d.count - 1;
    return 0;
}

void read_results(int family) {
    int device = BIND_NONE, other = -1, serial = 0;
    int kind = bind_last_result(&device, nullptr, &other, &serial);
    // The first look just records the serial, so a result from before the page was shown isn't
    // reported as new. After that a result is handled once, when its serial differs from the one
    // seen.
    if (!g_ctl.serial_known) {
        g_ctl.serial_known = true;
        g_ctl.seen_serial = serial;
        return;
    }
    if (serial == g_ctl.seen_serial) return;
    g_ctl.seen_serial = serial;
    if (controls_result_note(kind, device, other, family, g_ctl.msg, sizeof g_ctl.msg)) settings_save();
}

// Ends the capture first: follow_capture would otherwise bring this page back on the next draw.
// The focus request puts the cursor on the main page's "Configure inputs" link.
void leave_sub() {
    bind_capture_cancel();
    g_ctl.sub = false;
    g_ctl.focus = CFOCUS_LINK;
    g_ctl.msg[0] = 0;
}

// Back without a capture: from the rows to the categories, from the categories out. True when the
// second page was left.
bool back_keys(bool capturing) {
    // While a capture runs, back and left don't navigate here.
    if (capturing) return false;
    if (opt_pressed_back()) {
        // controls_ui_took_back compares this with the current frame, which tells its caller that
        // the press was used here.
        g_ctl.back_frame = ImGui::GetFrameCount();
        if (!g_ctl.in_right) {
            leave_sub();
            return true;
        }
        g_ctl.focus = CFOCUS_CATEGORY;
    } else if (g_ctl.in_right && opt_pressed_left()) {
        g_ctl.focus = CFOCUS_CATEGORY;
    }
    return false;
}

void device_row(const ControlsDevices& d, int sel) {
    const char* names[CONTROLS_MAX_PADS + 2];
    for (int i = 0; i < d.count; i++) names[i] = d.dev[i].name;
    int v = sel;
    if (opt_choice("Device", &v, names, d.count, sel, nullptr, true) && v != sel) {
        // follow_capture would switch the page back to the capturing device on the next draw, so
        // the capture has to end before the device changes.
        bind_capture_cancel();
        g_ctl.dev_pad = d.dev[v].pad;
        g_ctl.dev_id = d.dev[v].id;
        g_ctl.msg[0] = 0;
    }
    controls_focus_here(CFOCUS_DEVICE);
}

void category_links() {
    for (int c = 0; c < CONTROLS_CATS; c++) {
        // Keeps the selected category marked while the cursor is in its rows on the right.
        if (c == g_ctl.cat && g_ctl.in_right) opt_mark_next();
        bool clicked = opt_link(k_cat_name[c], "", nullptr);
        if (c == g_ctl.cat) controls_focus_here(CFOCUS_CATEGORY);
        // Moving the cursor onto a category is enough to show its rows; no press is needed.
        if (opt_item_nav_focused() && g_ctl.cat != c) {
            g_ctl.cat = c;
            g_ctl.msg[0] = 0;
        }
        if (!clicked) continue;
        if (g_ctl.cat != c) g_ctl.msg[0] = 0;
        g_ctl.cat = c;
        // A capture left running in another category could make follow_capture pull the page back
        // to it.
        bind_capture_cancel();
        // A press from the keyboard or controller moves on to the first row, drawn later in this
        // same frame for the new category. A mouse click leaves the focus alone.
        if (!ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            g_ctl.focus = CFOCUS_FIRST_ROW;
    }
}

// The value a binding row shows.
void row_value(int slot, bool keyboard, int family, const Capture& cap, char* out, size_t size) {
    // The device is compared as well as the slot because both devices use the same slot numbers:
    // slot 4 is a stick's "Press" on either.
    if (cap.active && cap.slot == slot && (cap.device == BIND_KEYBOARD) == keyboard) {
        // Rounds up, so the countdown shows 1 until the time is used up: 2001 ms gives 3, 2000
        // gives 2, 1 gives 1.
        int secs = (cap.ms_left + 999) / 1000;
        ui_fmt(out, size, L(keyboard ? "Press a key...  %d" : "Press a button...  %d"), secs);
    } else if (slot >= BIND_MENU_SLOT) {
        // menu_label is not given size and writes up to MENU_LABEL_SIZE bytes, so out must hold at
        // least that many.
        menu_label(slot - BIND_MENU_SLOT, family, out);
    } else if (keyboard) {
        ui_fmt(out, size, "%s", bind_key_label(g_bind_key[slot].load()));
    } else {
        ui_fmt(out, size, "%s", bind_pad_label(bind_pad_host(slot), family));
    }
}

// One binding row; true when it has the focus.
bool binding_row(const CatRow& r, bool keyboard, int family, const Capture& cap, bool first) {
    bool mine = cap.active && cap.slot == r.slot && (cap.device == BIND_KEYBOARD) == keyboard;
    bool shortcut = r.slot >= BIND_MENU_SLOT;
    char value[MENU_LABEL_SIZE];
    row_value(r.slot, keyboard, family, cap, value, sizeof value);
    // The opt_..._next calls apply to the row drawn after them, so they must come before
    // opt_action. Clash marks are held back while a capture runs.
    if (!cap.active && controls_clash(keyboard, r.slot)) opt_warn_next();
    if (shortcut) opt_shown_next();
    bool marked = mine || !bind_is_default_slot(keyboard, r.slot);
    bool activated = opt_action(r.label, value, nullptr, true, marked);
    if (first) controls_focus_here(CFOCUS_FIRST_ROW);
    // Brings the capturing row into view when it is scrolled out, as can happen when the capture
    // was started elsewhere.
    if (mine && !ImGui::IsItemVisible()) ImGui::SetScrollHereY(0.5f);
    bool focused = ImGui::IsItemFocused();
    // Shortcuts can be cleared from the row: top face button, Delete or Backspace when focused,
    // right click when hovered. Game slots have no such way.
    if (shortcut && ((focused && (ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false) ||
                                  ImGui::IsKeyPressed(ImGuiKey_Delete, false) ||
                                  ImGui::IsKeyPressed(ImGuiKey_Backspace, false))) ||
                     (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)))) {
        bind_menu_clear(r.slot - BIND_MENU_SLOT);
        g_ctl.msg[0] = 0;
    }
    // With the top face button held, an activation is ignored, so the press that clears a shortcut
    // can't also start a capture for it. Activating the row that is already capturing cancels
    // instead.
    if (activated && !(shortcut && ImGui::IsKeyDown(ImGuiKey_GamepadFaceUp))) {
        if (mine) {
            bind_capture_cancel();
        } else {
            g_ctl.msg[0] = 0;
            bind_capture_begin(keyboard ? BIND_KEYBOARD : BIND_PAD, r.slot);
        }
    }
    return focused;
}

// The keyboard's shortcuts are fixed: F1 and Esc always open the menu.
void fixed_key_rows() {
    opt_disable_next();
    opt_action("Shortcut 1", "F1", nullptr, true, false);
    opt_disable_next();
    opt_action("Shortcut 2", "Esc", nullptr, true, false);
}

// Shows one line, by priority: how to finish or cancel a capture, then the last result's message,
// then the standing hint of the "Open menu" category.
void hint_line(bool keyboard, int family, const Capture& cap) {
    char text[192];
    text[0] = 0;
    if (cap.active && cap.slot >= BIND_MENU_SLOT)
        ui_fmt(text, sizeof text, "%s", L("Press one button, or two together. Esc cancels."));
    else if (cap.active && (cap.device == BIND_KEYBOARD) == keyboard)
        ui_fmt(text, sizeof text, "%s", L("Esc cancels."));
    else if (g_ctl.msg[0])
        ui_fmt(text, sizeof text, "%s", g_ctl.msg);
    else if (g_ctl.cat == CAT_MENU && keyboard)
        ui_fmt(text, sizeof text, "%s", L("F1 and Esc always open this menu."));
    else if (g_ctl.cat == CAT_MENU)
        ui_fmt(text, sizeof text, L("%s or Delete clears a shortcut."), L(bind_pad_label(3, family)));
    if (text[0]) ImGui::TextDisabled("%s", text);
}

// The right pane's rows; true when one of them has the focus.
bool binding_rows(bool keyboard, int family, const Capture& cap) {
    opt_section(k_cat_name[g_ctl.cat]);
    bool focused = false;
    if (keyboard && g_ctl.cat == CAT_MENU) {
        fixed_key_rows();
    } else {
        const CatRow* rows;
        int n = controls_cat_rows(g_ctl.cat, keyboard, &rows);
        bool first = true;
        for (int i = 0; i < n; i++) {
            // Headings don't use up first: under Sticks the focus request goes to "Press", not to
            // the "Left stick" heading above it.
            if (rows[i].slot < 0) {
                opt_section(rows[i].label);
                continue;
            }
            focused |= binding_row(rows[i], keyboard, family, cap, first);
            first = false;
        }
    }
    hint_line(keyboard, family, cap);
    return focused;
}

}  // namespace

void controls_configure_page(float scale) {
    ControlsDevices d;
    controls_devices(&d);
    int sel = select_device(d);
    g_ctl.dev_pad = d.dev[sel].pad;
    if (g_ctl.dev_pad) g_ctl.dev_id = d.dev[sel].id;
    int family = d.dev[sel].family;
    bool keyboard = !g_ctl.dev_pad;
    read_results(family);
    Capture cap = capture_now();
    // Leaving draws the main page in this same frame, so no frame is empty and the link can take
    // the focus at once.
    if (back_keys(cap.active)) {
        controls_main_page(scale);
        return;
    }
    // Repeats the test hook's focus request on each of its draws.
    if (g_ctl.hook_frames > 0) {
        g_ctl.hook_frames--;
        g_ctl.focus = g_ctl.hook_right ? CFOCUS_FIRST_ROW : CFOCUS_CATEGORY;
    }
    opt_begin("##configure", scale, false);
    opt_section("Configure inputs");
    device_row(d, sel);
    category_links();
    const char* restore_desc = keyboard ? "Puts every key back to its default." : "Puts every controller button back to its default.";
    if (bind_is_default(keyboard)) opt_disable_next();
    if (opt_action("Restore default controls", "", restore_desc, true, false)) {
        // Cancelled first so that a running capture can't bind over the restored defaults. Saving
        // isn't done here but in read_results, when a result asks for it.
        bind_capture_cancel();
        bind_reset(keyboard);
    }
    bool restore_hot = ImGui::IsItemHovered() || opt_item_nav_focused();
    bool back = opt_action("Back", "", nullptr, true, false);
    opt_split();
    bool in_right = false;
    // Restore's description takes the place of the rows while it is hovered or focused. A pending
    // first-row request overrides that, because the row must be drawn to receive the focus.
    if (restore_hot && g_ctl.focus != CFOCUS_FIRST_ROW)
        ImGui::TextWrapped("%s", L(restore_desc));
    else
        in_right = binding_rows(keyboard, family, cap);
    g_ctl.in_right = in_right;
    opt_split_end();
    if (back) leave_sub();
}
