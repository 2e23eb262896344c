// The live preview over a synthetic video page: stepping, wrapping, the "Save changes?" question,
// reset to default, a row that vanishes, and mouse clicks on the strip's rectangles.
#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/plat/plat_self_run.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"

namespace {

const char* const k_levels[] = {"Off", "Low", "Medium", "High"};

// Stands in for the program's frame loop: body() draws either the page or the preview, and the
// helpers feed input and run frames around it. The fields are read again in each frame, so a test
// changes the page by setting one between two draws. The page function holds the rig's address, so
// a rig must not be copied or moved.
struct PreviewRig {
    zvt::ImGuiHarness ui;
    int value = 1;
    // Differs from the starting value, so a reset and a return to the first value can be told
    // apart.
    int def = 2;
    bool wrap = false, shown = true, disabled = false;
    // Counts the frames in which preview_draw reported the end; a normal close adds one.
    int ended = 0;
    std::function<void()> page = [this] {
        opt_begin("video", 1.0f);
        // A fresh local in each frame. The row is there so that the preview row is row 1 and not
        // the first.
        bool other = false;
        opt_toggle("Vsync", &other, false, nullptr);
        if (shown) {
            // Has to come right before the row it disables.
            if (disabled) opt_disable_next();
            opt_preview("Shadows", &value, k_levels, 4, def, "How soft shadows are.", wrap, true);
        }
        opt_end();
    };
    void body() {
        // The preview gets the page as a function because the row's value, limits and state are
        // declared by the page's own opt_preview call.
        if (preview_active())
            ended += preview_draw(1.0f, nullptr, nullptr, page);
        else
            page();
    }
    void draw() {
        ui.frame([this] { body(); });
    }
    // Press and release fall in separate frames, so the interface sees the key go down before it
    // comes up.
    void tap(ImGuiKey k) {
        ui.key(k, true), draw();
        ui.key(k, false), draw();
    }
    // Aims at the middle of the rectangle, so the strip must have been drawn before. A failed
    // assertion leaves this helper but not the test that called it.
    void click(int hit) {
        ImVec2 mn, mx;
        ASSERT_TRUE(preview_hit_rect(hit, &mn, &mx)) << "rectangle " << hit;
        ui.mouse_click(ImVec2((mn.x + mx.x) / 2, (mn.y + mx.y) / 2), [this] { body(); });
    }
    // Opens the preview by activating its row with the pad's focus on it.
    void open() {
        // The focus requests are followed by frames, as they take effect while the page is drawn.
        // The assertion on row 1 makes sure that Enter cannot open something else.
        opt_focus_first(true);
        draw();
        draw();
        opt_focus_row(1);
        draw();
        draw();
        ASSERT_EQ(opt_focused_row(), 1);
        tap(ImGuiKey_Enter);
        ASSERT_TRUE(preview_active());
        // Draws the strip once, so that its rectangles exist for click().
        draw();
    }
    // The preview's state is global and outlives the rig. Resetting it here also covers a test
    // that an assertion ends early.
    ~PreviewRig() { preview_reset(); }
};

}  // namespace

TEST(Preview, ActivatingAPreviewRowOpensItForThatRow) {
    PreviewRig rig;
    rig.open();
    EXPECT_STREQ(preview_label(), "Shadows");
    EXPECT_EQ(rig.value, 1) << "opening changes nothing";
}

// Runs each case in a new rig, whose destructor closes the preview before the next one opens.
// Wrapping goes from 3 to 0 and from 0 to 3; without it the value stays at the end, and the
// preview stays open either way.
TEST(Preview, StepsClampOrWrap) {
    struct Case {
        const char* what;
        int start;
        bool wrap;
        ImGuiKey key;
        int expect;
    };
    const Case cases[] = {
        {"right", 1, false, ImGuiKey_RightArrow, 2},
        {"left", 1, false, ImGuiKey_LeftArrow, 0},
        {"right at the last stays", 3, false, ImGuiKey_RightArrow, 3},
        {"right at the last wraps", 3, true, ImGuiKey_RightArrow, 0},
        {"left at the first wraps", 0, true, ImGuiKey_LeftArrow, 3},
        {"pad right", 1, false, ImGuiKey_GamepadDpadRight, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewRig rig;
        rig.value = c.start;
        rig.wrap = c.wrap;
        rig.open();
        rig.tap(c.key);
        EXPECT_EQ(rig.value, c.expect);
        EXPECT_TRUE(preview_active());
    }
}

// What counts is the value on leaving, not whether a key was pressed: 1 goes to 2 and back to 1,
// so there is nothing to ask.
TEST(Preview, BackAtTheFirstValueEndsWithoutTheQuestion) {
    PreviewRig rig;
    rig.open();
    rig.tap(ImGuiKey_RightArrow);
    rig.tap(ImGuiKey_LeftArrow);
    rig.tap(ImGuiKey_Escape);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.ended, 1);
    EXPECT_EQ(rig.value, 1);
}

TEST(Preview, BackAfterAChangeAsksAndNoRestoresTheFirstValue) {
    PreviewRig rig;
    rig.open();
    rig.tap(ImGuiKey_RightArrow);
    rig.tap(ImGuiKey_RightArrow);
    EXPECT_EQ(rig.value, 3);
    rig.tap(ImGuiKey_Escape);
    ASSERT_TRUE(preview_active());
    EXPECT_TRUE(preview_asking());
    // A second Escape answers the question with No, which puts back the 1 from before the preview.
    rig.tap(ImGuiKey_Escape);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.value, 1);
}

