// The in-between budget, trial and gates, the schedule and the present plan, as tables.
#include "nvn/interp/budget.h"
#include "interp_test_util.h"
#include "gpu/interp/present.h"

namespace {

// One 60 fps frame in nanoseconds, the same length as the 16.667 ms period the budget takes in
// milliseconds.
constexpr u64 FRAME_NS = 16666667;

// Only the clock and the replay cost vary; the other inputs stay fixed, so outcomes follow from
// these two, the wanted count, the period and the history in BudgetState.
BudgetIn budget_in(u64 now, double replay_ms) {
    BudgetIn in{};
    in.now_ns = now;
    in.level = "Field";
    in.game_ms = 10;
    in.replay_ms = replay_ms;
    in.compose_ms = 1;
    in.game_at_ms = 10;
    return in;
}

TEST(InterpBudget, LimitsFollowTheGamePeriod) {
    struct Case {
        const char* what;
        int n;
        double period, replay_ms;
        int want;
    } cases[] = {
        {"no replay measured: the full limit", 3, 16.667, -1, 3},
        {"60 fps, 120 Hz", 1, 16.667, -1, 1},
        {"30 fps, 240 Hz", 3, 33.333, -1, 1},
        {"cheap images", 3, 16.667, 0.2, 3},
        {"one image fits", 3, 16.667, 1.5, 1},
        {"none fit", 1, 16.667, 50, 0},
        {"nothing wanted", 0, 16.667, 1, 0},
    };
    for (const Case& c : cases) {
        // A fresh state for each case keeps one row's history out of the next. Without a measured
        // cost the period still counts: three wanted images give 3 at 16.667 ms but 1 at 33.333
        // ms.
        BudgetState s;
        EXPECT_EQ(interp_budget_step(&s, budget_in(1000000000, c.replay_ms), c.n, c.period, true), c.want) << c.what;
    }
    BudgetState off;
    EXPECT_EQ(interp_budget_step(&off, budget_in(1, 50), 2, 16.667, false), 2) << "budget switched off";
}

TEST(InterpBudget, ATrialAfterSixtyFramesIsKeptUntilTheGameFallsBehind) {
    BudgetState s;
    u64 now = 1000000000;
    // A 50 ms replay cannot fit a 16.667 ms period, so a result of 1 here comes from the trial.
    // All phases share one state and one advancing clock, so their order matters.
    auto step = [&](u64 gap) {
        now += gap;
        return interp_budget_step(&s, budget_in(now, 50), 1, 16.667, true);
    };
    for (int i = 1; i < 60; i++) ASSERT_EQ(step(FRAME_NS), 0) << i;
    EXPECT_EQ(step(FRAME_NS), 1) << "the 60th frame without budget starts a trial";
    // The trial began on call 60; this loop makes calls 61 to 179, and the next one completes the
    // 120.
    for (int i = 1; i < 120; i++) ASSERT_EQ(step(FRAME_NS), 1) << i;
    EXPECT_EQ(step(FRAME_NS), 1) << "120 good frames: kept";
    EXPECT_EQ(s.trial, 2);
    EXPECT_EQ(step(30000000), 1) << "one late frame";
    EXPECT_EQ(step(30000000), 1) << "two late frames leave it on";
    EXPECT_EQ(step(30000000), 0) << "the third turns it off";
    // Twice the 60 frames that preceded the first trial.
    EXPECT_EQ(s.wait_for, 120);
    EXPECT_EQ(s.trial, 0);
}

TEST_F(InterpTest, GatesRefuseAGameAheadAndRewrittenStorage) {
    std::vector<u8> sb(256, 7), out(64, 1);
    interp_list_submitted(0x1000);
    interp_storage(sb.data(), sb.size());
    interp_storage(out.data(), out.size());
    // Naming the range as dispatch output exempts it from the rewrite check, which sb below still
    // undergoes.
    interp_dispatch_output((u64)(uintptr_t)out.data(), out.size());
    EXPECT_FALSE(interp_replays_allowed(5, 7, 0));
    EXPECT_EQ(interp_stats().cuts[CUT_GAME_AHEAD], 1u);
    out[3] = 9;  // written by a dispatch: not a rewrite
    EXPECT_TRUE(interp_replays_allowed(5, 6, 0));
    // One changed byte is enough. The arguments 5 and 6 passed just above, so the storage alone
    // causes this refusal.
    sb[100] = 8;
    EXPECT_FALSE(interp_replays_allowed(5, 6, 0));
    EXPECT_EQ(interp_stats().cuts[CUT_STORAGE], 1u);
}

TEST_F(InterpTest, TheScheduleCutsHitchesAndPlacesInBetweensOnRefreshes) {
    InterpSlot out[8];
    // More than 100 ms between presents: no in-betweens, a hitch cut.
    int n = interp_schedule(0, 200000000, 200000000, 0, 8333333, 0, true, out, 8);
    EXPECT_EQ(interp_stats().cuts[CUT_HITCH], 1u);
    for (int i = 0; i < n; i++) EXPECT_GE(out[i].t, 1.0f);
    // Ready more than 250 ms after the present: the real frame alone at its ready time.
    n = interp_schedule(1000000000, 1016666667, 1300000000, 0, 8333333, 0, true, out, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].at, 1300000000u);
    EXPECT_EQ(out[0].t, 1.0f);

