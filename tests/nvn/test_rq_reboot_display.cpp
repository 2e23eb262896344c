// The real program on the staying sample game: a reboot while a guest thread waits in
// nvnQueueFinish behind a stalled render thread ends within the teardown's limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/boot/boot_test_util.h"

using namespace boot_test;

namespace {

// How long a teardown may wait for a guest thread before it leaves the thread running.
constexpr unsigned long long TEARDOWN_LIMIT_MS = 10000;

}  // namespace

TEST(RenderQueueReboot, AGuestThreadWaitingInQueueFinishDoesNotHoldUpTheReboot) {
    // Item 1 is the main thread's frame list, items 2-4 its window's presents, 5-8 its finalized
    // textures, item 9 the staying thread's empty list: the render thread stalls on it (until the
    // teardown), so the staying thread waits in nvnQueueFinish. The
    // game's 200th frame (about 3 s in, past the wait's 2 s log) asks for a reboot.
    Outcome r = run({game_dir("sample_game_stay")},
                    {"YQVUZURA_REBOOT_AT=200:boot", "YQVUZURA_RQ_STALL_AT=9"},
                    [](const std::string& out, pid_t) {
                        return count(out, "[guest] sample: idle list finished 1\n") >= 1 &&
                               count(out, "[guest] sample: staying 1\n") >= 2;
                    });
    // The first boot's wait was real: logged as a drain past 2 s, never finished.
    EXPECT_EQ(count(r.output, "[rq] drain (every queued item): waiting "), 1) << r.output;
    std::vector<std::string> torn = lines_with(r.output, "[reboot] game torn down in ");
    ASSERT_EQ(torn.size(), 1u) << r.output;
    unsigned long long ms = strtoull(torn[0].c_str() + strlen("[reboot] game torn down in "), nullptr, 10);
    EXPECT_LT(ms, TEARDOWN_LIMIT_MS) << torn[0];
    EXPECT_EQ(count(r.output, "left running"), 0) << r.output;
    EXPECT_EQ(count(r.output, "[reboot] 2 guest threads stopped in "), 1) << r.output;
    // The second boot's list is not stalled: its finish returns.
    EXPECT_EQ(count(r.output, "[guest] sample: idle list finished 1\n"), 1) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}
