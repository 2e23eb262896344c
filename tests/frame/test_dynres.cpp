// The dynamic-resolution controller and its control law in a closed loop: a simulated GPU whose
// game time follows the rendered area (or not), frames paced by 60 Hz refreshes.
#include <cmath>
#include <string>

#include "frame/dynres_internal.h"
#include "frame_test_util.h"

static bool g_menu_open;
bool menu_is_open() { return g_menu_open; }

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr double REFRESH_MS = 1000.0 / 60;

struct Plant {
    double g_full;          // game GPU ms at factor 1.0
    double w_full = 1, w_below = 1;  // window GPU ms at and below 1.0
    bool clock_follows = false;      // a GPU whose clock follows its load: G ignores the factor
};

class Dynres : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        g_menu_open = false;
        g_settings.dynamic_resolution = true;
        now_ = 10;
    }
    void TearDown() override {
        g_menu_open = false;
        FrameTest::TearDown();
    }
    // Presents for seconds of simulated time; checks the factor's bounds at every present.
    void run(const Plant& p, double seconds, double w = 1920, double h = 1080) {
        double end = now_ + seconds;
        while (now_ < end) {
            double f = output_scale_dynamic_factor();
            double g = p.clock_follows ? p.g_full : p.g_full * f * f;
            double win = f < 0.999999 ? p.w_below : p.w_full;
            double frame = std::ceil((g + win) / REFRESH_MS - 1e-9) * REFRESH_MS;
            if (output_scale_dynamic_hold_fps() > 0) frame = std::max(frame, 2 * REFRESH_MS);
            now_ += frame / 1000;
            ScaleOutput o;
            output_scale(w, h, 0, now_, g, win, &o);
            check_bounds();
        }
    }
    void check_bounds() {
        double f = output_scale_dynamic_factor();
        double floor = std::min(1.0, (g_settings.dynamic_min == 720 ? 720.0 : g_settings.dynamic_min == 360 ? 360.0 : 540.0) / lines_);
        ASSERT_GE(f, floor - 1e-9);
        ASSERT_LE(f, 1.0 + 1e-9);
        bool step = std::fabs(f / 0.05 - std::round(f / 0.05)) < 1e-6;
        ASSERT_TRUE(step || std::fabs(f - floor) < 1e-9) << f;
    }
    double now_ = 10;
    double lines_ = 1080;
};

TEST_F(Dynres, TheWorkedExampleConvergesTo080) {
    testing::internal::CaptureStderr();
    run(Plant{16}, 30);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.80, 1e-9);
    EXPECT_THAT(log, HasSubstr("[dynres] 1.00 -> 0.80 (frame "));
    EXPECT_THAT(log, HasSubstr("gpu 17.0 ms = game 16.0 + window 1.0, budget 14.5"));
    EXPECT_EQ(output_scale_dynamic_state(), 2);
    int w, h;
    output_scale_render_size(&w, &h);
    EXPECT_EQ(h, 864);
}

TEST_F(Dynres, LeavingFullResolutionWithAnUpscalerPaysForItsPass) {
    g_settings.upscaler = 2;
    testing::internal::CaptureStderr();
    run(Plant{15, 1, 2}, 1.5);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[dynres] 1.00 -> 0.90 ("));
}

TEST_F(Dynres, AClockThatFollowsTheLoadSwitchesToThePacedMode) {
    testing::internal::CaptureStderr();
    // 15.5 ms is over the budget but frames still come every refresh: lowering saves nothing.
    run(Plant{14.5, 1, 1, true}, 10);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[dynres] 1.00 -> 0.95 saved 0.0 of a predicted 1.4 ms (gpu 15.5 -> 15.5 ms = game "
                               "14.5 + window 1.0, frames every 16.7 ms)\n"));
    EXPECT_THAT(log, HasSubstr(": the GPU's clock follows the load, back to 1.00; from now on down only when frames "
                               "come late\n"));
}

