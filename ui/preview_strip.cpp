// The live preview's strip over the game: the option's name and value between chevrons, its
// description, and the bar with Return, Reset to default and Apply (or the "Save changes?"
// question). Every hit rectangle is set by what is drawn.
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "ui/i18n.h"
#include "ui/plastic.h"
#include "ui/preview_internal.h"

namespace {

// Draws the preview strip from g_pv and records where each control landed in g_pv_hits.
// preview_strip opens a full-screen window that takes no input, works out the rows from the bottom
// of the display upwards, then paints panel, label line, description, separator and bar. Hover is
// found by comparing the mouse position directly, and clicks are judged by the preview's logic on
// its next pass, from the rectangles left here. The placement and safe-area settings persist
// between calls.
bool g_top = false;
float g_inset_l = 0, g_inset_r = 0, g_inset_b = 0;

const ImU32 k_dimmed = IM_COL32(150, 138, 116, 200);

// Per-frame measures handed to the painters: sc is the interface scale, fs the base text size, bt
// and bh the bar's text size and pill height, and cx0 to cx1 the horizontal span the content may
// use.
struct Strip {
    ImDrawList* dl;
    ImFont *font, *big;
    float sc, fs, bt, bh;
    float cx0, cx1;  // content
};

ImVec4 with_alpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }

void set_hit(int i, ImVec2 mn, ImVec2 mx) { g_pv_hits[i] = {mn.x, mn.y, mx.x, mx.y}; }

bool mouse_in(ImVec2 mn, ImVec2 mx) {
    ImVec2 m = ImGui::GetIO().MousePos;
    return m.x >= mn.x && m.x < mx.x && m.y >= mn.y && m.y < mx.y;
}

void shadow_text(const Strip& s, ImFont* f, float size, ImVec2 at, ImU32 col, const char* text, bool bold,
                 float wrap = 0) {
    // The shadow offset is 5 % of the text size but at least a pixel: 2 pixels at size 40.
    float off = ImMax(1.0f, 0.05f * size);
    s.dl->AddText(f, size, ImVec2(at.x + off, at.y + off), IM_COL32(0, 0, 0, 0x78), text, nullptr, wrap);
    s.dl->AddText(f, size, at, col, text, nullptr, wrap);
    // Bold is faked by a second copy slightly to the right, which the width measurements do not
    // include.
    if (bold) s.dl->AddText(f, size, ImVec2(at.x + 0.6f * off, at.y), col, text, nullptr, wrap);
}

// A bar pill at x (left edge); returns its right edge.
float pill(const Strip& s, float x, float y, const char* label, bool icon, bool selected, bool enabled, int hit) {
    const PlasticTheme* t = plastic_theme();
    std::string text = i18n_upper(L(label));
    float tw = s.font->CalcTextSizeA(s.bt, FLT_MAX, 0, text.c_str()).x;
    // The label has 0.8 x bt of padding on both sides. With bt = 20 and a text 60 wide the pill is
    // 92 wide, or 109 with the arrow.
    float w = tw + 1.6f * s.bt + (icon ? 0.85f * s.bt : 0);
    ImVec2 mn(x, y), mx(x + w, y + s.bh);
    // A selected pill is lit without the mouse; hovering lights it only when it is enabled.
    bool lit = selected || (enabled && mouse_in(mn, mx));
    ImVec4 fill = lit ? t->row_hot : t->row_button;
    if (!enabled) fill.w *= 0.5f;
    plastic_pill(s.dl, mn, mx, s.bh / 2, fill, (lit ? 7 : 5) * s.sc, 1.0f, s.sc, lit);
    ImU32 col = !enabled ? t->text_disabled : lit ? t->text_on_hot : t->text_on_button;
    float tx = x + 0.8f * s.bt;
    if (icon) {  // a back arrow
        float cy = y + s.bh / 2, a = 0.3f * s.bt;
        ImVec2 pts[3] = {ImVec2(tx + a, cy - a), ImVec2(tx, cy), ImVec2(tx + a, cy + a)};
        s.dl->AddPolyline(pts, 3, col, 0, 2 * s.sc);
        s.dl->AddLine(ImVec2(tx, cy), ImVec2(tx + 0.6f * s.bt, cy), col, 2 * s.sc);
        tx += 0.85f * s.bt;
    }
    s.dl->AddText(s.font, s.bt, ImVec2(tx, y + (s.bh - s.bt) / 2), col, text.c_str());
    // Recorded for a disabled pill as well, so the click logic has to check the state itself, as
    // decide_normal does for PREVIEW_RESET.
    set_hit(hit, mn, mx);
    return x + w;
}

// Must stay in step with the width pill computes without an icon: right-aligned pills need their
// left edge before they are drawn.
float pill_width(const Strip& s, const char* label) {
    return s.font->CalcTextSizeA(s.bt, FLT_MAX, 0, i18n_upper(L(label)).c_str()).x + 1.6f * s.bt;
}

