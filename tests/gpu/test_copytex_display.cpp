// Texture-to-texture copies on a real device (lavapipe under validation) with the real texture
// cache: mirrored and integer blits, the copy-alias lifecycle, the bilinear depth up-sample against
// a CPU reference, and the colour route for depth copies bit for bit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/exec/alias.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"
#include "gpu/submit/upload.h"
#include "gpu/present/present.h"
#include "gpu/textures/save_texture.h"
#include "tests/gpu/copy_test_util.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/present_test_util.h"

// Declared by hand because TearDown calls it. The parameter type has to match the definition, or
// the test stops linking.
void vk_end_pass_at(int site);

namespace {

constexpr u32 FMT_R32_UINT = 11, FMT_D16 = 50, FMT_D32F = 51;
constexpr u32 COPY_FILTER = 1, COPY_MIRROR = 8;
constexpr VkImageAspectFlags DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT, STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;

// Filled by the suite setup through its address and handed back to the suite teardown, so it is
// valid only between the two.
zvt::TempDir* g_dir;

class CopyTexDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every depth copy that does not interpolate goes through colour images, and frame 0 is traced.
        setenv("YQVUZURA_VK_DEPTH_BLIT_VIA_COLOR", "1", 1);
        // Both variables are set before the suite setup runs, so start-up code that reads the
        // environment already sees them. The alias lifecycle test searches stderr for the trace
        // lines this one turns on.
        setenv("YQVUZURA_COPY_TRACE", "0", 1);
        zvt::exec_display_suite_setup(&g_dir, "zv_copytex_");
    }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    // At a scale of 1:1 a texel of a test texture is a pixel of its image, which the
    // texel-by-texel comparisons rely on.
    void SetUp() override { renderer_set_scale(1, 1), renderer_set_alloc_scale(1, 1); }
    // Recorded work is flushed before the aliases and textures it may use are reset. The second
    // flush, behind a full barrier, comes before the dead list is collected. The alias reset also
    // matters to the next test, since several expect the alias count to start from zero. The last
    // check makes every test fail on a validation message, even when its pixels were right.
    void TearDown() override {
        vk_end_pass_at(0);
        renderer_flush();
        vk_alias_reset();
        vk_textures_reset();
        vk_full_barrier(vk_cmd());
        renderer_flush();
        vk_collect_dead();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

NvnTexture* make(u32 format, u32 w, u32 h) { return zvc::texture(format, w, h, true); }

// Stencil is one byte and depth is two bytes for D16 and four for any other depth format, D24S8
// included. Colour sizes come from the format table per block, which equals a texel for the
// uncompressed formats used here.
u32 texel_bytes(VkImageAspectFlags aspect, const NvnTexture* t) {
    if (aspect == STENCIL) return 1;
    if (aspect == DEPTH) return t->format == FMT_D16 ? 2 : 4;
    return nvn_format_info(t->format)->bytes_per_block;
}

// The data is untyped, so its element size must agree with texel_bytes: floats or u32 for D32F, u8
// for stencil.
void fill(NvnTexture* t, VkImageAspectFlags aspect, const void* data) {
    zvc::image_fill(t, aspect, data, texel_bytes(aspect, t));
}

// T is the caller's choice and has to be as wide as a texel. Reading D32F as u32 gives the raw
// bits, which the exact comparisons need.
template <typename T>
std::vector<T> read(NvnTexture* t, VkImageAspectFlags aspect) {
    return zvc::image_read<T>(t, aspect);
}

// Everything but the texture stays zero, the region included. The tests use such a reference for
// whole-texture copies and fill in the region themselves for a partial one.
NvnCmdTexRef ref(NvnTexture* t) {
    NvnCmdTexRef r{};
    r.tex = t;
    return r;
}

void copy(NvnTexture* s, NvnTexture* d, u32 flags = 0) {
    NvnCmdTexRef a = ref(s), b = ref(d);
    copy_texture(&a, &b, flags);
}

// The multiplier is odd, so the products are distinct modulo 2^32 and the XOR keeps them so: no
// two texels are equal and a texel fetched from the wrong place shows up. With seed 7 the first
// value is 0x9E3779B1 ^ 7 = 0x9E3779B6.
std::vector<u32> pattern(u32 n, u32 seed) {
    std::vector<u32> v(n);
    for (u32 i = 0; i < n; i++) v[i] = (i + 1) * 2654435761u ^ seed;
    return v;
}

// Depths in [0, 1] that differ in their low bits.
std::vector<float> depths(u32 w, u32 h) {
    // Neighbouring columns differ by about 37/997 = 0.037, far above any tolerance used here. The
    // 1e-7 term is less than two float steps near 1, so a route that loses low bits changes the
    // value. At the widest use, x = 95, the sum still stays below 1.
    std::vector<float> v((size_t)w * h);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) v[(size_t)y * w + x] = (float)((x * 37 + y * 101) % 997) / 997.0f + 1e-7f * (float)x;
    return v;
}

