// The pacer under a fake clock: gaps, hitch grace, bunched and spread holds, back-off and return,
// the counter stretch, the switch and the hold step's write into the game's frame-rate object.
#include <sys/mman.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

#include "frame_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr double P60 = 1000.0 / 60;

class Pace : public FrameTest {
protected:
    // Frames that fit 60 easily.
    static void easy(int n, double cost = 8) {
        for (int i = 0; i < n; i++) frame(P60, cost);
    }
    static void gameplay() {
        g_fake.in_play = g_fake.world = true;
        g_fake.level = "Field";
    }
    // Busy frames until the pacer holds (at most a few windows).
    static bool hold_up() {
        for (int i = 0; i < 200 && !pace_is_slow(); i++) frame(20, 20);
        return pace_is_slow();
    }
    static int count(const std::string& s, const std::string& what) {
        int n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
        return n;
    }
};

TEST_F(Pace, TheFirstCallIsAGapWithoutStatisticsOrHitch) {
    testing::internal::CaptureStderr();
    pace_frame();
    PaceHud hud;
    pace_hud(&hud);
    EXPECT_EQ(hud.frames, 0u);
    EXPECT_EQ(hud.count, 0);
    frame(P60, 8);
    pace_hud(&hud);
    EXPECT_EQ(hud.frames, 1u);
    EXPECT_NEAR(hud.times[0], P60, 0.01);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Pace, ALongFrameBecomesAHitchWhoseFramesAreLeftOutForASecond) {
    pace_frame();
    easy(10);
    testing::internal::CaptureStderr();
    frame(150, 10);  // a gap: no statistics
    PaceHud hud;
    pace_hud(&hud);
    EXPECT_EQ(hud.frames, 10u);
    for (int i = 0; i < 30; i++) frame(20, 20);  // busy, but inside the grace (0.6 s)
    EXPECT_FALSE(pace_is_slow());
    easy(40);  // 24 more frames fill the second; the left-out line comes with the first after it
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pace] left out 30 of 54 frames after a 150 ms frame: 0 late, 30 busy\n"));
    EXPECT_EQ(count(log, "left out"), 1);
}

TEST_F(Pace, ARenderScaleChangeKeepsItsGraceUntilFramesSettle) {
    pace_frame();
    easy(5);
    pace_hitch("a render scale change");
    testing::internal::CaptureStderr();
    // Busy frames for 2.4 s: still in grace (up to 4 s), never held.
    for (int i = 0; i < 120; i++) frame(20, 20);
    EXPECT_FALSE(pace_is_slow());
    easy(11);  // the tenth frame not over settles it
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pace] left out 120 of 129 frames after a render scale change (2.6 s until frames settled): 0 late, "
                                "120 busy\n"));
}

TEST_F(Pace, OverFramesBunchedInAFewQuartersDoNotHoldWhileSpreadOnesDo) {
    struct Case {
        const char* what;
        int busy_every;  // a busy frame every n frames, or 0: bunched
        bool holds;
    };
    const Case k_cases[] = {{"bunched in two quarters", 0, false}, {"spread over the window", 4, true}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        pace_frame();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 60; i++) {
            bool busy = c.busy_every ? i % c.busy_every == 0 : (i >= 10 && i < 26);
            frame(busy ? 20 : P60, busy ? 20 : 14);
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pace_is_slow(), c.holds);
        if (c.holds) {
            EXPECT_THAT(log, HasSubstr("[pace] frames don't fit 60 fps (12 of the last 60 over 16.2 ms busy or shown "
                                       "late, 12 by busy time, 0 by CPU time, median 14.0): holding the game's 30 fps "
                                       "mode\n"));
        } else {
            EXPECT_THAT(log, HasSubstr("[pace] 16 of the last 60 frames over 16.2 ms busy or shown late (16 by busy "
                                       "time), but bunched in 2 of 4 quarters: not holding (yet)\n"));
            EXPECT_EQ(count(log, "bunched"), 1);
        }
    }
}

