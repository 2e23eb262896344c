// The row engine under every typed option row: texts, the row list, focus requests, the result of
// mouse, keys and pad, and the description it reports.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

#include "ui/i18n.h"
#include "ui/opt_internal.h"

namespace {

// Turns one row description into an ImGui item, a drawn row and a result code. opt_row first takes
// the one-shot settings from g_opt, then either hands the texts to a collector or places an
// invisible button, serves focus requests, records the row, reads input, reports the description
// and draws. The one-shot settings are cleared on both paths, so they never reach the following
// row. What a row leaves in g_opt, such as held, lasts until the next one overwrites it.
const ImGuiKey k_left_keys[] = {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow};
const ImGuiKey k_right_keys[] = {ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow};
const ImGuiKey k_lr_owned[] = {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight, ImGuiKey_LeftArrow,
                               ImGuiKey_RightArrow};
const ImGuiKey k_down_keys[] = {ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow};
const ImGuiKey k_up_keys[] = {ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow};

// The texts a row shows, in both modes.
struct RowTexts {
    std::string label, value, desc;
    bool has_desc = false;
    bool lr = false;
};

// Consumes the text settings, so it must run once per row, even when collecting. The needs text
// goes before the description of a disabled row; for an enabled row it is dropped.
RowTexts prepare(const OptRowSpec& s) {
    RowTexts t;
    const char* v = s.value ? s.value : "";
    t.value = g_opt.value_shown ? std::string(v) : L_line(v);
    const char* d = L(s.desc);
    t.has_desc = d != nullptr;
    if (d) t.desc = d;
    if (!g_opt.next_needs.empty() && g_opt.next_disabled) {
        std::string needs = g_opt.next_needs;
        if (!t.desc.empty()) needs += " " + t.desc;
        t.desc = needs;
        t.has_desc = true;
    }
    g_opt.next_needs.clear();
    t.label = g_opt.label_shown ? std::string(s.label) : std::string(L(s.label));
    t.lr = g_opt.lr_row;
    g_opt.lr_row = g_opt.label_shown = g_opt.value_shown = false;
    return t;
}

void clear_next() {
    g_opt.next_own = g_opt.next_warn = g_opt.next_mark = g_opt.next_disabled = false;
}

// Nothing is laid out or recorded in the row list. Disabled rows, rows marked by opt_own_next and
// rows with an empty value are left out.
int collect(const OptRowSpec& s, const RowTexts& t) {
    if (!g_opt.next_disabled && !g_opt.next_own && !t.value.empty())
        g_opt.collect->push_back({t.label, t.value, s.marked, g_opt.indent});
    clear_next();
    g_opt.row_button = false;
    g_opt.half = 0;
    return OPT_NONE;
}

// Places the row's cursor (pairs and indents) and returns its rectangle's corner and width.
ImVec2 place(int half, float* w) {
    // With 400 pixels and a spacing of 8, the left row of a pair gets 196; the right one then
    // starts at 204 and takes the remaining 196. The indent is skipped for the right row, as
    // SameLine has already placed it.
    if (half == 2)
        ImGui::SameLine(0, -1);
    else if (g_opt.indent)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + g_opt.indent * 28 * g_opt.scale);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float avail = ImGui::GetContentRegionAvail().x;
    *w = half == 1 ? (avail - ImGui::GetStyle().ItemSpacing.x) * 0.5f : avail;
    return pos;
}

// Acts on the last submitted item, so it must come straight after the row's button. A scroll of 0
// leaves scrolling to the caller.
void take_focus(ImGuiScrollFlags scroll) {
    ImGui::FocusItem();
    ImGui::SetNavCursorVisible(true);
    if (scroll) ImGui::ScrollToItem(scroll);
}

void focus_requests(bool disabled, int index, float h) {
    if (g_opt.take_first && !disabled) {
        g_opt.take_first = false;
        take_focus(0);
        ImGuiWindow* win = ImGui::GetCurrentWindow();
        // If the row ends within the first windowful, scrolling to 0 keeps headings above it in
        // view; otherwise the row goes to the top of the window.
        if (ImGui::GetCursorPosY() < win->Size.y)
            ImGui::SetScrollY(0);
        else
            ImGui::SetScrollFromPosY(ImGui::GetItemRectMin().y - win->Pos.y, 0);
    }
    // Unlike take_first, a request by index is also met by a disabled row.
    if (g_opt.focus_row == index) {
        g_opt.focus_row = -1;
        take_focus(ImGuiScrollFlags_KeepVisibleEdgeY);
    }
    if (g_opt.row_first < 0 && !disabled) g_opt.row_first = index;
    if (ImGui::IsItemFocused()) {
        g_opt.row_focus = index;
        g_opt.pane_focus = true;
    }
}

bool any_pressed(const ImGuiKey* keys, int n, ImGuiID owner) {
    for (int i = 0; i < n; i++)
        if (ImGui::IsKeyPressed(keys[i], ImGuiInputFlags_Repeat, owner)) return true;
    return false;
}

bool earlier_row_in_pane(int index) {
    for (int i = 0; i < index; i++)
        if (g_opt.row_pane[i] == g_opt.pane) return true;
    return false;
}

