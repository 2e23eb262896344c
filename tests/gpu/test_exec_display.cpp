// The executor on a real device (lavapipe under validation): command lists that set targets and
// clear them, read back byte for byte; passes, attachment clears and clear draws counted; counter
// reports; the dynamic state filter in a steady scripted frame, on and off.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gpu/textures/save_texture.h"
#include "gpu/exec/counter.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/textures/seams.h"
#include "gpu/shaders/shaders.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/fake_targets.h"
#include "tests/test_util.h"

namespace {

using namespace zvt;

zvt::TempDir* g_dir;
// The PNG paths debug frames asked for, with the texture saved.
std::vector<std::pair<NvnTexture*, std::string>> g_saved;

VkFormat depth_format() { return zvt::fake_depth_format(); }

}  // namespace

// Takes the place of the real save, so no PNG is written and the calls can be checked in order. It
// stands outside the unnamed namespace because the executor's call has to link to it.
bool renderer_save_texture_tex(NvnTexture* tex, const char* path, u32) {
    g_saved.emplace_back(tex, path);
    return true;
}

namespace {

// The right and bottom edges are excluded: for a rectangle at 8 with width 16, x = 23 is inside
// and x = 24 is not.
bool inside(u32 x, u32 y, u32 x0, u32 y0, u32 w, u32 h) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; }

class ExecDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Counter reports are stored into memory only without GPU overlap.
        setenv("YQVUZURA_GPU_OVERLAP", "0", 1);
        zvt::exec_display_suite_setup(&g_dir, "zv_exec_");
    }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void SetUp() override { st_defaults(); }
    void TearDown() override {
        // The open pass is closed and the work flushed before the messages are counted, so that
        // what validation says about a test's last commands is charged to that test.
        vk_end_pass_at(0);
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

TEST_F(ExecDisplay, TargetsAndClearsReadBackExactly) {
    VkFormat df = depth_format();
    bool d24 = df == VK_FORMAT_D24_UNORM_S8_UINT;
    FakeTex color, depth, other;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 64, 64);
    make_tex(depth, df, d24 ? NVN_FORMAT_D24S8 : NVN_FORMAT_D32FS8, 64, 64);
    make_tex(other, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 32, 32);
    renderer_flush();
    zvt::ListWriter w(0x7200000000ull);
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0.2f, 0}, blue[4] = {0, 0, 1, 1}, yellow[4] = {1, 1, 0, 1};
    u64 report = 0x7200100000ull;
    w.targets({color.nvn()}, depth.nvn());
    w.clear_color(0, red, 15);
    w.clear_depth_stencil(1.0f, true, 0xF0, 0xFF);
    // The scissor limits the colour and depth clears that follow, but not the texture clears
    // further down: their yellow region covers 4 to 11, partly outside this rectangle, and must be
    // filled completely.
    w.scissor(8, 8, 16, 16);
    // Mask 7 leaves alpha out. Green has alpha 0, yet the pixels keep the 255 that the red clear
    // gave them.
    w.clear_color(0, green, 7);
    // Only the low four stencil bits are written: 0xF0 keeps its high half and takes the low half
    // of 0x35, which gives 0xF5 inside the scissor.
    w.clear_depth_stencil(0.25f, true, 0x35, 0x0F);
    w.targets({color.nvn()}, depth.nvn());  // unchanged: the pass stays open
    w.rec(NVN_OP_REPORT_COUNTER, NVN_CMD_BASE_SIZE, {0, report});
    // An empty region means the whole texture, which is why blue is expected everywhere outside
    // the yellow square.
    w.clear_texture(other.nvn(), {}, blue, 0);
    w.clear_texture(other.nvn(), {4, 4, 0, 8, 8, 1}, yellow, 0);
    w.rec(NVN_OP_REPORT_COUNTER, NVN_CMD_BASE_SIZE, {0, report + 16});
    w.end();
    // Filled with a pattern, so that the zero values expected later prove the reports were really
    // written.
    memset(reinterpret_cast<void*>(report), 0xAB, 32);
    ExecCounts before = exec_counts();
    backend_execute(w.handle());
    renderer_flush();
    ExecCounts after = exec_counts();
    EXPECT_EQ(after.passes - before.passes, 3u) << "one pass for the targets, one per texture clear";
    // Six clears in all. The two with partial masks, 7 and 0x0F, become draws, because a Vulkan
    // attachment clear has no write mask; the other four are attachment clears.
    EXPECT_EQ(after.attachment_clears - before.attachment_clears, 4u);
    EXPECT_EQ(after.clear_draws - before.clear_draws, 2u);
    EXPECT_EQ(after.reports - before.reports, 2u);
    EXPECT_EQ(st.rt.color[0], color.nvn()) << "a texture clear restores the targets";
    EXPECT_EQ(st.scissors[0][0], 8);
    EXPECT_EQ(st.scissors[0][2], 16);

    std::vector<u8> c = read_image(color, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    std::vector<u8> o = read_image(other, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    std::vector<u8> d = read_image(depth, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    std::vector<u8> s = read_image(depth, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    u32 bad_color = 0, bad_depth = 0, bad_stencil = 0, bad_other = 0;
    for (u32 y = 0; y < 64; y++)
        for (u32 x = 0; x < 64; x++) {
            bool in = inside(x, y, 8, 8, 16, 16);
            // Green's blue part is 0.2, and 0.2 * 255 = 51.
            const u8 want[4] = {(u8)(in ? 0 : 255), (u8)(in ? 255 : 0), (u8)(in ? 51 : 0), 255};
            if (memcmp(&c[4 * (y * 64 + x)], want, 4) != 0) bad_color++;
            u32 dv;
            memcpy(&dv, &d[4 * (y * 64 + x)], 4);
            float df32;
            memcpy(&df32, &dv, 4);
            // With D24 the top byte of each copied word is not depth and is masked off. A quarter
            // of 0xFFFFFF is 4194303.75, which rounds to 0x400000. As 32-bit floats, 0.25 and 1.0
            // are exact and can be compared directly.
            bool depth_ok = d24 ? (dv & 0xFFFFFF) == (in ? 0x400000u : 0xFFFFFFu) : df32 == (in ? 0.25f : 1.0f);
            if (!depth_ok) bad_depth++;
            if (s[y * 64 + x] != (in ? 0xF5 : 0xF0)) bad_stencil++;
        }
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            bool in = inside(x, y, 4, 4, 8, 8);
            const u8 want[4] = {(u8)(in ? 255 : 0), (u8)(in ? 255 : 0), (u8)(in ? 0 : 255), 255};
            if (memcmp(&o[4 * (y * 32 + x)], want, 4) != 0) bad_other++;
        }
    EXPECT_EQ(bad_color, 0u);
    EXPECT_EQ(bad_depth, 0u);
    EXPECT_EQ(bad_stencil, 0u);
    EXPECT_EQ(bad_other, 0u);
    // Counter reports hold a zero value and a time in GPU ticks, in order.
    const NvnCounterReport* r = reinterpret_cast<const NvnCounterReport*>(report);
    // Taken after the flush, so both reports must lie at or before it. The two may be equal, since
    // they can fall within one tick.
    u64 now = cq_ns_to_ticks(plat_now_ns());
    EXPECT_EQ(r[0].value, 0u);
    EXPECT_EQ(r[1].value, 0u);
    EXPECT_GT(r[0].timestamp, 0u);
    EXPECT_LE(r[0].timestamp, r[1].timestamp);
    EXPECT_LE(r[1].timestamp, now);
    free_tex(color);
    free_tex(depth);
    free_tex(other);
}

TEST_F(ExecDisplay, AColourClearOfAMissingSlotAndAnEmptyScissorClearNothing) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 16, 16);
    zvt::ListWriter w(0x7200200000ull);
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    w.targets({color.nvn()}, nullptr);
    w.clear_color(0, blue, 15);
    // The rectangle covers x from 16 to 19 while the target ends at 15, so nothing is left after
    // cutting it to the target. Handing Vulkan an empty rectangle would be an error.
    w.scissor(16, 0, 4, 4);  // starts at the target's edge
    w.clear_color(0, red, 15);
    // A partial mask would need a draw, so this tries the empty scissor on the other way of
    // clearing. No clear draw may be counted.
    w.clear_color(0, red, 3);
    // The scissor covers the target again, so only the missing depth target can stop the next
    // clear.
    w.scissor(0, 0, 16, 16);
    w.clear_depth_stencil(0.5f, true, 1, 0xFF);  // no depth target
    w.end();
    ExecCounts before = exec_counts();
    backend_execute(w.handle());
    ExecCounts after = exec_counts();
    EXPECT_EQ(after.attachment_clears - before.attachment_clears, 1u);
    EXPECT_EQ(after.clear_draws - before.clear_draws, 0u);
    std::vector<u8> c = read_image(color, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    const u8 want[4] = {0, 0, 255, 255};
    u32 bad = 0;
    for (u32 i = 0; i < 16 * 16; i++)
        if (memcmp(&c[4 * i], want, 4) != 0) bad++;
    EXPECT_EQ(bad, 0u);
    free_tex(color);
}

// A steady scripted frame: every draw sets its whole dynamic state, almost all of it unchanged.
const char* k_quad_vert = R"(#version 450
layout(push_constant) uniform P { vec4 color; vec2 at; } pc;
void main() {
    vec2 corner = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
    gl_Position = vec4(pc.at + corner * 0.2, 0.5, 1.0);
}
)";
// The push block must match the one in the vertex shader. The colour takes bytes 0 to 15 and the
// position 16 to 23; the rest of the 32 pushed bytes is filler.
const char* k_quad_frag = R"(#version 450
layout(push_constant) uniform P { vec4 color; vec2 at; } pc;
layout(location = 0) out vec4 o;
void main() { o = pc.color; }
)";

