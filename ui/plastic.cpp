// The plastic theme record and the drawing calls that queue pieces into ImGui draw lists.
#include "ui/plastic.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

PlasticTheme g_theme;
bool g_theme_filled;

ImVec4 rgb(int r, int g, int b, float a) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a); }

// Colours of shapes are float vectors, as plastic_add takes them; colours for text and plain
// draw-list calls are packed 32-bit values. Lengths are unscaled, and the drawing functions
// multiply them by the scale or by a factor.
void fill_theme(PlasticTheme* t) {
    t->panel = rgb(67, 49, 16, 0.78f);
    t->panel_patch = rgb(79, 64, 23, 0.78f);
    t->well = rgb(61, 50, 19, 0.72f);
    t->moulding = rgb(79, 82, 49, 1);
    t->moulding_stripe = rgb(170, 155, 103, 1);
    t->row = rgb(131, 96, 68, 1);
    t->row_hot = rgb(229, 197, 137, 1);
    t->row_marked = rgb(110, 82, 32, 1);
    t->button_hot = rgb(229, 197, 137, 1);
    t->row_button = rgb(131, 96, 68, 1);
    t->row_warn = rgb(138, 58, 44, 1);
    t->header = rgb(117, 86, 59, 1);
    t->highlight = rgb(229, 197, 137, 1);
    t->highlight_dim = rgb(201, 168, 110, 1);
    t->rim = rgb(170, 155, 103, 1);
    t->rim_hot = rgb(236, 215, 142, 1);
    t->text = IM_COL32(255, 243, 220, 255);
    t->text_disabled = IM_COL32(201, 182, 145, 255);
    t->text_on_hot = IM_COL32(58, 36, 16, 255);
    t->text_on_button = IM_COL32(255, 243, 220, 255);
    t->section = IM_COL32(229, 197, 137, 255);
    t->value = IM_COL32(255, 243, 220, 255);
    t->value_marked = IM_COL32(255, 237, 176, 255);
    t->text_warn = IM_COL32(242, 164, 140, 255);
    t->title = IM_COL32(236, 215, 142, 255);
    t->arrow = IM_COL32(240, 220, 154, 255);
    t->pill_rim = 4.0f;
    t->pill_rim_shade = 0.08f;
    t->pill_gloss = 0.18f;
    t->panel_patch_size = 150.0f;
    t->dim = 0.45f;
    t->glare = 0.14f;
}

ImVec4 with_alpha(const ImVec4& c, float a) { return ImVec4(c.x, c.y, c.z, a); }

}  // namespace

// Filled on the first call, so no start-up step has to run before it. The record is static, so the
// pointer stays valid.
const PlasticTheme* plastic_theme() {
    if (!g_theme_filled) {
        fill_theme(&g_theme);
        g_theme_filled = true;
    }
    return &g_theme;
}

namespace {
// Stands in until a renderer sets its function, because a draw list does not accept a null
// callback. Shapes queued meanwhile draw nothing.
void draw_nothing(const ImDrawList*, const ImDrawCmd*) {}
std::atomic<PlasticDrawFn> g_draw{draw_nothing};
}  // namespace

void plastic_set_draw(PlasticDrawFn fn) { g_draw.store(fn ? fn : draw_nothing); }
// Read when a shape is queued, not when it is rendered, so a newly set function applies to the
// shapes queued after it.
PlasticDrawFn plastic_draw_fn() { return g_draw.load(std::memory_order_relaxed); }

