// The performance overlay's figures: the half-second sampling of the renderer's totals, the
// budget, the scale, the operating system's short name, the cost text and the rows.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/pace.h"
#include "menu/perf_calc.h"
#include "gpu/stats/stats.h"

namespace {

// Feeds the overlay's calculation functions hand-made totals and facts, and compares the numbers,
// texts, colours and rows that come back. Sampling is the part with memory: a PerfSample carries
// the figures and the baselines from call to call, so its steps have to run in order with rising
// times. The figures are differences between two accepted samples, divided by game frames for
// draws, passes and dispatches, and by seconds for compiles. The other functions are checked with
// tables of input and expected result, many rows sitting on a boundary or a rounding tie.
RendererHud hud(u64 draws, u64 passes, u64 disp, i64 comp) {
    RendererHud r{};
    r.draws = draws;
    r.passes = passes;
    r.dispatches = disp;
    r.compiles = comp;
    return r;
}

TEST(PerfCalc, TheFirstSampleOnlySetsTheBaselines) {
    PerfSample s{};
    // The zeroed sample has its last time at 0, so 0.4 is too early and 0.6 is accepted.
    EXPECT_FALSE(perf_sample(&s, 100, hud(5000, 300, 40, 10), 0.4)) << "before half a second";
    EXPECT_TRUE(perf_sample(&s, 100, hud(5000, 300, 40, 10), 0.6));
    EXPECT_EQ(s.draws, 0);
    EXPECT_EQ(s.comp_s, 0);
    // The baselines hold raw totals, 5000 and not 5000 / 100. Otherwise everything counted before
    // the overlay opened would show up as one huge first figure.
    EXPECT_EQ(s.w_draws, 5000u);
    EXPECT_EQ(s.w_t, 0.6);
}

TEST(PerfCalc, SamplesEveryHalfSecondPerGameFrame) {
    PerfSample s{};
    struct Step {
        const char* what;
        u64 frames;
        RendererHud r;
        double t;
        // Expected figures after the step: the first three are per game frame, comp_s is per
        // second.
        double draws, passes, disp, comp_s;
    } const k_steps[] = {
        {"baseline", 100, hud(5000, 300, 40, 10), 0.6, 0, 0, 0, 0},
        {"too soon: nothing moves", 110, hud(6000, 400, 50, 12), 0.9, 0, 0, 0, 0},
        {"half a second later", 130, hud(8000, 360, 70, 12), 1.1, 100, 2, 1, 4},
        {"no frame presented: the figures stay", 130, hud(9000, 400, 90, 13), 1.7, 100, 2, 1, 4},
        {"frames again", 140, hud(10000, 420, 100, 13), 2.2, 100, 2, 1, 0},
    };
    // At 1.1 the differences run from the baseline at 0.6, as the step at 0.9 left it alone: (8000
    // - 5000) / (130 - 100) = 100 draws and (12 - 10) / 0.5 = 4 compiles a second. At 1.7 there is
    // no new frame to divide by, so the figures stay, yet the baselines move on: at 2.2 the draws
    // are (10000 - 9000) / 10 = 100, where the old baseline would give 200.
    for (const Step& st : k_steps) {
        SCOPED_TRACE(st.what);
        perf_sample(&s, st.frames, st.r, st.t);
        EXPECT_DOUBLE_EQ(s.draws, st.draws);
        EXPECT_DOUBLE_EQ(s.passes, st.passes);
        EXPECT_DOUBLE_EQ(s.disp, st.disp);
        // A tolerance is needed because 1.1 - 0.6 is not exact in binary.
        EXPECT_NEAR(s.comp_s, st.comp_s, 1e-9);
    }
}

TEST(PerfCalc, TheBudgetFollowsTheHeldRateAndTheDynamicTarget) {
    struct Case {
        bool holding, dynamic;
        int fps_target;
        double budget;
    } const k_cases[] = {{true, false, 0, 33.3}, {true, true, 0, 33.3}, {false, true, 1, 33.3},
                         {false, true, 0, 16.7}, {false, true, 2, 16.7}, {false, false, 1, 16.7},
                         {false, false, 0, 16.7}};
    // Holding gives 33.3 whatever the other two say. Without it, fps_target counts only while
    // dynamic is set, and then only the value 1 gives 33.3; 0 and 2 keep 16.7.
    for (const Case& c : k_cases) {
        SCOPED_TRACE(testing::Message() << c.holding << c.dynamic << c.fps_target);
        EXPECT_DOUBLE_EQ(perf_budget(c.holding, c.dynamic, c.fps_target), c.budget);
    }
}

TEST(PerfCalc, TheScaleFollowsTheDisplayWithinItsBounds) {
    // The unclamped rows fit the first argument divided by the second, over about 366.67: 200 /
    // 0.45 = 444.4 gives 1.21, and 248 / 0.5 = 496 gives 1.3527. The other results stop at 1.5
    // above and 1.0 below.
    EXPECT_NEAR(perf_scale(200, 0.45f), 1.21f, 0.005f);
    EXPECT_FLOAT_EQ(perf_scale(1080, 1.0f), 1.5f);
    EXPECT_FLOAT_EQ(perf_scale(2160, 2.0f), 1.5f);
    EXPECT_FLOAT_EQ(perf_scale(248, 0.5f), 1.35272729f);
    EXPECT_FLOAT_EQ(perf_scale(100, 1.0f), 1.0f);
    // A zero divisor has to end at the lower bound; a plain division would give infinity and clamp
    // to 1.5.
    EXPECT_FLOAT_EQ(perf_scale(100, 0.0f), 1.0f);
}

TEST(PerfCalc, TheSystemsNameIsShortened) {
    struct Case {
        const char* os;
        const char* shown;
    } const k_cases[] = {
        {"Debian GNU/Linux 13 (trixie)", "Debian GNU/Linux 13"},
        {"Ubuntu 24.04.1 LTS, kernel 6.8", "Ubuntu 24.04.1 LTS"},
        {"Fedora Linux 41   ", "Fedora Linux 41"},
        {"Arch Linux", "Arch Linux"},
        {"123456789012345678901234", "123456789012345678901234"},
        {"1234567890123456789012345", "123456789012345678901..."},
        {"Linux Mint 22 Wilma Edition Cinnamon (x86_64)", "Linux Mint 22 Wilma E..."},
        {"Дистрибутив Линукс Альт Рабочая станция (10)", "Дистрибутив Линукс Ал..."},
        {"", ""},
        {nullptr, ""},
    };
    // The name ends before a bracket or comma and loses its trailing spaces. Up to 24 characters
    // stay whole; 25 become the first 21 and three dots. The limit counts characters, not bytes:
    // the Cyrillic row keeps 21 letters and spaces, which take 40 bytes in UTF-8. A null name
    // gives an empty text.
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.shown);
        char out[PERF_OS_SIZE];
        perf_os_name(c.os, out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
}

TEST(PerfCalc, TheCostTextNamesTheGameRateOnlyWhileFramesAreGenerated) {
    char buf[80];
    // 9.25 is exact in binary, so one decimal is a tie and rounds to the even digit, 9.2. The game
    // rate is named for 60 against 120, but not for 60 against 70, with the flag off, or when the
    // rate is 0.
    perf_cost_text(buf, sizeof buf, true, 60, 120, 9.25, 16.7);
    EXPECT_STREQ(buf, "60 game, 9.2 / 16.7 ms");
    perf_cost_text(buf, sizeof buf, true, 60, 70, 9.25, 16.7);
    EXPECT_STREQ(buf, "9.2 / 16.7 ms");
    perf_cost_text(buf, sizeof buf, false, 60, 120, 9.25, 16.7);
    EXPECT_STREQ(buf, "9.2 / 16.7 ms");
    perf_cost_text(buf, sizeof buf, true, 0, 120, 9.25, 33.3);
    EXPECT_STREQ(buf, "9.2 / 33.3 ms");
}

TEST(PerfCalc, RowsAppearByTheirConditionsInOrder) {
    PerfSample s{};
    s.draws = 1234.4;
    s.passes = 12;
    s.disp = 3;
    s.comp_s = 0;
    PerfFacts f{};
    f.textures = 42;
    f.texture_bytes = 3ull << 20;
    PerfRow rows[PERF_ROWS];
    int n = perf_rows(f, s, rows);
    ASSERT_EQ(n, 3) << "nothing known: only the three rows that are always there";
    EXPECT_STREQ(rows[0].label, "Textures");
    EXPECT_STREQ(rows[0].value, "42  3 MB");
    EXPECT_STREQ(rows[1].value, "1234 / 12 / 3");
    EXPECT_STREQ(rows[2].label, "Shaders built");
    EXPECT_STREQ(rows[2].value, "0 a second");
    EXPECT_EQ(rows[2].colour, PERF_WHITE);

    f.render_w = 2560;
    f.render_h = 1440;
    f.dynamic = true;
    f.dyn_factor = 0.75;
    // 3 << 29 bytes is one and a half times 1 << 30, hence "1.5 GB" below.
    f.mem_bytes = 3ull << 29;
    f.gpu_bytes = 1ull << 30;
    f.holding = true;
    // Any compiles in the last sample turn the "Shaders built" row orange; at 0 it was white.
    s.comp_s = 2;
    n = perf_rows(f, s, rows);
    ASSERT_EQ(n, 7);
    const char* const labels[] = {"Resolution", "Memory", "GPU memory", "Textures", "Draws / passes / dispatches",
                                  "Shaders built", "Frame pacing"};
    // The optional rows are slotted in around the three fixed ones, so "Textures" moves from index
    // 0 to index 3. The order is part of what is checked.
    for (int i = 0; i < n; i++) EXPECT_STREQ(rows[i].label, labels[i]);
    EXPECT_STREQ(rows[0].value, "2560x1440  75%");
    EXPECT_STREQ(rows[1].value, "1.5 GB");
    EXPECT_STREQ(rows[2].value, "1.0 GB");
    EXPECT_EQ(rows[5].colour, PERF_ORANGE);
    EXPECT_STREQ(rows[6].value, "Holding 30 fps");
    EXPECT_EQ(rows[6].colour, PERF_ORANGE);

    // The percentage depends on the dynamic flag alone: dyn_factor is still 0.75 here and must not
    // be shown.
    f.dynamic = false;
    perf_rows(f, s, rows);
    EXPECT_STREQ(rows[0].value, "2560x1440");
}

TEST(PerfCalc, LoadBarsTurnOrangeAbove75AndRedAbove95) {
    // Both limits belong to the lower level: exactly 75 is still OK and exactly 95 is still busy.
    EXPECT_EQ(perf_load_level(75), PERF_LOAD_OK);
    EXPECT_EQ(perf_load_level(75.1), PERF_LOAD_BUSY);
    EXPECT_EQ(perf_load_level(95), PERF_LOAD_BUSY);
    EXPECT_EQ(perf_load_level(96), PERF_LOAD_FULL);
}

}  // namespace

