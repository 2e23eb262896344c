// The present path's pure decisions: static render scales, which post passes run, screenshot
// pixel conversion, frame lists, the debug-frame window, the recorder slot choice and the acquire's
// bounded wait.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/present/frames.h"
#include "gpu/present/post.h"
#include "gpu/present/present.h"
#include "gpu/present/capture.h"
#include "frame/output_scale.h"

namespace {


TEST(PresentScale, ShadowMapIsRecognisedOnlyByItsExactShape) {
    EXPECT_TRUE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, true));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, false));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 2, 2048, 2048, 53, true));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 1024, 53, true));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2048, 52, true));
    EXPECT_FALSE(output_scale_is_shadow_map(0, 1, 2048, 2048, 53, true));
}

struct PlanCase {
    const char* what;
    u32 width, height;
    float fx, fy, w, h;
    float crop[4];
    bool smaa, fsr_setting, rcas_switch;
    bool fsr, fold;
    u32 out_w, out_h;
    float want_crop[4];
};

TEST(PostPlan, DecidesPassesAndTheSampledRectangle) {
    const PlanCase k_cases[] = {
        {"one pixel larger: no FSR", 1920, 1080, 1, 1, 1921, 1081, {0, 0, 1, 1}, false, true, false, false, false,
         1921, 1081, {0, 0, 1, 1}},
        {"two pixels wider: FSR folded", 1920, 1080, 1, 1, 1922, 1080, {0, 0, 1, 1}, false, true, false, true, true,
         1922, 1080, {0, 0, 1, 1}},
        {"the RCAS switch keeps its own pass", 960, 540, 1, 1, 1920, 1080, {0, 0, 1, 1}, false, true, true, true,
         false, 1920, 1080, {0, 0, 1, 1}},
        {"a crop runs RCAS as its own pass", 960, 540, 1, 1, 640, 360, {0.25f, 0.25f, 0.5f, 0.5f}, false, true,
         false, true, false, 1280, 720, {0.25f, 0.25f, 0.5f, 0.5f}},
        {"dynamic 0.6 picture without FSR samples its part", 1920, 1080, 0.6f, 0.6f, 1920, 1080, {0, 0, 1, 1},
         false, false, false, false, false, 1920, 1080, {0, 0, 0.6f, 0.6f}},
        {"dynamic 0.6 picture with FSR samples the whole upscaled image", 1920, 1080, 0.6f, 0.6f, 1920, 1080,
         {0, 0, 1, 1}, true, true, false, true, true, 1920, 1080, {0, 0, 1, 1}},
        {"no upscaler setting: no FSR", 640, 360, 1, 1, 1920, 1080, {0, 0, 1, 1}, false, false, false, false, false,
         1920, 1080, {0, 0, 1, 1}},
        {"output capped at 16384", 640, 360, 1, 1, 1920, 1080, {0, 0, 0.05f, 0.05f}, false, true, false, true,
         false, 16384, 16384, {0, 0, 0.05f, 0.05f}},
    };
    for (const PlanCase& c : k_cases) {
        SCOPED_TRACE(c.what);
        PostPlan p = post_plan(c.width, c.height, c.fx, c.fy, c.w, c.h, c.crop, c.smaa, c.fsr_setting, c.rcas_switch);
        EXPECT_EQ(p.fsr, c.fsr);
        EXPECT_EQ(p.fold, c.fold);
        EXPECT_EQ(p.smaa, c.smaa);
        EXPECT_EQ(p.out_w, c.out_w);
        EXPECT_EQ(p.out_h, c.out_h);
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p.crop[i], c.want_crop[i]) << i;
    }
    PostPlan p = post_plan(1920, 1080, 0.6f, 0.6f, 1920, 1080, (const float[4]){0, 0, 1, 1}, false, true, false);
    EXPECT_EQ(p.sw, 1152u) << "FSR reads only the picture";
    EXPECT_EQ(p.sh, 648u);
}

TEST(FrameShot, SwapchainBytesBecomeOpaqueRgbaOrAreRefused) {
    struct Case {
        VkFormat format;
        bool ok;
        u8 want[4];
    } const k_cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, true, {30, 20, 10, 255}},
        {VK_FORMAT_B8G8R8A8_SRGB, true, {30, 20, 10, 255}},
        {VK_FORMAT_R8G8B8A8_UNORM, true, {10, 20, 30, 255}},
        {VK_FORMAT_R8G8B8A8_SRGB, true, {10, 20, 30, 255}},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, false, {10, 20, 30, 7}},
        {VK_FORMAT_R16G16B16A16_SFLOAT, false, {10, 20, 30, 7}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE((int)c.format);
        u8 px[8] = {10, 20, 30, 7, 10, 20, 30, 7};
        EXPECT_EQ(frame_pixels_to_rgba(px, 2, c.format), c.ok);
        for (int i = 0; i < 8; i++) EXPECT_EQ(px[i], c.want[i % 4]) << i;
    }
}