// Left/right keys of a focused enabled row; also notes a key held past a second.
int lr_keys(ImGuiID id) {
    // Owned keys are ignored by ImGui's own navigation, so left and right change the value instead
    // of moving the focus.
    for (ImGuiKey k : k_lr_owned) ImGui::SetKeyOwner(k, id);
    int r = OPT_NONE;
    if (any_pressed(k_left_keys, 3, id)) r = OPT_LEFT;
    // Checked second, so right wins when both sides are pressed.
    if (any_pressed(k_right_keys, 3, id)) r = OPT_RIGHT;
    for (const ImGuiKey* set : {k_left_keys, k_right_keys})
        for (int i = 0; i < 3; i++)
            if (ImGui::GetKeyData(set[i])->DownDuration > OPT_HELD_S) g_opt.held = true;
    return r;
}

void report_desc(const RowTexts& t, bool hovered, bool nav, bool enabled, bool steps, int index) {
    if (nav) {
        ImGuiID id = ImGui::GetItemID();
        for (ImGuiKey k : k_down_keys) ImGui::SetKeyOwner(k, id);
        // The first row of a pane leaves the up keys free, so ImGui can move the focus out of the
        // top. This matches opt_nav_step, which returns false there.
        if (earlier_row_in_pane(index))
            for (ImGuiKey k : k_up_keys) ImGui::SetKeyOwner(k, id);
        g_opt.desc_focus = t.desc;
        g_opt.foc_set = true;
        g_opt.focused_lr = steps && enabled;
    }
    if (hovered) {
        g_opt.desc_hover = t.desc;
        g_opt.hov_set = true;
    }
    if (t.has_desc && g_opt.desc_first.empty()) g_opt.desc_first = t.desc;
    // Measured at the 1.3 scale opt_desc_text draws with; desc_w stays 0 until a list has been
    // opened on the page.
    if (!t.desc.empty() && g_opt.desc_w > 0) {
        float fs = ImGui::GetFontSize();
        float hgt = ImGui::GetFont()->CalcTextSizeA(1.3f * fs, FLT_MAX, g_opt.desc_w, t.desc.c_str()).y;
        if (hgt > g_opt.desc_max) g_opt.desc_max = hgt;
    }
}

}  // namespace

int opt_row(const OptRowSpec& s) {
    RowTexts t = prepare(s);
    if (g_opt.collect) return collect(s, t);
    opt_list_touch();

    ImGuiID lid = ImGui::GetID(s.label);
    // Taken before the label is pushed, so rows with equal labels share one counter. The second
    // "Volume" gets n = 1, an extra ID level and the list name "Volume #2".
    int n = g_opt.ids[lid]++;
    ImGui::PushID(s.label);
    if (n > 0) ImGui::PushID(n);

    int half = g_opt.half;
    g_opt.half = half == 1 ? 2 : 0;
    float w;
    ImVec2 pos = place(half, &w);
    float h = ImGui::GetFontSize() * g_opt.row_h;
    if (g_opt.child_depth > 0) g_opt.rail_end = pos.y + 0.5f * h - g_opt.scale;

    // The navigation frame is made invisible because the hot pill already shows the focus.
    ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
    bool pressed = ImGui::InvisibleButton("##row", ImVec2(w, h), ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    ImGuiID id = ImGui::GetItemID();

    bool disabled = g_opt.next_disabled;
    // The index this row is about to get; focus_requests compares with it before the row is added.
    int index = (int)g_opt.rows.size();
    focus_requests(disabled, index, h);
    g_opt.rows.push_back(n > 0 ? std::string(s.label) + " #" + std::to_string(n + 1) : std::string(s.label));
    g_opt.row_pane.push_back(g_opt.pane);

    // Must be filled before clear_next wipes the settings it copies. Arrows need a value to stand
    // around.
    OptRowLook look{pos, w, h, false, !disabled, g_opt.row_button, g_opt.next_mark, g_opt.next_warn,
                    s.marked, s.arrows && !t.value.empty(), s.chevron, s.caps};
    clear_next();
    g_opt.row_button = false;

    bool hovered = ImGui::IsItemHovered();
    bool nav = ImGui::IsItemFocused() && GImGui->NavCursorVisible;
    look.hot = hovered || nav;
    int dir = hovered && look.arrows ? opt_arrow_zone(look, t.value, ImGui::GetIO().MousePos.x) : 0;

    g_opt.held = false;
    // Also true when key or pad activation starts on this row. It feeds the sound markers; the
    // result below relies on pressed alone.
    bool activated = pressed || GImGui->NavActivatePressedId == id;
    int r = OPT_NONE;
    if (disabled) {
        if (activated) g_opt.off_press = true;
    } else {
        if ((t.lr || s.arrows) && !s.chevron && activated) g_opt.click_silent = true;
        r = pressed ? OPT_ACTIVATE : OPT_NONE;
        if (nav) {
            int k = lr_keys(id);
            if (k) r = k;
        }
    }
    report_desc(t, hovered, nav, !disabled, t.lr || s.arrows, index);

    opt_row_draw(look, t.label, t.value);
    // A click on an arrow becomes a step. The mouse release is required so that activating by key
    // or pad while the pointer rests on an arrow still counts as OPT_ACTIVATE.
    if (!disabled && pressed && dir && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) r = dir;
    if (s.chevron && r == OPT_RIGHT) r = OPT_ACTIVATE;

    ImGui::PopID();
    if (n > 0) ImGui::PopID();
    return r;
}
