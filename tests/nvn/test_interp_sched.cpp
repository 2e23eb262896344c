// The present path's placement of a game frame's images on display refreshes, as tables of games
// and displays run frame by frame through the plan.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nvn/interp/interp.h"
#include "gpu/interp/present.h"

namespace {

constexpr u64 MS = 1000000;
constexpr u64 START = 5000000000ull;

struct Shown {
    u64 at;
    float t;
    int frame;
};

// A game presenting every frame_ns on a display refreshing every period: each present reaches the
// render thread a little after it was queued, or after the last real frame was shown when that was
// later (one present in flight), and an in-between takes make_ns to make.
std::vector<Shown> run(u64 period, u64 frame_ns, int frames, u64 make_ns, std::vector<int>* mids) {
    std::vector<Shown> shown;
    u64 last_real = 0;
    for (int f = 0; f < frames; f++) {
        u64 queued = START + f * frame_ns;
        u64 now = std::max(queued + MS / 5, last_real ? last_real + MS / 5 : 0);
        InterpFramePlan in{now, now + make_ns, queued + frame_ns + MS / 5 + make_ns, last_real, period};
        InterpSlot out[4];
        int n = interp_schedule_frame(in, out, 4);
        EXPECT_GE(n, 2) << "frame " << f;
        if (n < 2) break;
        mids->push_back(n - 1);
        for (int i = 0; i < n; i++) shown.push_back({out[i].at, out[i].t, f});
        last_real = out[n - 1].at;
    }
    return shown;
}

TEST(InterpFramePlan, EveryRefreshGetsOneImageAndEveryFrameItsInBetweens) {
    struct Case {
        const char* what;
        double hz;
        u64 frame_ns;
        int min_mids, max_mids;
        bool every_refresh;
    } cases[] = {
        {"144 Hz, 60 fps: one or two in-betweens", 144, 16666667, 1, 2, true},
        {"120 Hz, 60 fps: one in-between", 120, 16666667, 1, 1, true},
        {"240 Hz, 60 fps: three", 240, 16666667, 3, 3, true},
        {"144 Hz, 50 fps", 144, 20000000, 1, 2, true},
        {"360 Hz, 60 fps: at most three, so some refreshes go without", 360, 16666667, 3, 3, false},
        {"144 Hz, 30 fps: at most three", 144, 33333333, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 period = (u64)std::llround(1e9 / c.hz);
        std::vector<int> mids;
        std::vector<Shown> shown = run(period, c.frame_ns, 120, MS / 2, &mids);
        ASSERT_EQ(mids.size(), 120u);
        for (int m : mids) {
            EXPECT_GE(m, c.min_mids);
            EXPECT_LE(m, c.max_mids);
        }
        for (size_t i = 1; i < shown.size(); i++) {
            const Shown &a = shown[i - 1], &b = shown[i];
            ASSERT_GT(b.at, a.at);
            EXPECT_EQ((b.at - shown[0].at) % period, 0u) << "on the refresh grid";
            if (c.every_refresh) {
                EXPECT_EQ(b.at - a.at, period) << "image " << i;
            }
            if (b.frame == a.frame) {
                EXPECT_GT(b.t, a.t);
            }
            if (b.t < 1) {
                EXPECT_GT(b.t, 0.0f);
                EXPECT_LT(b.t, 1.0f);
            }
        }
        // The real frame is shown before the game's next present is due (with the time it takes
        // to reach the render thread and to make its first in-between).
        for (const Shown& s : shown) {
            if (s.t >= 1) {
                EXPECT_LT(s.at, START + (s.frame + 1) * c.frame_ns + MS);
            }
        }
        double secs = (shown.back().at - shown.front().at) / 1e9;
        if (c.every_refresh) {
            EXPECT_NEAR((shown.size() - 1) / secs, c.hz, 0.5);
        }
    }
}

TEST(InterpFramePlan, ATightOrStaleFrameStillGetsOneInBetween) {
    const u64 g = 6944444, now = START;
    struct Case {
        const char* what;
        u64 last_real, due;
        u64 first;  // the in-between's refresh
    } cases[] = {
        {"next frame due at once", now - MS, now, now - MS + g},
        {"the last real frame 300 ms ago: the refreshes start again from now", now - 300 * MS, now + 16 * MS,
         now + g},
        {"no real frame yet", 0, now + 2 * MS, now + g},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterpSlot out[4];
        int n = interp_schedule_frame(InterpFramePlan{now, now + MS / 2, c.due, c.last_real, g}, out, 4);
        ASSERT_GE(n, 2);
        EXPECT_EQ(out[0].at, c.first);
        EXPECT_EQ(out[n - 1].t, 1.0f);
        EXPECT_EQ(out[n - 1].at - out[n - 2].at, g);
        EXPECT_GT(out[0].t, 0.0f);
        EXPECT_LT(out[0].t, 1.0f);
    }
    InterpSlot out[4];
    EXPECT_EQ(interp_schedule_frame(InterpFramePlan{now, now, now, 0, g}, out, 1), 0) << "no room";
    EXPECT_EQ(interp_schedule_frame(InterpFramePlan{now, now, now, 0, 0}, out, 4), 0) << "no period";
}

// A due time far ahead (a wrapped or stale clock) fills the list and returns: the walk over the
// refreshes ends with the room.
TEST(InterpFramePlan, AFrameDueFarAheadEndsWithAFullList) {
    const u64 g = 6944444, now = START;
    InterpSlot out[4];
    int n = interp_schedule_frame(InterpFramePlan{now, now + MS, now + (1ull << 60), now - MS, g}, out, 4);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(out[0].at, now - MS + g);
    EXPECT_EQ(out[1].at - out[0].at, g);
}

TEST(InterpFramePlan, TheBudgetKeepsInBetweensSpreadOverTheFrame) {
    InterpSlot all[4] = {{10, 0.25f, 0}, {20, 0.5f, 0}, {30, 0.75f, 0}, {40, 1, 0}};
    struct Case {
        int mids, g;
        u64 want[4];
    } cases[] = {
        {3, 3, {10, 20, 30, 40}},
        {3, 1, {20, 40}},
        {3, 2, {10, 20, 40}},
        {2, 1, {10, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mids * 10 + c.g);
        InterpSlot src[4];
        for (int i = 0; i < c.mids; i++) src[i] = all[i];
        src[c.mids] = all[3];
        src[c.mids].at = c.mids == 2 ? 30 : 40;
        InterpSlot out[4];
        ip_take_slots(src, c.mids, c.g, out);
        for (int i = 0; i <= c.g; i++) EXPECT_EQ(out[i].at, c.want[i]) << i;
        EXPECT_EQ(out[c.g].t, 1.0f);
    }
}

}  // namespace
