// Option rows on synthetic pages in a headless Dear ImGui context: stepping, snapping, wrapping,
// held keys, disabled rows, duplicate labels, navigation by index, collecting, label cuts, and the
// row list of one frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/plat/plat_self_run.h"
#include "tests/ui/imgui_harness.h"
#include "ui/i18n.h"
#include "ui/opt_internal.h"
#include "ui/opt_rows.h"

namespace {

// Three names, so the valid indices are 0 to 2 wherever a test passes this list with a count of 3.
const char* const k_names[] = {"Low", "Medium", "High"};

// A page of rows drawn every frame; focus goes to its first enabled row in the first frame.
struct PageRig {
    // Each rig brings a context of its own, so focus and held keys do not carry over from one rig
    // to the next.
    zvt::ImGuiHarness ui;
    // Must be set before draw() is called, since calling an empty std::function throws. It runs
    // once in each drawn frame, so a counter it adds to sums over all frames and not only over the
    // one with the key press.
    std::function<void()> rows;
    void draw() {
        ui.frame([&] {
            opt_begin("test", 1.0f);
            rows();
            opt_end();
        });
    }
    // The request is made before a frame and taken up while the rows are drawn. The second frame
    // lets the focus settle, so opt_focused_row() can be asked right after.
    void focus_first() {
        opt_focus_first(true);
        draw();
        draw();
    }
    // The press and the release each get a frame. The row sees one clean press, and no key is left
    // down to repeat during the next tap.
    void tap(ImGuiKey k) {
        ui.key(k, true), draw();
        ui.key(k, false), draw();
    }
};

// The tables name a direction or an activation, and key_of() turns it into a keyboard key.
// ACTIVATE is the fallthrough there: whatever is neither RIGHT nor LEFT becomes Enter.
enum Key { RIGHT, LEFT, ACTIVATE };
ImGuiKey key_of(Key k) {
    return k == RIGHT ? ImGuiKey_RightArrow : k == LEFT ? ImGuiKey_LeftArrow : ImGuiKey_Enter;
}

}  // namespace

