// How an option row looks: its pill, arrows or chevron, the value on the right and the label on
// the left, shrunk and then cut to the room the value leaves.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <string>
#include <unordered_set>

#include "plat/log.h"
#include "ui/i18n.h"
#include "ui/opt_internal.h"
#include "ui/plastic.h"

// Paints a row through the window's draw list and submits no ImGui item, so the row's button stays
// the last item for code that asks about it afterwards. opt_row_draw goes from the pill to the
// arrows or chevron, the value and finally the label, whose room depends on where the value
// starts. The same geometry serves drawing and mouse zones, so clicks match what is seen.
#define LOG_AREA "[i18n] "

namespace {

// Labels already reported; without it a cut label would be logged again in each frame.
std::unordered_set<std::string> g_cut_logged;

ImVec4 halve_alpha(ImVec4 c) { return ImVec4(c.x, c.y, c.z, c.w * 0.5f); }

// Hot beats all marks, and a hot disabled row takes the marked fill so that the focus stays
// visible. Otherwise mark beats warn and warn beats button.
ImVec4 pill_fill(const OptRowLook& l, const PlasticTheme* t) {
    if (l.hot && !l.enabled) return t->row_marked;
    if (l.hot) return t->row_hot;
    ImVec4 c = l.mark ? t->row_marked : l.warn ? t->row_warn : l.button ? t->row_button : t->row;
    return l.enabled ? c : halve_alpha(c);
}

struct RowColours {
    ImU32 label, value, arrow;
};

RowColours text_colours(const OptRowLook& l, const PlasticTheme* t) {
    if (!l.enabled) return {t->text_disabled, t->text_disabled, t->text_disabled};
    if (l.button) {
        ImU32 c = l.hot ? t->text_on_hot : t->text_on_button;
        return {c, c, c};
    }
    return {t->text, l.marked ? t->value_marked : t->value, t->arrow};
}

// Where the value's parts sit on the row's centre line.
struct ValueGeom {
    float ty, cy, xr, vr, left;  // left: left arrow's left edge
    float aw, gap, tw;
};

// Works from the right edge inwards. For a row at x = 0, 400 wide, with font 20, scale 1, arrows
// and a value 50 wide: xr = 370, the value ends at vr = 350.6, and the left arrow starts at 281.2.
// Without arrows the value ends at xr. The scale unit taken off ty centres the text on the pill
// rather than on the row.
ValueGeom value_geom(const OptRowLook& l, const std::string& value) {
    float fs = ImGui::GetFontSize(), sc = g_opt.scale;
    ValueGeom g{};
    g.ty = l.pos.y + (l.h - fs) / 2 - sc;
    g.xr = l.pos.x + l.w - 30 * sc;
    g.cy = g.ty + 0.52f * fs;
    g.aw = 0.42f * fs;
    g.gap = 0.55f * fs;
    g.tw = value.empty() ? 0 : ImGui::CalcTextSize(value.c_str(), nullptr, false).x;
    g.vr = l.arrows ? g.xr - g.aw - g.gap : g.xr;
    g.left = g.vr - g.tw - g.gap - g.aw;
    return g;
}

void draw_arrows(ImDrawList* dl, const ValueGeom& g, ImU32 col) {
    float a = g.aw, h = 0.75f * g.aw;
    dl->AddTriangleFilled(ImVec2(g.xr, g.cy), ImVec2(g.xr - a, g.cy - h), ImVec2(g.xr - a, g.cy + h), col);
    dl->AddTriangleFilled(ImVec2(g.left, g.cy), ImVec2(g.left + a, g.cy - h), ImVec2(g.left + a, g.cy + h), col);
}

void log_cut_once(const std::string& label) {
    static int s_on = -1;
    if (!rt_env_set_flag(&s_on, "YQVUZURA_I18N_MISSING")) return;
    if (g_cut_logged.insert(label).second) fprintf(stderr, LOG_AREA "cut: \"%s\"\n", label.c_str());
}

}  // namespace