TEST(PresentSwitches, FrameListsOnlyMoveForward) {
    size_t pos = 0;
    const char* list = "3,5, 9,12";
    std::vector<u64> hits;
    for (u64 n = 0; n < 15; n++)
        if (present_list_hit(list, &pos, n)) hits.push_back(n);
    EXPECT_EQ(hits, (std::vector<u64>{3, 5, 9, 12}));
    size_t late = 0;
    EXPECT_FALSE(present_list_hit(list, &late, 6)) << "passing 6 skips 3 and 5";
    EXPECT_TRUE(present_list_hit(list, &late, 9));
    EXPECT_FALSE(present_list_hit(list, &late, 5)) << "the position never moves back";
    size_t junk = 0;
    EXPECT_FALSE(present_list_hit("x,,", &junk, 1));
    EXPECT_TRUE(present_list_hit("x,7", &(junk = 0), 7));
}

TEST(PresentSwitches, DebugFrameWindow) {
    struct Case {
        u64 start, length, frame;
        bool on;
    } const k_cases[] = {{0, 1, 0, false}, {5, 0, 5, true}, {5, 1, 6, false}, {5, 3, 7, true},
                         {5, 3, 8, false}, {5, 3, 4, false}};
    for (const Case& c : k_cases) EXPECT_EQ(present_debug_window(c.start, c.length, c.frame), c.on) << c.frame;
}

TEST(PresentCapture, BusySlotsWaitForTheOldestCopy) {
    u8 busy[4] = {1, 0, 1, 0};
    u64 seq[4] = {9, 0, 4, 0};
    bool wait = true;
    EXPECT_EQ(present_capture_slot(busy, seq, &wait), 1);
    EXPECT_FALSE(wait);
    u8 all[4] = {1, 1, 1, 1};
    u64 s2[4] = {9, 4, 4, 7};
    EXPECT_EQ(present_capture_slot(all, s2, &wait), 1) << "lower index on a tie";
    EXPECT_TRUE(wait);
}

TEST(FrameShot, AnUnwritablePathFailsWithoutLeavingAFile) {
    u8 px[16] = {};
    EXPECT_FALSE(vk_save_png("/nonexistent-dir/x/window.png", px, 2, 2));
}

}  // namespace

// ---- SMAA lookup tables ----------------------------------------------------------------------------

// The two bytes of the area table for an orthogonal pattern placed at (px, py) squares, the
// distances' square roots sx, sy (as the shader looks them up) and subsample row block 0.
std::pair<int, int> area_at(int px, int py, int sx, int sy) {
    size_t i = ((size_t)(py * 16 + sy) * SMAA_AREA_W + (size_t)(px * 16 + sx)) * 2;
    return {smaa_area_tex[i], smaa_area_tex[i + 1]};
}

// The coverage of pixel column [x, x + 1] under the straight line from (x0, y0) to (x1, y1), split
// into the part below the axis and the part above it, computed by fine sampling.
std::pair<double, double> coverage(double x0, double y0, double x1, double y1, double x) {
    double below = 0, above = 0;
    const int n = 4096;
    for (int i = 0; i < n; i++) {
        double t = x + (i + 0.5) / n;
        if (t < x0 || t > x1) continue;
        double y = y0 + (y1 - y0) * (t - x0) / (x1 - x0);
        (y < 0 ? below : above) += std::fabs(y) / n;
    }
    return {below, above};
}

TEST(SmaaTables, OrthogonalAreasAreTheCoverageUnderTheReconstructedSilhouette) {
    struct Case {
        const char* what;
        int px, py;  // the pattern's square: round(4 x crossing edge value) at each end
        bool z;      // a Z from +0.5 to -0.5 across the whole line, else an L to the middle
        double y0;
    };
    const Case k_cases[] = {
        {"Z up at the left, down at the right (pattern 6)", 1, 3, true, 0.5},
        {"Z down at the left, up at the right (pattern 9)", 3, 1, true, -0.5},
        {"L down at the left (pattern 1)", 3, 0, false, -0.5},
        {"L up at the left (pattern 4)", 1, 0, false, 0.5},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        for (int sl = 0; sl < 16; sl += 3)
            for (int sr = 0; sr < 16; sr += 5) {
                int l = sl * sl, r = sr * sr;
                if (!c.z && l > r) continue;  // an L is filtered only on its crossing side
                double d = l + r + 1;
                auto want = c.z ? coverage(0, c.y0, d, -c.y0, l) : coverage(0, c.y0, d / 2, 0, l);
                auto got = area_at(c.px, c.py, sl, sr);
                EXPECT_NEAR(got.first / 255.0, want.first, 1.5 / 255) << "left " << l << " right " << r;
                EXPECT_NEAR(got.second / 255.0, want.second, 1.5 / 255) << "left " << l << " right " << r;
            }
    }
}