// x is the left edge of the glyph, which is half as wide as it is high. The hit area is larger:
// for h = 20 the glyph is 10 by 20 and the area 22 by 40.
void chevron(const Strip& s, float x, float cy, float h, bool right, bool can, int hit) {
    const PlasticTheme* t = plastic_theme();
    float w = 0.5f * h;
    ImVec2 mn(x - 0.3f * h, cy - h), mx(x + w + 0.3f * h, cy + h);
    // While the question is open the chevrons do not light up, because decide_question ignores
    // clicks on them.
    ImU32 col = !can ? k_dimmed : (!g_pv.asking && mouse_in(mn, mx)) ? ImGui::ColorConvertFloat4ToU32(t->row_hot) : t->arrow;
    ImVec2 pts[3];
    if (right) {
        pts[0] = ImVec2(x, cy - h / 2), pts[1] = ImVec2(x + w, cy), pts[2] = ImVec2(x, cy + h / 2);
    } else {
        pts[0] = ImVec2(x + w, cy - h / 2), pts[1] = ImVec2(x, cy), pts[2] = ImVec2(x + w, cy + h / 2);
    }
    s.dl->AddPolyline(pts, 3, col, 0, ImMax(2.6f * s.sc, 1.5f));
    // Set at the end of the range too; a click there is harmless because preview_row clamps the
    // step to the same value.
    set_hit(hit, mn, mx);
}

void label_line(const Strip& s, float y) {
    const PlasticTheme* t = plastic_theme();
    float size = 1.2f * s.fs;
    shadow_text(s, s.big, size, ImVec2(s.cx0, y), t->title, i18n_upper(L(g_pv.label.c_str())).c_str(), false);
    float tw = s.big->CalcTextSizeA(size, FLT_MAX, 0, g_pv.value_text.c_str()).x;
    // cw repeats the glyph width chevron derives from its height of 0.6 x size; change one and the
    // right chevron no longer ends at cx1.
    float cw = 0.5f * 0.6f * size, gap = 0.4f * size, cy = y + 0.5f * size;
    // Placed from the right edge leftwards, so a longer value pushes the left chevron towards the
    // name. With size = 50, cx1 = 1000 and a text 200 wide, the right chevron starts at 985, the
    // text at 765 and the left chevron at 730.
    float rx = s.cx1 - cw, vr = rx - gap, vl = vr - tw, lx = vl - gap - cw;
    // An option that wraps can step from either end; otherwise the chevron is dimmed at its limit.
    bool can_l = !g_pv.disabled && (g_pv.wrap || g_pv.current > 0);
    bool can_r = !g_pv.disabled && (g_pv.wrap || g_pv.current < g_pv.count - 1);
    chevron(s, lx, cy, 0.6f * size, false, can_l, PREVIEW_LEFT);
    chevron(s, rx, cy, 0.6f * size, true, can_r, PREVIEW_RIGHT);
    ImU32 col = g_pv.disabled ? k_dimmed : g_pv.current != g_pv.def ? t->value_marked : t->value;
    shadow_text(s, s.big, size, ImVec2(vl, y), col, g_pv.value_text.c_str(), true);
}

void separator(const Strip& s, float y) {
    // A dark line with a lighter one right below it reads as a groove.
    s.dl->AddLine(ImVec2(s.cx0, y), ImVec2(s.cx1, y), IM_COL32(0, 0, 0, 0x6E), 1.5f * s.sc);
    ImVec4 rim = with_alpha(plastic_theme()->rim, 0.45f);
    s.dl->AddLine(ImVec2(s.cx0, y + 1.5f * s.sc), ImVec2(s.cx1, y + 1.5f * s.sc), ImGui::ColorConvertFloat4ToU32(rim),
                  1.2f * s.sc);
}

// Draws either the normal pills or the question. The rectangles of the set not drawn stay empty,
// so a click cannot reach them.
void bar(const Strip& s, float y) {
    if (!g_pv.asking) {
        pill(s, s.cx0, y, "Return", true, false, true, PREVIEW_RETURN);
        // Apply is fixed to the right edge and Reset to default is placed to its left, so a longer
        // translation grows towards Return.
        float ax = s.cx1 - pill_width(s, "Apply");
        pill(s, ax, y, "Apply", false, false, true, PREVIEW_APPLY);
        float rx = ax - 0.6f * s.fs - pill_width(s, "Reset to default");
        pill(s, rx, y, "Reset to default", false, false, !g_pv.disabled && g_pv.current != g_pv.def, PREVIEW_RESET);
        return;
    }
    float qs = 1.05f * s.bt;
    const char* q = L("Save changes?");
    shadow_text(s, s.font, qs, ImVec2(s.cx0, y + (s.bh - qs) / 2), plastic_theme()->text, q, true);
    float x = s.cx0 + s.font->CalcTextSizeA(qs, FLT_MAX, 0, q).x + 0.8f * s.bt;
    // The returned right edge places No after Yes, whatever the width of the translated label.
    x = pill(s, x, y, "Yes", false, g_pv.choice == 0, true, PREVIEW_YES);
    pill(s, x + 0.6f * s.bt, y, "No", false, g_pv.choice == 1, true, PREVIEW_NO);
}