namespace {

// The still figures' per-frame counts do not depend on the frame rate, so a window shot taken at
// any speed shows the same numbers once two samples have passed.
TEST(PerfCalc, TheStillFiguresGiveTheSameCountsAtAnyFrameRate) {
    for (double dt : {1.0 / 144, 1.0 / 60, 0.03, 0.2}) {
        SCOPED_TRACE(dt);
        PerfSample s{};
        PaceHud p{};
        RendererHud r{};
        // 1.5 seconds leave room for two accepted samples even at the coarsest step: with 0.2 they
        // fall at 0.6 and 1.2. The first only sets baselines, so the figures come from the second.
        for (u64 f = 1; f * dt <= 1.5; f++) {
            perf_still(f, &p, &r);
            perf_sample(&s, p.frames, r, (double)f * dt);
        }
        EXPECT_DOUBLE_EQ(s.draws, 1450);
        EXPECT_DOUBLE_EQ(s.passes, 9);
        EXPECT_DOUBLE_EQ(s.disp, 3);
        EXPECT_DOUBLE_EQ(s.comp_s, 0);
        // The frame-time history is full even after the 7 frames that a step of 0.2 allows.
        EXPECT_EQ(p.count, PACE_HUD_TIMES);
    }
}

}  // namespace

namespace {

TEST(PerfCalc, FixedTextsAreWhatPrintfWrites) {
    struct Case {
        double v;
        int prec;
        const char* suffix;
    } const k_cases[] = {{0, 0, ""},       {59.5, 0, ""},     {60.5, 0, "%"},  {99.96, 0, "%"}, {0.05, 1, " ms"},
                         {16.65, 1, " ms"}, {33.3, 1, " / "}, {-2.25, 1, ""},  {1e12, 1, " ms"}, {144.49, 0, ""}};
    // Ties are the delicate rows: 59.5 and 60.5 both print as 60, and -2.25 as -2.2, because
    // printf rounds an exact tie to the even digit.
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.v);
        char want[64], got[64];
        snprintf(want, sizeof want, "%.*f%s", c.prec, c.v, c.suffix);
        perf_fixed(got, sizeof got, c.v, c.prec, c.suffix);
        EXPECT_STREQ(got, want);
        // Sizes include the terminator, as with snprintf: 1 leaves an empty text, and 3 cuts " / "
        // off "33.3 / " down to "33". The full text was compared above, so want can be
        // overwritten.
        for (size_t size : {1, 3, 6}) {
            char cut[8];
            snprintf(want, size, "%.*f%s", c.prec, c.v, c.suffix);
            perf_fixed(cut, size, c.v, c.prec, c.suffix);
            EXPECT_STREQ(cut, want) << "cut to " << size;
        }
    }
}

}  // namespace
