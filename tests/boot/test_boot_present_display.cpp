// The present path and dynamic resolution in real runs of zorvrecomp on the build of the sample
// game that presents 300 frames through its NVN window, one every 30 ms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/boot/boot_test_util.h"
#include "tests/gpu/present_test_util.h"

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

// The sample game's window scene (game.c, k_win_rects and k_win_textured), in clip space: an
// opaque orange rectangle at depth 0.5, then one at depth 0.9 added onto what is there, over a
// (0, 0.25, 0.5) clear; in front of them its two textures, each stretched over a rectangle.
struct Rect {
    float x0, y0, x1, y1;
};
using Rgb = std::array<int, 3>;
constexpr Rect k_near{-0.75f, -0.75f, 0.0f, 0.75f}, k_far{-0.25f, -0.5f, 0.75f, 0.5f};
constexpr Rect k_rgba8_quad{-0.65f, -0.25f, -0.3f, 0.25f}, k_bc1_quad{0.1f, -0.25f, 0.5f, 0.25f};
constexpr Rgb k_clear{0, 64, 128}, k_orange{255, 128, 64};

bool inside(const Rect& r, float x, float y) { return x > r.x0 && x < r.x1 && y > r.y0 && y < r.y1; }
float u_of(const Rect& r, float x) { return (x - r.x0) / (r.x1 - r.x0); }

// The block-linear RGBA8 texture is a gradient the game writes: texel (x, y) holds red 4x + 2,
// green 4y + 2, blue 253 - 4x. Sampled linearly at (u, v) that is 256u, 256v, 255 - 256u.
Rgb rgba8_at(float u, float v) { return {(int)std::lround(256 * u), (int)std::lround(256 * v), (int)std::lround(255 - 256 * u)}; }

// The BC1 texture is one colour per 4x4 block, by block column c: RGB565 (2c, 32, 31 - 2c).
int expand(int v, int bits) { return v << (8 - bits) | v >> (2 * bits - 8); }
Rgb bc1_at(float u) {
    int c = std::clamp((int)(u * 16), 0, 15);
    return {expand(2 * c, 5), expand(32, 6), expand(31 - 2 * c, 5)};
}

Rect moved(const Rect& r, float dx) { return {r.x0 + dx, r.y0, r.x1 + dx, r.y1}; }

// The colour the scene has at clip-space (x, y), worked out on the CPU: the textures in front
// (moved dx across); the near rectangle wins the depth test where both rectangles cover the point;
// the far one brightens the clear colour elsewhere.
Rgb scene_at(float x, float y, float dx = 0) {
    Rect rgba8 = moved(k_rgba8_quad, dx), bc1 = moved(k_bc1_quad, dx);
    if (inside(rgba8, x, y)) return rgba8_at(u_of(rgba8, x), (y - rgba8.y0) / 0.5f);
    if (inside(bc1, x, y)) return bc1_at(u_of(bc1, x));
    if (inside(k_near, x, y)) return k_orange;
    if (!inside(k_far, x, y)) return k_clear;
    Rgb sum;
    for (int c = 0; c < 3; c++) sum[c] = std::min(255, k_clear[c] + k_orange[c]);
    return sum;
}

struct Point {
    const char* what;
    float x, y;
    int tolerance;
};

