// Shader resources per stage on a real device (lavapipe under validation): hand-written GLSL in the
// binding scheme of translated shaders reads the driver block, an NVN uniform buffer and a texture
// found through a real texture pool and sampler pool, by a bindless handle (draw) and a bound
// handle (dispatch); the image and the output buffer are read back, and the upload and set-reuse
// counters of one submission are checked.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstring>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "guest/kernel/kernel.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/fake_targets.h"
#include "tests/gpu/gmem_test_util.h"
#include "tests/gpu/stage_test_util.h"
#include "tests/test_util.h"
#include "translator/maxwell.h"

namespace {

using zvt::FakeTex;

zvt::TempDir* g_dir;
// The 1 x 1 placeholders stand where the texture cache's would: a colour one and a depth one.
FakeTex g_dummy, g_depth_dummy;

}  // namespace

VkImageView vk_dummy_view(int) { return g_dummy.view; }
VkImageView vk_dummy_depth_view(int) { return g_depth_dummy.view; }

namespace {

using namespace zvt;

const char* k_vert = R"(#version 450
layout(set = 0, binding = 0) uniform Drv { vec4 v[16]; } drv;
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.5, 1.0);
}
)";
// Texel (x, y) of the 4 x 4 texture fills an 8 x 8 square; the uniform buffer's factor drops blue
// and the fragment driver block's first storage size brings it back.
const char* k_frag = R"(#version 450
layout(set = 1, binding = 0) uniform Drv { uvec4 v[82]; } drv;
layout(set = 1, binding = 3) uniform Cb { vec4 mul; uvec4 handle; } cb;
layout(set = 1, binding = 32) uniform sampler2D tex;
layout(location = 0) out vec4 o;
void main() {
    vec4 t = texelFetch(tex, ivec2(gl_FragCoord.xy) / 8, 0);
    o = t * cb.mul + vec4(0.0, 0.0, float(drv.v[81].z) / 255.0, 0.0);
}
)";
void fill_texture(FakeTex& t) {
    u8 px[TEX * TEX * 4];
    for (u32 y = 0; y < TEX; y++)
        for (u32 x = 0; x < TEX; x++)
            for (u32 c = 0; c < 4; c++) px[4 * (y * TEX + x) + c] = texel(x, y, c);
    TransientAlloc up = vk_transient_copy(px, sizeof px, 16);
    VkBufferImageCopy c{};
    c.bufferOffset = up.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {TEX, TEX, 1};
    rec_vkCmdCopyBufferToImage(vk_cmd(), up.buffer, t.b.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    vk_full_barrier(vk_cmd());
}

class StageDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        exec_display_suite_setup(&g_dir, "zv_stage_");
        make_tex(g_dummy, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 1, 1);
        make_tex(g_depth_dummy, VK_FORMAT_D32_SFLOAT, 0, 1, 1);
        renderer_flush();
    }
    static void TearDownTestSuite() {
        free_tex(g_dummy);
        free_tex(g_depth_dummy);
        exec_display_suite_teardown(g_dir);
    }
    void SetUp() override { st_defaults(); }
    void TearDown() override {
        vk_end_pass_at(0);
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

struct Counters {
    StageStats up;
    StageSetStats sets;
};
Counters counters() { return {stage_stats(), stage_set_stats()}; }

// Two identical draws of one material in one submission: the second uploads nothing and reuses both
// sets; the image shows the texture through the handle, the uniform buffer and the driver block.
TEST_F(StageDisplay, ATexturedDrawReadsItsDriverBlockUniformsAndBindlessTexture) {
    FakeTex color, tex;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, TARGET, TARGET);
    make_tex(tex, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, TEX, TEX);
    fill_texture(tex);
    Pools pools(tex.nvn());
    Program prog({{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
                  {1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
                  {1, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
                  {1, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER}},
                 VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT, 2);
    prog.p->dyn_uniform = 1;
    PipelineRecord pipe{};
    pipe.pipe = make_graphics_pipe(k_vert, k_frag, prog.layout, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    pipe.state = 1;
    XlatResult xv{}, xf{};
    xf.cb_size[0] = 1312;  // the first storage descriptor of the fragment block fits
    xf.cb_size[3] = 32;
    xf.tex_count = 1;
    xf.tex[0] = bindless_slot(3, 16);
    const float mul[4] = {1, 1, 0, 1};
    memcpy(reinterpret_cast<void*>(CB_AT), mul, 16);
    memcpy(reinterpret_cast<void*>(CB_AT + 16), &HANDLE, 4);
    renderer_flush();

    ListWriter w(LIST_AT);
    const float black[4] = {0, 0, 0, 1};
    w.targets({color.nvn()}, nullptr);
    w.clear_color(0, black, 15);
    w.end();
    exec_list(w.handle(), 0);
    pools.bind();
    st.uniform[NVN_STAGE_FRAGMENT][0] = {CB_AT, 32};
    st.storage[NVN_STAGE_FRAGMENT][0] = {STORAGE_AT, 64};
    Counters c0 = counters();
    for (int draw = 0; draw < 2; draw++) {
        u32 offsets[4], n = 0;
        VkDescriptorSet sets[2] = {
            stage_set({prog.p, prog.sets[0], 0, NVN_STAGE_VERTEX, &xv, nullptr, nullptr, {}, offsets, &n, nullptr}),
            stage_set({prog.p, prog.sets[1], 1, NVN_STAGE_FRAGMENT, &xf, nullptr, nullptr, {}, offsets, &n, nullptr}),
        };
        ASSERT_EQ(n, 2u) << "one offset per dynamic buffer, vertex first";
        ss_bind_pipeline(&pipe);
        set_draw_state(TARGET, TARGET, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
        rec_vkCmdBindDescriptorSets(vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, prog.layout, 0, 2, sets, n, offsets);
        rec_vkCmdDraw(vk_cmd(), 3, 1, 0, 0);
    }
    Counters c1 = counters();
    EXPECT_EQ(c1.sets.sets_new - c0.sets.sets_new, 2u);
    EXPECT_EQ(c1.sets.sets_reused - c0.sets.sets_reused, 2u);
    EXPECT_EQ(c1.up.uploads - c0.up.uploads, 1u) << "the uniform range once";
    EXPECT_EQ(c1.up.memo_hits - c0.up.memo_hits, 1u);
    EXPECT_EQ(c1.up.driver_uploads - c0.up.driver_uploads, 2u) << "one driver block per stage";
    EXPECT_EQ(c1.up.driver_reused - c0.up.driver_reused, 2u);

    std::vector<u8> img = read_image(color, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    u32 bad = 0;
    for (u32 y = 0; y < TARGET; y++)
        for (u32 x = 0; x < TARGET; x++) {
            const u8 want[4] = {texel(x / 8, y / 8, 0), texel(x / 8, y / 8, 1), 64, 255};
            if (memcmp(&img[4 * (y * TARGET + x)], want, 4) != 0) bad++;
        }
    EXPECT_EQ(bad, 0u);
    renderer_flush();
    vkDestroyPipeline(g_vk.dev, pipe.pipe, nullptr);
    free_tex(color);
    free_tex(tex);
}

TEST_F(StageDisplay, ADispatchReadsItsGroupCountsUniformsAndBoundTexture) {
    FakeTex tex;
    make_tex(tex, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, TEX, TEX);
    fill_texture(tex);
    Pools pools(tex.nvn());
    Program prog = compute_program();
    VkPipeline pipe = make_compute_pipe(prog.layout);
    pools.bind();
    XlatResult xc = compute_bindings(0xC0FFEE);
    HostBuffer out(16 * 16);
    run_compute(prog, pipe, xc, out);
    EXPECT_EQ(compute_misses(out.words(), 0xC0FFEE, 16), 0u);
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
    free_tex(tex);
}

// Bindings the shader does not have, and depth-compare bindings on a colour texture.
TEST_F(StageDisplay, UnresolvedBindingsGetDummiesAndDepthCompareOnColourLogsItsCauseOnce) {
    FakeTex tex;
    make_tex(tex, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, TEX, TEX);
    Pools pools(tex.nvn());
    pools.bind();
    XlatResult xf{};
    xf.tex_count = 2;
    xf.tex[0] = bindless_slot(3, 16);
    xf.tex[0].shadow = 1;
    xf.tex[1] = bindless_slot(3, 20);  // a handle word of 0
    memset(reinterpret_cast<void*>(CB_AT), 0, 32);
    memcpy(reinterpret_cast<void*>(CB_AT + 16), &HANDLE, 4);
    st.uniform[NVN_STAGE_FRAGMENT][0] = {CB_AT, 32};
    StageTexture beyond = texture_info(NVN_STAGE_FRAGMENT, &xf, 5);
    EXPECT_EQ(beyond.info.sampler, vk_default_sampler(1));
    EXPECT_EQ(beyond.info.imageView, g_dummy.view);
    EXPECT_EQ(beyond.scale[0], 1.0f);
    StageTexture none = texture_info(NVN_STAGE_FRAGMENT, &xf, 1);
    EXPECT_EQ(none.info.imageView, g_dummy.view) << "handle 0";
    EXPECT_EQ(none.info.sampler, vk_default_sampler(1));
    LogTap tap;
    tap.start(g_dir->path);
    StageTexture a = texture_info(NVN_STAGE_FRAGMENT, &xf, 0);
    StageTexture b = texture_info(NVN_STAGE_FRAGMENT, &xf, 0);
    std::string log = tap.take();
    EXPECT_EQ(a.info.imageView, g_depth_dummy.view);
    EXPECT_EQ(b.info.imageView, g_depth_dummy.view);
    EXPECT_EQ(a.size[0], TEX) << "the pool's texture is still the one measured";
    EXPECT_EQ(count_of(log, ": colour format - handle 0x100002 tic 2"), 1) << log;
    EXPECT_EQ(count_of(log, "1x1 depth dummy instead (once per cause)"), 1);
    free_tex(tex);
}

// Lazily imported guest memory: a guest pointer in a shader's uniform data imports its chunk; the
// same data at the same heap limit is not scanned again.
TEST_F(StageDisplay, PointersInUniformDataImportTheirChunksOncePerHeapLimit) {
    window_mapped(GMEM_BASE, 1ull << 30);
    ASSERT_TRUE(gc_lazy_active()) << "the default guest-memory mode imports chunks lazily";
    const u64 ptr = GMEM_BASE + (5ull << 24) + 0x40;
    u64 words[4] = {0, ptr, 0, 0};
    memcpy(reinterpret_cast<void*>(CB_AT), words, sizeof words);
    ASSERT_FALSE(gc_imported(5));
    StageStats s0 = stage_stats();
    stage_guest_upload(CB_AT, sizeof words, true);
    EXPECT_TRUE(gc_imported(5));
    stage_guest_upload(CB_AT, sizeof words, true);
    StageStats s1 = stage_stats();
    EXPECT_EQ(s1.uploads - s0.uploads, 1u);
    EXPECT_EQ(s1.scans_skipped - s0.scans_skipped, 1u) << "the second bind of the same data";
}

}  // namespace