TEST_F(CopyTexDisplay, AMirroredColourCopyReversesTheRowsExactly) {
    NvnTexture* s = make(NVN_FORMAT_RGBA8, 16, 8);
    NvnTexture* d = make(NVN_FORMAT_RGBA8, 16, 8);
    std::vector<u32> px = pattern(16 * 8, 0x1234);
    fill(s, VK_IMAGE_ASPECT_COLOR_BIT, px.data());
    int made = alias_count();
    // Filtering is requested too, but at equal size each sample falls on a texel centre, so the
    // mirrored rows must still be exact.
    copy(s, d, COPY_MIRROR | COPY_FILTER);
    EXPECT_EQ(alias_count(), made) << "a mirrored copy is never an alias";
    std::vector<u32> got = read<u32>(d, VK_IMAGE_ASPECT_COLOR_BIT);
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++) ASSERT_EQ(got[y * 16 + x], px[(7 - y) * 16 + x]) << x << "," << y;
}

TEST_F(CopyTexDisplay, AFilteredIntegerCopyTakesNearestTexels) {
    NvnTexture* s = make(FMT_R32_UINT, 24, 24);
    NvnTexture* d = make(FMT_R32_UINT, 8, 8);
    std::vector<u32> px = pattern(24 * 24, 0xBEEF);
    fill(s, VK_IMAGE_ASPECT_COLOR_BIT, px.data());
    // Vulkan does not allow linear filtering of integer formats, so the filter flag has to give
    // way to nearest sampling. Destination x = 2 has its centre at 2.5 * 3 = 7.5 in the source,
    // which is texel 7 = 3 * 2 + 1.
    copy(s, d, COPY_FILTER);
    std::vector<u32> got = read<u32>(d, VK_IMAGE_ASPECT_COLOR_BIT);
    // A threefold reduction samples the middle texel of every 3 x 3 block.
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 8; x++) ASSERT_EQ(got[y * 8 + x], px[(3 * y + 1) * 24 + 3 * x + 1]) << x << "," << y;
}

TEST_F(CopyTexDisplay, AnEqualColourCopyIsAnImageCopy) {
    NvnTexture* s = make(NVN_FORMAT_RGBA8, 8, 4);
    NvnTexture* d = make(NVN_FORMAT_RGBA8, 8, 4);
    std::vector<u32> px = pattern(32, 7);
    fill(s, VK_IMAGE_ASPECT_COLOR_BIT, px.data());
    copy(s, d);
    EXPECT_EQ(read<u32>(d, VK_IMAGE_ASPECT_COLOR_BIT), px);
}