    // Steady 60 fps on 120 Hz: one in-between at about t 0.5 and the real frame, on the grid.
    interp_schedule_reset_for_test();
    u64 h = 2000000000;
    int mids = 0;
    // Two refreshes make 16666666 ns, one less than FRAME_NS, so h slides 1 ns per frame against
    // the grid, starting 80 ns past a refresh.
    for (int f = 0; f < 10; f++, h += FRAME_NS) {
        n = interp_schedule(h - FRAME_NS, h, h + 2000000, 0, 8333333, 0, true, out, 8);
        ASSERT_GE(n, 1);
        EXPECT_EQ(out[n - 1].t, 1.0f);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].at % 8333333, 0u) << "on a refresh";
            if (out[i].t < 1) {
                mids++;
                EXPECT_NEAR(out[i].t, 0.5, 0.05);
            }
        }
    }
    EXPECT_GE(mids, 8);
}

TEST(InterpSchedule, TheLatencyTargetSnapsOnlyWhenTheGameRateFitsTheDisplay) {
    struct Case {
        u64 period;
        bool snapped;
    } cases[] = {{8333333, true}, {13333333, false}};
    for (const Case& c : cases) {
        interp_schedule_reset_for_test();
        interp_stats() = InterpStats{};
        InterpSlot out[8];
        // The odd offset puts the present between refreshes for both periods, so a present time
        // already on the grid cannot pass for snapping.
        u64 h = 3000000000 + 1234567;
        interp_schedule(h - FRAME_NS, h, h + 3000000, 0, c.period, 0, true, out, 8);
        i64 L = (i64)std::llround(interp_stats().latency_sum * 1e6);
        // Present time plus latency is the moment of display. A remainder near zero or near a full
        // period both mean a refresh; the 2 ns margin absorbs the conversion from milliseconds.
        i64 rem = (L + (i64)h) % (i64)c.period;
        bool on_grid = rem < 2 || rem > (i64)c.period - 2;
        EXPECT_EQ(on_grid, c.snapped) << c.period;
    }
}

TEST(InterpPresentPlan, DisplayRatesAndSpacing) {
    struct Case {
        double rate;
        int per_frame, wanted;
    } cases[] = {{60, 1, 0}, {99, 2, 0}, {100, 2, 1}, {144, 2, 1}, {240, 4, 3}, {360, 4, 3}};
    for (const Case& c : cases) {
        IpPlan p = ip_plan(c.rate);
        EXPECT_EQ(p.wanted, c.wanted) << c.rate;
        // The frame count matters only when in-betweens are wanted: 144 Hz gives 2 per frame, one
        // of them real, and 360 Hz stops at 4.
        if (c.wanted) {
            EXPECT_EQ(p.per_frame, c.per_frame) << c.rate;
        }
    }
    struct Space {
        u64 last;
        double hz;
        u64 now, want;
    } spaces[] = {
        {1000000000, 144, 1000000000, 1000000000 + (u64)(9.7e8 / 144)},  // 0.97 of a period
        {1000000000, 144, 1010000000, 0},                               // already late
        {1000000000, 0, 1000000000, 0},                                 // no spacing
        {0, 144, 1000000000, 0},                                        // no present yet
        {1000000000, 10, 1000000000, 0},                                // 97 ms ahead: stale, no sleep
    };
    // Zero means no wait. At 144 Hz the target lies 6736111 ns after the last present, so a clock
    // already 10 ms past it gets zero.
    for (const Space& s : spaces) EXPECT_EQ(ip_space_target(s.last, s.hz, s.now), s.want) << s.hz << " " << s.now;
}

}  // namespace
