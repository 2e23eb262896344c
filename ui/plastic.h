// The plastic look: the theme record and the drawing calls that place moulded pieces into an ImGui
// draw list. Runs on the thread that builds the current ImGui frame.
#pragma once
#include <imgui.h>

struct PlasticTheme {
    ImVec4 panel, panel_patch, well, moulding, moulding_stripe, row, row_hot, row_marked, button_hot,
        row_button, row_warn, header, highlight, highlight_dim, rim, rim_hot;
    ImU32 text, text_disabled, text_on_hot, text_on_button, section, value, value_marked, text_warn,
        title, arrow;
    float pill_rim, pill_rim_shade, pill_gloss, panel_patch_size, dim, glare;
};

const PlasticTheme* plastic_theme();
void plastic_add(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& col, int kind,
                 float depth, float gloss, const ImVec4& col2, float w, float q2);
void plastic_pill(ImDrawList* list, ImVec2 min, ImVec2 max, float radius, const ImVec4& fill, float depth,
                  float gloss, float rim, bool hot);
void plastic_well(ImDrawList* list, ImVec2 min, ImVec2 max, float scale);