// At the floor the frames take two refreshes: the law holds 30, raises the factor while G + W fits
// the 30 fps budget (64 x 0.6^2 + 1 = 24 ms), tries 60 once from the floor and, when that fails,
// goes back to 0.60 and holds for good.
TEST_F(Dynres, AtTheFloorItHolds30AndProbesOnce) {
    testing::internal::CaptureStderr();
    run(Plant{64}, 60);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output_scale_dynamic_hold_fps(), 1000.0 / 33.333);
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.6, 1e-9);
    EXPECT_EQ(output_scale_dynamic_state(), 1);
    EXPECT_THAT(log, HasSubstr("[dynres] game 16.0 + window 1.0 ms at 0.50 (a frame every 33.3 ms): 60 fps out of "
                               "reach, holding 30 fps; the factor goes up while G + W fits 29.0 ms\n"));
    EXPECT_THAT(log, HasSubstr("[dynres] held at 30 with the GPU 51% busy at the floor (game 23.0 + window 1.0 ms at "
                               "0.60): its clock may be down, trying 60 at 0.50\n"));
    EXPECT_THAT(log, HasSubstr("[dynres] 60 fps didn't fit: back to 0.60\n"));
    size_t first = log.find("trying 60 at");
    EXPECT_EQ(log.find("trying 60 at", first + 1), std::string::npos);
}

TEST_F(Dynres, AHoldLooksFor60WhenTheFloorWouldFitIt) {
    run(Plant{64}, 8);
    ASSERT_GT(output_scale_dynamic_hold_fps(), 0);
    testing::internal::CaptureStderr();
    run(Plant{30}, 20);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(": ~7.5 at 0.50, window 1.0): looking for it\n"));
    EXPECT_EQ(output_scale_dynamic_hold_fps(), 0);
    EXPECT_GT(output_scale_dynamic_factor(), 0.5);
}

TEST_F(Dynres, AnFpsTargetOf30HoldsAtOnceAndKeepsHolding) {
    g_settings.fps_target = FPS_TARGET_30;
    testing::internal::CaptureStderr();
    run(Plant{8}, 0.5);
    EXPECT_GT(output_scale_dynamic_hold_fps(), 0);
    for (int i = 0; i < 60; i++) {
        run(Plant{8}, 1);
        ASSERT_GT(output_scale_dynamic_hold_fps(), 0) << i;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[dynres] FPS target 30: holding 30 fps (game 8.0 + window 1.0 ms at 1.00)\n"));
    g_settings.fps_target = FPS_TARGET_60;
    testing::internal::CaptureStderr();
    run(Plant{8}, 1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output_scale_dynamic_hold_fps(), 0);
    EXPECT_THAT(log, HasSubstr("[dynres] FPS target 60 here: hold at 30 fps ended at 1.00\n"));
}

TEST_F(Dynres, TheFactorIsFrozenWhileTheMenuIsOpen) {
    g_menu_open = true;
    testing::internal::CaptureStderr();
    run(Plant{16}, 10);
    EXPECT_EQ(output_scale_dynamic_factor(), 1.0);
    g_menu_open = false;
    run(Plant{16}, 0.9);
    EXPECT_EQ(output_scale_dynamic_factor(), 1.0);
    run(Plant{16}, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.8, 1e-9);
    EXPECT_THAT(log, HasSubstr("[dynres] menu open: held at 1.00\n[dynres] menu closed: 1.00, deciding again in 1 s\n"));
}

TEST_F(Dynres, AResizeKeepsTheRenderHeight) {
    run(Plant{16}, 10);
    ASSERT_NEAR(output_scale_dynamic_factor(), 0.8, 1e-9);
    testing::internal::CaptureStderr();
    ScaleOutput o;
    output_scale(2560, 1440, 0, now_ += 0.016, 10, 1, &o);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.6, 1e-9);
    EXPECT_NEAR(o.render_y * 1080, 864, 1e-6);
    EXPECT_EQ(log, "[dynres] window 1080 -> 1440 lines: 0.80 -> 0.60 (render height 864 -> 864)\n");
}