// The longest start of text that fits room at font size s with "..." after it, ended at a
// character boundary.
size_t opt_cut_length(const std::string& text, float s, float room) {
    ImFont* font = ImGui::GetFont();
    float dots = font->CalcTextSizeA(s, FLT_MAX, 0, "...").x;
    size_t end = text.size();
    while (end > 0) {
        if (font->CalcTextSizeA(s, FLT_MAX, 0, text.data(), text.data() + end).x + dots <= room) break;
        // text[end] is the first byte dropped, so stepping back goes on while it is a continuation
        // byte. From the end of "Ré" (52 C3 A9), end goes 3, 2, 1 and the next try is "R". If
        // nothing fits, the result is 0 and just the dots remain.
        do end--;
        while (end > 0 && ((unsigned char)text[end] & 0xC0) == 0x80);
    }
    return end;
}

static void draw_label(ImDrawList* dl, const OptRowLook& l, const std::string& text, float limit, bool has_value,
                       float ty, ImU32 col) {
    float fs = ImGui::GetFontSize();
    ImFont* font = ImGui::GetFont();
    float lx = l.pos.x + 0.66f * l.h;
    float gap = has_value || l.arrows || l.chevron ? 0.7f * fs : 0.2f * fs;
    float room = limit - lx - gap;
    float lw = font->CalcTextSizeA(fs, FLT_MAX, 0, text.c_str()).x;
    float s = fs;
    // Shrinks to no less than 78%. With font 20 and room 150, a label 180 wide gets size 16.7 and
    // fits; one 200 wide would need 15, stops at 15.6, is still 156 wide and gets cut.
    if (lw > room && room > 0) s = ImMax(0.78f * fs, fs * room / lw);
    ImVec2 at(lx, ty + 0.55f * (fs - s));
    // With no room at all the label is drawn whole at full size.
    if (room <= 0 || lw * s / fs <= room) {
        dl->AddText(font, s, at, col, text.c_str());
        return;
    }
    std::string cut = text.substr(0, opt_cut_length(text, s, room)) + "...";
    dl->AddText(font, s, at, col, cut.c_str());
    log_cut_once(text);
}

int opt_arrow_zone(const OptRowLook& l, const std::string& value, float mx) {
    if (!l.arrows || value.empty()) return 0;
    ValueGeom g = value_geom(l, value);
    // Each zone reaches from one gap outside its arrow to the edge of the value text: with the
    // numbers at value_geom, 270.2 to 300.6 on the left and 350.6 to 381 on the right. The value
    // itself belongs to neither.
    if (mx >= g.left - g.gap && mx <= g.left + g.aw + g.gap) return -1;
    if (mx >= g.xr - g.aw - g.gap && mx <= g.xr + g.gap) return 1;
    return 0;
}

void opt_row_draw(const OptRowLook& l, const std::string& label, const std::string& value) {
    const PlasticTheme* t = plastic_theme();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float sc = g_opt.scale, fs = ImGui::GetFontSize();
    float depth = sc * (l.hot ? 7 : l.button ? 6 : 3.5f);
    plastic_pill(dl, ImVec2(l.pos.x + 3 * sc, l.pos.y + sc), ImVec2(l.pos.x + l.w - 8 * sc, l.pos.y + l.h - 3 * sc),
                 l.h / 2, pill_fill(l, t), depth, l.hot || l.button ? 1.0f : 0.6f, sc, l.hot && l.enabled);
    RowColours c = text_colours(l, t);
    ValueGeom g = value_geom(l, value);
    if (l.arrows) draw_arrows(dl, g, c.arrow);
    if (l.chevron) {
        ImVec2 pts[3] = {ImVec2(g.vr - 0.2f * fs, g.cy - 0.22f * fs), ImVec2(g.vr, g.cy),
                         ImVec2(g.vr - 0.2f * fs, g.cy + 0.22f * fs)};
        dl->AddPolyline(pts, 3, c.arrow, 0, 2.6f * sc);
        // Moves the value's right edge left of the chevron; the value and the label's limit below
        // both use the new edge.
        g.vr -= 0.75f * fs;
    }
    // Reset for each row, so opt_last_value_pos can tell a row without a value.
    g_opt.value_x = 0;
    if (!value.empty()) {
        dl->AddText(ImVec2(g.vr - g.tw, g.ty), c.value, value.c_str());
        g_opt.value_x = g.vr - g.tw;
        g_opt.value_cy = g.cy;
    }
    // Upper-casing comes before measuring, since capitals change the width that has to fit.
    std::string shown = l.caps ? i18n_upper(label.c_str()) : label;
    float limit = value.empty() ? g.vr : g.vr - g.tw;
    draw_label(dl, l, shown, limit, !value.empty(), g.ty, c.label);
}
