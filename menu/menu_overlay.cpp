// The overlays drawn over the game while the menu is closed: the frame rate in a corner and the
// recording dot.
#include <cstdio>

#include "menu/menu_frame.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
#include "core/settings.h"

namespace {

// The values g_settings.show_fps is compared with; place_in_corner treats a value outside them as
// the top left.
enum : int { CORNER_TOP_LEFT = 1, CORNER_TOP_RIGHT = 2, CORNER_BOTTOM_LEFT = 3, CORNER_BOTTOM_RIGHT = 4 };

const ImU32 k_fps_grey = IM_COL32(180, 178, 169, 255);
const ImU32 k_white = IM_COL32(255, 255, 255, 255);

// The pivot is the window's own matching corner, so the window grows inwards whatever its size. At
// scale 1 on 1920x1080, corner 4 pins the window's bottom right to (1904, 1064).
void place_in_corner(float s, int corner) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    float m = 16 * s;
    bool right = corner == CORNER_TOP_RIGHT || corner == CORNER_BOTTOM_RIGHT;
    bool bottom = corner == CORNER_BOTTOM_LEFT || corner == CORNER_BOTTOM_RIGHT;
    ImVec2 pos(right ? d.x - m : m, bottom ? d.y - m : m);
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, ImVec2(right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f));
}

// Draws number and unit straight into the window's draw list, because they need two text sizes on
// one line, and then reserves their area by hand.
void plain_fps(double fps) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    float big = 1.5f * ImGui::GetFontSize(), small = big / 2;
    char num[32];
    snprintf(num, sizeof num, "%.0f", fps);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 nsz = font->CalcTextSizeA(big, FLT_MAX, 0, num);
    ImVec2 ssz = font->CalcTextSizeA(small, FLT_MAX, 0, "fps");
    dl->AddText(font, big, p, k_white, num);
    float sx = p.x + nsz.x + 0.4f * small;
    // Lifts the unit so that it sits near the number's baseline: with big 40 and small 20 it
    // starts 15 px below the top and ends 5 px above the number's bottom.
    dl->AddText(font, small, ImVec2(sx, p.y + nsz.y - 1.25f * small), k_fps_grey, "fps");
    // Draw list calls do not move the layout cursor; without this item the auto-resizing window
    // would not grow around the text.
    ImGui::Dummy(ImVec2(nsz.x + 0.4f * small + ssz.x, nsz.y));
}

}  // namespace

void fps_overlay(float s, double fps) {
    // Padding and rounding use a scale half as large again as the corner margin's: at scale 1 the
    // padding is 18 by 13.5 px.
    float k = 1.5f * s;
    place_in_corner(s, g_settings.show_fps);
    ImGui::SetNextWindowBgAlpha(0.62f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8 * k);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * k, 9 * k));
    // The overlay takes no mouse, focus or navigation input, so it cannot draw input away from
    // other windows.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMouseInputs |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
                                   ImGuiWindowFlags_NoNavFocus;
    if (ImGui::Begin("##fps", nullptr, flags)) {
        if (g_settings.fps_advanced) perf_overlay(s);
        else plain_fps(fps);
    }
    // End belongs to Begin even when Begin returns false, and the two style variables pushed above
    // must come off on both paths.
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// Uses the foreground draw list, so it needs no window and lies over the windows.
void recording_dot(float s, int width) {
    float m = 20 * s, r = 9 * s, size = 22 * s;
    ImFont* font = g_font_big ? g_font_big : ImGui::GetFont();
    ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, 0, "REC");
    // Gives way to the left edge when the frame rate holds the top right. Otherwise, at scale 1,
    // width 1920 and a 40 px wide text, x is 1920 - 20 - 40 - 23.4 = 1836.6, which ends the text
    // just inside the margin.
    float x = g_settings.show_fps == CORNER_TOP_RIGHT ? m : width - m - t.x - 2.6f * r;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(x - 0.6f * r, m - 0.5f * r), ImVec2(x + 3 * r + t.x, m + 2.5f * r), IM_COL32(0, 0, 0, 140), r);
    dl->AddCircleFilled(ImVec2(x + r, m + r), r, IM_COL32(230, 40, 40, 255));
    dl->AddText(font, size, ImVec2(x + 2.4f * r, m + r - 0.5f * t.y), k_white, "REC");
}