TEST(Preview, YesKeepsTheValue) {
    PreviewRig rig;
    rig.open();
    rig.tap(ImGuiKey_RightArrow);
    rig.tap(ImGuiKey_Escape);
    ASSERT_TRUE(preview_asking());
    rig.tap(ImGuiKey_Enter);  // Yes is selected first
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.value, 2);
}

TEST(Preview, ResetIsOffAtTheDefaultAndJumpsToItOtherwise) {
    PreviewRig rig;
    rig.value = 2;  // the default
    rig.open();
    // At the default the click changes nothing. After two steps down to 0 the same click brings
    // back 2 and leaves the preview open.
    rig.click(PREVIEW_RESET);
    EXPECT_EQ(rig.value, 2);
    rig.tap(ImGuiKey_LeftArrow);
    rig.tap(ImGuiKey_LeftArrow);
    EXPECT_EQ(rig.value, 0);
    rig.click(PREVIEW_RESET);
    EXPECT_EQ(rig.value, 2);
    EXPECT_TRUE(preview_active());
}

TEST(Preview, ARowThatVanishesEndsThePreviewAndGivesTheFocusBack) {
    PreviewRig rig;
    rig.open();
    // The page stops declaring the row, and a single frame without it is enough to end the
    // preview.
    rig.shown = false;
    rig.draw();
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.ended, 1);
}

// Follows the value through the clicks: 1 to 2, then back to 1 and 0. Leaving with a changed value
// asks just as Escape does, and No restores 1.
TEST(Preview, MouseClicksOnTheChevronsAndTheBar) {
    PreviewRig rig;
    rig.open();
    rig.click(PREVIEW_RIGHT);
    EXPECT_EQ(rig.value, 2);
    rig.click(PREVIEW_LEFT);
    rig.click(PREVIEW_LEFT);
    EXPECT_EQ(rig.value, 0);
    rig.click(PREVIEW_RETURN);
    ASSERT_TRUE(preview_asking());
    rig.click(PREVIEW_NO);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.value, 1);
}

TEST(Preview, ApplyKeepsTheValue) {
    PreviewRig rig;
    rig.open();
    rig.click(PREVIEW_RIGHT);
    rig.click(PREVIEW_APPLY);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.value, 2);
}

TEST(Preview, TheListGetsItsFocusBackOnTheRowThatOpenedIt) {
    PreviewRig rig;
    rig.open();
    // The focus is taken away after the strip has been drawn, within the same frame, so the
    // preview cannot rely on the list still having it when it closes.
    rig.ui.frame([&] {
        rig.body();
        ImGui::FocusWindow(nullptr);  // the focus went elsewhere while the strip was shown
    });
    rig.draw();
    rig.tap(ImGuiKey_Enter);  // Apply
    EXPECT_FALSE(preview_active());
    // The focus request needs frames of the normal page before the row reports it.
    rig.draw();
    rig.draw();
    EXPECT_EQ(opt_focused_row(), 1);
}

TEST(Preview, ADisabledRowIsShownButNotChanged) {
    PreviewRig rig;
    rig.open();
    // Set after opening, because the case is about a row that becomes disabled while its preview
    // is shown. Key and mouse are both tried.
    rig.disabled = true;
    rig.draw();
    rig.tap(ImGuiKey_RightArrow);
    rig.click(PREVIEW_RIGHT);
    EXPECT_EQ(rig.value, 1);
    EXPECT_TRUE(preview_active());
}

TEST(Preview, TheStripKeepsTheSafeAreaClear) {
    PreviewRig rig;
    // The limits below are for a 1920 x 1080 screen: the strip must end above 880 and keep to
    // 300..1620 across. The setting is not part of the rig, so it is cleared by hand at the end.
    preview_safe_area(300, 0, 120, 200);
    rig.open();
    ImVec2 mn, mx;
    ASSERT_TRUE(preview_hit_rect(PREVIEW_RETURN, &mn, &mx));
    EXPECT_GE(mn.x, 300);
    EXPECT_LE(mx.y, 1080 - 200);
    ASSERT_TRUE(preview_hit_rect(PREVIEW_RIGHT, &mn, &mx));
    EXPECT_LE(mx.x, 1920 - 300);
    preview_safe_area(0, 0, 0, 0);
}

// The screenshot hook is read once per process: its case runs in a child of its own.
TEST(Preview, TheConfirmHookStepsRightOnceAndAsks) {
    plat_self::Result r = plat_self::run("PreviewConfirmChild.*", {"YQVUZURA_PREVIEW_CONFIRM=1"});
    EXPECT_TRUE(plat_self::passed(r)) << r.output;
    // A skipped test also leaves a passing run, so the OK line is counted to prove that the child
    // test really ran.
    EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 1) << r.output;
}

TEST(PreviewConfirmChild, StepsRightOnceAndAsksWithYesSelected) {
    // Without the variable set for the child, no step would happen by itself and the checks below
    // would fail.
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child of TheConfirmHookStepsRightOnceAndAsks";
    PreviewRig rig;
    rig.open();
    rig.draw();
    // The value moved from 1 to 2 and the question is up, although the test pressed no key after
    // opening.
    EXPECT_EQ(rig.value, 2);
    EXPECT_TRUE(preview_asking());
    rig.tap(ImGuiKey_Enter);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(rig.value, 2);
    // The same process opens the preview again, and this time neither the step nor the question
    // may come.
    rig.open();
    rig.draw();
    EXPECT_EQ(rig.value, 2) << "once per process";
    EXPECT_FALSE(preview_asking());
}
