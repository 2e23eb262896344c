// ImGui's own widgets in the plastic look: the frame hook, and the circular close and reset buttons.
#include <imgui_internal.h>

#include <cmath>

#include "ui/i18n.h"
#include "ui/plastic.h"

// Draws the frames of ImGui's widgets as plastic pieces and supplies round close and reset
// buttons. plastic_widgets installs frame_hook and sets g_widgets; while that is on, the hook
// tells buttons, headers and input frames apart by comparing the packed colour it is given with
// the current style, then hands over to the painter for that class. A true result means the piece
// was drawn here. The round buttons take their input from an invisible ImGui button and paint a
// pill and an icon over its area. The corner versions put the window's layout state back
// afterwards.
float g_plastic_corner_r = 0;

namespace {

// False until plastic_widgets(true) runs; while it is false the hook declines whatever it is
// offered.
bool g_widgets;

ImVec4 with_alpha(const ImVec4& c, float a) { return ImVec4(c.x, c.y, c.z, a); }
float alpha_of(ImU32 c) { return (float)((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f; }

// The test against 0 matters: NavId is 0 when nothing has focus, so an item without an ID would
// otherwise count as focused.
bool nav_cursor_on(ImGuiID id) {
    ImGuiContext& g = *GImGui;
    return g.NavId != 0 && id == g.NavId && g.NavCursorVisible;
}

// A fill other than the resting button colour counts as hot, so hovered and held buttons look
// alike, and keyboard or gamepad focus joins them.
bool button_frame(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 col, float r, float s, bool nav) {
    const PlasticTheme* t = plastic_theme();
    bool hot = col != ImGui::GetColorU32(ImGuiCol_Button) || nav;
    const ImVec4& base = hot ? t->button_hot : t->row;
    // The hot fill needs its own label colour, handed over through this global; a resting button
    // leaves the global as it is.
    if (hot) GImGuiYqsButtonText = t->text_on_hot;
    // The theme's alpha is multiplied by that of col, so a faded button stays faded: a col alpha
    // of 128 keeps about half of it.
    plastic_pill(list, ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 2 * s), r,
                 with_alpha(base, base.w * alpha_of(col)), (hot ? 6.0f : 4.5f) * s, hot ? 1.0f : 0.7f, s, hot);
    return true;
}

bool header_frame(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 col, float r, float s, bool nav) {
    const PlasticTheme* t = plastic_theme();
    bool hot = col != ImGui::GetColorU32(ImGuiCol_Header) || nav;
    plastic_pill(list, min, max, r, hot ? t->row_marked : t->row, 3.5f * s, 0.6f, s, hot);
    return true;
}

// The bevel depth is capped at 6 x s, and below a height of 20 x s the height term takes over: a
// 10 pixel frame at s = 1 gets a depth of 3.
bool well_frame(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 col, float r, float s, bool nav) {
    const PlasticTheme* t = plastic_theme();
    ImGuiContext& g = *GImGui;
    float h = max.y - min.y;
    float radius = std::min(r, 12 * s);
    plastic_add(list, min, max, radius, with_alpha(t->well, t->well.w * alpha_of(col)), PLASTIC_INSET,
                std::min(0.3f * h, 6 * s), 0, ImVec4(0, 0, 0, 0), 0, 0);
    // ActiveId is 0 when no item is active, so an ID of 0 must be ruled out before the two are
    // compared.
    ImGuiID id = g.LastItemData.ID;
    if (nav || (id != 0 && g.ActiveId == id))
        list->AddRect(min, max, ImGui::ColorConvertFloat4ToU32(t->row_hot), radius, 0, 2.5f * s);
    return true;
}

bool is_one_of(ImU32 col, ImGuiCol a, ImGuiCol b, ImGuiCol c) {
    return col == ImGui::GetColorU32(a) || col == ImGui::GetColorU32(b) || col == ImGui::GetColorU32(c);
}

}  // namespace

// Buttons are tested first, then headers, then frame backgrounds, so a style that gives two
// classes the same colour gets the earlier look for both. A colour that matches none of them is
// declined.
bool frame_hook(ImDrawList* list, const ImVec2& min, const ImVec2& max, ImU32 col, float rounding, int kind,
                int flags) {
    if (!g_widgets) return false;
    ImGuiContext& g = *GImGui;
    // The scale is read back from the scrollbar width: 27 pixels give s = 1.5.
    float s = g.Style.ScrollbarSize / 18.0f;
    if (kind == 1) {
        if (flags & ImGuiWindowFlags_Tooltip) return false;
        // A child window that is also a popup still gets its own panel; a plain child does not.
        if ((flags & ImGuiWindowFlags_ChildWindow) && !(flags & ImGuiWindowFlags_Popup)) return false;
        plastic_panel(list, min, max, s);
        return true;
    }
    bool nav = nav_cursor_on(g.LastItemData.ID);
    float h = max.y - min.y;
    // A rounding of 8 becomes 10, and no rounding becomes 10 x s. Half the height is the upper
    // limit, and also the fallback when the result is not a number.
    float r = rounding > 0 ? 1.25f * rounding : 10 * s;
    r = std::isnan(r) ? h / 2 : std::min(h / 2, r);
    if (is_one_of(col, ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive))
        return button_frame(list, min, max, col, r, s, nav);
    if (is_one_of(col, ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive))
        return header_frame(list, min, max, col, r, s, nav);
    if (is_one_of(col, ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive))
        return well_frame(list, min, max, col, r, s, nav);
    return false;
}

// Switching off leaves the hook installed; g_widgets alone makes it stand aside.
void plastic_widgets(bool on) {
    GImGuiYqsFrameHook = frame_hook;
    g_widgets = on;
}

namespace {

void close_icon(ImDrawList* list, ImVec2 pos, float d, float s, ImU32 col, float lw) {
    // The strokes start 0.32 x d in from the corners and sit s higher than the centre: for d = 50
    // and s = 1 the first runs from (16, 15) to (34, 33).
    float k = 0.32f * d;
    list->AddLine(ImVec2(pos.x + k, pos.y + k - s), ImVec2(pos.x + d - k, pos.y + d - k - s), col, lw);
    list->AddLine(ImVec2(pos.x + d - k, pos.y + k - s), ImVec2(pos.x + k, pos.y + d - k - s), col, lw);
}

void reset_icon(ImDrawList* list, ImVec2 pos, float d, float s, ImU32 col, float lw) {
    ImVec2 p0(pos.x + d / 2, pos.y + d / 2 - s);
    float r = 0.2f * d;
    // About 279 degrees counter-clockwise from the top.
    list->PathArcTo(p0, r, -IM_PI / 2, -6.440265f, 24);
    list->PathStroke(col, 0, lw);
    // The arrowhead sits where the arc starts, at the top, and points right into the gap the arc
    // leaves open.
    float aw = 1.7f * lw;
    list->AddTriangleFilled(ImVec2(p0.x + 0.9f * aw, p0.y - r), ImVec2(p0.x - 0.2f * aw, p0.y - r - aw),
                            ImVec2(p0.x - 0.2f * aw, p0.y - r + aw), col);
}

bool circle_button(const char* id, float d, float s, bool reset) {
    const PlasticTheme* t = plastic_theme();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // InvisibleButton draws ImGui's rectangular focus cursor itself, so the colour is made
    // transparent around that call; focus shows through the hot pill instead.
    ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
    bool pressed = ImGui::InvisibleButton(id, ImVec2(d, d), ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    bool hot = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && GImGui->NavCursorVisible);
    ImDrawList* list = ImGui::GetWindowDrawList();
    plastic_pill(list, pos, ImVec2(pos.x + d, pos.y + d), d / 2, hot ? t->row_hot : t->row, 6 * s, 1.0f, s, hot);
    ImU32 col = hot ? t->text_on_hot : t->text;
    float lw = (hot ? 3.0f : 2.6f) * s * 1.5f;
    if (reset)
        reset_icon(list, pos, d, s, col, lw);
    else
        close_icon(list, pos, d, s, col, lw);
    return pressed;
}

// The window's layout state a corner button must leave as it was.
struct Layout {
    ImVec2 cursor, prev_line, max_pos, ideal_max;
    ImVec2 line, prev_line_size;
    float base, prev_base;
    bool same_line, set_pos;
};

Layout layout_save(const ImGuiWindow* w) {
    const ImGuiWindowTempData& dc = w->DC;
    return {dc.CursorPos,    dc.CursorPosPrevLine,      dc.CursorMaxPos,           dc.IdealMaxPos, dc.CurrLineSize,
            dc.PrevLineSize, dc.CurrLineTextBaseOffset, dc.PrevLineTextBaseOffset, dc.IsSameLine,  dc.IsSetPos};
}

void layout_restore(ImGuiWindow* w, const Layout& l) {
    ImGuiWindowTempData& dc = w->DC;
    dc.CursorPos = l.cursor;
    dc.CursorPosPrevLine = l.prev_line;
    dc.CursorMaxPos = l.max_pos;
    dc.IdealMaxPos = l.ideal_max;
    dc.CurrLineSize = l.line;
    dc.PrevLineSize = l.prev_line_size;
    dc.CurrLineTextBaseOffset = l.base;
    dc.PrevLineTextBaseOffset = l.prev_base;
    dc.IsSameLine = l.same_line;
    dc.IsSetPos = l.set_pos;
}

// The state is saved before the cursor moves, because SetCursorScreenPos already changes it.
// Restoring keeps the button from shifting later items or enlarging the content size. The
// last-item data is not restored, which plastic_reset_corner relies on.
bool corner_button(int slot, const char* id, float d, float s, bool reset) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    Layout saved = layout_save(w);
    // Measured from the window's frame, not its scrolled content. With d = 48, s = 1 and a window
    // 800 wide at x = 0, slot 0 starts at 718 and slot 1 at 658.
    ImGui::SetCursorScreenPos(
        ImVec2(w->Pos.x + w->Size.x - 34 * s - d - (float)slot * (d + 12 * s), w->Pos.y + 34 * s));
    bool pressed = circle_button(id, d, s, reset);
    layout_restore(w, saved);
    return pressed;
}

}  // namespace

