// The plastic look: the theme record, the drawing calls that queue moulded pieces into an ImGui
// draw list, and the frame hook through which ImGui's own windows, buttons, headers and frames take
// the same look. Nothing here touches Vulkan: each piece is an ImGui draw callback (draw_cb) with a
// PlasticShape payload followed by the reset-render-state marker, shaded when the renderer back end
// records the draw data (gpu/imgui/plastic_vk.h).
//
// Everything runs on the thread that builds the current ImGui frame.
#pragma once
#include <imgui.h>

struct PlasticTheme {
    // Colours, straight alpha.
    ImVec4 panel, panel_patch, well, moulding, moulding_stripe, row, row_hot, row_marked, button_hot, row_button,
        row_warn, header, highlight, highlight_dim, rim, rim_hot;
    // Packed colours (red in the low byte).
    ImU32 text, text_disabled, text_on_hot, text_on_button, section, value, value_marked, text_warn, title, arrow;
    float pill_rim;        // pill rim width per unit of a pill's rim factor
    float pill_rim_shade;  // how far a pill's fill darkens toward its rim
    float pill_gloss;      // pill gloss per unit of a pill's gloss factor
    float panel_patch_size;
    float dim;    // alpha of the backdrop behind popups
    float glare;  // how much light pieces come down over a dark scene
};

enum PlasticKind { PLASTIC_SLAB = 0, PLASTIC_INSET = 1, PLASTIC_PILL = 2, PLASTIC_RING = 3 };

// One queued piece: the payload of one draw callback, copied into the draw list by ImGui.
struct PlasticShape {
    ImVec2 min, max;  // ImGui pixels
    ImVec4 col;       // straight alpha
    ImVec4 col2;      // slab: patch colour; ring: stripe; pill: rim
    float radius;
    float depth;     // bevel height and shadow size
    float gloss;
    float kind;      // a PlasticKind
    float w;         // ring width, pill rim width, else 0
    float q2;        // slab: patch size; pill: rim shade factor
    float reserved[2];
};
static_assert(sizeof(PlasticShape) == 80);

const PlasticTheme* plastic_theme();

// The ImGui draw callback that shades a piece. It is the Vulkan side's, a floor above: that side
// registers it when its back end starts; until then pieces are queued with one that draws nothing.
using PlasticDrawFn = void (*)(const ImDrawList* list, const ImDrawCmd* cmd);
void plastic_set_draw(PlasticDrawFn fn);
PlasticDrawFn plastic_draw_fn();

void plastic_add(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& col, int kind, float depth,
                 float gloss, const ImVec4& col2, float w, float q2);
void plastic_pill(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& fill, float depth,
                  float gloss_factor, float rim_factor, bool hot);
void plastic_panel(ImDrawList* list, ImVec2 min, ImVec2 max, float scale);
void plastic_panel_full(ImDrawList* list, ImVec2 min, ImVec2 max, float scale);
void plastic_well(ImDrawList* list, ImVec2 min, ImVec2 max, float scale);
// A negative fraction draws the indeterminate sweep (one cycle per unit).
void plastic_progress(ImDrawList* list, ImVec2 min, ImVec2 max, float fraction, float scale);
void plastic_progress_bar(float fraction, ImVec2 size, const char* label, float scale);
bool plastic_close_button(float size, float scale);
bool plastic_close_corner(float size, float scale);
bool plastic_close_pane(float size, float scale);
bool plastic_reset_corner(float size, float scale);
// Horizontal room a circular corner button of radius g_plastic_corner_r takes at y below the top.
float plastic_corner_clear(float y, float scale);
// Installs the frame hook (once) and switches the plastic look of ImGui's own widgets.
void plastic_widgets(bool on);

// Radius of a circular corner button content must avoid (0: none).
extern float g_plastic_corner_r;

// ---- Pure parts, for tests ----------------------------------------------------------------------

// The fill span [*a, *b] of a progress fraction as fractions of the inner width; false when empty.
bool plastic_progress_span(float fraction, float* a, float* b);
// Panel factor k: 0.7 when the panel is smaller than 420 x scale in either direction, else 1.
float plastic_panel_factor(ImVec2 min, ImVec2 max, float scale);
// A pill's rim width: min(rim factor x pill_rim, 0.12 x height), the height term when the first is
// not a number.
float plastic_pill_rim(float rim_factor, float height);
// The frame hook (installed into GImGuiYqsFrameHook by plastic_widgets).
bool frame_hook(ImDrawList* list, const ImVec2& min, const ImVec2& max, ImU32 col, float rounding, int kind,
                int flags);