TEST_F(Dynres, TheFloorOf720LinesIsNeverCrossed) {
    g_settings.dynamic_min = 720;
    run(Plant{200}, 30);
    EXPECT_NEAR(output_scale_dynamic_factor(), 720.0 / 1080, 1e-9);
}

TEST_F(Dynres, TheFactorStaysInItsBoundsUnderChangingLoads) {
    u32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    const i32 k_mins[] = {360, 540, 720};
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        g_settings.dynamic_min = k_mins[round % 3];
        g_settings.upscaler = round % 2 ? 2 : 0;
        Plant p{4 + 60 * next(), 0.5 + 3 * next(), 0.5 + 6 * next(), next() < 0.2};
        testing::internal::CaptureStderr();
        run(p, 5);
        testing::internal::GetCapturedStderr();
        if (HasFatalFailure()) return;
    }
}

TEST_F(Dynres, APinnedFactorDoesNotRunTheController) {
    ScopedEnv env("YQVUZURA_DYN_TEST", "0.7");
    output_scale_reset_for_test();
    ScaleOutput o;
    output_scale(1920, 1080, 0, 1, 30, 1, &o);
    EXPECT_NEAR(o.render_y, 0.7, 1e-9);
    EXPECT_EQ(output_scale_dynamic_state(), 0);
}

}  // namespace

namespace {

DynWindow window_of(double mean, int late25, double g, double w) {
    DynWindow win{};
    win.n = 16;
    win.mean = win.median = mean;
    win.late25 = late25;
    win.valid = g >= 0;
    win.g = g;
    win.w = win.valid ? w : 0;
    win.gw = win.valid ? g + w : -1;
    return win;
}

// Pressure and its confirmation both have to hold before a lowering: (pressure or wanting down)
// and (two of four windows wanting down, or two fast-over windows, or, normal mode only, a high
// average).
TEST_F(Dynres, ALoweringNeedsPressureAndAConfirmation) {
    struct Case {
        const char* what;
        bool paced;
        DynWindow first, second;
        bool lowered_first, lowered_second;
    };
    const Case k_cases[] = {
        {"normal: over the budget, the average confirms at once", false, window_of(16.7, 0, 14, 1),
         window_of(16.7, 0, 8, 1), true, false},
        {"paced: late frames, confirmed by the second wanting window", true, window_of(24, 6, 12, 1),
         window_of(24, 6, 12, 1), false, true},
        {"paced: late frames but the GPU is idle: no pressure", true, window_of(24, 6, 5, 1),
         window_of(24, 6, 5, 1), false, false},
        {"paced: fast-over twice confirms", true, window_of(30, 6, 16, 1), window_of(30, 6, 16, 1), false, true},
        {"normal: no GPU data and frames at 60", false, window_of(16.7, 0, -1, 0), window_of(16.7, 0, -1, 0),
         false, false},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        DynLaw law;
        law.paced = c.paced;
        dyn_shared().floor.store(0.5);
        dyn_shared().dyn.store(1.0);
        DynAsk ask{};
        testing::internal::CaptureStderr();
        dyn_law_run(law, c.first, ask, 100);
        EXPECT_EQ(output_scale_dynamic_factor() < 1.0, c.lowered_first);
        double after_first = output_scale_dynamic_factor();
        dyn_law_run(law, c.second, ask, 100.3);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(output_scale_dynamic_factor() < after_first, c.lowered_second);
    }
}

// A probe from the floor needs an idle GPU there, its time, and either an old cheap failure or a
// prediction well under the last failure.
TEST_F(Dynres, AProbeFromTheFloorNeedsIdleTimeAndNoFreshFailure) {
    struct Case {
        const char* what;
        double g;             // game ms at the floor
        double fail_ago_s, fail_gw;
        bool probes;
    };
    const Case k_cases[] = {
        {"never failed", 16, 1e9, -1, true},
        {"failed long ago at a low cost", 16, 200, 16, true},
        {"failed long ago at a high cost, no cheaper now", 16, 200, 17, false},
        {"failed recently, now much cheaper", 12, 50, 17, true},
        {"failed recently, not cheaper", 16, 50, 17, false},
        {"busy GPU", 24, 1e9, -1, false},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        DynLaw law;
        dyn_shared().floor.store(0.5);
        dyn_shared().dyn.store(0.5);
        dyn_shared().hold_dt.store(33.333);
        law.ref_g = law.floor_g = c.g;
        law.hold_w = 1;
        law.next_probe = 0;
        law.fail_at = 1000 - c.fail_ago_s;
        law.fail_gw = c.fail_gw;
        testing::internal::CaptureStderr();
        bool try60 = dyn_law_run(law, window_of(33.3, 0, c.g, 1), DynAsk{}, 1000);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(try60, c.probes);
        EXPECT_EQ(output_scale_dynamic_hold_fps() == 0, c.probes);
    }
}

}  // namespace

