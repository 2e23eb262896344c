// The option rows' frame: the row list of one frame, focus requests and navigation by index, the
// "next" settings, collecting, and the click markers the menu's sounds read.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

#include "media/bind.h"
#include "ui/context_watch.h"
#include "ui/i18n.h"
#include "ui/opt_internal.h"

namespace {

constexpr ImGuiID k_hook_owner = 0x6F707472;  // "optr": this module's context hooks

void clear_list() {
    g_opt.rows.clear();
    g_opt.row_pane.clear();
    g_opt.row_first = g_opt.row_focus = -1;
}

// A context that goes takes its row list, page and requests with it: a later context may be made
// at the same address.
void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
    if (g_opt.list_ctx != ctx) return;
    clear_list();
    g_opt.list_ctx = nullptr;
    g_opt.list_frame = -1;
    g_opt.page.clear();
    g_opt.desc_shown.clear();
    g_opt.text_editing = 0;
    g_opt.focus_row = -1;
    g_opt.take_first = g_opt.focus_req = false;
}

// The list drawn in this frame, or in the last one before this frame's rows, of this context.
bool list_current() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx || g_opt.list_ctx != ctx) return false;
    int age = ImGui::GetFrameCount() - g_opt.list_frame;
    return age == 0 || age == 1;
}

}  // namespace

void opt_frame_reset() {
    clear_list();
    g_opt.list_ctx = ImGui::GetCurrentContext();
    g_opt.list_frame = g_opt.list_ctx ? ImGui::GetFrameCount() : -1;
    ui_watch_context(g_opt.list_ctx, k_hook_owner, forget_context);
}

// A UI that never calls opt_frame_reset (or a second context drawing rows) would otherwise add
// every frame's rows to the same list.
void opt_list_touch() {
    if (g_opt.list_ctx != ImGui::GetCurrentContext() || g_opt.list_frame != ImGui::GetFrameCount())
        opt_frame_reset();
}

int opt_row_count() { return list_current() ? (int)g_opt.rows.size() : 0; }

std::string opt_row_label(int i) {
    return list_current() && i >= 0 && i < (int)g_opt.rows.size() ? g_opt.rows[i] : std::string();
}

int opt_first_row() { return list_current() ? g_opt.row_first : -1; }
int opt_focused_row() { return list_current() ? g_opt.row_focus : -1; }

bool opt_nav_step(int dir) {
    int n = opt_row_count(), f = opt_focused_row();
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
    int f = opt_focused_row();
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