bool logged(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(CopyTexDisplay, TheAliasLifecycleShowsInTheTraceAndTheHandles) {
    NvnTexture* a = make(FMT_D32F, 32, 16);
    NvnTexture* b = make(FMT_D32F, 32, 16);
    // The source holds depths and the destination zeros, so reading the destination's own image
    // tells whether a transfer has taken place.
    std::vector<float> da = depths(32, 16), zero(32 * 16, 0.0f);
    fill(a, DEPTH, da.data());
    fill(b, DEPTH, zero.data());
    // The counters are global, so the test compares differences from these starting values.
    u64 made = g_rstat.stat_alias_made.load(), renamed = g_rstat.stat_alias_renamed.load();
    u64 copied = g_rstat.stat_alias_copied.load(), partial = g_rstat.stat_alias_partial.load();

    testing::internal::CaptureStderr();
    copy(a, b);
    ASSERT_EQ(alias_count(), 1);
    EXPECT_EQ(alias_at(0)->src, a);
    EXPECT_EQ(alias_at(0)->dst, b);
    // While the alias lives, a reader of b is sent to a. The read below goes to b's own image and
    // still finds zeros.
    EXPECT_EQ(alias_read(b), a);
    EXPECT_EQ(g_rstat.stat_alias_made.load(), made + 1);
    EXPECT_EQ(read<float>(b, DEPTH), zero) << "no transfer was recorded";

    // A clear that writes the destination whole drops the alias without copying.
    alias_before_write(b, DEPTH, "clear");
    EXPECT_EQ(alias_count(), 0);
    EXPECT_EQ(alias_read(b), b);
    EXPECT_EQ(g_rstat.stat_alias_copied.load(), copied);
    EXPECT_EQ(read<float>(b, DEPTH), zero);

    // A whole write of the source swaps the two images instead of copying.
    copy(a, b);
    ASSERT_EQ(alias_count(), 1);
    // The handles are kept from before the write, so the exchange can be checked by identity as
    // well as by content.
    VkImage ia = a->backend->image, ib = b->backend->image;
    // The source is about to be overwritten whole, so its old content is needed only by b.
    // Swapping gives b the image with the depths and leaves a with one whose content no longer
    // matters.
    alias_before_write(a, DEPTH, "depth write");
    EXPECT_EQ(alias_count(), 0);
    EXPECT_EQ(a->backend->image, ib);
    EXPECT_EQ(b->backend->image, ia);
    EXPECT_EQ(g_rstat.stat_alias_renamed.load(), renamed + 1);
    EXPECT_EQ(read<float>(b, DEPTH), da) << "the partner owns the content";

    // A write that covers only part of the source copies the alias late.
    copy(b, a);
    ASSERT_EQ(alias_count(), 1);
    // Aspect mask 0 declares no aspect as wholly overwritten, unlike DEPTH above. The source's
    // image cannot be given away then, so a must receive its own copy before the write goes ahead.
    alias_before_write(b, 0, "color target");
    EXPECT_EQ(alias_count(), 0);
    EXPECT_EQ(g_rstat.stat_alias_copied.load(), copied + 1);
    EXPECT_EQ(read<float>(a, DEPTH), da);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged(log, "[ct] alias made")) << log;
    EXPECT_TRUE(logged(log, "[ct] alias rename")) << log;
    EXPECT_TRUE(logged(log, "[ct] alias copy")) << log;
    // The partial counter belongs to a clear that covers some aspects of an alias and not others,
    // which a depth-only format cannot produce.
    EXPECT_EQ(g_rstat.stat_alias_partial.load(), partial);
}

TEST_F(CopyTexDisplay, APartialClearOfADepthStencilAliasCopiesTheStencilLate) {
    NvnTexture* s = make(NVN_FORMAT_DEPTH32F_STENCIL8, 16, 8);
    NvnTexture* d = make(NVN_FORMAT_DEPTH32F_STENCIL8, 16, 8);
    std::vector<u8> stencil(16 * 8), none(16 * 8, 0);
    // Seven is odd, so the 128 stencil values are all different modulo 256.
    for (size_t i = 0; i < stencil.size(); i++) stencil[i] = (u8)(i * 7 + 1);
    fill(s, STENCIL, stencil.data());
    fill(d, STENCIL, none.data());
    u64 partial = g_rstat.stat_alias_partial.load();
    copy(s, d);
    ASSERT_EQ(alias_count(), 1);
    // The clear replaces only the depth of d. Dropping the alias outright would lose the stencil
    // that d should have received, so that aspect has to be copied first.
    alias_before_write(d, DEPTH, "clear");
    EXPECT_EQ(alias_count(), 0);
    EXPECT_EQ(g_rstat.stat_alias_partial.load(), partial + 1);
    EXPECT_EQ(read<u8>(d, STENCIL), stencil);
}

TEST_F(CopyTexDisplay, TheNinthAliasIsRefusedAndItsCopyIsRecorded) {
    std::vector<float> dv = depths(8, 8), zero(64, 0.0f);
    // One pair more than the alias table can hold.
    NvnTexture* src[ALIAS_MAX + 1];
    NvnTexture* dst[ALIAS_MAX + 1];
    for (int i = 0; i <= ALIAS_MAX; i++) {
        src[i] = make(FMT_D32F, 8, 8), dst[i] = make(FMT_D32F, 8, 8);
        fill(src[i], DEPTH, dv.data());
        fill(dst[i], DEPTH, zero.data());
        copy(src[i], dst[i]);
        // The count follows i + 1 until the table is full and then stays at ALIAS_MAX, so the last
        // pair must not push out an older alias.
        EXPECT_EQ(alias_count(), std::min(i + 1, ALIAS_MAX)) << i;
    }
    EXPECT_EQ(alias_read(dst[ALIAS_MAX]), dst[ALIAS_MAX]);
    // The refused pair already holds the depths, while the first pair, still an alias, holds zeros
    // in its own image.
    EXPECT_EQ(read<float>(dst[ALIAS_MAX], DEPTH), dv);
    EXPECT_EQ(read<float>(dst[0], DEPTH), zero) << "aliased copies wait for a write";
}