void plastic_add(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& col, int kind, float depth,
                 float gloss, const ImVec4& col2, float w, float q2) {
    // Written so that a rectangle with a NaN edge is empty too.
    if (!(min.x < max.x) || !(min.y < max.y)) return;
    PlasticShape s{};
    s.min = min;
    s.max = max;
    s.col = col;
    s.col2 = col2;
    s.radius = radius;
    s.depth = depth;
    s.gloss = gloss;
    s.kind = (float)kind;
    s.w = w;
    s.q2 = q2;
    // Passing the size makes ImGui copy the shape into the draw list, so the local may go out of
    // scope before rendering.
    list->AddCallback(plastic_draw_fn(), &s, sizeof s);
    // The callback may change the render state; this tells the backend to restore its own before
    // the ordinary ImGui commands that follow.
    list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

float plastic_pill_rim(float rim_factor, float height) {
    float a = rim_factor * plastic_theme()->pill_rim;
    // The rim is capped at 12% of the height so that it cannot swallow a thin pill. With a factor
    // of 1 the theme asks for 4: a height of 20 gives 2.4, a height of 40 keeps 4.
    float b = 0.12f * height;
    // std::min(a, b) would return a NaN in its first argument, so that case is settled before it.
    if (std::isnan(a)) return b;
    return std::min(a, b);
}

void plastic_pill(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& fill, float depth,
                  float gloss_factor, float rim_factor, bool hot) {
    if (!(min.x < max.x) || !(min.y < max.y)) return;
    const PlasticTheme* t = plastic_theme();
    // The rim takes the alpha of the fill, so a translucent pill fades as a whole.
    ImVec4 rim = with_alpha(hot ? t->rim_hot : t->rim, fill.w);
    // The shared slots col2, w and q2 carry the rim's colour, width and shade for a pill. A slab
    // uses col2 and q2 for the colour and size of its patches instead.
    plastic_add(list, min, max, radius, fill, PLASTIC_PILL, depth, gloss_factor * t->pill_gloss, rim,
                plastic_pill_rim(rim_factor, max.y - min.y), t->pill_rim_shade);
}

float plastic_panel_factor(ImVec2 min, ImVec2 max, float scale) {
    float m = std::min(max.x - min.x, max.y - min.y);
    // Judged by the shorter side, so small panels get slimmer corners and edges. At scale 1, 600
    // by 400 gives 0.7 and 600 by 500 gives 1.
    return 420.0f * scale > m ? 0.7f : 1.0f;
}

void plastic_panel(ImDrawList* list, ImVec2 min, ImVec2 max, float s) {
    const PlasticTheme* t = plastic_theme();
    float k = plastic_panel_factor(min, max, s);
    // The shadows may leave the window.
    list->PushClipRectFullScreen();
    plastic_add(list, min, max, 26 * s * k, t->panel, PLASTIC_SLAB, 14 * s * k, 0.3f, t->panel_patch, 0,
                t->panel_patch_size * s);
    // The moulding is queued after the slab, so it lies on top, set in from the edge: 7 units at
    // full size, 4.9 when the factor is 0.7.
    float in = 7 * s * k;
    plastic_add(list, ImVec2(min.x + in, min.y + in), ImVec2(max.x - in, max.y - in), 20 * s * k, t->moulding,
                PLASTIC_RING, 7 * s * k, 1.0f, t->moulding_stripe, 13 * s * k, 0);
    list->PopClipRect();
}

void plastic_panel_full(ImDrawList* list, ImVec2 min, ImVec2 max, float s) {
    const PlasticTheme* t = plastic_theme();
    // The slab reaches 60 scaled units beyond the given rectangle on each side, more than its
    // corner radius of 26, so the rounded corners fall outside and the area is covered edge to
    // edge.
    float g = 60 * s;
    list->PushClipRectFullScreen();
    plastic_add(list, ImVec2(min.x - g, min.y - g), ImVec2(max.x + g, max.y + g), 26 * s, t->panel, PLASTIC_SLAB,
                14 * s, 0.3f, t->panel_patch, 0, t->panel_patch_size * s);
    list->PopClipRect();
}

void plastic_well(ImDrawList* list, ImVec2 min, ImVec2 max, float s) {
    list->PushClipRectFullScreen();
    plastic_add(list, min, max, 16 * s, plastic_theme()->well, PLASTIC_INSET, 8 * s, 0, ImVec4(0, 0, 0, 0), 0, 0);
    list->PopClipRect();
}

bool plastic_progress_span(float f, float* a, float* b) {
    *a = 0;
    *b = 0;
    // Zero or more is a plain fraction filled from the left, limited to 1 below. A NaN fails both
    // tests, leaves the span empty and gives false.
    if (f >= 0) {
        *b = f;
    } else if (f < 0) {
        // A negative value drives a segment 0.3 wide that slides in from the left and out at the
        // right, once per unit. For -0.5, t is 0.5 * 1.3 - 0.3 = 0.35 and the span is 0.35 to
        // 0.65; for -0.1 it is still entering, 0 to 0.13.
        float t = std::fmod(-f, 1.0f) * 1.3f - 0.3f;
        *a = std::max(t, 0.0f);
        *b = std::min(t + 0.3f, 1.0f);
    }
    *b = std::clamp(*b, 0.0f, 1.0f);
    return *a < *b;
}

void plastic_progress(ImDrawList* list, ImVec2 min, ImVec2 max, float f, float s) {
    const PlasticTheme* t = plastic_theme();
    float h = max.y - min.y;
    // The margin between trough and fill is 14% of the height but at least 3 scaled units: 4.2 for
    // a height of 30 at scale 1, 3 for a height of 16.
    float m = std::max(3 * s, 0.14f * h);
    list->PushClipRectFullScreen();
    plastic_add(list, min, max, 0.5f * h, t->well, PLASTIC_INSET, std::min(8 * s, 0.35f * h), 0, ImVec4(0, 0, 0, 0),
                0, 0);
    list->PopClipRect();
    ImVec2 in0(min.x + m, min.y + m), in1(max.x - m, max.y - m);
    float iw = in1.x - in0.x, ih = in1.y - in0.y;
    // The fill is at least as wide as it is high, so an interior that is not wider than its height
    // has no room for it. Then the empty trough is all that is drawn.
    if (!(ih < iw) || !(ih > 0)) return;
    float a, b;
    if (!plastic_progress_span(f, &a, &b)) return;
    float x0 = in0.x + a * iw;
    // Never narrower than its height, and kept inside the trough.
    float x1 = std::max(in0.x + b * iw, x0 + ih);
    // A fill pushed past the end is moved left without changing its width. In a trough from 0 to
    // 200 with a height of 20, a span of 0.95 to 1 gives 190 to 210, which becomes 180 to 200.
    if (x1 > in1.x) {
        x0 -= x1 - in1.x;
        x1 = in1.x;
    }
    plastic_pill(list, ImVec2(x0, in0.y), ImVec2(x1, in1.y), 0.5f * ih, t->row_hot, 4 * s, 1.0f, s, true);
}

void plastic_progress_bar(float f, ImVec2 size, const char* label, float s) {
    // Taken before the Dummy, which moves the cursor on.
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float w = size.x > 0 ? size.x : ImGui::GetContentRegionAvail().x;
    float h = size.y > 0 ? size.y : ImGui::GetFrameHeight();
    bool has_label = label && *label;
    // The label takes its place from the bar's width. At scale 1, a width of 300 and a text of 44
    // leave 240 for the bar, then a gap of 16, and the text runs from 256 to 300.
    float lw = has_label ? ImGui::CalcTextSize(label).x + 16 * s : 0;
    // Draw-list calls do not affect the layout, so the Dummy reserves the whole area, label
    // included.
    ImGui::Dummy(ImVec2(w, h));
    ImDrawList* list = ImGui::GetWindowDrawList();
    plastic_progress(list, pos, ImVec2(pos.x + w - lw, pos.y + h), f, s);
    if (has_label)
        list->AddText(ImVec2(pos.x + w - lw + 16 * s, pos.y + (h - ImGui::GetTextLineHeight()) / 2),
                      plastic_theme()->text, label);
}
