// "Reset to vanilla?": the question that puts the picture back to the game's own look (its 16:9
// aspect and no screen filter), in game off the settings window's corner and in the launcher off
// its own corner button.
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "menu/pages.h"
#include "menu/pages_neighbours.h"
#include "plat/log.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

#define LOG_AREA "[menu] "

namespace {

constexpr int VANILLA_ANSWER_CALL = 30;

// Test hook YQVUZURA_MENU_VANILLA: opens the question at the first call and answers it ("reset"
// or "cancel") at the 30th. Returns 1 reset, -1 cancel, 0 nothing this call.
int scripted_answer() {
    static const char* s_answer = getenv("YQVUZURA_MENU_VANILLA");
    static int s_calls;
    if (!s_answer || !*s_answer) return 0;
    int call = ++s_calls;
    if (call == 1) ImGui::OpenPopup("##vanilla");
    if (call != VANILLA_ANSWER_CALL) return 0;
    if (strcmp(s_answer, "reset") == 0) return 1;
    if (strcmp(s_answer, "cancel") == 0) return -1;
    return 0;
}

void reset_to_vanilla(bool in_game) {
    g_settings.aspect = 1;
    g_settings.screen_filter = 0;
    rt_log(LOG_AREA "reset to vanilla%s\n", in_game ? "" : " (start screen)");
    settings_save();
}

void apply_menu_style(float scale, ImFont* font, ImFont* font_big) {
    g_font = font;
    g_font_big = font_big;
    style_init();
    style_parchment(ImGui::GetStyle());
    ImGui::GetStyle().ScaleAllSizes(scale);
}

}  // namespace

bool vanilla_popup(float scale, bool in_game) {
    int scripted = scripted_answer();
    if (!ImGui::BeginPopupModal("##vanilla", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize))
        return false;
    const PlasticTheme* t = plastic_theme();
    if (g_font_big) ImGui::PushFont(g_font_big, g_font_big->LegacySize);
    ImGui::PushStyleColor(ImGuiCol_Text, t->title);
    ImGui::TextUnformatted(L("Reset to vanilla?"));
    ImGui::PopStyleColor();
    if (g_font_big) ImGui::PopFont();
    ImGui::TextUnformatted(L("This resets your settings to the vanilla game experience.\nYour controls stay as they are."));
    const ImGuiStyle& st = ImGui::GetStyle();
    const char* reset = L("Reset");
    const char* cancel = L("Cancel");
    float label_w = std::max(ImGui::CalcTextSize(reset).x, ImGui::CalcTextSize(cancel).x);
    float w = std::max(220 * scale, label_w + 2 * st.FramePadding.x + 16 * scale);
    bool done = false;
    if (ImGui::Button(reset, ImVec2(w, 0)) || scripted > 0) {
        ImGui::CloseCurrentPopup();
        reset_to_vanilla(in_game);
        done = true;
    }
    ImGui::SetItemDefaultFocus();
    // The question is answered with the pad as often as with the mouse: its default button shows
    // the cursor, so the confirm button presses it at once.
    if (ImGui::IsWindowAppearing()) ImGui::SetNavCursorVisible(true);
    ImGui::SameLine();
    bool back = ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
    if (!done && (ImGui::Button(cancel, ImVec2(w, 0)) || back || scripted < 0)) {
        rt_log(LOG_AREA "reset to vanilla cancelled\n");
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return done;
}

bool menu_reset_corner(float size, float scale, ImFont* font, ImFont* font_big, bool) {
    ImFont* kept_font = g_font;
    ImFont* kept_big = g_font_big;
    ImGuiStyle kept_style = ImGui::GetStyle();
    apply_menu_style(scale, font, font_big);
    if (plastic_reset_corner(size, scale)) ImGui::OpenPopup("##vanilla");
    bool done = vanilla_popup(scale, false);
    ImGui::GetStyle() = kept_style;
    g_font = kept_font;
    g_font_big = kept_big;
    return done;
}
