// The settings window over a dimmed game: the pages' tab strip inside, the close and reset corners
// on its frame, and the way back to the bar.
#include "imgui_internal.h"
#include "menu/menu_frame.h"
#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

namespace {

constexpr int PAGE_ALL = -1000;

const ImGuiWindowFlags k_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;

void dim_background() {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    int a = (int)(plastic_theme()->dim * 255);
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), d, IM_COL32(0, 0, 0, a));
}

void title(float s) {
    ImGui::PushFont(g_menu_font_big, g_menu_font_big ? g_menu_font_big->LegacySize : 0);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextUnformatted(L("Settings"));
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// The corner closes at once, while the back keys count only if nothing else could have claimed
// them both before and after the pages were drawn. Must run after tabs_body, which may open a
// popup or consume the press.
bool back_wanted(bool quiet_before, bool closed_by_corner) {
    bool quiet = quiet_before && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) && !ui_text_busy() &&
                 !controls_ui_took_back() && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    if (closed_by_corner) return true;
    return quiet && (ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false));
}

}  // namespace

void settings_window(float s, int* shown) {
    menu_bar_reset();
    dim_background();
    int page = menu_page();
    // The caller keeps *shown between frames, so focus is taken only when the page changes; taking
    // it every frame would pull it away from popups.
    if (page != *shown) {
        ImGui::SetNextWindowFocus();
        *shown = page;
    }
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // At scale 1 on 1920x1080 this gives 1500 by 1044; on a narrow display the 90% share sets the
    // width instead.
    ImGui::SetNextWindowSize(ImVec2(ImMin(0.9f * d.x, 1500 * s), d.y - 36 * s));
    ImFont* font_big = g_font_big;
    // Whatever draws with g_font_big inside the window gets the large display font until the old
    // pointer is put back below; an early return in between would leave it swapped.
    g_font_big = g_menu_font_big;
    ImGui::PushFont(g_menu_font, g_menu_font ? g_menu_font->LegacySize : 0);
    if (ImGui::Begin("##menu", nullptr, k_flags)) {
        title(s);
        bool closed = plastic_close_corner(44 * s, s);
        if (page == 0 && plastic_reset_corner(44 * s, s)) ImGui::OpenPopup("##vanilla");
        if (page == 0) vanilla_popup(s, true);
        // Sampled before the pages run: a press that closes a popup or ends a text entry inside
        // tabs_body would otherwise look free afterwards and close the window too.
        bool quiet = !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) && !ui_text_busy();
        tabs_body(s, nullptr, PAGE_ALL);
        // The pages may have changed the page themselves; then their choice stands and is not
        // overwritten by the bar.
        if (back_wanted(quiet, closed) && menu_page() == page) menu_set_page(-1);
    }
    ImGui::End();
    ImGui::PopFont();
    // Restored before osk_draw, which is therefore given the caller's large font and draws outside
    // the settings window.
    g_font_big = font_big;
    osk_draw(g_font_big, s);
    menu_sfx_frame(true);
}
