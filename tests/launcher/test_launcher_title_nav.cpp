// The title menu with the keyboard and the controller: the focus starts on PLAY and moves down
// the items with the arrow keys and the D-pad; activating SETTINGS opens the Settings screen.
#include <gtest/gtest.h>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "tests/ui/imgui_harness.h"

namespace {

TEST(LauncherTitleNav, DownThenActivateOpensSettings) {
    struct Case {
        const char* what;
        ImGuiKey down, activate;
    } cases[] = {
        {"keyboard", ImGuiKey_DownArrow, ImGuiKey_Enter},
        {"controller", ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadFaceDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvt::ImGuiHarness ui(ImVec2(1280, 720));
        LauncherRun run;
        auto body = [&] {
            ImGui::GetStyle().FontScaleMain = 0.5f;
            launcher_draw_screen(&run);
        };
        ui.frames(3, body);
        ui.tap(c.down, body);
        ui.frames(2, body);
        EXPECT_EQ(run.screen, LAUNCHER_TITLE);
        ui.tap(c.activate, body);
        ui.frames(2, body);
        EXPECT_EQ(run.screen, LAUNCHER_SETTINGS);
        EXPECT_FALSE(run.play);
    }
}

}  // namespace