// Right and Left stop at the ends whatever the wrap flag says; only activation wraps, and only
// with the flag set. An index outside 0 to 2 is treated as 0 for stepping: 7 and Right gives 1.
// With -3 and Left the row already counts as being at the first name, so there is no step and the
// stored -3 is left as it is.
TEST(OptRows, ChoiceStepsClampOrWrapAndShowsAnOutOfRangeValueAsTheFirst) {
    struct Case {
        const char* what;
        int start;
        bool wrap;
        Key key;
        int expect;
        bool changed;
    };
    const Case cases[] = {
        {"right steps", 1, false, RIGHT, 2, true},
        {"left steps", 1, false, LEFT, 0, true},
        {"right at the end stays", 2, false, RIGHT, 2, false},
        {"right at the end stays with wrap too", 2, true, RIGHT, 2, false},
        {"left at the start stays", 0, true, LEFT, 0, false},
        {"activate at the end wraps", 2, true, ACTIVATE, 0, true},
        {"activate at the end without wrap stays", 2, false, ACTIVATE, 2, false},
        {"activate steps right", 0, false, ACTIVATE, 1, true},
        {"out of range steps from 0", 7, false, RIGHT, 1, true},
        {"left from an out-of-range value is no change", -3, false, LEFT, -3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageRig rig;
        // The change count starts before the focus frames, so a row that reported a change merely
        // on taking the focus would fail the cases that expect none.
        int v = c.start, changes = 0;
        rig.rows = [&] { changes += opt_choice("Quality", &v, k_names, 3, 1, "How fine.", c.wrap); };
        rig.focus_first();
        // Without the focus the key would reach no row, and the cases that expect the value to
        // stay would pass for the wrong reason.
        ASSERT_EQ(opt_focused_row(), 0);
        rig.tap(key_of(c.key));
        EXPECT_EQ(v, c.expect);
        EXPECT_EQ(changes > 0, c.changed);
    }
}

// Collecting works here without opt_begin(). The stored 9 is outside the three names, so it is
// read as index 0. That equals the default 0, which is why the line is not marked as changed
// although 9 itself differs from it.
TEST(OptRows, CollectingShowsAChoiceOutOfRangeAsTheFirstName) {
    zvt::ImGuiHarness ui;
    std::vector<OptLine> lines;
    int v = 9;
    ui.frame([&] {
        opt_collect_begin(&lines);
        opt_choice("Quality", &v, k_names, 3, 0, nullptr, false);
        opt_collect_end();
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, "Low");
    EXPECT_FALSE(lines[0].marked);
}

// The grid runs from the minimum in steps of 0.1. A value off the grid goes to the nearest grid
// point first and then takes a full step: 0.53 becomes 0.5, then 0.6 on Right or 0.4 on Left. A
// row that only moved to the neighbouring grid point would give 0.5 on Left.
TEST(OptRows, SliderSnapsToItsGridAndWrapsOnlyOnActivate) {
    struct Case {
        const char* what;
        float start;
        Key key;
        float expect;
    };
    const Case cases[] = {
        {"right from off the grid snaps first", 0.53f, RIGHT, 0.6f},
        {"left from off the grid snaps first", 0.53f, LEFT, 0.4f},
        {"activate at max wraps to min", 1.0f, ACTIVATE, 0.0f},
        {"right at max stays", 1.0f, RIGHT, 1.0f},
        {"left at min stays", 0.0f, LEFT, 0.0f},
        {"activate below max steps", 0.5f, ACTIVATE, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageRig rig;
        float v = c.start;
        rig.rows = [&] { opt_slider("Volume", &v, 0.0f, 1.0f, 0.1f, 1.0f, "%.1f", nullptr); };
        rig.focus_first();
        rig.tap(key_of(c.key));
        // Multiples of 0.1 have no exact binary form, so the result is compared with a tolerance
        // far smaller than one step.
        EXPECT_NEAR(v, c.expect, 1e-4);
    }
}

// The size of a held step depends on how many steps the range has: with 100 of them the row speeds
// up to ten at a time, with 40 it keeps to one, where a jump of ten would cross a quarter of the
// range.
TEST(OptRows, IntegerHeldOverASecondStepsByTenOnlyOverWideRanges) {
    struct Case {
        const char* what;
        int max;
        int biggest_step;
    };
    const Case cases[] = {{"100 steps", 100, 10}, {"40 steps", 40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageRig rig;
        int v = 0, last = 0, biggest = 0;
        rig.rows = [&] {
            opt_int("Frames", &v, 0, c.max, 1, 0, "%d", nullptr);
            // Compared with the value of the frame before, so this is the largest jump within a
            // single frame and not the distance covered. It also catches a jump in the frames
            // before the key goes down.
            biggest = std::max(biggest, v - last);
            last = v;
        };
        rig.focus_first();
        rig.ui.key(ImGuiKey_RightArrow, true);
        for (int i = 0; i < 90; i++) rig.draw();  // 1.5 s of frames
        rig.ui.key(ImGuiKey_RightArrow, false);
        rig.draw();
        EXPECT_EQ(biggest, c.biggest_step);
    }
}

// The value starts at its maximum, 5. Right has nowhere to go and must not report a change; Enter
// then wraps to the minimum, which is 1 and not 0. Both taps share one counter, so the final 1
// also shows that Enter reported once over its press and release frames.
TEST(OptRows, IntegerActivateAtMaxWrapsAndAnUnchangedValueIsNoChange) {
    PageRig rig;
    int v = 5, changes = 0;
    rig.rows = [&] { changes += opt_int("Frames", &v, 1, 5, 1, 3, "%d", nullptr); };
    rig.focus_first();
    rig.tap(ImGuiKey_RightArrow);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(changes, 0);
    rig.tap(ImGuiKey_Enter);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(changes, 1);
}

TEST(OptRows, ADisabledRowReturnsNothingYetShowsItsNeedsAndDescription) {
    PageRig rig;
    int v = 0, calls = 0;
    bool b = false;
    rig.rows = [&] {
        // The needs text and the disabling apply to the one row that follows: the toggle after it
        // is enabled and can take the focus.
        opt_needs_next("Upscaler", "FSR 1");
        opt_disable_next();
        calls += opt_choice("Sharpness", &v, k_names, 3, 0, "How sharp.", true);
        calls += opt_toggle("Other", &b, false, "Another.");
    };
    rig.focus_first();
    // A disabled row keeps its place in the index. The choice is row 0 although it is skipped, so
    // the first enabled row is 1.
    EXPECT_EQ(opt_first_row(), 1) << "the first-row request skips a disabled row";
    EXPECT_EQ(opt_focused_row(), 1);
    // Focus the disabled row by index and press everything at it.
    opt_focus_row(0);
    // A focus asked for by index needs the same two frames as the first-row request. Unlike that
    // request, it does reach a disabled row, so its description can still be read.
    rig.draw();
    rig.draw();
    ASSERT_EQ(opt_focused_row(), 0);
    // The choice stands at 0 with wrap on, so Right or Enter would move it to 1 if the row took
    // input.
    for (ImGuiKey k : {ImGuiKey_RightArrow, ImGuiKey_LeftArrow, ImGuiKey_Enter}) rig.tap(k);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(calls, 0);
    // The needs sentence is put in front of the row's own description, joined by a space.
    EXPECT_EQ(opt_desc_shown(), "Needs Upscaler set to FSR 1. How sharp.");
}

// Rows with the same label are told apart by their order on the page. The first keeps the plain
// label as its key, and later ones get a number from 2 up, so inserting an equal label above
// shifts the keys of those below.
TEST(OptRows, DuplicateLabelsGetTheirOwnIdsAndNumberedKeys) {
    PageRig rig;
    bool a = false, b = false, c = false;
    rig.rows = [&] {
        opt_toggle("X", &a, false, nullptr);
        opt_toggle("X", &b, false, nullptr);
        opt_toggle("X", &c, false, nullptr);
    };
    rig.focus_first();
    ASSERT_EQ(opt_row_count(), 3);
    EXPECT_EQ(opt_row_label(0), "X");
    EXPECT_EQ(opt_row_label(1), "X #2");
    EXPECT_EQ(opt_row_label(2), "X #3");
    // An index one past the last row gives an empty text rather than reading beyond the list.
    EXPECT_EQ(opt_row_label(3), "");
    opt_focus_row(1);
    rig.draw();
    rig.draw();
    ASSERT_EQ(opt_focused_row(), 1) << "the second X is an item of its own";
    rig.tap(ImGuiKey_Enter);
    // Three separate values show which row took Enter. With an id shared by equal labels, the
    // press could have landed on another X.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
}

// One index runs over both panes: rows 0 to 2 are on the left, 3 and 4 on the right. A step must
// stop at the edge of its pane even though the next index exists on the other side.
TEST(OptRows, NavStepStaysInItsPaneAndKeepsTheLastRow) {
    PageRig rig;
    bool t[5] = {};
    // This frame fills the row list, so each index asked for later names a row that has been
    // drawn.
    rig.ui.frame([&] {
        opt_begin("test", 1.0f);
        for (int i = 0; i < 3; i++) opt_toggle(("Left " + std::to_string(i)).c_str(), &t[i], false, nullptr);
        opt_split();
        for (int i = 3; i < 5; i++) opt_toggle(("Right " + std::to_string(i)).c_str(), &t[i], false, nullptr);
        opt_split_end();
    });
    // The page is drawn by the lambda below because it needs the split. From here on rig.draw()
    // must not be called, as it would run the empty function.
    rig.rows = nullptr;
    auto draw = [&] {
        rig.ui.frame([&] {
            opt_begin("test", 1.0f);
            for (int i = 0; i < 3; i++) opt_toggle(("Left " + std::to_string(i)).c_str(), &t[i], false, nullptr);
            opt_split();
            for (int i = 3; i < 5; i++) opt_toggle(("Right " + std::to_string(i)).c_str(), &t[i], false, nullptr);
            opt_split_end();
        });
    };
    // Puts the focus on the starting row of a case. Cases therefore do not depend on where the one
    // before ended.
    auto focus = [&](int row) {
        opt_focus_row(row);
        draw();
        draw();
        ASSERT_EQ(opt_focused_row(), row);
    };
    struct Case {
        const char* what;
        int from, dir;
        bool result;
        int to;  // focused row after the step (from when the step gives false)
    };
    // The result tells whether the step was dealt with, not whether the focus moved. Down on row 2
    // gives true and stays, so the caller does nothing more and row 3 in the other pane is not
    // entered. Up on the first row of a pane gives false, which leaves the key to the caller.
    const Case cases[] = {
        {"down inside the left pane", 0, 1, true, 1},
        {"down on the left pane's last row stays", 2, 1, true, 2},
        {"up on the first row is left to ImGui", 0, -1, false, 0},
        {"up from the right pane's first row skips the left pane", 3, -1, false, 3},
        {"down in the right pane", 3, 1, true, 4},
        {"down on the right pane's last row stays", 4, 1, true, 4},
        {"up in the right pane", 4, -1, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        focus(c.from);
        EXPECT_EQ(opt_in_right(), c.from >= 3);
        EXPECT_EQ(opt_nav_step(c.dir), c.result);
        // The step returns its result at once, but the focus moves only while the next frames are
        // drawn.
        draw();
        draw();
        EXPECT_EQ(opt_focused_row(), c.to);
    }
}

// The frame draws no rows, so there is no row to step from, and both directions must be refused.
TEST(OptRows, NavStepWithoutAFocusedRowDoesNothing) {
    zvt::ImGuiHarness ui;
    ui.frame([] { opt_frame_reset(); });
    EXPECT_FALSE(opt_nav_step(1));
    EXPECT_FALSE(opt_nav_step(-1));
}

TEST(OptRows, CollectingGivesEnabledValuedRowsWithTheirIndentFromZero) {
    zvt::ImGuiHarness ui;
    std::vector<OptLine> lines;
    bool on = true;
    int v = 2, n = 30;
    float s = 0.5f;
    // Set before the page so that the test can tell a level counted from zero from one that goes
    // on from 3.
    opt_indent(3);
    ui.frame([&] {
        opt_collect_begin(&lines);
        opt_begin("collect", 1.0f);
        opt_section("Display");
        opt_toggle("Fullscreen", &on, false, "desc");
        opt_indent(1);
        opt_choice("Quality", &v, k_names, 3, 2, nullptr, false);
        opt_indent(-1);
        // Three kinds of row are left out of the collected lines here: the disabled one, the one
        // marked by opt_own_next(), and the button, which has no value. The section title gives no
        // line either.
        opt_disable_next();
        opt_int("Hidden", &n, 0, 60, 1, 30, "%d fps", nullptr);
        opt_own_next();
        opt_int("Own", &n, 0, 60, 1, 30, "%d fps", nullptr);
        opt_button("Reset all", nullptr);
        opt_slider("Volume", &s, 0, 1, 0.1f, 1, "%.1f", nullptr);
        opt_int("Limit", &n, 0, 60, 1, 0, "%d fps", nullptr);
        opt_end();
        opt_collect_end();
    });
    // opt_indent() adds its argument and returns the level, so 0 only reads it.
    EXPECT_EQ(opt_indent(0), 3) << "the indent level comes back after collecting";
    // The level outlasts the frame, so the 3 added above is taken back by hand and does not leak
    // into later tests of this process.
    opt_indent(-3);
    struct Want {
        const char* label;
        const char* value;
        bool marked;
        int indent;
    };
    // A line is marked when its value differs from the default. Quality stands at 2 with default
    // 2, so it is not marked; Limit is 30 with default 0, so it is. The one level of indent around
    // Quality shows as 1, not as 4.
    const Want want[] = {{"Fullscreen", "On", true, 0},
                         {"Quality", "High", false, 1},
                         {"Volume", "0.5", true, 0},
                         {"Limit", "30 fps", true, 0}};
    // Fatal on purpose: with more lines than expected, the loop below would read past the end of
    // the table.
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(want[i].label);
        EXPECT_EQ(lines[i].label, want[i].label) << "not upper-cased";
        EXPECT_EQ(lines[i].value, want[i].value);
        EXPECT_EQ(lines[i].marked, want[i].marked);
        EXPECT_EQ(lines[i].indent, want[i].indent);
    }
    EXPECT_EQ(opt_row_count(), 0) << "collected rows are not listed";
}

// The rows pane flattens its navigation through the child flag, not the retired window bit that
// a later Dear ImGui gives another meaning.
TEST(OptRows, TheRowsPaneIsNavFlattenedByItsChildFlag) {
    zvt::ImGuiHarness ui;
    ImGuiChildFlags child = 0;
    ImGuiWindowFlags flags = 0;
    bool on = false;
    ui.frame([&] {
        opt_begin("flags", 1.0f);
        // Read between opt_begin() and opt_end(), the only time the rows pane is the current
        // window.
        child = ImGui::GetCurrentWindow()->ChildFlags;
        flags = ImGui::GetCurrentWindow()->Flags;
        opt_toggle("A", &on, false, nullptr);
        opt_end();
    });
    EXPECT_TRUE(child & ImGuiChildFlags_NavFlattened);
    EXPECT_FALSE(flags & (1 << 29));
}

// The list belongs to one frame of one context. Pages drawn in the same frame add up, while a new
// frame or another context starts the list afresh. No test code resets it, so the rows themselves
// must notice the change.
TEST(OptRows, TheRowListHoldsOneFrameInEveryContextWithoutAReset) {
    zvt::ImGuiHarness menu, launcher;
    bool on = false;
    auto page = [&] {
        opt_begin("p", 1.0f);
        opt_toggle("A", &on, false, nullptr);
        opt_toggle("B", &on, false, nullptr);
        opt_end();
    };
    for (int i = 0; i < 5; i++) {
        launcher.frame(page);
        EXPECT_EQ(opt_row_count(), 2);
    }
    for (int i = 0; i < 5; i++) {
        // The two contexts take turns from here on, so each page must replace a list that the
        // other context has left behind.
        menu.frame(page);
        EXPECT_EQ(opt_row_count(), 2);
        launcher.frame([&] {
            page();
            // The second page goes into a window of its own, which keeps its ids apart from those
            // of the first. Both are in one frame, so 2 and 2 rows make 4.
            ImGui::Begin("##second", nullptr, ImGuiWindowFlags_NoSavedSettings);
            page();
            ImGui::End();
        });
        EXPECT_EQ(opt_row_count(), 4);
    }
}

TEST(OptRows, IntegerAndSliderFormatsThatReadOtherValuesAreNotUsed) {
    // A translation table whose texts read other arguments than their keys.
    static const I18nRow de[] = {{"%.1f x", "%s x"}, {"%d fps", "%s %s fps"}, {"Volume", "Lautstärke"}, {nullptr, nullptr}};
    // Zeroed, so languages without a table stay null.
    const I18nRow* tables[SETTINGS_LANGUAGES] = {};
    tables[5] = de;  // "de"
    setenv("YQVUZURA_MENU_LANG", "de", 1);
    i18n_use_tables(tables);
    zvt::ImGuiHarness ui;
    std::vector<OptLine> lines;
    float s = 1.5f;
    int n = 30;
    ui.frame([&] {
        opt_collect_begin(&lines);
        opt_slider("Volume", &s, 0, 2, 0.5f, 1, "%.1f x", nullptr);
        opt_int("Limit", &n, 0, 60, 1, 0, "%d fps", nullptr);
        // The caller's own format reads a text: the number is shown plainly.
        opt_int("Bad", &n, 0, 60, 1, 0, "%s frames", nullptr);
        opt_slider("Bad slider", &s, 0, 2, 0.5f, 1, "%d%%", nullptr);
        opt_collect_end();
    });
    // The language and the tables are shared by the whole process. They are put back before the
    // checks, so a failing ASSERT cannot leave later tests with translated texts.
    unsetenv("YQVUZURA_MENU_LANG");
    i18n_use_tables(nullptr);
    ASSERT_EQ(lines.size(), 4u);
    // The translated label proves that the table is in use. The values below therefore show a
    // refused format, not a table that was never looked at.
    EXPECT_EQ(lines[0].label, "Lautstärke");
    // The translation "%s x" would make printf read a float as a pointer, so the key "%.1f x" is
    // used instead. "%s %s fps" is refused for the same reason and also takes one argument too
    // many.
    EXPECT_EQ(lines[0].value, "1.5 x");
    EXPECT_EQ(lines[1].value, "30 fps");
    // Here the key itself is unusable, so there is no format to fall back to, and its words are
    // dropped along with it.
    EXPECT_EQ(lines[2].value, "30");
    EXPECT_EQ(lines[3].value, "1.5");
}

TEST(OptRows, LabelsAreCutAtCharacterBoundaries) {
    zvt::ImGuiHarness ui;
    ui.frame([] {
        // Mixes characters of one, two and three bytes, so a cut by bytes alone would soon land
        // inside one of them.
        const std::string text = "ÉCRAN ÉTENDU ÉLÉGANT Ж日本";
        float fs = ImGui::GetFontSize();
        // The step is not a whole number, so the room ends at many different places within a
        // character.
        for (float room = 0; room < 400; room += 3.7f) {
            size_t n = opt_cut_length(text, fs, room);
            ASSERT_LE(n, text.size());
            if (n < text.size()) {
                // In UTF-8 the bytes after the first of a character have 10 as their top bits. É
                // is C3 89: a cut between the two would leave 89 as the next byte, and 89 & C0 is
                // 80.
                EXPECT_NE((unsigned char)text[n] & 0xC0, 0x80) << "room " << room;
            }
            // What is kept must fit together with the dots. Nothing is asked when no byte is kept,
            // because the room may then be narrower than the dots themselves.
            if (n > 0) {
                float w = ImGui::GetFont()->CalcTextSizeA(fs, FLT_MAX, 0, text.data(), text.data() + n).x +
                          ImGui::GetFont()->CalcTextSizeA(fs, FLT_MAX, 0, "...").x;
                EXPECT_LE(w, room);
            }
        }
    });
}

// Right opens a link just as Enter would activate it. The count includes the focus frames and the
// release frame, so neither of them may open it a second time.
TEST(OptRows, ALinkActivatesOnRight) {
    PageRig rig;
    int opened = 0;
    rig.rows = [&] { opened += opt_link("Controls", "Pad", nullptr); };
    rig.focus_first();
    rig.tap(ImGuiKey_RightArrow);
    EXPECT_EQ(opened, 1);
}

TEST(OptRows, TheRightStickScrollsTheFocusedPane) {
    PageRig rig;
    bool t[40] = {};
    float scroll = 0;
    rig.rows = [&] {
        // Read inside the rows, where the current window is the pane, and before this frame's rows
        // are drawn.
        scroll = ImGui::GetScrollY();
        for (int i = 0; i < 40; i++) opt_toggle(("Row " + std::to_string(i)).c_str(), &t[i], false, nullptr);
    };
    rig.focus_first();
    ASSERT_EQ(opt_focused_row(), 0);
    rig.ui.analog(ImGuiKey_GamepadRStickDown, 0.1f);  // inside the dead zone
    for (int i = 0; i < 10; i++) rig.draw();
    EXPECT_EQ(scroll, 0);
    rig.ui.analog(ImGuiKey_GamepadRStickDown, 1.0f);
    for (int i = 0; i < 10; i++) rig.draw();
    float down = scroll;
    EXPECT_GT(down, 0);
    // Down is let go before up is pushed, so the two directions do not work against each other.
    rig.ui.analog(ImGuiKey_GamepadRStickDown, 0.0f);
    rig.ui.analog(ImGuiKey_GamepadRStickUp, 1.0f);
    for (int i = 0; i < 3; i++) rig.draw();
    EXPECT_LT(scroll, down);
    rig.ui.analog(ImGuiKey_GamepadRStickUp, 0.0f);
    rig.draw();
}

// The description follows the focused row. When no row has the focus, as on a page just opened, it
// falls back to the first one.
TEST(OptRows, TheDescriptionStaysOnThePageAndANewPageShowsItsFirst) {
    zvt::ImGuiHarness ui;
    bool on = false;
    auto page = [&](const char* id, const char* first) {
        ui.frame([&] {
            opt_begin(id, 1.0f);
            opt_toggle("A", &on, false, first);
            opt_toggle("B", &on, false, "Second.");
            opt_end();
        });
    };
    page("one", "First of one.");
    EXPECT_EQ(opt_desc_shown(), "First of one.");
    opt_focus_row(1);
    page("one", "First of one.");
    page("one", "First of one.");
    ASSERT_EQ(opt_focused_row(), 1);
    EXPECT_EQ(opt_desc_shown(), "Second.");
    ui.mouse_pos(ImVec2(-100, -100));  // nothing hovered, the focus stays
    page("one", "First of one.");
    EXPECT_EQ(opt_desc_shown(), "Second.");
    // The labels A and B are the same on both pages, but the page id is part of the item ids. The
    // focus on B of page one thus matches no row here.
    page("two", "First of two.");
    EXPECT_EQ(opt_desc_shown(), "First of two.") << "a new page's rows are other items: none has the focus";
}

// The switch is read once per process and each text is reported once per process: the case runs
// in a child of its own.
TEST(OptRows, ACutLabelIsReportedOncePerText) {
    // The filter picks only the child's test, and the variable turns the reporting on in that
    // process alone.
    plat_self::Result r = plat_self::run("OptRowsCutChild.*", {"YQVUZURA_I18N_MISSING=1"});
    EXPECT_TRUE(plat_self::passed(r)) << r.output;
    // A skipped test would pass as well, so the OK line is counted to show that the child really
    // drew its rows.
    EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 1) << r.output;
    // The report gives the text as it is drawn, in upper case.
    const std::string line = "[i18n] cut: \"A LABEL FAR TOO LONG FOR SO NARROW A PAGE TO HOLD\"\n";
    EXPECT_EQ(plat_self::count(r.output, line), 1) << r.output;
    EXPECT_EQ(plat_self::count(r.output, "SHORT"), 0) << r.output;
}

TEST(OptRowsCutChild, DrawsACutLabelThreeTimes) {
    // In an ordinary run the reporting may already have been read as off, so drawing here would
    // prove nothing.
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child of OptRows.ACutLabelIsReportedOncePerText";
    zvt::ImGuiHarness ui(ImVec2(400, 300));
    bool on = false;
    // The label is cut in each of the three frames, yet the parent expects a single report.
    for (int i = 0; i < 3; i++)
        ui.frame([&] {
            opt_begin("narrow", 1.0f);
            opt_toggle("A label far too long for so narrow a page to hold", &on, false, nullptr);
            opt_toggle("Short", &on, false, nullptr);
            opt_end();
        });
}

TEST(OptRows, AListOfAnEarlierFrameOrAGoneContextReadsAsEmpty) {
    bool on = false;
    auto page = [&] {
        opt_begin("p", 1.0f);
        opt_toggle("A", &on, false, nullptr);
        // Applies to the item just drawn, so it must come straight after the toggle.
        opt_focus_item();
        opt_end();
    };
    {
        zvt::ImGuiHarness ui;
        ui.frames(3, page);
        ASSERT_EQ(opt_row_count(), 1);
        ASSERT_EQ(opt_focused_row(), 0);
        // A frame without rows does not clear the list at once. Code that runs before the page in
        // a frame can still ask about the rows of the frame before.
        ui.frame();
        EXPECT_EQ(opt_row_count(), 1) << "the last frame's list, before this frame's rows";
        EXPECT_EQ(opt_focused_row(), 0);
        ui.frame();
        EXPECT_EQ(opt_row_count(), 0) << "two frames without rows";
    }
    {
        zvt::ImGuiHarness gone;  // its one frame has the number the next context's first has
        gone.frame(page);
        ASSERT_EQ(opt_row_count(), 1);
    }
    // Neither the frame number nor the address of a context is enough to tell that the old list is
    // stale, since both may be the same here.
    zvt::ImGuiHarness next;  // may be made where the last one was
    next.frame();
    EXPECT_EQ(opt_row_count(), 0);
    EXPECT_EQ(opt_focused_row(), -1);
    EXPECT_EQ(opt_row_label(0), "");
    EXPECT_FALSE(opt_nav_step(1));
}

TEST(OptRows, PairsShareALineAtHalfWidthAndIndentsMoveRight) {
    zvt::ImGuiHarness ui;
    bool on = false;
    ImVec2 a0, a1, b0, b1, c0, d0, d1;
    ui.frame([&] {
        opt_begin("layout", 1.0f);
        opt_toggle("Plain", &on, false, nullptr);
        // A plain row gives the full width and the left edge that the later rows are measured
        // against. The item rectangle is that of the last item, so it is read before the next row
        // is drawn.
        d0 = ImGui::GetItemRectMin(), d1 = ImGui::GetItemRectMax();
        // Covers the next two rows, and the one after them starts a new line.
        opt_pair_next();
        opt_toggle("Left half", &on, false, nullptr);
        a0 = ImGui::GetItemRectMin(), a1 = ImGui::GetItemRectMax();
        opt_toggle("Right half", &on, false, nullptr);
        b0 = ImGui::GetItemRectMin(), b1 = ImGui::GetItemRectMax();
        opt_indent(2);
        opt_toggle("Indented", &on, false, nullptr);
        c0 = ImGui::GetItemRectMin();
        opt_indent(-2);
        opt_end();
    });
    float full = d1.x - d0.x, sp = ImGui::GetStyle().ItemSpacing.x;
    EXPECT_EQ(a0.y, b0.y) << "one line";
    // Each half gives up half of the gap: with a full width of 600 and a spacing of 8, a half is
    // (600 - 8) / 2 = 296 wide.
    EXPECT_NEAR(a1.x - a0.x, (full - sp) / 2, 1.0f);
    EXPECT_NEAR(b0.x, a1.x + sp, 1.0f);
    EXPECT_GT(c0.y, b1.y - 1) << "the pair ended";
    // One level is 28 pixels here, so two levels move the row by 56 from the left edge of the
    // plain one.
    EXPECT_NEAR(c0.x, d0.x + 2 * 28, 1.0f);
    EXPECT_EQ(opt_row_count(), 4);
}

TEST(OptRows, AListScrollsInsideThePaneAndLeavesRoomForItsDescription) {
    PageRig rig;
    bool t[30] = {};
    float list_h = 0, pane_h = 0;
    rig.rows = [&] {
        // Measured before the list is begun, so it is the height that the list and the row after
        // it have to share.
        pane_h = ImGui::GetContentRegionAvail().y;
        opt_list_begin();
        for (int i = 0; i < 30; i++)
            opt_toggle(("Item " + std::to_string(i)).c_str(), &t[i], false, "An item of the list.");
        opt_list_end();
        // After opt_list_end() the last item is the list as a whole, not one of its rows.
        list_h = ImGui::GetItemRectSize().y;
        bool after = false;
        opt_toggle("After the list", &after, false, nullptr);
    };
    rig.focus_first();
    rig.draw();
    // The 30 items and the row after the list share one index, so stepping can pass from the list
    // to the rest of the page.
    EXPECT_EQ(opt_row_count(), 31);
    EXPECT_GT(list_h, 0);
    EXPECT_LT(list_h, pane_h) << "the list scrolls rather than pushing the rest out";
    EXPECT_EQ(opt_desc_shown(), "An item of the list.");
    // The rows own the down keys; the page owner steps by index, as the menu does on a press.
    for (int i = 0; i < 12; i++) {
        // Twelve steps from row 0 end on row 12. Each must be finished before the next, because a
        // step starts from the row that the list knows as focused.
        ASSERT_TRUE(opt_nav_step(1));
        rig.draw();  // the row takes the focus
        rig.draw();  // and the list knows it
    }
    rig.draw();
    EXPECT_EQ(opt_focused_row(), 12);
}
