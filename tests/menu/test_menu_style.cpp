// The menu's fonts and style in a headless Dear ImGui context: the display font named by
// YQVUZURA_MENU_FONT or, when it cannot be loaded, the text fonts in its place; the style bracket
// the launcher uses gives back the style it found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "menu/menu_style.h"
#include "tests/test_util.h"
#include "tests/ui/imgui_harness.h"

namespace {

const bool k_env = [] {
    setenv("YQVUZURA_I18N_MISSING", "", 1);
    setenv("YQVUZURA_MENU_LANG", "en-US", 1);
    return true;
}();

constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Fonts {
    ImFont *text, *text_big, *menu, *menu_big;
};

Fonts load_with(const char* menu_font) {
    if (menu_font) setenv("YQVUZURA_MENU_FONT", menu_font, 1);
    else unsetenv("YQVUZURA_MENU_FONT");
    menu_load_fonts();
    unsetenv("YQVUZURA_MENU_FONT");
    return {g_font, g_font_big, g_menu_font, g_menu_font_big};
}

TEST(MenuStyle, TheDisplayFontIsTheNamedFileOrElseTheTextFonts) {
    zvt::ImGuiHarness ui;
    zvt::TempDir dir;
    std::string garbage = dir.path + "/not_a_font.ttf";
    zvt::write_file(garbage, std::string(4096, 'x'));
    struct Case {
        const char* what;
        const char* file;
        bool own_display_font;
    } const k_cases[] = {
        {"a font file", DEJAVU, true},
        {"a missing file", "/nonexistent/menu.ttf", false},
        {"a file that is not a font", garbage.c_str(), false},
    };
    // Set-up installs DejaVu Sans; the text fonts come from it.
    ASSERT_EQ(access(DEJAVU, R_OK), 0) << DEJAVU;
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        Fonts f = load_with(c.file);
        ASSERT_NE(f.text, nullptr);
        ASSERT_NE(f.text_big, nullptr);
        EXPECT_EQ(f.text->LegacySize, 34);
        EXPECT_EQ(f.text_big->LegacySize, 56);
        if (c.own_display_font) {
            ASSERT_NE(f.menu, f.text);
            EXPECT_EQ(f.menu->LegacySize, 39);
            EXPECT_EQ(f.menu_big->LegacySize, 72);
        } else {
            EXPECT_EQ(f.menu, f.text);
            EXPECT_EQ(f.menu_big, f.text_big);
        }
        ui.frame([] { ImGui::TextUnformatted("drawn"); });
    }
}

TEST(MenuStyle, TheStyleBracketGivesBackTheStyleItFound) {
    zvt::ImGuiHarness ui;
    ImGui::StyleColorsLight();
    ImGui::GetStyle().WindowRounding = 3;
    const ImGuiStyle before = ImGui::GetStyle();
    menu_style_begin(2.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 28);  // the menu's 14, scaled
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 0);  // the plastic frame draws panels
    menu_style_end();
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, before.WindowRounding);
    for (int i = 0; i < ImGuiCol_COUNT; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ImGui::GetStyle().Colors[i].x, before.Colors[i].x);
        EXPECT_EQ(ImGui::GetStyle().Colors[i].w, before.Colors[i].w);
    }
}

}  // namespace