// What the up-sampling draw computes for destination pixel (x, y), on the CPU.
float bilinear(const std::vector<float>& s, u32 sw, u32 sh, u32 dw, u32 dh, u32 x, u32 y) {
    // Pixel centres are mapped, then moved back by half a texel. For 40 to 80 columns, x = 0 gives
    // -0.25: the floor is -1 and the weight 0.75. Truncating to an integer instead of taking the
    // floor would give texel 0 with a negative weight.
    float fx = ((float)x + 0.5f) * ((float)sw / (float)dw) - 0.5f;
    float fy = ((float)y + 0.5f) * ((float)sh / (float)dh) - 0.5f;
    float x0 = floorf(fx), y0 = floorf(fy);
    float ax = fx - x0, ay = fy - y0;
    // Neighbours outside the image take the nearest edge texel, so at x = 0 both columns are
    // column 0 and the edge value comes out unchanged.
    auto at = [&](int px, int py) {
        px = std::clamp(px, 0, (int)sw - 1), py = std::clamp(py, 0, (int)sh - 1);
        return s[(size_t)py * sw + px];
    };
    int ix = (int)x0, iy = (int)y0;
    return (1 - ay) * ((1 - ax) * at(ix, iy) + ax * at(ix + 1, iy)) + ay * ((1 - ax) * at(ix, iy + 1) + ax * at(ix + 1, iy + 1));
}

TEST_F(CopyTexDisplay, AnEnlargingDepthCopyMatchesABilinearReference) {
    const u32 sw = 40, sh = 24, dw = 80, dh = 48;
    NvnTexture* s = make(FMT_D32F, sw, sh);
    NvnTexture* d = make(FMT_D32F, dw, dh);
    std::vector<float> dv = depths(sw, sh);
    fill(s, DEPTH, dv.data());
    // No filter flag is passed: enlarging a depth image is enough to make the copy interpolate. At
    // a factor of two the weights are just 1/4 and 3/4, which floats hold exactly, so the
    // tolerance only has to cover rounding.
    copy(s, d);
    std::vector<float> got = read<float>(d, DEPTH);
    for (u32 y = 0; y < dh; y++)
        for (u32 x = 0; x < dw; x++)
            ASSERT_NEAR(got[y * dw + x], bilinear(dv, sw, sh, dw, dh, x, y), 2e-6f) << x << "," << y;
}

TEST_F(CopyTexDisplay, TheColourRouteKeepsDepthBitsExactly) {
    struct Case {
        const char* what;
        u32 format;
        u32 mask;  // the defined bits of a texel
    } cases[] = {{"D32F", FMT_D32F, ~0u}, {"D24S8, the undefined 8 bits masked", NVN_FORMAT_DEPTH24_STENCIL8, 0xFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvnTexture* s = make(c.format, 96, 48);
        NvnTexture* d = make(c.format, 32, 16);
        std::vector<u32> bits(96 * 48);
        std::vector<float> dv = depths(96, 48);
        for (size_t i = 0; i < bits.size(); i++) {
            // The float format gets real depths, since arbitrary bits could be NaN or lie outside
            // [0, 1]. The 24-bit format takes any integer within its mask.
            if (c.mask == ~0u) memcpy(&bits[i], &dv[i], 4);
            else bits[i] = (u32)(i * 40503u) & c.mask;
        }
        fill(s, DEPTH, bits.data());
        // The threefold reduction does not interpolate, so this copy takes the route through
        // colour images. Comparing as u32 catches a change of a single bit that a float tolerance
        // would hide.
        copy(s, d);
        std::vector<u32> got = read<u32>(d, DEPTH);
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 32; x++)
                ASSERT_EQ(got[y * 32 + x] & c.mask, bits[(3 * y + 1) * 96 + 3 * x + 1] & c.mask) << x << "," << y;
    }
}

