// The present path and dynamic resolution in real runs of zorvrecomp on the build of the sample
// game that presents 300 frames through its NVN window, one every 30 ms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/runtime/boot_test_util.h"
#include "tests/runtime/present_test_util.h"

namespace {

using boot_test::game_dir;
using boot_test::Outcome;
using boot_test::TempDir;

Outcome run_frames(const std::vector<std::string>& env, const std::string& data,
                   const std::function<bool(const std::string&, pid_t)>& watch = nullptr) {
    return boot_test::run_program(ZV_ZORVRECOMP, {game_dir("sample_game_frames")}, env, watch, data);
}

// The render scales of the "[scale]" lines, in order.
std::vector<double> render_scales(const std::string& out) {
    std::vector<double> v;
    for (size_t at = out.find("[scale] frame "); at != std::string::npos; at = out.find("[scale] frame ", at + 1)) {
        size_t r = out.find("-> render scale ", at);
        double x = 0, y = 0;
        if (r != std::string::npos && sscanf(out.c_str() + r, "-> render scale %lfx%lf", &x, &y) == 2) v.push_back(y);
    }
    return v;
}

TEST(BootPresent, TheWindowShotOfTheFifthPresentIsSavedAndTheRunEndsWithZero) {
    TempDir data;
    Outcome r = run_frames({"YQVUZURA_WINDOW_SHOT=5", "YQVUZURA_EXIT_AFTER_SHOT=1"}, data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_NE(r.output.find("[vk] saved build/window.png"), std::string::npos) << r.output;
    // It ended at the shot, long before the game's 300 presents.
    EXPECT_EQ(r.output.find("presented 300"), std::string::npos) << r.output;
    zvp::Rgba shot;
    ASSERT_TRUE(zvp::read_png(data.path + "/build/window.png", &shot)) << r.output;
    EXPECT_GT(shot.w, 0u);
    EXPECT_GT(shot.h, 0u);
    // The sample game draws nothing into its window textures and the texture cache gives a window
    // texture no image yet, so the frame is the present path's opaque black clear, edge to edge.
    int other = 0;
    for (size_t i = 0; i < shot.px.size(); i += 4)
        other += shot.px[i] != 0 || shot.px[i + 1] != 0 || shot.px[i + 2] != 0 || shot.px[i + 3] != 255;
    EXPECT_EQ(other, 0);
}

TEST(BootPresent, DynamicResolutionLowersTheRenderScaleOfAGameThatMissesSixtyFps) {
    TempDir data;
    std::string ini = data.path + "/dynamic.ini";
    FILE* f = fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("resolution = dynamic\n", f);
    fclose(f);
    // Frames come every 30 ms; the GPU time of the game's (empty) frames is left out, so the
    // controller judges by the frame times alone, as it does on a GPU without timers.
    auto lowered = [](const std::string& out, pid_t) {
        std::vector<double> s = render_scales(out);
        return s.size() >= 2 && s.back() < s.front() - 0.04;
    };
    Outcome r = run_frames({"YQVUZURA_SETTINGS=" + ini, "YQVUZURA_DYN_NO_GPU=1"}, data.path, lowered);
    std::vector<double> s = render_scales(r.output);
    ASSERT_GE(s.size(), 2u) << r.output;
    EXPECT_LT(s.back(), s.front() - 0.04) << r.output;
    size_t line = r.output.find("[dynres] 1.00 -> 0.");
    ASSERT_NE(line, std::string::npos) << r.output;
    double mean = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + r.output.find("(frame ", line), "(frame %lf", &mean), 1) << r.output;
    EXPECT_GT(mean, 17.4) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

}  // namespace