// Owns nothing by itself: the test that makes one destroys the pipeline and the layout and deletes
// the record.
struct QuadPipe {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    PipelineRecord* rec = nullptr;
};

QuadPipe make_quad_pipe() {
    QuadPipe q;
    VkPushConstantRange r{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
    auto lci = vk_rec<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    lci.pushConstantRangeCount = 1;
    lci.pPushConstantRanges = &r;
    EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &q.layout), VK_SUCCESS);
    q.rec = new PipelineRecord{};
    q.rec->pipe = zvt::make_graphics_pipe(k_quad_vert, k_quad_frag, q.layout, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    // State 1 marks the pipeline as ready, and a record left at 0 would count as still being
    // built.
    q.rec->state = 1;
    return q;
}

void scripted_draw(const QuadPipe& q, int i) {
    ss_bind_pipeline(q.rec);
    // Every fifth draw in a quarter of the target: a filter that dropped a changed setter would
    // draw it, or the draw after it, in the wrong viewport.
    u32 size = i % 5 == 4 ? 16 : 32;
    zvt::set_draw_state(size, size, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    // The draws form a grid of ten columns and five rows: draw 23 sits at x = -1 + 0.6 = -0.4 and
    // y = -1 + 0.8 = -0.2. Blue is 1 in every draw, and the test relies on that to tell drawn
    // pixels from cleared ones.
    float pc[8] = {(float)(i % 4) / 3.0f, (float)(i % 3) / 2.0f, 1.0f, 1.0f, -1.0f + 0.2f * (i % 10),
                   -1.0f + 0.4f * (i / 10), 0, 0};
    rec_vkCmdPushConstants(vk_cmd(), q.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, pc);
    rec_vkCmdDraw(vk_cmd(), 4, 1, 0, 0);
}

std::vector<u8> scripted_frame(const QuadPipe& q, FakeTex& color, u64 list_at, SsStats* stats) {
    zvt::ListWriter w(list_at);
    const float black[4] = {0, 0, 0, 1};
    w.targets({color.nvn()}, nullptr);
    w.clear_color(0, black, 15);
    w.end();
    exec_list(w.handle(), 0);
    // Read after the list has run, so that the setters of its clear are not counted with those of
    // the fifty draws.
    SsStats s0 = ss_stats();
    for (int i = 0; i < 50; i++) scripted_draw(q, i);
    SsStats s1 = ss_stats();
    stats->calls = s1.calls - s0.calls;
    stats->suppressed = s1.suppressed - s0.suppressed;
    return read_image(color, VK_IMAGE_ASPECT_COLOR_BIT, 4);
}

TEST_F(ExecDisplay, TheStateFilterDropsUnchangedSettersAndChangesNoPixel) {
    QuadPipe q = make_quad_pipe();
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 32, 32);
    SsStats on{}, off{};
    ss_set_enabled_for_test(true);
    std::vector<u8> a = scripted_frame(q, color, 0x7200300000ull, &on);
    ss_set_enabled_for_test(false);
    std::vector<u8> b = scripted_frame(q, color, 0x7200400000ull, &off);
    // The switch is global, so it is turned back on for the tests that run after this one.
    ss_set_enabled_for_test(true);
    // At least 80 percent must be dropped. Multiplying both sides keeps the test in whole numbers
    // and also works when no call was counted.
    EXPECT_GE(on.suppressed * 100, on.calls * 80) << on.suppressed << " of " << on.calls;
    EXPECT_EQ(off.suppressed, 0u);
    EXPECT_EQ(a, b);
    // Something was drawn: not every pixel is the clear colour.
    u32 drawn = 0;
    // Byte 2 is blue, which is 0 in the clear colour and 255 in each draw. Without this check two
    // empty frames would pass as equal.
    for (size_t i = 0; i < a.size(); i += 4) drawn += a[i + 2] == 255;
    EXPECT_GT(drawn, 0u);
    free_tex(color);
    // Both frames have been read back by now, so the GPU has finished with the pipeline and it may
    // be destroyed.
    vkDestroyPipeline(g_vk.dev, q.rec->pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, q.layout, nullptr);
    delete q.rec;
}

