// The Controls tab: rumble, the controller light, button icons and layout, and the way into
// "Configure inputs". A running binding capture pulls the second page to its device and category,
// so a capture started from anywhere is always visible.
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

ControlsState g_ctl;

const char* const k_cat_name[CONTROLS_CATS] = {"Buttons", "Triggers", "Sticks", "D-pad", "Open menu"};

namespace {

const CatRow k_buttons[] = {{"A", 0}, {"B", 1}, {"X", 2}, {"Y", 3}, {"Plus", 10}, {"Minus", 11}};
const CatRow k_triggers[] = {{"L", 6}, {"R", 7}, {"ZL", 8}, {"ZR", 9}};
const CatRow k_sticks_pad[] = {{"Left stick", -1}, {"Press", 4}, {"Right stick", -1}, {"Press", 5}};
const CatRow k_sticks_key[] = {{"Left stick", -1}, {"Press", 4},  {"Up", 16},   {"Down", 17},
                               {"Left", 18},        {"Right", 19}, {"Right stick", -1}, {"Press", 5},
                               {"Up", 20},          {"Down", 21},  {"Left", 22}, {"Right", 23}};
const CatRow k_dpad[] = {{"Up", 13}, {"Down", 15}, {"Left", 12}, {"Right", 14}};
const CatRow k_menu[] = {{"Shortcut 1", 24}, {"Shortcut 2", 25}};

const char* const k_strengths[CONTROLS_STRENGTHS] = {"25%", "50%", "75%", "100%"};
const char* const k_family_names[3] = {"Nintendo", "Xbox", "PlayStation"};
const char* const k_layouts[] = {"Switch", "Xbox / PlayStation"};

// Test hook YQVUZURA_CONTROLS_SUB, read once: opens the second page at the first draw.
void controls_hook() {
    static bool s_read;
    if (s_read) return;
    s_read = true;
    const char* v = getenv("YQVUZURA_CONTROLS_SUB");
    if (!v || !*v) return;
    const char* const prefixes[CONTROLS_CATS] = {"buttons", "triggers", "sticks", "dpad", "menu"};
    for (int i = 0; i < CONTROLS_CATS; i++)
        if (strncmp(v, prefixes[i], strlen(prefixes[i])) == 0) g_ctl.cat = i;
    g_ctl.dev_pad = !strstr(v, ":key");
    if (g_ctl.dev_pad) g_ctl.dev_id = controls_default_pad();
    g_ctl.sub = true;
    g_ctl.hook_frames = 10;
    g_ctl.hook_right = strstr(v, "right") != nullptr;
}

// A running capture shows its device and the category of its slot.
void follow_capture() {
    int device = BIND_NONE, slot = -1, ms = 0;
    if (!bind_capture_active(&device, &slot, &ms)) return;
    bool keyboard = device == BIND_KEYBOARD;
    bool wrong_cat = slot < BIND_MENU_SLOT && !controls_cat_has(g_ctl.cat, slot, keyboard);
    if (g_ctl.sub && g_ctl.dev_pad != keyboard && !wrong_cat) return;
    if (!g_ctl.sub) g_ctl.dev_id = controls_default_pad();
    g_ctl.dev_pad = !keyboard;
    g_ctl.cat = controls_cat_of_slot(slot);
    g_ctl.sub = true;
}

bool pressed_now(ImGuiKey key) { return ImGui::IsKeyPressed(key, false); }

}  // namespace

int controls_cat_rows(int cat, bool keyboard, const CatRow** rows) {
    switch (cat) {
    case CAT_BUTTONS: *rows = k_buttons; return 6;
    case CAT_TRIGGERS: *rows = k_triggers; return 4;
    case CAT_STICKS:
        *rows = keyboard ? k_sticks_key : k_sticks_pad;
        return keyboard ? 12 : 4;
    case CAT_DPAD: *rows = k_dpad; return 4;
    default: *rows = k_menu; return 2;
    }
}

bool controls_cat_has(int cat, int slot, bool keyboard) {
    const CatRow* rows;
    int n = controls_cat_rows(cat, keyboard, &rows);
    for (int i = 0; i < n; i++)
        if (rows[i].slot == slot) return true;
    return false;
}

int controls_cat_of_slot(int slot) {
    if (slot >= BIND_MENU_SLOT) return CAT_MENU;
    for (int c = 0; c < CAT_MENU; c++)
        if (controls_cat_has(c, slot, true)) return c;
    return CAT_BUTTONS;
}