void panel(const Strip& s, ImVec2 mn, ImVec2 mx) {
    const PlasticTheme* t = plastic_theme();
    float sc = s.sc;
    s.dl->PushClipRectFullScreen();
    // The theme's panel alpha is replaced by 0.62 so that more of the game shows through.
    plastic_add(s.dl, mn, mx, 26 * sc, with_alpha(t->panel, 0.62f), 0, 10 * sc, 0.3f, with_alpha(t->panel_patch, 0.62f),
                0, t->panel_patch_size * sc);
    // Inset by 6 x sc with a radius of 20 instead of 26, which keeps its corners concentric with
    // the slab's.
    plastic_add(s.dl, ImVec2(mn.x + 6 * sc, mn.y + 6 * sc), ImVec2(mx.x - 6 * sc, mx.y - 6 * sc), 20 * sc, t->moulding, 3,
                6 * sc, 1.0f, t->moulding_stripe, 10 * sc, 0);
    s.dl->PopClipRect();
}

}  // namespace

void preview_place_top(bool top) { g_top = top; }

void preview_safe_area(float left, float, float right, float bottom) {
    g_inset_l = left, g_inset_r = right, g_inset_b = bottom;
}

void preview_strip(float scale, ImFont* font, ImFont* big) {
    // Emptied first because the controls drawn depend on the state; a leftover rectangle would
    // still accept clicks.
    for (PreviewRect& r : g_pv_hits) r = PreviewRect();
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin("##preview", nullptr, f);
    // Repeated in each frame to keep the strip above other windows without giving it focus.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    Strip s{};
    s.dl = ImGui::GetWindowDrawList();
    s.font = font ? font : ImGui::GetFont();
    s.big = big ? big : s.font;
    s.sc = scale;
    // Falls back to the current font size when the font carries no size of its own.
    s.fs = s.font->LegacySize > 0 ? s.font->LegacySize : ImGui::GetFontSize();
    s.bt = 0.95f * s.fs;
    s.bh = 1.75f * s.bt;
    float m = 18 * scale, p = ImMax(48 * scale, 20.0f), W = io.DisplaySize.x, H = io.DisplaySize.y;
    // The larger side inset is used on both sides, so the panel stays centred: with W = 1920,
    // scale 1 and insets of 100 and 0, edge is 118 rather than the 5 % value of 96.
    float edge = ImMax(0.05f * W, m + ImMax(g_inset_l, g_inset_r));
    s.cx0 = edge + p;
    s.cx1 = W - edge - p;
    // At least 1, because ImGui takes a wrap width of 0 or less as no wrapping.
    float ds = 0.9f * s.fs, cw = ImMax(s.cx1 - s.cx0, 1.0f);
    // Measured with the size and wrap width used for drawing below, so the reserved height fits
    // the wrapped lines.
    float desc_h = g_pv.desc.empty() ? 0 : s.font->CalcTextSizeA(ds, FLT_MAX, cw, g_pv.desc.c_str()).y;
    // Rows are stacked upwards from the bottom margin, so a taller description raises the top
    // edge. With H = 1080, scale 1, no inset, fs = 40 and no description, bottom is 1062, bar_y
    // 961.9, label_y 853.9 and top 825.1.
    float bottom = H - m - g_inset_b, bar_y = bottom - 0.7f * p - s.bh, sep_y = bar_y - 0.6f * s.fs;
    float desc_y = sep_y - 0.6f * s.fs - desc_h, label_y = desc_y - 0.3f * s.fs - 1.2f * s.fs;
    float top = label_y - 0.6f * p;
    if (g_top) {
        // The finished layout is moved as a whole, so its height does not change: in the example
        // above d is -807.1 and bottom becomes 254.9.
        float d = m - top;
        bottom += d, bar_y += d, sep_y += d, desc_y += d, label_y += d, top += d;
    }
    panel(s, ImVec2(edge, top), ImVec2(W - edge, bottom));
    label_line(s, label_y);
    if (!g_pv.desc.empty())
        shadow_text(s, s.font, ds, ImVec2(s.cx0, desc_y), plastic_theme()->text_disabled, g_pv.desc.c_str(), false, cw);
    separator(s, sep_y);
    bar(s, bar_y);
    ImGui::End();
}