namespace {

// A factor within 0.025 - 1e-6 of the floor snaps to it; further away it takes the nearest step.
TEST(DynresSnap, TheFloorToleranceHoldsAtItsBoundary) {
    const double floor = 720.0 / 1080;  // not a multiple of the step
    struct Case {
        double above;  // distance above the floor
        double want;
    } cases[] = {
        {0.024998, floor},
        {0.0249995, 0.70},
        {0.02501, 0.70},
        {0.0, floor},
        {-0.01, floor},
    };
    for (const Case& c : cases) EXPECT_NEAR(dyn_snap(floor + c.above, floor), c.want, 1e-12) << c.above;
}

// Holding 30 in the paced mode, a window is good for a raise only while its median stays under
// 1.03 x the hold period (34.333 ms): four such windows raise the factor one step.
TEST_F(Dynres, APaced30RaiseNeedsTheMedianUnderItsBound) {
    struct Case {
        double median;
        bool raises;
    } cases[] = {{34.30, true}, {34.36, false}, {33.0, true}, {36.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.median);
        SetUp();
        DynLaw law;
        law.paced = true;
        law.next_probe = 1e9;  // no probe from the floor in between
        dyn_shared().floor.store(0.5);
        dyn_shared().dyn.store(0.7);
        dyn_shared().hold_dt.store(HOLD30_MS);
        DynWindow win = window_of(33.3, 0, 10, 1);
        win.median = c.median;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 4; i++) dyn_law_run(law, win, DynAsk{}, 100 + 0.3 * i);
        testing::internal::GetCapturedStderr();
        EXPECT_NEAR(output_scale_dynamic_factor(), c.raises ? 0.75 : 0.7, 1e-9);
    }
}

// Holding 30 in the paced mode, frames late to the hold press the factor down when two or more of
// a window's N frames are late and N is under six times their count; four pressed windows in a row
// lower it.
TEST_F(Dynres, APaced30LoweringNeedsLateFramesOverTheirShare) {
    struct Case {
        int n, late_hold;
        bool lowers;
    } cases[] = {{11, 2, true}, {12, 2, false}, {6, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        SetUp();
        DynLaw law;
        law.paced = true;
        law.next_probe = 1e9;
        dyn_shared().floor.store(0.5);
        dyn_shared().dyn.store(0.8);
        dyn_shared().hold_dt.store(HOLD30_MS);
        DynWindow win = window_of(33.3, 0, 10, 1);
        win.n = c.n;
        win.late_hold = c.late_hold;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 4; i++) {
            // Late frames in this window only: the other term (more than two late frames over the
            // last four windows) stays out of it.
            law.late_hold_hist[0] = law.late_hold_hist[1] = law.late_hold_hist[2] = law.late_hold_hist[3] = 0;
            dyn_law_run(law, win, DynAsk{}, 100 + 0.3 * i);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(output_scale_dynamic_factor() < 0.8 - 1e-9, c.lowers);
    }
}

}  // namespace