TEST_F(ExecDisplay, ViewportsFlipAndClampWithoutZeroSizes) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 8, 8);
    zvt::ListWriter w(0x7200500000ull);
    const float black[4] = {0, 0, 0, 1};
    w.targets({color.nvn()}, nullptr);
    w.clear_color(0, black, 15);
    w.end();
    exec_list(w.handle(), 0);
    // Zero heights and negative widths would be invalid viewports: validation stays silent.
    set_viewport(0, 0, -5, 0, -1, 2);
    set_viewport(0, 0, 8, 8, 0.25f, 0.75f);
    SsStats s0 = ss_stats();
    set_viewport(0, 0, 8, 8, 0.25f, 0.75f);
    EXPECT_EQ(ss_stats().suppressed - s0.suppressed, 1u);
    // A new command buffer starts without any dynamic state, so the filter must be able to drop
    // what it remembers. Otherwise it would suppress a setter that the new buffer still needs.
    vk_dyn_state_forget();
    SsStats s1 = ss_stats();
    set_viewport(0, 0, 8, 8, 0.25f, 0.75f);
    EXPECT_EQ(ss_stats().suppressed - s1.suppressed, 0u) << "a forgotten state is set again";
    free_tex(color);
}

TEST_F(ExecDisplay, ConstantDataIsUploadedOncePerSubmissionUntilAnUpdate) {
    u64 data = 0x7200600000ull;
    for (u32 i = 0; i < 64; i++) reinterpret_cast<u8*>(data)[i] = (u8)i;
    renderer_flush();
    StageStats s0 = stage_stats();
    TransientAlloc a = stage_guest_upload(data, 64);
    TransientAlloc b = stage_guest_upload(data, 64);
    EXPECT_EQ(a.buffer, b.buffer);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(memcmp(a.mapped, reinterpret_cast<void*>(data), 64), 0);
    TransientAlloc c = stage_guest_upload(data, 32);
    EXPECT_NE(c.offset, a.offset) << "another length is another upload";
    zvt::ListWriter w(0x7200700000ull);
    u8 patch[4] = {9, 9, 9, 9};
    // The update goes through the interpreter and not straight to memory, because it is the
    // interpreter's write that tells the upload memo its copies are out of date.
    w.var(NVN_OP_UPDATE_UNIFORMS, patch, 4, {data, 64, 0, 4});
    w.end();
    exec_list(w.handle(), 0);
    TransientAlloc d = stage_guest_upload(data, 64);
    EXPECT_NE(d.offset, a.offset) << "an update voids the memo";
    EXPECT_EQ(static_cast<const u8*>(d.mapped)[0], 9);
    StageStats s1 = stage_stats();
    // The three uploads are a, c and d; b is the one hit.
    EXPECT_EQ(s1.uploads - s0.uploads, 3u);
    EXPECT_EQ(s1.memo_hits - s0.memo_hits, 1u);
    // The next submission uploads again.
    vk_full_barrier(vk_cmd());
    renderer_submit();
    TransientAlloc e = stage_guest_upload(data, 64);
    EXPECT_EQ(stage_stats().uploads - s1.uploads, 1u);
    (void)e;
}