// Holds, then returns on calm gameplay frames: each return needs backoff x 150 calm frames, and
// a new hold within 20 s doubles the back-off up to 16.
TEST_F(Pace, BackOffDoublesUpToSixteenAndAMinuteAt60ResetsIt) {
    gameplay();
    pace_frame();
    // The first return has GPU room (back-off 1) and needs 60 clear frames; later ones, without
    // a GPU time to compare, need back-off x 150 calm frames.
    const char* k_returns[] = {"60 frames with clear", "300 frames with enough", "600 frames with enough",
                               "1200 frames with enough", "2400 frames with enough", "2400 frames with enough"};
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(hold_up());
        for (int i = 0; i < 5000 && pace_is_slow(); i++) frame(2 * P60, 8);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(pace_is_slow());
        EXPECT_THAT(log, HasSubstr(std::string("[pace] ") + k_returns[round] + " headroom on gameplay frames"));
        EXPECT_EQ(count(log, "(backing off)"), round == 0 ? 0 : 1);
    }
    testing::internal::CaptureStderr();
    easy(61 * 60);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pace] a minute at 60: headroom needed back to normal\n"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(hold_up());
    for (int i = 0; i < 5000 && pace_is_slow(); i++) frame(2 * P60, 8);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pace] 60 frames with clear headroom"));
    EXPECT_THAT(log, Not(HasSubstr("(backing off)")));
}

TEST_F(Pace, AFailedTryAt60DoesNotDoubleTheBackOff) {
    gameplay();
    pace_frame();
    ASSERT_TRUE(hold_up());
    testing::internal::CaptureStderr();
    pace_try_60();
    frame(2 * P60, 8);
    EXPECT_FALSE(pace_is_slow());
    easy(80);  // the try's own grace passes
    ASSERT_TRUE(hold_up());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pace] dynamic resolution looks for 60: trying 60\n"));
    EXPECT_THAT(log, Not(HasSubstr("(backing off)")));
}

TEST_F(Pace, ASettingChangeEndsTheHoldAndClearsTheBackOff) {
    pace_frame();
    ASSERT_TRUE(hold_up());
    testing::internal::CaptureStderr();
    pace_settings_changed("upscaler");
    frame(2 * P60, 8);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pace_is_slow());
    EXPECT_EQ(log, "[pace] upscaler setting changed: back-off cleared, trying 60\n");
    EXPECT_EQ(g_fake.budget_resets, 1);
}

TEST_F(Pace, WithThePacerOffStatisticsRunButNothingIsDecided) {
    ScopedEnv off("YQVUZURA_PACE", "0");
    ScopedEnv period("YQVUZURA_LOG_PACE", "1");
    pace_reset_for_test();
    pace_frame();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 120; i++) frame(20, 20, 10, 5);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pace_is_slow());
    PaceHud hud;
    pace_hud(&hud);
    EXPECT_EQ(hud.frames, 120u);
    EXPECT_NEAR(pace_gpu_frame_ms(), 5, 1e-6);
    EXPECT_EQ(pace_frames_over(), 120u);
    EXPECT_EQ(pace_frames_over(), 0u);
    EXPECT_EQ(count(log, "[pace] period "), 120);
    EXPECT_THAT(log, HasSubstr("cost 20.00 ms (queue wait 0.00, cpu 10.00, render cpu 0.00, gpu 5.00"));
    EXPECT_THAT(log, HasSubstr("(no gameplay)\n"));
    EXPECT_THAT(log, Not(HasSubstr("holding")));
}

TEST_F(Pace, TheHudRingUnrollsOldestFirst) {
    pace_frame();
    for (int i = 0; i < 130; i++) frame(10 + i % 7, 5);
    PaceHud hud;
    pace_hud(&hud);
    ASSERT_EQ(hud.count, PACE_HUD_TIMES);
    EXPECT_NEAR(hud.times[0], 10 + 10 % 7, 1e-4);
    EXPECT_NEAR(hud.times[PACE_HUD_TIMES - 1], 10 + 129 % 7, 1e-4);
    EXPECT_EQ(hud.render_cpu, -1);
}

TEST_F(Pace, EndCounterStretchesOnlyTheSecondReportOfAPairWhileHolding) {
    alignas(16) static u64 reports[6] = {0, 1000, 0, 0, 0, 0};  // value, timestamp pairs
    u64 first = (u64)(uintptr_t)&reports[0];
    struct Case {
        const char* what;
        bool hold;
        u64 prev, report, ticks, want;
    };
    const Case k_cases[] = {
        {"not holding", false, first, first + 16, 2000, 2000},
        {"the next slot while holding", true, first, first + 16, 2000, 1000 + 12288000},
        {"already 20 ms later", true, first, first + 16, 1000 + 12288000 + 5, 1000 + 12288000 + 5},
        {"not the next slot", true, first, first + 32, 2000, 2000},
        {"no previous report", true, 0, first + 16, 2000, 2000},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        pace_frame();
        if (c.hold) {
            ASSERT_TRUE(hold_up());
        }
        EXPECT_EQ(pace_end_counter(c.prev, c.report, c.ticks), c.want);
    }
}

