// The present path and dynamic resolution in real runs of zorvrecomp on the build of the sample
// game that presents 300 frames through its NVN window, one every 30 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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

// The sample game's window scene (game.c, k_win_rects), in clip space: an opaque orange rectangle
// at depth 0.5, then one at depth 0.9 added onto what is there, over a (0, 0.25, 0.5) clear.
struct Rect {
    float x0, y0, x1, y1;
};
constexpr Rect k_near{-0.75f, -0.75f, 0.0f, 0.75f}, k_far{-0.25f, -0.5f, 0.75f, 0.5f};
constexpr std::array<u8, 3> k_clear{0, 64, 128}, k_orange{255, 128, 64};

bool inside(const Rect& r, float x, float y) { return x > r.x0 && x < r.x1 && y > r.y0 && y < r.y1; }

// The colour the scene has at clip-space (x, y), worked out on the CPU: the near rectangle wins
// the depth test where both cover the point; the far one brightens the clear colour elsewhere.
std::array<u8, 3> scene_at(float x, float y) {
    if (inside(k_near, x, y)) return k_orange;
    if (!inside(k_far, x, y)) return k_clear;
    std::array<u8, 3> sum;
    for (int c = 0; c < 3; c++) sum[c] = (u8)std::min(255, k_clear[c] + k_orange[c]);
    return sum;
}

TEST(BootPresent, TheWindowShotOfTheFifthPresentShowsTheSampleGamesScene) {
    TempDir data;
    Outcome r = run_frames({"YQVUZURA_WINDOW_SHOT=5", "YQVUZURA_EXIT_AFTER_SHOT=1", "YQVUZURA_VK_VALIDATION=1",
                            "YQVUZURA_VK_VALIDATION_STOP=1"},
                           data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_NE(r.output.find("[vk] validation enabled (stop on error)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Validation Error"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[vk] saved build/window.png"), std::string::npos) << r.output;
    // It ended at the shot, long before the game's 300 presents.
    EXPECT_EQ(r.output.find("presented 300"), std::string::npos) << r.output;
    zvp::Rgba shot;
    ASSERT_TRUE(zvp::read_png(data.path + "/build/window.png", &shot)) << r.output;
    ASSERT_GT(shot.w, 0u);
    ASSERT_GT(shot.h, 0u);
    // The 64x32 window texture fills the window (rendered at the render scale and upscaled), so
    // points are compared where the scene is flat for at least two texels around them: the
    // upscaler's filter reaches no further. 6 of 255 allows for its rounding.
    constexpr int TOLERANCE = 6;
    const float points[][2] = {{-0.4f, 0.4f},  {-0.125f, 0.0f}, {-0.4f, -0.5f}, {0.4f, 0.0f}, {0.5f, -0.3f},
                               {0.9f, 0.0f},   {-0.4f, 0.9f},   {0.4f, 0.75f},  {-0.9f, -0.9f}};
    for (const auto& p : points) {
        int sx = (int)((p[0] + 1) / 2 * (float)shot.w), sy = (int)((1 - p[1]) / 2 * (float)shot.h);
        std::array<u8, 3> want = scene_at(p[0], p[1]);
        const u8* got = shot.at(sx, sy);
        for (int c = 0; c < 3; c++)
            EXPECT_LE(std::abs((int)got[c] - (int)want[c]), TOLERANCE)
                << "at clip (" << p[0] << ", " << p[1] << ") channel " << c << ": " << (int)got[c] << " want "
                << (int)want[c];
        EXPECT_EQ(got[3], 255);
    }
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