void controls_focus_item() {
    // Set at once rather than through a navigation request: the back press that asks for the
    // focus also makes ImGui focus the pane the rows are in, which would cancel a request.
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    ImGui::SetNavCursorVisible(true);
    float item_y = ImGui::GetItemRectMin().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
    float y = item_y - 0.3f * ImGui::GetWindowHeight();
    ImGui::SetScrollY(y < 0 ? 0 : y);
}

// ImGui's own cancel (the same back press) can take the focus in the frame of the request, so a
// request stays until its item has the focus, for a few frames at most.
void controls_focus_here(int request) {
    if (g_ctl.focus != request) return;
    bool had = ImGui::IsItemFocused();
    if (!had) controls_focus_item();
    if (had || ++g_ctl.focus_frames >= 3) {
        g_ctl.focus = CFOCUS_NONE;
        g_ctl.focus_frames = 0;
    }
}

void controls_main_page(float scale) {
    opt_begin("##controls", scale, false);
    opt_section("Inputs");
    if (opt_link("Configure inputs", "",
                 "Set the buttons and keys for the game, and the buttons that open this menu. F1 and Esc always open "
                 "it.")) {
        bool keyboard = pressed_now(ImGuiKey_Enter) || pressed_now(ImGuiKey_KeypadEnter) ||
                        pressed_now(ImGuiKey_Space) || pressed_now(ImGuiKey_RightArrow);
        g_ctl.dev_pad = !keyboard;
        if (g_ctl.dev_pad) g_ctl.dev_id = controls_default_pad();
        g_ctl.sub = true;
        g_ctl.focus = CFOCUS_DEVICE;
    }
    controls_focus_here(CFOCUS_LINK);
    opt_section("Controller");
    opt_toggle("Rumble", &g_settings.rumble, true, "Controller vibration.");
    opt_child_begin(g_settings.rumble);
    if (!g_settings.rumble) {
        opt_disable_next();
        opt_needs_next("Rumble", nullptr);
    }
    int strength = controls_strength_index(g_settings.rumble_strength);
    if (opt_choice("Intensity", &strength, k_strengths, CONTROLS_STRENGTHS, CONTROLS_STRENGTHS - 1,
                   "How strong the vibration is.", false))
        g_settings.rumble_strength = controls_strength_value(strength);
    opt_child_end();
    opt_toggle("Controller light", &g_settings.controller_light, true,
               "Lights the controller's LED in the game's colours.");
    char auto_entry[64];
    ui_fmt(auto_entry, sizeof auto_entry, L("Auto (%s)"), L(k_family_names[input_pad_family() % 3]));
    const char* icons[] = {auto_entry, "Nintendo", "Xbox", "PlayStation"};
    opt_choice("Button icons", &g_settings.prompts, icons, 4, 0,
               "Which button icons the game shows. Auto matches the controller you have plugged in.", true);
    int layout = g_settings.face_buttons_by_label ? 1 : 0;
    if (opt_choice("Button layout", &layout, k_layouts, 2, 0,
                   "Switch keeps the Switch's button positions, so the right button confirms. Xbox / PlayStation "
                   "swaps the bottom and right buttons, so the bottom button confirms, as on those controllers. "
                   "Applies to the game and ZORV Vuvavu's menus. Nintendo controllers aren't affected.",
                   true))
        g_settings.face_buttons_by_label = layout == 1;
    opt_end();
}

void controls_tab_draw(float scale) {
    int frame = ImGui::GetFrameCount();
    // Not drawn in the last frame (or drawn by another context since): the tab was left.
    if (frame < g_ctl.last_frame || frame - g_ctl.last_frame > 1) {
        g_ctl.sub = false;
        g_ctl.focus = CFOCUS_NONE;
        g_ctl.in_right = false;
    }
    g_ctl.last_frame = frame;
    controls_hook();
    follow_capture();
    if (g_ctl.sub) controls_configure_page(scale);
    else controls_main_page(scale);
}

bool controls_ui_took_back() { return GImGui && g_ctl.back_frame == ImGui::GetFrameCount(); }

bool controls_sub_shown() { return g_ctl.sub; }
int controls_category() { return g_ctl.cat; }
const char* controls_message() { return g_ctl.msg; }
