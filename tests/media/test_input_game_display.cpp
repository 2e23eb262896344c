// The real program on the staying sample game, which reads its controller every frame: a scripted
// press reaches the game through nn::hid for exactly the frames the script names.
#include <gtest/gtest.h>

#include <string>

#include "tests/boot/boot_test_util.h"

using namespace boot_test;

namespace {

TEST(InputGame, TheScriptedPressIsSeenForExactlyItsFrames) {
    Outcome r = run({game_dir("sample_game_stay")}, {"YQVUZURA_INPUT=100:A:5,108:STICK_UP:1"},
                    [](const std::string& out, pid_t) { return out.find("pad buttons 0 frame 6d\n") != std::string::npos; });
    std::vector<std::string> pad = lines_with(r.output, "[guest] sample: pad buttons ");
    const std::vector<std::string> want = {
        "[guest] sample: pad buttons 0 frame 1",
        "[guest] sample: pad buttons 1 frame 64",      // A at frame 100
        "[guest] sample: pad buttons 0 frame 69",      // gone at frame 105
        "[guest] sample: pad buttons 20000 frame 6c",  // the stick up at frame 108
        "[guest] sample: pad buttons 0 frame 6d",
    };
    ASSERT_GE(pad.size(), want.size()) << r.output;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(pad[i], want[i]) << r.output;
    EXPECT_NE(r.output.find("[input] scripted run: keyboard, mouse and controllers ignored\n"), std::string::npos);
    EXPECT_NE(r.output.find("[input] id 0 buttons 0x1 (sampling "), std::string::npos) << r.output;
}

}  // namespace