// Sits at the layout cursor and takes up space like an ordinary item. It shares the ID "##close"
// with the corner version, so the two would clash at the same ID stack level.
bool plastic_close_button(float size, float scale) { return circle_button("##close", size, scale, false); }

bool plastic_close_corner(float size, float scale) { return corner_button(0, "##close", size, scale, false); }

bool plastic_close_pane(float size, float scale) { return plastic_close_corner(size, scale); }

bool plastic_reset_corner(float size, float scale) {
    bool pressed = corner_button(1, "##reset", size, scale, true);
    // Still asks about the reset button, since corner_button submits no item after it.
    bool hot = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && GImGui->NavCursorVisible);
    if (hot) ImGui::SetTooltip("%s", L("Reset to vanilla"));
    return pressed;
}

float plastic_corner_clear(float y, float s) {
    float r = g_plastic_corner_r;
    if (r <= 0 || r - y <= 0) return 0;
    // R is the radius less a small margin. With r = 51.15, s = 1 and y = 21.15, R is 50 and the
    // distance to the centre is 30, so the half chord is 40 and the result 11.15. Where the chord
    // vanishes, the full r is returned.
    float R = r - 1.15f * s;
    if (R <= r - y) return r;
    return r - std::sqrt(R * R - (r - y) * (r - y));
}