TEST_F(CopyTexDisplay, AGrownColourRouteBufferGoesToDeferredDestruction) {
    // A first colour-route copy sizes the scratch images and the staging buffer.
    NvnTexture* small = make(FMT_D32F, 96, 48);
    NvnTexture* d = make(FMT_D32F, 32, 16);
    std::vector<float> dv = depths(96, 48);
    fill(small, DEPTH, dv.data());
    copy(small, d);
    renderer_flush();
    // The return value is the number of objects still waiting, so zero here means that a later
    // count comes from the second copy alone.
    ASSERT_EQ(vk_collect_dead(), 0);
    // A region of a much larger level: the same scratch images, a larger staging buffer.
    NvnTexture* big = make(FMT_D32F, 512, 512);
    NvnCmdTexRef a = ref(big), b = ref(d);
    // Elements 3 and 4 are the width and height. Regions of 90 x 39 and 30 x 13 fit the scratch
    // images left by 96 x 48 and 32 x 16, so only the buffer is replaced and the count is exactly
    // one.
    a.region[3] = 90, a.region[4] = 39;
    b.region[3] = 30, b.region[4] = 13;
    copy_texture(&a, &b, 0);
    // This has to run before the flush, while the recorded commands may still need the old buffer.
    EXPECT_EQ(vk_collect_dead(), 1) << "the replaced buffer waits for the GPU on the dead list";
    vk_full_barrier(vk_cmd());
    renderer_flush();
    EXPECT_EQ(vk_collect_dead(), 0);
}

TEST_F(CopyTexDisplay, TheSaverWritesThePictureWithExplicitCropAndFlip) {
    NvnTexture* t = make(NVN_FORMAT_RGBA8, 16, 8);
    std::vector<u32> px(16 * 8);
    for (u32 i = 0; i < px.size(); i++) px[i] = 0xFF000000u | (i * 2654435761u & 0xFFFFFF);
    fill(t, VK_IMAGE_ASPECT_COLOR_BIT, px.data());
    ASSERT_EQ(mkdir("build", 0755) == 0 || errno == EEXIST, true);
    // The pointer leads to the live crop setting, not a copy, so the old values are kept and
    // written back after the loop.
    float* crop = vk_shot_crop();
    const float keep[4] = {crop[0], crop[1], crop[2], crop[3]};
    // Left, top, width and height as fractions: on a 16-pixel width this starts at column 8 and
    // keeps 8 columns, as the third case expects.
    const float right_half[4] = {0.5f, 0, 0.5f, 1};
    memcpy(crop, right_half, sizeof right_half);
    // Without SAVE_UPRIGHT the row order depends on the window origin, so the expected flip is
    // asked for at run time.
    bool flips = renderer_origin_lower_left() != 0;
    struct Case {
        const char* what;
        const char* path;
        u32 flags;
        u32 x0, w;
        bool flipped;
    } cases[] = {
        {"upright", "build/upright.png", SAVE_UPRIGHT, 0, 16, false},
        {"flipped by the window origin", "build/flip.png", 0, 0, 16, flips},
        {"cut to the shot crop", "build/crop.png", SAVE_UPRIGHT | SAVE_SHOT_CROP, 8, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(renderer_save_texture_tex(t, c.path, c.flags));
        zvp::Rgba got;
        ASSERT_TRUE(zvp::read_png(c.path, &got));
        ASSERT_EQ(got.w, c.w);
        ASSERT_EQ(got.h, 8u);
        for (u32 y = 0; y < 8; y++)
            for (u32 x = 0; x < c.w; x++) {
                u32 sy = c.flipped ? 7 - y : y;
                u32 want = px[sy * 16 + c.x0 + x];
                const u8* g = &got.px[(y * c.w + x) * 4];
                // The first byte in the file is the lowest byte of the source word. Alpha is left
                // out of the comparison.
                ASSERT_EQ(g[0] | g[1] << 8 | g[2] << 16, want & 0xFFFFFF) << x << "," << y;
            }
    }
    memcpy(crop, keep, sizeof keep);
    // Paths must stay inside build and name a file: an absolute path, a parent step, a bare name
    // and a directory alone are all refused.
    for (const char* bad : {"/tmp/x.png", "build/../x.png", "x.png", "build/", "build/a/../../x.png"})
        EXPECT_FALSE(renderer_save_texture_tex(t, bad, 0)) << bad;
}

}  // namespace
