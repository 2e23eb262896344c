// The option rows' frame: the row list of one frame, focus requests and navigation by index, the
// "next" settings, collecting, and the click markers the menu's sounds read.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

#include "media/bind.h"
#include "ui/i18n.h"
#include "ui/opt_internal.h"

void opt_frame_reset() {
    g_opt.rows.clear();
    g_opt.row_pane.clear();
    g_opt.row_first = g_opt.row_focus = -1;
    g_opt.list_ctx = ImGui::GetCurrentContext();
    g_opt.list_frame = g_opt.list_ctx ? ImGui::GetFrameCount() : -1;
}

// A UI that never calls opt_frame_reset (or a second context drawing rows) would otherwise add
// every frame's rows to the same list.
void opt_list_touch() {
    if (g_opt.list_ctx != ImGui::GetCurrentContext() || g_opt.list_frame != ImGui::GetFrameCount())
        opt_frame_reset();
}

int opt_row_count() { return (int)g_opt.rows.size(); }

std::string opt_row_label(int i) { return i >= 0 && i < (int)g_opt.rows.size() ? g_opt.rows[i] : std::string(); }

int opt_first_row() { return g_opt.row_first; }
int opt_focused_row() { return g_opt.row_focus; }

bool opt_nav_step(int dir) {
    int n = (int)g_opt.rows.size(), f = g_opt.row_focus;
    if (f < 0 || f >= n) return false;
    for (int i = f + dir; i >= 0 && i < n; i += dir) {
        if (g_opt.row_pane[i] == g_opt.row_pane[f]) {
            g_opt.focus_row = i;
            return true;
        }
    }
    if (dir < 0) return false;
    g_opt.focus_row = f;
    return true;
}

void opt_focus_first(bool on) { g_opt.focus_req = on; }
void opt_focus_next_row() { g_opt.take_first = true; }
void opt_focus_row(int i) { g_opt.focus_row = i; }

bool opt_focus_first_left() {
    bool left = g_opt.focus_req || g_opt.take_first;
    g_opt.focus_req = g_opt.take_first = false;
    g_opt.focus_row = -1;
    return left;
}

void opt_focus_item() {
    ImGui::FocusItem();
    ImGui::SetNavCursorVisible(true);
    ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
}

bool opt_item_nav_focused() { return ImGui::IsItemFocused() && GImGui->NavCursorVisible; }

bool opt_in_right() {
    int f = g_opt.row_focus;
    return f >= 0 && f < (int)g_opt.row_pane.size() && g_opt.row_pane[f] == 1;
}

bool opt_focused_lr() { return g_opt.focused_lr; }

bool opt_pressed_back() {
    return ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
}

bool opt_pressed_left() {
    return ImGui::IsKeyPressed(ImGuiKey_GamepadDpadLeft) || ImGui::IsKeyPressed(ImGuiKey_GamepadLStickLeft) ||
           ImGui::IsKeyPressed(ImGuiKey_LeftArrow);
}

void opt_disable_next() { g_opt.next_disabled = true; }
void opt_mark_next() { g_opt.next_mark = true; }
void opt_warn_next() { g_opt.next_warn = true; }
void opt_button_next() { g_opt.row_button = true; }
void opt_own_next() { g_opt.next_own = true; }
void opt_shown_next() { g_opt.label_shown = g_opt.value_shown = true; }

void opt_needs_next(const char* what, const char* value) {
    char buf[256];
    if (value)
        snprintf(buf, sizeof buf, L("Needs %s set to %s."), L(what), L(value));
    else
        snprintf(buf, sizeof buf, L("Needs %s."), L(what));
    g_opt.next_needs = buf;
}

void opt_collect_begin(std::vector<OptLine>* sink) {
    g_opt.collect = sink;
    g_opt.collect_indent = g_opt.indent;
    g_opt.indent = 0;
}

bool opt_collecting() { return g_opt.collect != nullptr; }

void opt_collect_end() {
    g_opt.collect = nullptr;
    g_opt.indent = g_opt.collect_indent;
}

void menu_sfx_click_silent() { g_opt.click_silent = true; }

void menu_sfx_tab_item() {
    if (g_opt.ntab_ids <= 15) g_opt.ntab_ids++;
}

void menu_sfx_frame(bool) {
    g_opt.click_silent = g_opt.off_press = false;
    bind_capture_active(nullptr, nullptr, nullptr);
    g_opt.ntab_ids = 0;
}

bool opt_click_silent() { return g_opt.click_silent; }
bool opt_off_press() { return g_opt.off_press; }
int opt_tab_items() { return g_opt.ntab_ids; }