TEST(BootPresent, TheWindowShotOfTheFifthPresentShowsTheSampleGamesScene) {
    TempDir data;
    // Draws wait for their programs instead of being dropped while they build: the fifth present
    // shows the whole scene however loaded the machine is.
    Outcome r = run_frames({"YQVUZURA_WINDOW_SHOT=5", "YQVUZURA_EXIT_AFTER_SHOT=1", "YQVUZURA_VK_VALIDATION=1",
                            "YQVUZURA_VK_VALIDATION_STOP=1", "YQVUZURA_VK_BUILD_WAIT_MS=60000"},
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
    // The 64x32 window texture fills the window (upscaled), so flat areas are compared at points
    // at least three texels from any edge, within 6 of 255 for the upscaler's rounding. Texture
    // points lie on the rectangles' middle row (v = 0.5 whichever way up the texture is). The
    // RGBA8 gradient stays linear under filtering (10 of 255); the BC1 blocks step by 16 of 255
    // per column and are minified about six times, so a point may pick up its neighbours (24).
    const Point points[] = {
        {"near", -0.4f, 0.6f, 6},          {"near", -0.4f, -0.6f, 6},       {"near over far", -0.125f, 0.0f, 6},
        {"far", 0.63f, 0.0f, 6},           {"clear", 0.9f, 0.0f, 6},        {"clear", -0.4f, 0.9f, 6},
        {"clear", 0.4f, 0.75f, 6},         {"clear", -0.9f, -0.9f, 6},      {"rgba8", -0.5625f, 0.0f, 10},
        {"rgba8", -0.475f, 0.0f, 10},      {"rgba8", -0.3875f, 0.0f, 10},   {"bc1", 0.1625f, 0.0f, 24},
        {"bc1", 0.3125f, 0.0f, 24},        {"bc1", 0.4375f, 0.0f, 24},
    };
    for (const Point& p : points) {
        int sx = (int)((p.x + 1) / 2 * (float)shot.w), sy = (int)((1 - p.y) / 2 * (float)shot.h);
        Rgb want = scene_at(p.x, p.y);
        const u8* got = shot.at(sx, sy);
        for (int c = 0; c < 3; c++)
            EXPECT_LE(std::abs((int)got[c] - want[c]), p.tolerance)
                << p.what << " at clip (" << p.x << ", " << p.y << ") channel " << c << ": " << (int)got[c]
                << " want " << want[c];
        EXPECT_EQ(got[3], 255);
    }
}

// The game scripts/run.sh boots (the showing build) draws its scene at the window's size, so the
// README's screenshot switches leave a picture of it whose edges are sharp: the fifth present,
// with the textured quads moved 0.2 sin(0.05 * 4) across by then.
TEST(BootPresent, TheShowingSampleGameIsShotAtTheWindowsSize) {
    TempDir data;
    Outcome r = boot_test::run_program(ZV_ZORVRECOMP, {game_dir("sample_game_show"), "--play"},
                                       {"YQVUZURA_WINDOW_SHOT=5", "YQVUZURA_EXIT_AFTER_SHOT=1",
                                        "YQVUZURA_VK_VALIDATION=1", "YQVUZURA_VK_VALIDATION_STOP=1",
                                        "YQVUZURA_VK_BUILD_WAIT_MS=60000"},
                                       nullptr, data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_EQ(r.output.find("Validation Error"), std::string::npos) << r.output;
    zvp::Rgba shot;
    ASSERT_TRUE(zvp::read_png(data.path + "/build/window.png", &shot)) << r.output;
    ASSERT_EQ(shot.w, 1280u);
    ASSERT_EQ(shot.h, 720u);
    const float dx = (float)(0.2 * std::sin(0.05 * 4));
    auto pixel = [&](float x, float y) {
        return shot.at((int)((x + 1) / 2 * (float)shot.w), (int)((1 - y) / 2 * (float)shot.h));
    };
    auto check = [&](const char* what, const u8* got, Rgb want, int tolerance) {
        for (int c = 0; c < 3; c++)
            EXPECT_LE(std::abs((int)got[c] - want[c]), tolerance)
                << what << " channel " << c << ": " << (int)got[c] << " want " << want[c];
    };
    // Flat areas and the textures' middle rows, the RGBA8 gradient at a quarter, half and three
    // quarters, the BC1 blocks at the centres of block columns 2, 8 and 13.
    const Point points[] = {
        {"near", -0.4f, 0.6f, 2},   {"near", -0.4f, -0.6f, 2}, {"near over far", -0.125f, 0.0f, 2},
        {"far", 0.63f, 0.0f, 2},    {"clear", 0.9f, 0.0f, 2},  {"clear", -0.4f, 0.9f, 2},
        {"clear", -0.9f, -0.9f, 2},
    };
    for (const Point& p : points) check(p.what, pixel(p.x, p.y), scene_at(p.x, p.y, dx), p.tolerance);
    Rect rgba8 = moved(k_rgba8_quad, dx), bc1 = moved(k_bc1_quad, dx);
    for (float u : {0.25f, 0.5f, 0.75f}) {
        float x = rgba8.x0 + u * (rgba8.x1 - rgba8.x0);
        check("rgba8", pixel(x, 0.0f), scene_at(x, 0.0f, dx), 4);
    }
    for (int c : {2, 8, 13}) {
        float x = bc1.x0 + (c + 0.5f) / 16 * (bc1.x1 - bc1.x0);
        check("bc1", pixel(x, 0.0f), scene_at(x, 0.0f, dx), 3);
    }
    // The near rectangle's edges (x = -0.75 and 0 on row y = 0.6, pixels 160 and 640 of 1280) are
    // sharp: two pixels in is orange, three out is the clear colour. A stretched 64x32 picture
    // blurs over ten pixels there.
    const int row = (int)((1 - 0.6f) / 2 * (float)shot.h);
    check("inside the left edge", shot.at(162, row), k_orange, 2);
    check("outside the left edge", shot.at(157, row), k_clear, 2);
    check("inside the right edge", shot.at(637, row), k_orange, 2);
    check("outside the right edge", shot.at(642, row), k_clear, 2);
}

// A window shot asked for a present the game never reaches is a failure, said in a line.
TEST(BootPresent, AWindowShotThatNeverCameFailsTheRun) {
    TempDir data;
    Outcome r = boot_test::run_program(ZV_ZORVRECOMP, {game_dir("sample_game")},
                                       {"YQVUZURA_WINDOW_SHOT=50", "YQVUZURA_EXIT_AFTER_SHOT=1"}, nullptr,
                                       data.path);
    EXPECT_TRUE(r.exited(1)) << r.output;
    EXPECT_NE(r.output.find("[vk] no window shot saved: YQVUZURA_WINDOW_SHOT=50 asked for present 50, and 3 were "
                            "presented\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(access((data.path + "/build/window.png").c_str(), F_OK), 0);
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
