// The slow-frame report: golden lines, the per-minute cap and its summary, loads, the switch.
#include <string>

#include "frame/slow_translate.h"
#include "frame_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Slow : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        g_fake.in_play = true;
        g_fake.level = "Castle";
    }
    // One present period ms after the previous one.
    static void present(double ms, u64 cpu_ms = 0) {
        g_fake.now += (u64)(ms * 1e6);
        g_fake.present++;
        slow_frame_present(g_fake.now, g_fake.cpu += cpu_ms * 1000000);
    }
    // Fast frames until the level name was read (every 16th call) and two seconds passed.
    static void settle() {
        for (int i = 0; i < 150; i++) present(16);
    }
    static int count(const std::string& s, const std::string& what) {
        int n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
        return n;
    }
};

TEST_F(Slow, ASlowFrameNamesItsWorkAndWaits) {
    settle();
    slow_note_build("pipeline vs/fs", 30000000);
    slow_note_build("pipeline cs", 12000000);
    slow_note_cache_hit();
    slow_note_build("modules vs/fs", 7000000);
    slow_note_upload(1000);
    slow_note_upload(2000);
    slow_note_full_hash();
    g_fake.submits = 5;
    g_fake.chunks = 2;
    g_fake.gpu_wait = 4000000;
    g_fake.waits.blocked = 3000000;
    g_fake.waits.present = 2000000;
    g_fake.longest = "list 0x123";
    g_fake.longest_ns = 9000000;
    testing::internal::CaptureStderr();
    present(80, 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[slow] frame 151 80 ms in Castle: 2 pipelines built (42 ms, 1 from cache), 1 program compiled (7 ms), "
              "2 texture uploads 3 KB, 1 full texture hash, 2 heap imports, 5 submissions, gpu wait 4 ms, game cpu "
              "40 ms, queue wait 0 ms, vsync/pace wait 3 ms, present 2 ms, render thread longest: list 0x123 9 ms\n");
}

TEST_F(Slow, ALineWithoutOneOffWorkStillShowsSubmissionsAndWaits) {
    settle();
    g_fake.submits = 1;
    g_fake.render = 5000000;
    present(16);  // the previous snapshot now has a render CPU time
    g_fake.render = 25000000;
    testing::internal::CaptureStderr();
    present(60);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[slow] frame 152 60 ms in Castle: 0 submissions, gpu wait 0 ms, render cpu 20 ms, game cpu 0 ms, queue "
              "wait 0 ms, vsync/pace wait 0 ms\n");
}

TEST_F(Slow, LargeUploadsAreShownInMegabytes) {
    settle();
    slow_note_upload(3 * 1048576 + 524288);
    testing::internal::CaptureStderr();
    present(70);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": 1 texture upload 3.5 MB, 0 submissions"));
}

TEST_F(Slow, TwentyLinesAMinuteThenASummary) {
    settle();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 21; i++) present(100);
    for (int i = 0; i < 4000; i++) present(16);  // a minute later
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "[slow] frame "), 20);
    EXPECT_THAT(log, HasSubstr("[slow] 1 more slow frame in the last minute, not logged (1 past the limit of 20 "
                               "lines)\n"));
}

TEST_F(Slow, OutsideGameplayAndRightAfterALevelChangeFramesAreOnlyCounted) {
    settle();
    testing::internal::CaptureStderr();
    g_fake.in_play = false;
    present(100);
    present(100);
    g_fake.in_play = true;
    g_fake.level = "Dungeon";
    present(100);  // the new level is noticed by this slow frame: a load
    present(500);
    present(100);  // still within 2 s of the change
    for (int i = 0; i < 4000; i++) present(16);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, Not(HasSubstr("[slow] frame")));
    EXPECT_THAT(log, HasSubstr("[slow] 5 more slow frames in the last minute, not logged (5 during loads)\n"));
}

TEST_F(Slow, BothKindsOfLeftOutFramesShareOneSummary) {
    settle();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 22; i++) present(100);
    g_fake.in_play = false;
    present(100);
    for (int i = 0; i < 4000; i++) present(16);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("(2 past the limit of 20 lines, 1 during loads)\n"));
}

TEST_F(Slow, TheSwitchSetsTheLimitOrTurnsTheReportOff) {
    struct Case {
        const char* value;
        double period_ms;
        bool logs;
    };
    const Case k_cases[] = {{"0", 1000, false}, {"-5", 1000, false}, {"20", 25, true}, {"20", 15, false}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("YQVUZURA_SLOW_FRAME_MS", c.value);
        SetUp();
        settle();
        testing::internal::CaptureStderr();
        present(c.period_ms);
        for (int i = 0; i < 60 * 70; i++) present(16);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("[slow]") != std::string::npos, c.logs) << log.substr(0, 300);
    }
}

TEST_F(Slow, ALongLineIsCutNeverOverrun) {
    settle();
    g_fake.longest = std::string(2000, 'x');
    g_fake.longest_ns = 50000000;
    testing::internal::CaptureStderr();
    present(200);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.size(), 640u);  // 639 characters and the newline
}

TEST_F(Slow, TranslationsAreTimedAndCounted) {
    settle();
    u32 nothing = 0;
    XlatResult* r = slow_translate(&nothing, 0, 0, nullptr);
    maxwell_free(r);
    testing::internal::CaptureStderr();
    present(200);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": 1 shader translated ("));
}

}  // namespace