TEST_F(ExecDisplay, AStageSetIsReusedUntilWhatItHoldsChanges) {
    ShaderProgram* p = prog_new(false);
    const ReflectedBinding bindings[] = {
        {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
        {0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 18, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 19, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
        {1, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},  // another set: not built here
    };
    memcpy(p->bindings, bindings, sizeof bindings);
    p->nbindings = 5;
    p->dyn_uniform = 1;
    VkDescriptorSetLayout layout = vk_set_layout(p->bindings, p->nbindings, 0, VK_SHADER_STAGE_VERTEX_BIT);
    XlatResult xr{};
    xr.cb_size[0] = 512;
    xr.cb_size[3] = 64;
    u64 data = 0x7200800000ull;
    memset(reinterpret_cast<void*>(data), 7, 256);
    // Only slot 0 gets a range. Slot 3 is also among the bindings but has nothing bound, so the
    // set has to be valid with that buffer missing.
    st.uniform[NVN_STAGE_VERTEX][0] = {data, 64};
    renderer_flush();
    // Each call adds its offsets after the earlier ones and moves count on. At two per call, the
    // four calls in this test fill the eight places exactly, so another call needs a larger array
    // or a reset count.
    u32 offsets[8], count = 0;
    StageSetArgs a{p, layout, 0, NVN_STAGE_VERTEX, &xr, nullptr, nullptr, {0, 0, 0}, offsets, &count, nullptr};
    StageSetStats s0 = stage_set_stats();
    VkDescriptorSet first = stage_set(a);
    EXPECT_EQ(count, 2u) << "one offset per dynamic buffer";
    VkDescriptorSet second = stage_set(a);
    EXPECT_EQ(second, first);
    EXPECT_EQ(count, 4u);
    StageSetStats s1 = stage_set_stats();
    EXPECT_EQ(s1.sets_new - s0.sets_new, 1u);
    EXPECT_EQ(s1.sets_reused - s0.sets_reused, 1u);
    // Another uniform range is another set.
    st.uniform[NVN_STAGE_VERTEX][0] = {data + 128, 64};
    stage_set(a);
    EXPECT_EQ(stage_set_stats().sets_new - s1.sets_new, 1u);
    // The next submission starts over.
    vk_full_barrier(vk_cmd());
    renderer_submit();
    stage_set(a);
    // Counted from s1, so it includes the set made for the other range as well as the one made
    // here.
    EXPECT_EQ(stage_set_stats().sets_new - s1.sets_new, 2u);
    rec_destroy_set_layout(layout);
}

// The recorder makes sets when it replays a submission: a layout destroyed before then must still
// serve the requests made earlier, and its recycled sets must never serve a later layout that
// happens to get the same handle.
TEST_F(ExecDisplay, ADestroyedSetLayoutServesEarlierRequestsAndIsNeverRecycled) {
    const ReflectedBinding bindings[] = {{0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}};
    VkDescriptorSetLayout layout = vk_set_layout(bindings, 1, 0, VK_SHADER_STAGE_VERTEX_BIT);
    // The flush after the submission waits until the recorder has replayed it, since the sets
    // exist only from then on and the counts below would otherwise be read too early.
    auto submit = [] {
        vk_full_barrier(vk_cmd());
        renderer_submit();
        renderer_flush();
    };
    rec_alloc_set((u32)vk_cur_slot(), layout);
    submit();
    EXPECT_GE(rec_sets_held(layout), 1u) << "kept for the slot's next use";
    rec_alloc_set((u32)vk_cur_slot(), layout);
    // Destroyed between the request and its replay. The request must still get a valid set, and
    // afterwards none may be held under this handle.
    rec_destroy_set_layout(layout);
    submit();
    EXPECT_EQ(rec_sets_held(layout), 0u);
    EXPECT_EQ(vk_validation_messages(), 0u);
}

// A debug frame saves each pass's first colour target where the pass begins and where it ends,
// numbered in order; outside one nothing is saved.
TEST_F(ExecDisplay, DebugFramesSaveEachPassWhereItBeginsAndEnds) {
    FakeTex a, b;
    make_tex(a, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 8, 8);
    make_tex(b, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 8, 8);
    const float red[4] = {1, 0, 0, 1};
    // Two passes: switching from a to b ends the first, and the explicit end closes the second, so
    // that its closing picture is saved before the results are read.
    auto run = [&](u64 at) {
        ListWriter w(at);
        w.targets({a.nvn()}, nullptr);
        w.clear_color(0, red, 15);
        w.targets({b.nvn()}, nullptr);
        w.clear_color(0, red, 15);
        w.end();
        exec_list(w.handle(), 0);
        vk_end_pass_at(0);
    };
    g_saved.clear();
    run(0x7200E00000ull);
    EXPECT_TRUE(g_saved.empty());
    g_debug_frame = true;
    run(0x7200F00000ull);
    // Switched off before the first ASSERT, which can leave the test early and would leave debug
    // frames on for later tests.
    g_debug_frame = false;
    ASSERT_EQ(g_saved.size(), 4u);
    int n = -1;
    // Passes are numbered on from earlier ones, so the first number is read from the path and not
    // assumed.
    ASSERT_EQ(sscanf(g_saved[0].second.c_str(), "build/pass_%d_begin.png", &n), 1) << g_saved[0].second;
    char want[64];
    const std::pair<NvnTexture*, const char*> order[] = {
        {a.nvn(), "build/pass_%03d_begin.png"}, {a.nvn(), "build/pass_%03d.png"},
        {b.nvn(), "build/pass_%03d_begin.png"}, {b.nvn(), "build/pass_%03d.png"}};
    for (u32 i = 0; i < 4; i++) {
        // i / 2 gives 0, 0, 1, 1, so with n = 12 the paths are 012 begin, 012, 013 begin, 013.
        snprintf(want, sizeof want, order[i].second, n + (int)i / 2);
        EXPECT_EQ(g_saved[i].second, want);
        EXPECT_EQ(g_saved[i].first, order[i].first);
    }
    free_tex(a);
    free_tex(b);
}

}  // namespace
