// Texture bindings through the real texture cache (lavapipe under validation): a game texture in
// guest memory, in the console's block-linear layout, named by a texture-pool slot and read by a
// dispatch whose set stage_set builds, comes out as the game wrote it; within a frame the view is
// looked up once.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "nvn/tegra.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/stage_test_util.h"
#include "tests/test_util.h"

namespace {

using namespace zvt;

constexpr u64 TEX_STORAGE = 0x7240000000ull, TEX_POOL_BYTES = 1ull << 20;
TempDir* g_dir;

class StageTexDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { exec_display_suite_setup(&g_dir, "zv_stage_tex_"); }
    static void TearDownTestSuite() { exec_display_suite_teardown(g_dir); }
    void SetUp() override { st_defaults(); }
    void TearDown() override {
        renderer_flush();
        vk_textures_reset();
        vk_full_barrier(vk_cmd());
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

// A 4 x 4 RGBA8 texture of the game's kind whose guest storage holds the test texels.
void game_texture(NvnTexture& t) {
    t.target = NVN_TARGET_2D;
    t.format = NVN_FORMAT_RGBA8;
    t.width = t.height = TEX;
    t.depth = t.levels = 1;
    t.layout.width = t.layout.height = TEX;
    t.layout.depth = t.layout.layers = t.layout.levels = 1;
    t.layout.format = nvn_format_info(NVN_FORMAT_RGBA8);
    tegra_layout_init(&t.layout);
    t.address = TEX_STORAGE;
    t.pool_storage = TEX_STORAGE;
    t.pool_size = TEX_POOL_BYTES;
    memset(reinterpret_cast<void*>(TEX_STORAGE), 0, tegra_total_size(&t.layout));
    std::vector<u8> linear(TEX * TEX * 4);
    for (u32 y = 0; y < TEX; y++)
        for (u32 x = 0; x < TEX; x++)
            for (u32 c = 0; c < 4; c++) linear[4 * (y * TEX + x) + c] = texel(x, y, c);
    TegraLevel lv;
    tegra_level(&lv, &t.layout, 0);
    tegra_swizzle(linear.data(), reinterpret_cast<void*>(TEX_STORAGE + lv.offset), lv.blocks_wide, lv.rows, lv.depth, 4,
                  lv.block_height, lv.block_depth);
}

TEST_F(StageTexDisplay, ADispatchReadsAGameTextureThroughItsPoolSlot) {
    NvnTexture tex{};
    game_texture(tex);
    Pools pools(&tex);
    pools.bind();
    Program prog = compute_program();
    VkPipeline pipe = make_compute_pipe(prog.layout);
    XlatResult xc = compute_bindings(0xBEEF);
    // Within one frame the binding resolves to one view.
    StageTexture a = texture_info(NVN_STAGE_COMPUTE, &xc, 0);
    StageTexture b = texture_info(NVN_STAGE_COMPUTE, &xc, 0);
    ASSERT_NE(a.info.imageView, VK_NULL_HANDLE);
    EXPECT_EQ(a.info.imageView, b.info.imageView);
    EXPECT_NE(a.info.imageView, vk_dummy_view(1)) << "the game texture, not a placeholder";
    EXPECT_EQ(a.size[0], TEX);
    HostBuffer out(16 * 16);
    run_compute(prog, pipe, xc, out);
    EXPECT_EQ(compute_misses(out.words(), 0xBEEF, 16), 0u);
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
}

// A 2D texture of the game's kind at `at`, filled from `bytes` (packed texels, row after row):
// block-linear, or linear with its rows `stride` bytes apart.
NvnTexture* game_texture_of(std::deque<NvnTexture>& keep, u32 format, u32 w, u32 h, u64 stride, u64 at,
                            const std::vector<u8>& bytes) {
    NvnTexture& t = keep.emplace_back();
    t.target = NVN_TARGET_2D;
    t.format = format;
    t.width = t.layout.width = w;
    t.height = t.layout.height = h;
    t.depth = t.levels = t.layout.depth = t.layout.layers = t.layout.levels = 1;
    t.layout.format = nvn_format_info(format);
    t.flags = stride ? NVN_TEXTURE_FLAG_LINEAR : 0;
    t.stride = stride;
    tegra_layout_init(&t.layout);
    t.address = at;
    t.pool_storage = TEX_STORAGE;
    t.pool_size = TEX_POOL_BYTES;
    u32 bpb = t.layout.format->bytes_per_block;
    u8* guest = reinterpret_cast<u8*>(at);
    if (stride) {
        memset(guest, 0xEE, stride * h);  // between the rows: bytes no texel shows
        for (u32 y = 0; y < h; y++) memcpy(guest + y * stride, &bytes[(size_t)y * w * bpb], (size_t)w * bpb);
        return &t;
    }
    TegraLevel lv;
    tegra_level(&lv, &t.layout, 0);
    memset(guest, 0, tegra_total_size(&t.layout));
    tegra_swizzle(bytes.data(), guest + lv.offset, lv.blocks_wide, lv.rows, lv.depth, bpb, lv.block_height, lv.block_depth);
    return &t;
}

// Textures whose guest bytes are not laid out like their image: texels narrower than the RGBA8
// image the format table gives them, and linear rows a wide stride apart. A dispatch sampling each
// through its pool slot reads what the game's bytes say: the texel's channels, zero for the
// channels it lacks, alpha one.
TEST_F(StageTexDisplay, ADispatchSamplesNarrowTexelsAndWideStridesAsTheGameWroteThem) {
    struct Case {
        std::string what;
        u32 format, bytes, w, h;
        u64 stride;
    };
    std::vector<Case> cases;
    const u32 narrow[][2] = {{26, 3}, {27, 3}, {28, 3}, {81, 1}, {82, 1}, {83, 2},
                             {84, 2}, {87, 2}, {88, 2}, {93, 3}, {94, 3}};
    for (const auto& f : narrow) cases.push_back({"format " + std::to_string(f[0]), f[0], f[1], 16, 16, 0});
    cases.push_back({"linear 16x16, stride 256", NVN_FORMAT_RGBA8, 4, 16, 16, 256});
    cases.push_back({"linear 64x32, stride 1024", NVN_FORMAT_RGBA8, 4, 64, 32, 1024});
    Program prog = compute_program();
    VkPipeline pipe = make_compute_pipe(prog.layout);
    std::deque<NvnTexture> keep;
    u32 seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string s = pattern((size_t)c.w * c.h * c.bytes, seed++);
        std::vector<u8> bytes(s.begin(), s.end());
        NvnTexture* t = game_texture_of(keep, c.format, c.w, c.h, c.stride, TEX_STORAGE, bytes);
        Pools pools(t);
        pools.bind();
        XlatResult xc = compute_bindings(0xBEEF);
        HostBuffer out(16 * 16);
        run_compute(prog, pipe, xc, out);
        const u32* o = out.words();
        for (u32 y = 0; y < TEX; y++)
            for (u32 x = 0; x < TEX; x++) {
                u8 px[4] = {0, 0, 0, 255};
                memcpy(px, &bytes[((size_t)y * c.w + x) * c.bytes], c.bytes);
                u32 want;
                memcpy(&want, px, 4);
                EXPECT_EQ(want, o[4 * (y * TEX + x)]) << "texel " << x << "," << y;
            }
        // The next texture takes the same memory; its record must be new.
        vk_textures_reset();
    }
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
}

}  // namespace
