// Stand-ins for the plastic theme: flat ImGui shapes in the theme's colours, so the widgets draw
// and their tests run before the moulded look exists.
#include "ui/plastic.h"

// Supplies a fixed palette and plain versions of the drawing calls, so that widgets built on them
// show up as flat rounded rectangles. Pills and wells only choose their parameters and pass them
// to plastic_add, the one place that draws. The bevel, gloss and rim values travel along but do
// not affect the result.
static ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }
static ImVec4 rgbf(int r, int g, int b, float a) { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a); }

const PlasticTheme* plastic_theme() {
    // Filled by position: the float colours, then the packed ones, then the plain numbers, in the
    // order PlasticTheme declares them. A member added in the middle of the struct shifts what
    // follows. The object is static, so the returned pointer stays valid.
    static const PlasticTheme t = {
        rgbf(67, 49, 16, 0.78f), rgbf(79, 64, 23, 0.78f), rgbf(61, 50, 19, 0.72f), rgbf(79, 82, 49, 1),
        rgbf(170, 155, 103, 1), rgbf(131, 96, 68, 1), rgbf(229, 197, 137, 1), rgbf(110, 82, 32, 1),
        rgbf(229, 197, 137, 1), rgbf(131, 96, 68, 1), rgbf(138, 58, 44, 1), rgbf(117, 86, 59, 1),
        rgbf(229, 197, 137, 1), rgbf(201, 168, 110, 1), rgbf(170, 155, 103, 1), rgbf(236, 215, 142, 1),
        rgba(255, 243, 220, 255), rgba(201, 182, 145, 255), rgba(58, 36, 16, 255), rgba(255, 243, 220, 255),
        rgba(229, 197, 137, 255), rgba(255, 243, 220, 255), rgba(255, 237, 176, 255), rgba(242, 164, 140, 255),
        rgba(236, 215, 142, 255), rgba(240, 220, 154, 255),
        4.0f, 0.08f, 0.18f, 150.f, 0.45f, 0.14f};
    return &t;
}

void plastic_add(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& col, int kind,
                 float depth, float gloss, const ImVec4& col2, float w, float q2) {
    // An empty or inverted rectangle draws nothing, which can happen when a caller insets a very
    // small frame.
    if (min.x >= max.x || min.y >= max.y) return;
    list->AddRectFilled(min, max, ImGui::ColorConvertFloat4ToU32(col), radius);
}

// hot has no effect here; callers show that state by passing a different fill.
void plastic_pill(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& fill, float depth,
                  float gloss, float rim, bool hot) {
    plastic_add(list, min, max, radius, fill, 2, depth, gloss, fill, rim, 0);
}

void plastic_well(ImDrawList* list, ImVec2 min, ImVec2 max, float scale) {
    plastic_add(list, min, max, 16 * scale, plastic_theme()->well, 1, 8 * scale, 0, ImVec4(), 0, 0);
}
