// Programs at draw time and feedback snapshots on a real device (lavapipe under validation):
// programs translated on the translator thread and compiled on the workers, drawn and read back;
// a program whose code changed drawn with its new translation; snapshots taken once per write of
// their source, reused until then, and holding the pixels of the moment they were taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/draw/debug.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/textures/save_texture.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"
#include "tests/gpu/draw_parts_test_util.h"
#include "tests/gpu/pipes_test_util.h"

namespace {

// What the three functions below answer from. Those functions stay outside the unnamed namespace
// because the renderer's code has to link to them.
bool g_trace;
// Stays at ~0u except in the debug frame case, which sets it per draw and puts it back itself, as
// TearDown does not.
u32 g_pass_no = ~0u;
// Paths in the order they were asked for. Nothing empties it between tests, so a case that counts
// pictures clears it first.
std::vector<std::string> g_saved;

}  // namespace

// The copy trace, on while a test asks for it.
bool ct_on() { return g_trace; }
// The pass number the test says is open.
u32 debug_pass_no() { return g_pass_no; }
// Saving a texture: only noted.
bool renderer_save_texture_tex(NvnTexture*, const char* path, u32) {
    g_saved.push_back(path);
    return true;
}

namespace {

constexpr u32 TYPE_UINT = 2;
// The expected trace text "16x8" and the PGM header "P5 16 8 255" spell these numbers out, so a
// change here must be made there too.
constexpr u32 W = 16, H = 8;

class DrawPartsDisplay : public ::testing::Test {
protected:
    // Made in SetUpTestSuite and handed to end_run_dir in TearDownTestSuite, so one run directory
    // serves the whole suite.
    static inline zvt::TempDir* s_dir;
    static void SetUpTestSuite() {
        s_dir = new zvt::TempDir(nullptr, "zv_drawparts_");
        ASSERT_TRUE(zvt::enter_run_dir(*s_dir));
        // Set before the window is initialised, as a later change to the environment would come
        // too late for that call.
        setenv("YQVUZURA_HIDDEN", "1", 1);
        ui_window_init();
    }
    static void TearDownTestSuite() { ASSERT_TRUE(pt::end_run_dir(s_dir)); }
    void SetUp() override {
        draw_programs_reset();
        st_defaults();
        // With no budget build_wait answers at once, so a test that needs a finished build waits
        // with pt::wait_state instead.
        build_wait_budget_set(0);
    }
    void TearDown() override {
        // A test may leave its pass open, as the last round of the debug frame case does. It is
        // closed first so that the barrier is recorded outside it, and the flush comes before the
        // error count is read, so that what the test recorded last is submitted by then.
        vk_end_pass_at(0);
        vk_full_barrier(vk_cmd());
        renderer_flush();
        // Cleared here as well because a failed ASSERT leaves the test body early, and the next
        // test would otherwise run with tracing or the debug frame still on.
        g_trace = false;
        g_debug_frame = false;
        EXPECT_EQ(vk_validation_errors(), 0u) << "the validation layer found errors";
    }
};

// A stage entry's code size as a game's program gives it: the assembled code without the
// assembler's zero padding, in whole groups of a control word and three instructions.
constexpr u32 GROUP_BYTES = 32;
u32 code_size(const masm::Image& m) {
    // Starts from the smaller of the stated size and the bytes present, so the backward scan
    // cannot read outside the vector. An image of nothing but zeros ends at 0.
    u32 end = m.size < m.bytes.size() ? m.size : (u32)m.bytes.size();
    while (end && !m.bytes[end - 1]) end--;
    // Rounding up gives back zero bytes that belong to the last group and were trimmed with the
    // padding. If the last non-zero byte is at index 69, end is 70, (70 + 31) / 32 is 3, and the
    // size is 96.
    return (end + GROUP_BYTES - 1) / GROUP_BYTES * GROUP_BYTES;
}

// Draws a quad over the whole target with the program and answers the target's first texel.
u32 draw_texel(ShaderProgram* p) {
    VertexInputDesc vid;
    PipelineRecord* rec = pt::rgba8ui_pipeline(p, &vid);
    // A pipeline that did not build gives 0, the same value as the cleared target. The callers
    // expect non-zero colours, so a failed build and a draw that left no pixels both show up as a
    // mismatch.
    if (pt::wait_state(rec->state) != BUILD_READY) return 0;
    // Two triangles sharing the diagonal from (-1, -1) to (1, 1), in clip space with w = 1, which
    // together cover the viewport.
    const float quad[6][4] = {{-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}, {-1, -1, 0, 1}, {1, 1, 0, 1}, {-1, 1, 0, 1}};
    const u32 clear[4] = {};
    pt::HostBuffer out(W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    pt::draw_rgba8ui(rec->pipe, vid, quad, 6, W, H, clear, out);
    u32 texel;
    memcpy(&texel, out.map, 4);
    return texel;
}

// Red goes in the lowest byte, which matches RGBA8 texels read as a little-endian u32: rgba(200,
// 100, 50, 255) is 0xFF3264C8. Nothing is masked, so each argument must be at most 255.
constexpr u32 rgba(u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | a << 24; }

TEST_F(DrawPartsDisplay, NewProgramsTranslateOffThreadAndChangedCodeIsDrawnAnew) {
    masm::Image vs = pt::passthrough_vs();
    masm::Image fs_a = pt::constant_fs(200, 100, 50, 255), fs_b = pt::constant_fs(10, 20, 30, 40, 3);
    // The two programs will share one code address, so they are made to differ in code size as
    // well as in colour.
    ASSERT_NE(code_size(fs_a), code_size(fs_b));
    // The game's shader memory: the second program's code is loaded where the first one's was.
    std::vector<u8> fs_code(std::max(fs_a.bytes.size(), fs_b.bytes.size()));
    // The buffer already has room for the larger program, so loading the second one does not
    // reallocate it, and the address given to both FakePrograms stays valid.
    memcpy(fs_code.data(), fs_a.bytes.data(), fs_a.bytes.size());
    dpt::FakeProgram first(0x21), second(0x22);
    first.point(vs.data(), code_size(vs), fs_code.data(), code_size(fs_a));
    second.point(vs.data(), code_size(vs), fs_code.data(), code_size(fs_b));
    XlatOptions v = dpt::options(), f = dpt::options(TYPE_UINT);

    // Nobody ever stores to this state, so a build_wait that really waited for it would not see it
    // finish.
    std::atomic<u32> never{BUILD_BUSY};
    ShaderProgram* a = get_program(&first.nvn, &v, &f);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(build_wait(&never)) << "with a 0 ms budget nothing waits";
    ASSERT_EQ(pt::wait_state(a->state), BUILD_READY) << "translated on the translator thread, built on the workers";
    EXPECT_TRUE(build_wait(&a->state)) << "the next frame draws it";
    // The counter runs on for the whole process, so only its growth over the one repeated lookup
    // is compared.
    u64 memo0 = g_rstat.prof_prog_memo.load();
    EXPECT_EQ(get_program(&first.nvn, &v, &f), a);
    EXPECT_EQ(g_rstat.prof_prog_memo.load() - memo0, 1u);
    EXPECT_EQ(draw_texel(a), rgba(200, 100, 50, 255));

    // Overwrites the code in place, after the first program has been drawn and read back. If the
    // new code is shorter, a tail of the old stays behind it, outside the size given to the second
    // program.
    memcpy(fs_code.data(), fs_b.bytes.data(), fs_b.bytes.size());
    ShaderProgram* b = get_program(&second.nvn, &v, &f);
    ASSERT_NE(b, a) << "the old translation is never drawn again";
    ASSERT_EQ(pt::wait_state(b->state), BUILD_READY);
    EXPECT_EQ(draw_texel(b), rgba(10, 20, 30, 40));
    EXPECT_EQ(get_program(&second.nvn, &v, &f), b);
    EXPECT_EQ(prog_table_count(), 1u) << "one pair of code addresses, one entry";
    EXPECT_EQ(translator_jobs_pending(), 0u);
}

// ---- Feedback snapshots ----------------------------------------------------------------------------

constexpr u32 SAMPLER_SHIFT = 20;
constexpr u32 HANDLE_SLOT0_AT = 32;  // handle offset of bound texture 0 in the texture constant buffer

// Textures, pool and program of the feedback cases; they live as long as the process, as the
// snapshot slots keep pointing at their textures.
struct FeedbackScene {
    NvnTexture target{}, other{}, depth{};
    // Slot 1 is the colour target, 2 a texture that is never bound as a target, and 4 the depth
    // target. Slots 0 and 3 stay null, and 3 serves as the empty slot of a test.
    NvnTextureSlot slots[5]{};
    NvnTexturePool pool{};
    dpt::FakeProgram prog{0x31};
    // A hand-filled translation result with a single texture. It takes the place of the program's
    // own, so the cases choose what is sampled without needing a shader that samples.
    XlatResult fr{};
    ShaderProgram* program = nullptr;
    FeedbackScene() {
        for (NvnTexture* t : {&target, &other}) {
            t->target = NVN_TARGET_2D, t->format = NVN_FORMAT_RGBA8, t->width = W, t->height = H;
            t->depth = t->levels = 1;
        }
        depth.target = NVN_TARGET_2D, depth.format = NVN_FORMAT_DEPTH32F_STENCIL8, depth.width = W, depth.height = H;
        depth.depth = depth.levels = 1;
        slots[1].texture = &target;
        slots[2].texture = &other;
        slots[4].texture = &depth;
        pool.slot_count = 5;
        pool.slots = slots;
        fr.tex_count = 1;
        fr.tex[0].handle_off = HANDLE_SLOT0_AT;
        XlatOptions v = dpt::options(), f = dpt::options(0);
        program = prog.prepare(&v, &f);
        // The program now points into this object, so the scene must neither move nor be destroyed
        // while the program can still be looked up.
        program->fr = &fr;
    }
    // The draw state: the target bound and sampled through texture slot `sampled`.
    void bind(u32 sampled) {
        st.program = &prog.nvn;
        st.rt.ncolor = 1;
        st.rt.color[0] = &target;
        st.rt.depth = &depth;
        st.texture_pool = &pool;
        // The handle holds the pool slot in its low 20 bits and the sampler number, here 1, above
        // them: slot 4 gives 0x100004.
        st.textures[NVN_STAGE_FRAGMENT][0] = sampled | 1u << SAMPLER_SHIFT;
        XlatOptions v = dpt::options(), f = dpt::options(0);
        // The options must equal those of the constructor so that the lookup answers the prepared
        // program, the one carrying the hand-filled result. A failure here returns from bind only,
        // and the calling test goes on.
        ASSERT_EQ(get_program(&prog.nvn, &v, &f), program);
    }
};

FeedbackScene& scene() {
    // Built on the first call, which comes from inside a test and so after the suite has
    // initialised the window. It is deliberately never deleted.
    static FeedbackScene* s = new FeedbackScene;
    return *s;
}

void fill(NvnTexture* t, float r, float g, float b) {
    // Vulkan allows this clear only outside a render pass, and the barrier orders it after earlier
    // work on the image. The snapshots are not told of the write: a caller that wants a new copy
    // must call snapshots_invalidate itself.
    vk_end_pass_at(0);
    VkCommandBuffer cmd = vk_cmd();
    vk_full_barrier(cmd);
    VkClearColorValue c{};
    c.float32[0] = r, c.float32[1] = g, c.float32[2] = b, c.float32[3] = 1;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rec_vkCmdClearColorImage(cmd, tex_backend(t)->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
}

void fill_depth(NvnTexture* t, float d) {
    vk_end_pass_at(0);
    VkCommandBuffer cmd = vk_cmd();
    vk_full_barrier(cmd);
    VkClearDepthStencilValue v{d, 0};
    // The format has depth and stencil, and both are cleared, the stencil to 0.
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    rec_vkCmdClearDepthStencilImage(cmd, tex_backend(t)->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
}

std::string file_text(const char* path) {
    // A file that cannot be opened gives an empty string, which then fails the caller's
    // comparison. Appending by length keeps the zero bytes that make up the pixels of these
    // pictures.
    std::string s;
    if (FILE* f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

// The first texel of an image the GPU wrote, after everything recorded so far.
u32 first_texel(const TexBackend* img) {
    // Unlike fill, this does not end an open pass, so it must be called outside one, where Vulkan
    // allows the copy. It reads four bytes and so suits colour formats of that texel size.
    VkCommandBuffer cmd = vk_cmd();
    vk_full_barrier(cmd);
    TransientAlloc rb = vk_readback(4);
    VkBufferImageCopy region{};
    region.bufferOffset = rb.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    rec_vkCmdCopyImageToBuffer(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
    // Until the flush the copy is only recorded, so the mapped memory must not be read before it.
    renderer_flush();
    u32 texel;
    memcpy(&texel, rb.mapped, 4);
    return texel;
}

TEST_F(DrawPartsDisplay, ASelfSamplingDrawTakesOneSnapshotPerWrite) {
    FeedbackScene& s = scene();
    // Slot 1 is the bound colour target itself, which makes the draw sample what it renders to.
    s.bind(1);
    g_trace = true;
    fill(&s.target, 1, 0, 0);
    // The label is kept with the write and comes back in the trace of the next copy, as the "(was
    // draw-colorwrite" check further down shows.
    snapshots_invalidate(&s.target, "clear-color");
    u64 copies0 = g_rstat.stat_feedback_copies.load();

    testing::internal::CaptureStderr();
    resolve_feedback();
    std::string first = testing::internal::GetCapturedStderr();
    ASSERT_EQ(nfeedback, 1u);
    EXPECT_EQ(feedback_tex[0], &s.target);
    ASSERT_NE(feedback_view[0], VK_NULL_HANDLE);
    EXPECT_EQ(feedback_view_of(NVN_STAGE_FRAGMENT, s.fr.tex[0]), feedback_view[0]) << "bound in the texture's place";
    EXPECT_NE(first.find("[ct] snapshot "), std::string::npos) << first;
    EXPECT_NE(first.find(" 16x8 (was "), std::string::npos) << first;
    const TexBackend* snap = feedback_snapshot(&s.target);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(first_texel(snap), rgba(255, 0, 0, 255));

    // Drawn over without a write the snapshot knows of: the same copy serves.
    VkImageView view = feedback_view[0];
    // Turns the target green without an invalidate. The snapshot staying red proves both that no
    // copy was made and that it has an image of its own.
    fill(&s.target, 0, 1, 0);
    resolve_feedback();
    EXPECT_EQ(g_rstat.stat_feedback_copies.load() - copies0, 1u) << "reused, not copied";
    EXPECT_EQ(feedback_view[0], view);
    EXPECT_EQ(first_texel(snap), rgba(255, 0, 0, 255)) << "the snapshot keeps the pixels of its moment";

    snapshots_invalidate(&s.target, "draw-colorwrite");
    testing::internal::CaptureStderr();
    resolve_feedback();
    std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_rstat.stat_feedback_copies.load() - copies0, 2u) << "one copy per write";
    EXPECT_NE(second.find("(was draw-colorwrite, si "), std::string::npos) << second;
    EXPECT_EQ(first_texel(feedback_snapshot(&s.target)), rgba(0, 255, 0, 255));

    snapshots_invalidate(nullptr, "compute");
    // The resolve before this left one snapshot bound, so a count of 0 afterwards shows that the
    // dispatch itself dropped it.
    dispatch_compute(0, 0, 0);
    EXPECT_EQ(nfeedback, 0u) << "a dispatch binds no snapshot";
}

TEST_F(DrawPartsDisplay, SamplingATextureThatIsNoTargetTakesNoSnapshot) {
    FeedbackScene& s = scene();
    s.bind(2);
    u64 copies0 = g_rstat.stat_feedback_copies.load();
    resolve_feedback();
    EXPECT_EQ(nfeedback, 0u);
    EXPECT_EQ(feedback_view_of(NVN_STAGE_FRAGMENT, s.fr.tex[0]), VK_NULL_HANDLE);
    EXPECT_EQ(g_rstat.stat_feedback_copies.load(), copies0);
    s.bind(3);  // an empty pool slot
    resolve_feedback();
    EXPECT_EQ(nfeedback, 0u);
}

TEST_F(DrawPartsDisplay, ATargetThatChangesSizeGetsItsSnapshotImageRemade) {
    FeedbackScene& s = scene();
    s.bind(1);
    fill(&s.target, 0, 0, 1);
    snapshots_invalidate(&s.target, "draw-colorwrite");
    resolve_feedback();
    ASSERT_EQ(nfeedback, 1u);
    ASSERT_EQ(feedback_snapshot(&s.target)->width, W);

    vk_end_pass_at(0);
    // The old image is given up before the width changes. The fill below then asks for the
    // texture's image again and gets one of the new size.
    backend_texture_destroyed(&s.target);
    s.target.width = 2 * W;
    fill(&s.target, 1, 1, 0);
    snapshots_invalidate(&s.target, "clear-color");
    resolve_feedback();
    ASSERT_EQ(nfeedback, 1u);
    EXPECT_EQ(feedback_snapshot(&s.target)->width, 2 * W);
    EXPECT_EQ(first_texel(feedback_snapshot(&s.target)), rgba(255, 255, 0, 255));
    vk_full_barrier(vk_cmd());
    renderer_flush();
    EXPECT_EQ(vk_collect_dead(), 0) << "the old image went once the GPU was done with it";
    // The scene is shared with other tests, so the wide image is dropped and the width put back,
    // and the next use starts from a 16-texel target again.
    vk_end_pass_at(0);
    backend_texture_destroyed(&s.target);
    s.target.width = W;
}

}  // namespace

namespace {

TEST_F(DrawPartsDisplay, ADepthTargetTestedAndWrittenKeepsTheSnapshotOfItsFirstDraw) {
    FeedbackScene& s = scene();
    s.bind(4);
    // Entry 0 turns the depth test on and entry 1 depth writes. The end of this test clears only
    // entry 1.
    st.depth_stencil[0] = st.depth_stencil[1] = 1;
    // 0.25 is exact in binary floating point, so the printed range can be compared as text.
    fill_depth(&s.depth, 0.25f);
    snapshots_invalidate(&s.depth, "clear-depth");
    g_debug_frame = true;
    u64 copies0 = g_rstat.stat_feedback_copies.load();
    testing::internal::CaptureStderr();
    resolve_feedback();
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(nfeedback, 1u);
    EXPECT_EQ(feedback_tex[0], &s.depth);
    EXPECT_EQ(g_rstat.stat_feedback_copies.load() - copies0, 1u);
    // A debug frame saves the source and the snapshot of a depth copy.
    std::string src = file_text("build/fbdepth_000_src.pgm"), snap = file_text("build/fbdepth_000_snap.pgm");
    // The file is this 12-byte header followed by one byte per texel, 16 * 8 = 128 of them, all
    // zero because the lowest and highest depth are the same.
    const std::string header = "P5 16 8 255\n";
    EXPECT_EQ(src, header + std::string(W * H, '\0')) << "one depth: every texel 0";
    EXPECT_EQ(snap, src);
    EXPECT_NE(out.find("[vk] saved build/fbdepth_000_snap.pgm (16x8 depth 0.250000..0.250000)"), std::string::npos) << out;
    // Switched off so that the copy made further down does not save pictures again.
    g_debug_frame = false;

    // The draw writes the depth it samples: later draws keep reading the snapshot taken before.
    snapshots_invalidate(&s.depth, "draw-depthwrite");
    resolve_feedback();
    EXPECT_EQ(g_rstat.stat_feedback_copies.load() - copies0, 1u);
    // No new write is reported here. The one noted above was held back while test and writes were
    // both on, and it causes the copy as soon as writes are off.
    st.depth_stencil[1] = 0;
    resolve_feedback();
    EXPECT_EQ(g_rstat.stat_feedback_copies.load() - copies0, 2u) << "without depth writes a written source is copied again";
}

// The debug frame also saves pictures where passes begin and end; these are the per-draw ones.
std::vector<std::string> draw_pictures() {
    std::vector<std::string> draws;
    // rfind with position 0 can match only at the start of the path, so this is a prefix test.
    for (const std::string& p : g_saved)
        if (p.rfind("build/draw_", 0) == 0) draws.push_back(p);
    return draws;
}

TEST_F(DrawPartsDisplay, ADebugFrameSavesEveryDrawOfTheChosenPass) {
    FeedbackScene& s = scene();
    s.bind(2);
    st.rt.depth = nullptr;
    // Chooses pass 3, which the cases below match or miss through g_pass_no.
    setenv("YQVUZURA_DEBUG_DRAWS", "3", 1);
    g_debug_frame = true;
    g_saved.clear();
    const struct {
        const char* what;
        u32 pass_no;
        bool saved;
    } cases[] = {{"the chosen pass", 3, true}, {"its next draw", 3, true}, {"another pass", 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_pass_no = c.pass_no;
        // Each round opens a pass of its own, because saving a picture has closed the one before.
        // The last round saves nothing and leaves its pass open for TearDown to end.
        begin_pass();
        ASSERT_TRUE(exec_in_pass());
        size_t before = draw_pictures().size();
        debug_draw_dump();
        EXPECT_EQ(draw_pictures().size() - before, c.saved ? 1u : 0u);
        EXPECT_EQ(exec_in_pass(), !c.saved) << "the pass ends for the picture";
        if (c.saved) {
            EXPECT_EQ(st.pass_restart, 1) << "the next draw opens the pass again";
        }
    }
    std::vector<std::string> draws = draw_pictures();
    ASSERT_EQ(draws.size(), 2u);
    // The number in the name counts saved draws from 0 and is not the pass number.
    EXPECT_EQ(draws[0], "build/draw_000.png");
    EXPECT_EQ(draws[1], "build/draw_001.png");
    g_pass_no = ~0u;
}

TEST_F(DrawPartsDisplay, AProfileMarksFirstDrawNamesItsFragmentHash) {
    // Switched on before the first mark and off again before the report, so the marks and draw
    // notes in between are what gets reported.
    g_gpuprof_frame = 1;
    gp_mark(vk_cmd(), "pass: scene");
    g_cur_fs_hash = 0xABC;
    debug_draw_profile_note();
    // The second draw has another hash, so the report can show that it raises the count to 2
    // without replacing the name.
    g_cur_fs_hash = 0xDEF;
    debug_draw_profile_note();
    gp_mark(vk_cmd(), "pass: hud");
    gp_mark(vk_cmd(), "end");
    g_gpuprof_frame = 0;
    testing::internal::CaptureStderr();
    vk_gpuprof_report();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("pass: scene, first fs 0000000000000abc, 2 draws\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("0000000000000def"), std::string::npos) << "only the first draw names itself\n" << out;
    EXPECT_NE(out.find("pass: hud\n"), std::string::npos) << "a mark without draws keeps its label\n" << out;
    g_cur_fs_hash = 0;
}

// Five targets, each sampled: four snapshots, the fifth read where it is.
TEST_F(DrawPartsDisplay, AtMostFourTexturesOfOneDrawAreSnapshotted) {
    constexpr u32 N = 5;
    // These are allocated once and never freed, for the same reason as the shared scene: snapshot
    // slots go on pointing at the textures after the test ends.
    static NvnTexture* targets = new NvnTexture[N]{};
    static NvnTextureSlot* slots = new NvnTextureSlot[N + 1]{};
    static NvnTexturePool* pool = new NvnTexturePool{0, (i32)(N + 1), slots};
    static dpt::FakeProgram* prog = new dpt::FakeProgram(0x41);
    static XlatResult* fr = new XlatResult{};
    XlatOptions v = dpt::options(), f = dpt::options(0);
    ShaderProgram* p = prog->prepare(&v, &f);
    p->fr = fr;
    fr->tex_count = N;
    st.program = &prog->nvn;
    st.rt.ncolor = N;
    st.texture_pool = pool;
    for (u32 i = 0; i < N; i++) {
        NvnTexture& t = targets[i];
        t.target = NVN_TARGET_2D, t.format = NVN_FORMAT_RGBA8, t.width = W, t.height = H, t.depth = t.levels = 1;
        // Pool slot 0 stays empty, so texture i sits in slot i + 1, and the handle below uses the
        // same number.
        slots[i + 1].texture = &t;
        st.rt.color[i] = &t;
        // Handles lie 8 bytes apart, so the five textures are at offsets 32, 40, 48, 56 and 64.
        fr->tex[i].handle_off = HANDLE_SLOT0_AT + 8 * i;
        st.textures[NVN_STAGE_FRAGMENT][i] = (i + 1) | 1u << SAMPLER_SHIFT;
        fill(&t, 0, 0, 0);
        snapshots_invalidate(&t, "clear-color");
    }
    ASSERT_EQ(get_program(&prog->nvn, &v, &f), p);
    resolve_feedback();
    ASSERT_EQ(nfeedback, FEEDBACK_MAX);
    // Snapshots are given out in texture order, so the one left without is the last, at index N -
    // 1.
    for (u32 i = 0; i < FEEDBACK_MAX; i++) EXPECT_EQ(feedback_tex[i], &targets[i]);
    EXPECT_EQ(feedback_view_of(NVN_STAGE_FRAGMENT, fr->tex[N - 1]), VK_NULL_HANDLE) << "the fifth is sampled directly";
}

}  // namespace
