// The busy overlay's decisions: fraction and title by the job's state, the shortened progress line,
// and what Cancel, Skip and the skip confirmation do with their keys.
#include <gtest/gtest.h>

#include "launcher/busy_overlay.h"
#include "launcher/launcher_jobs.h"
#include "tests/ui/imgui_harness.h"

namespace {

constexpr u64 GB = 1000000000ull;

// The expected percents show how the work is shared out. A real copy takes the first 10 percent
// and the build the other 90: half a build gives 10 + 45 = 55, a quarter of the copy 2.5, cut to
// 2. With the copy skipped, the build has the whole range, so half is 50. A finished build stays
// at 99, while preparation past its end is capped at 100. When both fractions are set, the
// preparation is shown.
TEST(BusyOverlay, FractionTitleAndButtonsByJobState) {
    struct Case {
        const char* what;
        BusyFacts f;
        int percent;
        const char* title;
        bool sub_line, darken;
        BusyButton button;
    } cases[] = {
        {"build after a real copy", {.build_frac = 0.5f}, 55, "Recompiling the game", true, true, BUSY_CANCEL},
        {"build after a skipped copy", {.build_frac = 0.5f, .copy_skipped = true}, 50, "Recompiling the game", true,
         true, BUSY_CANCEL},
        {"build finished", {.build_frac = 1.0f}, 99, "Recompiling the game", true, true, BUSY_CANCEL},
        {"a quarter copied", {.done = 1 * GB, .total = 4 * GB}, 2, "Setting up the game files", false, true,
         BUSY_NONE},
        {"nothing to copy yet", {.done = 5, .total = 0}, 0, "Setting up the game files", false, true, BUSY_NONE},
        {"automatic update", {.build_frac = 0.25f, .copy_skipped = true, .auto_update = true}, 25,
         "Updating the game", false, false, BUSY_CANCEL},
        {"preparation counted", {.prep_frac = 0.25f, .prep_count = (250ull << 32) | 1000}, 25, "Preparing shaders",
         false, true, BUSY_SKIP},
        {"preparation past its end", {.prep_frac = 1.5f}, 100, "Preparing shaders", false, true, BUSY_SKIP},
        {"waiting for the preparation", {.waiting_prep = true}, 99, "Preparing shaders", false, true, BUSY_SKIP},
        {"demo", {.demo = true}, 42, "Setting up the game files", false, true, BUSY_NONE},
        {"preparation beside a build", {.prep_frac = 0.5f, .build_frac = 0.2f}, 50, "Preparing shaders", false, true,
         BUSY_SKIP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyView v = busy_view(c.f);
        EXPECT_EQ(v.percent, c.percent);
        EXPECT_STREQ(v.title, c.title);
        EXPECT_EQ(v.sub_line, c.sub_line);
        EXPECT_EQ(v.darken, c.darken);
        EXPECT_EQ(v.button, c.button);
    }
}

// The count packs two numbers into 64 bits: done in the upper half, total in the lower. An empty
// status leaves the bare percent; otherwise three spaces part the two.
TEST(BusyOverlay, CountedPreparationLine) {
    BusyView v = busy_view({.prep_frac = 0.25f, .prep_count = (250ull << 32) | 1000});
    EXPECT_TRUE(v.counted);
    EXPECT_EQ(v.count_done, 250u);
    EXPECT_EQ(v.count_total, 1000u);
    EXPECT_EQ(busy_progress_line(v, ""), "25%");
    BusyView copy = busy_view({.done = 1 * GB, .total = 4 * GB});
    EXPECT_FALSE(copy.counted);
    EXPECT_EQ(busy_progress_line(copy, "Copying the game files..."), "Copying the game files...   2%");
}

TEST(BusyOverlay, ALongStatusEndsInDotsAndKeepsItsPercent) {
    // Continuation bytes (10xxxxxx) add no width, so a two-byte letter measures 10 like an ASCII
    // one.
    auto width = [](const std::string& s) {  // 10 units a character, UTF-8 aware
        float w = 0;
        for (unsigned char c : s) w += (c & 0xC0) == 0x80 ? 0 : 10;
        return w;
    };
    // The dots and the percent count towards the limit: "Copying...   5%" is 15 characters,
    // exactly 150 units. When even they are too wide, as with a limit of 10, they are kept and the
    // whole status goes.
    struct Case {
        const char* what;
        std::string line;
        float max;
        std::string out;
    } cases[] = {
        {"fits", "Copying   5%", 200, "Copying   5%"},
        {"cut", "Copying the game files...   5%", 150, "Copying...   5%"},
        {"whole characters", "Kopiere Dateien ääää   5%", 200, "Kopiere Date...   5%"},
        {"nothing left", "Copying the game files   5%", 10, "...   5%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string s = busy_shorten(c.line, c.max, width);
        EXPECT_EQ(s, c.out);
    }
    // No byte of a cut character stays behind.
    std::string s = busy_shorten("ab\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4   9%", 110, width);
    // Two letters, one two-byte letter, three dots, three spaces and "9%" make 11 characters, just
    // the 110 allowed.
    EXPECT_EQ(s, "ab\xC3\xA4...   9%");
}

struct Keys {
    const char* what;
    BusyKeys k;
};

TEST(BusyOverlay, CancelAndSkipKeys) {
    // A build is cancelled at once, without the question that skipping a preparation asks first.
    BusyView build = busy_view({.build_frac = 0.3f});
    const Keys cancels[] = {{"click", {.click_button = true}}, {"back", {.back = true}}};
    for (const Keys& c : cancels) {
        SCOPED_TRACE(c.what);
        // The flag is global and the previous case left it set, so without this reset the second
        // key would pass unproved.
        g_cancel_build = false;
        bool asking = false;
        busy_overlay_keys(build, c.k, &asking);
        EXPECT_TRUE(g_cancel_build.load());
        EXPECT_FALSE(asking);
    }
    // The preparation steps below expect this flag to stay false.
    g_cancel_build = false;

    BusyView prep = busy_view({.prep_frac = 0.3f});
    // Each step brings its own starting state, so the rows do not depend on their order. Back has
    // two meanings: it opens the question when closed and answers no when open.
    struct Step {
        const char* what;
        bool asking_before;
        BusyKeys k;
        bool asking_after;
        u32 skip;
    } steps[] = {
        {"click opens the confirmation", false, {.click_button = true}, true, 0},
        {"back opens it", false, {.back = true}, true, 0},
        {"Enter keeps preparing", true, {.no_key = true}, false, 0},
        {"back keeps preparing", true, {.back = true}, false, 0},
        {"No keeps preparing", true, {.click_no = true}, false, 0},
        {"Space skips", true, {.yes_key = true}, false, 1},
        {"Yes skips", true, {.click_yes = true}, false, 1},
        {"nothing pressed", true, {}, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        g_prep_skip = 0;
        bool asking = s.asking_before;
        busy_overlay_keys(prep, s.k, &asking);
        EXPECT_EQ(asking, s.asking_after);
        EXPECT_EQ(g_prep_skip.load(), s.skip);
        // Keys pressed during a preparation must not reach the build's cancel flag.
        EXPECT_FALSE(g_cancel_build.load());
    }
    // While skipping, nothing opens the confirmation again.
    g_prep_skip = 1;
    bool asking = false;
    busy_overlay_keys(prep, {.click_button = true}, &asking);
    EXPECT_FALSE(asking);
    // Later tests in this process share the global, so it goes back to zero.
    g_prep_skip = 0;
}

// The drawn overlay over the same keys, as the launcher's frame loop runs it.
TEST(BusyOverlay, DrawnOverlayTakesItsKeys) {
    zvt::ImGuiHarness ui;
    // The same drawing code runs in every frame and tap; what it shows comes from the globals set
    // between them.
    auto body = [] { draw_busy_overlay(ImVec2(1920, 1080), "Copying the game files...", false, false); };
    g_cancel_build = false;
    g_prep_skip = 0;
    g_prep_skip_ask = false;
    // -1 stands for no preparation. It has to be out of the way because a running preparation
    // takes the overlay from a build.
    g_prep_frac = -1.0f;
    g_build_frac = 0.4f;
    // A frame without input comes first, to show that drawing alone cancels nothing.
    ui.frame(body, false);
    EXPECT_FALSE(g_cancel_build.load());
    ui.tap(ImGuiKey_Escape, body);
    EXPECT_TRUE(g_cancel_build.load());
    g_cancel_build = false;
    g_build_frac = -1.0f;

    g_prep_frac = 0.3f;
    g_prep_count = (3ull << 32) | 10;
    // The right face button counts as back, so it opens the question just as Escape does further
    // down.
    ui.tap(ImGuiKey_GamepadFaceRight, body);
    EXPECT_TRUE(g_prep_skip_ask);
    ui.tap(ImGuiKey_Enter, body);
    EXPECT_FALSE(g_prep_skip_ask);
    EXPECT_EQ(g_prep_skip.load(), 0u);
    ui.tap(ImGuiKey_Escape, body);
    // Space confirms the skip only while the question is open, so the test stops here if it is
    // not.
    ASSERT_TRUE(g_prep_skip_ask);
    ui.tap(ImGuiKey_Space, body);
    EXPECT_FALSE(g_prep_skip_ask);
    EXPECT_EQ(g_prep_skip.load(), 1u);
    // Restores the idle state for tests that run later in the same process.
    g_prep_skip = 0;
    g_prep_frac = -1.0f;
    g_prep_count = 0;
}

}  // namespace