TEST(SmaaTables, PatternsWithoutASilhouetteHaveNoArea) {
    // No crossing edges, and crossings on both sides of an end: nothing to blend.
    const int k_squares[][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}};
    for (auto& sq : k_squares)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) EXPECT_EQ(area_at(sq[0], sq[1], x, y), std::make_pair(0, 0));
}

TEST(SmaaTables, APlainDiagonalHasOneAreaAtAnyDistanceAndUnusedRowsAreEmpty) {
    auto diag = [](int px, int py, int x, int y) {
        size_t i = ((size_t)(py * 20 + y) * SMAA_AREA_W + (size_t)(80 + px * 20 + x)) * 2;
        return std::make_pair((int)smaa_area_tex[i], (int)smaa_area_tex[i + 1]);
    };
    // A plain diagonal without crossing edges (pattern 0) passes every pixel the same way: the same
    // area whatever the distances to its ends.
    auto a = diag(0, 0, 3, 7), b = diag(0, 0, 10, 2);
    EXPECT_NEAR(a.first, b.first, 2);
    EXPECT_NEAR(a.second, b.second, 2);
    EXPECT_GT(a.first + a.second, 0);
    // Rows below the five diagonal subsample blocks are never written.
    for (int y = 400; y < 560; y++)
        for (int x = 80; x < 160; x++) {
            size_t i = ((size_t)y * SMAA_AREA_W + x) * 2;
            ASSERT_EQ(smaa_area_tex[i] | smaa_area_tex[i + 1], 0) << x << "," << y;
        }
}

TEST(SmaaTables, SearchTableGivesTheLastStepOfALineSearch) {
    // Column x: the bilinear fetch x / 32 of the crossing edges; row y: the fetch (32 - y) / 32 of
    // the line's own edges. Both edges of the last step there and no crossing edge: two pixels more.
    auto left = [](int x, int y) { return (int)smaa_search_tex[y * SMAA_SEARCH_W + x]; };
    auto right = [](int x, int y) { return (int)smaa_search_tex[y * SMAA_SEARCH_W + 33 + x]; };
    EXPECT_EQ(left(0, 0), 254);
    EXPECT_EQ(right(0, 0), 254);
    // Only the nearer edge of the step there (fetch 21 / 32, row 11): one pixel more.
    EXPECT_EQ(left(0, 11), 127);
    // A crossing edge on the pixel's row stops a search to the right at once.
    EXPECT_EQ(right(28, 0), 0);
    for (int v : std::vector<int>(smaa_search_tex, smaa_search_tex + 1024)) EXPECT_TRUE(v == 0 || v == 127 || v == 254);
}

namespace {

// A swapchain with no image free: every step times out; after `stop_after` steps the render queue
// begins stopping. A step past `limit` ends the wait with an error, so a loop that never looks at
// the stop ends too.
struct Steps {
    int taken = 0, stop_after = 0, limit = 1000;
};
Steps g_steps;

VkResult timed_out_step(void*) { return ++g_steps.taken > g_steps.limit ? VK_ERROR_OUT_OF_DATE_KHR : VK_TIMEOUT; }
bool stopping_after() { return g_steps.taken >= g_steps.stop_after; }

}  // namespace

TEST(PresentAcquire, AWaitForAnImageEndsOnceTheQueueIsStopping) {
    struct Case {
        int stop_after;
        int steps;
    } const cases[] = {{1, 1}, {3, 3}, {50, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_after);
        g_steps = Steps{0, c.stop_after, 1000};
        EXPECT_EQ(vk_acquire_steps(timed_out_step, nullptr, stopping_after), VK_NOT_READY);
        EXPECT_EQ(g_steps.taken, c.steps);
    }
    // Any other answer of a step ends the wait with it, stopping or not.
    g_steps = Steps{0, 1000, 2};
    EXPECT_EQ(vk_acquire_steps(timed_out_step, nullptr, stopping_after), VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_EQ(g_steps.taken, 3);
}