TEST_F(Pace, HitchNoticesFromOtherThreadsArePublishedWhole) {
    pace_frame();
    easy(3);
    std::thread t([] {
        for (int i = 0; i < 1000; i++) pace_hitch(i % 2 ? "a movie" : "a save commit");
    });
    for (int i = 0; i < 200; i++) frame(P60, 8);
    t.join();
    SUCCEED();
}

// The game's frame-rate object in guest memory: while held its mode byte is 1, the old value
// comes back afterwards; an address outside the guest range is never touched.
TEST_F(Pace, TheHoldStepWritesOnlyInsideTheGuestRange) {
    constexpr u64 k_page = 0x7000100000ull;
    void* p = mmap((void*)k_page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_TRUE(p != MAP_FAILED || errno == EEXIST);
    u64* ptr = reinterpret_cast<u64*>(k_page);
    u8* obj = reinterpret_cast<u8*>(k_page + 64);
    *ptr = k_page + 64;
    obj[0] = 1;  // permission
    obj[1] = 0;  // the game's own mode
    g_fake.rate = PaceRateObject{k_page, 0, 1};
    pace_frame();
    ASSERT_TRUE(hold_up());
    EXPECT_EQ(obj[1], 1);
    pace_settings_changed("resolution");
    frame(P60, 8);
    EXPECT_EQ(obj[1], 0);

    u64 outside[2] = {0, 0};
    u8 bytes[4] = {1, 7, 0, 0};
    outside[0] = (u64)(uintptr_t)bytes;
    g_fake.rate = PaceRateObject{(u64)(uintptr_t)outside, 0, 1};
    ASSERT_TRUE(hold_up());
    EXPECT_EQ(bytes[1], 7);
    *ptr = (u64)(uintptr_t)bytes;  // a pointer out of the range is not followed either
    g_fake.rate = PaceRateObject{k_page, 0, 1};
    frame(20, 20);
    EXPECT_EQ(bytes[1], 7);
}

TEST_F(Pace, TheCadenceKeepsHeldExitsTwoVsyncsApart) {
    constexpr u64 k_page = 0x7000200000ull;
    void* p = mmap((void*)k_page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_TRUE(p != MAP_FAILED || errno == EEXIST);
    *reinterpret_cast<u64*>(k_page) = k_page + 64;
    reinterpret_cast<u8*>(k_page + 64)[0] = 1;
    g_fake.rate = PaceRateObject{k_page, 0, 1};
    g_fake.vsync_count = 100;
    g_fake.vsync_ns = g_fake.now;
    pace_frame();
    ASSERT_TRUE(hold_up());
    u64 before = g_fake.now;
    frame(20, 20);  // v_exit = 100: the next exit waits until vsync 102 or 40 ms
    EXPECT_GT(g_fake.slept_until, before);
    EXPECT_GT(g_fake.blocked_added, 0u);
}

}  // namespace

namespace {

// The program's own clock, thread counters and game state: frames after the first are measured
// (a stall of over 100 ms on a loaded machine would make a gap frame, which is not), nothing held.
TEST(PaceSources, TheProgramsOwnSourcesMeasureRealFrames) {
    pace_set_sources(nullptr);
    pace_reset_for_test();
    for (int i = 0; i < 5; i++) {
        u64 until = pace_sources()->now_ns() + 1000000;
        while (pace_sources()->now_ns() < until) {
        }
        pace_frame();
    }
    PaceHud hud;
    pace_hud(&hud);
    EXPECT_LE(hud.frames, 4u);
    EXPECT_EQ((u64)hud.count, hud.frames);
    for (int i = 0; i < hud.count; i++) EXPECT_GE(hud.times[i], 1.0f);
    EXPECT_FALSE(pace_is_slow());
    EXPECT_EQ(pace_gpu_frame_ms(), -1);
    pace_reset_for_test();
}

}  // namespace
