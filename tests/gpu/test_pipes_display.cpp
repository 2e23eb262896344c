// Shader programs, compute shaders and graphics pipelines built on the workers from translated
// Maxwell stages, drawn on lavapipe with the validation layer; the pipeline cache's save rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "tests/gpu/pipes_test_util.h"
#include "tests/test_util.h"

namespace {

constexpr u32 NVN_ATTR_RGBA32F = 46;
constexpr u32 NVN_RGBA8UI = 39, NVN_RGBA8 = 37, NVN_R32UI = 11;
// Passed as the fragment stage's `out_type[0]` by the quad test, because Vulkan wants a fragment
// output's numeric type to match its attachment and that pipeline draws to an RGBA8UI target.
constexpr u32 TYPE_UINT = 2;

class PipesDisplay : public ::testing::Test {
protected:
    // One run folder and one window serve the whole suite; the cache test relies on this working
    // directory for its relative `cache/` paths.
    static inline zvt::TempDir* s_dir;
    static void SetUpTestSuite() {
        s_dir = new zvt::TempDir(nullptr, "zv_pipes_");
        // A failed assertion returns from this function at once, so the window is not opened
        // outside the run folder.
        ASSERT_TRUE(zvt::enter_run_dir(*s_dir));
        // Must be set before `ui_window_init`, so that it is in the environment when the window is
        // made.
        setenv("YQVUZURA_HIDDEN", "1", 1);
        ui_window_init();
    }
    static void TearDownTestSuite() { ASSERT_TRUE(pt::end_run_dir(s_dir)); }
    // Errors only: Debian 12's validation layer warns about the Invariant decoration that glslang
    // puts on the gl_PerVertex member for "invariant gl_Position" (a newer validator accepts it).
    void TearDown() override { EXPECT_EQ(vk_validation_errors(), 0u) << "the validation layer found errors"; }
};

// A program from two stage images, translated now and built on the workers.
ShaderProgram* build_program(const masm::Image& vs, const masm::Image& fs, u8 out_type) {
    ShaderProgram* p = prog_new(false);
    // The program keeps what `data()` returns, so the callers hold both images as locals until the
    // build has finished.
    p->vcode = vs.data(), p->fcode = fs.data();
    p->vsize = vs.size, p->fsize = fs.size;
    p->vconst = vs.const_size(), p->fconst = fs.const_size();
    p->vopt.glsl = p->fopt.glsl = 1;
    p->fopt.out_type[0] = out_type;
    // No job is queued after a failed translation. The program is returned either way, and callers
    // must check its state before using it.
    if (!translate_program_now(p)) return p;
    run_job(compile_program, p);
    pt::wait_state(p->state);
    return p;
}

TEST_F(PipesDisplay, TranslatedQuadIsDrawnWithTheFragmentStagesColour) {
    masm::Image vs = pt::passthrough_vs(), fs = pt::constant_fs(200, 100, 50, 255);
    ShaderProgram* p = build_program(vs, fs, TYPE_UINT);
    ASSERT_EQ(p->state.load(), BUILD_READY);

    VertexInputDesc vid;
    // `vid` is passed on to the draw, so the vertex input there is the one the pipeline was made
    // with.
    PipelineRecord* rec = pt::rgba8ui_pipeline(p, &vid);
    ASSERT_EQ(pt::wait_state(rec->state), BUILD_READY);

    // Two triangles over the left half of a 16 x 8 target.
    const float quad[6][4] = {{-1, -1, 0, 1}, {0, -1, 0, 1}, {0, 1, 0, 1}, {-1, -1, 0, 1}, {0, 1, 0, 1}, {-1, 1, 0, 1}};
    // Differs from the fragment colour in every channel, so an untouched pixel can't be taken for
    // a drawn one.
    const u32 clear[4] = {1, 2, 3, 4};
    pt::HostBuffer out(16 * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    pt::draw_rgba8ui(rec->pipe, vid, quad, 6, 16, 8, clear, out);
    const u8* px = (const u8*)out.map;
    int left = 0, right = 0;
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++) {
            // Four bytes a pixel, rows tightly packed: pixel (3, 2) starts at byte 4 * (2 * 16 +
            // 3) = 140.
            const u8* c = px + 4 * (y * 16 + x);
            // The quad's right edge at clip x = 0 falls on pixel edge 8 of 16, so column 7 is
            // covered and column 8 is not. Each half has 8 * 8 = 64 pixels, and one counts only if
            // all four channels match.
            if (x < 8) left += c[0] == 200 && c[1] == 100 && c[2] == 50 && c[3] == 255;
            else right += c[0] == 1 && c[1] == 2 && c[2] == 3 && c[3] == 4;
        }
    EXPECT_EQ(left, 64) << "the quad's pixels";
    EXPECT_EQ(right, 64) << "the cleared pixels beside it";
}

TEST_F(PipesDisplay, ComputeShaderBuildsOnTheWorkersAndABadOneFailsAtTranslation) {
    masm::Image cs = pt::small_cs(0x1234);
    ShaderProgram* p = prog_new(true);
    p->local[0] = 8, p->local[1] = p->local[2] = 1;
    ASSERT_TRUE(translate_compute(p, cs.data(), cs.size, 0xc0de));
    run_job(build_compute, p);
    EXPECT_EQ(pt::wait_state(p->state), BUILD_READY);
    EXPECT_NE(p->cs_pipe, VK_NULL_HANDLE);
    EXPECT_NE(p->layout, VK_NULL_HANDLE);
    EXPECT_GE(pipe_workers_running(), 4);

    // A zero word decodes as no known instruction: translation fails, the program is failed at once.
    std::vector<u64> junk = {masm::SCHED_DEFAULT, 0, 0, 0};
    ShaderProgram* bad = prog_new(true);
    bad->local[0] = bad->local[1] = bad->local[2] = 1;
    // The size is in bytes: four 64-bit words make 32.
    EXPECT_FALSE(translate_compute(bad, junk.data(), (u32)(junk.size() * 8), 0xbad));
    // Read without waiting, since no job was queued: the failed translation itself must have set
    // the state.
    EXPECT_EQ(bad->state.load(), BUILD_FAILED);
}

TEST_F(PipesDisplay, KeyFillReadsMissingAttributesFromTheDummyStreamAndMasksWhatTheShaderCannotWrite) {
    masm::Image vs = [] {
        using namespace masm;
        Program p(Program::Kind::Graphics);
        p.op(ald(0, 0x80, 4));   // attribute 0
        p.op(ald(4, 0xB0, 4));   // attribute 3, which the draw does not give
        // Adds attribute 3's first component into the position, so the second load feeds an
        // output.
        p.op(fadd(0, 0, reg(4)));
        p.op(ast(0, 0x70, 4));
        p.op(exit_());
        return p.finish();
    }();
    // Target 0 written, target 1 not.
    masm::Image fs = pt::constant_fs(1, 2, 3, 4);
    // Only keys are filled from this program and no pipeline is built, so the same program can
    // serve both the normalized and the integer case.
    ShaderProgram* p = build_program(vs, fs, 0);
    ASSERT_EQ(p->state.load(), BUILD_READY);
    // Bits 0 and 3, the two attributes loaded above; the checks on slot 3 below depend on it.
    ASSERT_EQ(p->vr->in_mask, 0x9u);

    const u32 attr[1] = {NVN_ATTR_RGBA32F};
    // 16 bytes hold one element of four 32-bit floats.
    const u32 stream[1][2] = {{16, 0}};
    u8 blend[8][8] = {};
    blend[0][1] = blend[0][3] = 5;  // source alpha
    blend[0][2] = blend[0][4] = 6;  // one minus source alpha
    struct Case {
        const char* what;
        u32 colour0;
        u32 vk0;
        bool blends;
    } cases[] = {
        {"a normalized target blends", NVN_RGBA8, VK_FORMAT_R8G8B8A8_UNORM, true},
        {"an integer target never blends", NVN_R32UI, VK_FORMAT_R32_UINT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Target 1 has the same format in both cases, so only target 0's format can change the
        // blend result.
        const u32 nvn[8] = {c.colour0, NVN_RGBA8};
        const u32 vk[8] = {c.vk0, VK_FORMAT_R8G8B8A8_UNORM};
        // Filled by position, so the values must follow the order of `PipeKeyInput`'s fields.
        PipeKeyInput in{attr, 1, stream, 1, nvn, 0xFF, 0x3, blend, 0, 2, 1};
        PipelineKey key;
        VertexInputDesc vid;
        pipe_key_fill(&key, p, &in, vk, 2, 0, 0, 1, &vid);
        EXPECT_EQ(vid.attr_mask, 0x9u);
        EXPECT_EQ(vid.stream[3], PIPE_DUMMY_STREAM);
        EXPECT_EQ(vid.fmt[3], (u32)VK_FORMAT_R32G32B32A32_SFLOAT);
        // With a stride of zero every vertex reads the same bytes, so the dummy stream needs no
        // data per vertex.
        EXPECT_EQ(vid.strides[PIPE_DUMMY_STREAM], 0u);
        EXPECT_EQ(vid.stream_mask, 1u | 1u << PIPE_DUMMY_STREAM);
        EXPECT_EQ(key.write_masks[0], 0xFu);
        EXPECT_EQ(key.write_masks[1], 0u) << "the fragment stage writes nothing to target 1";
        // Integer formats can't be blended in Vulkan, so the bit must be clear even though the
        // blend factors are given.
        EXPECT_EQ((key.blend_mask & 1) != 0, c.blends);
        EXPECT_EQ((key.blend_mask >> 1) & 1, 1) << "target 1's blending stays in the key";
    }
}

TEST_F(PipesDisplay, TwoSavesWithoutNewPipelinesWriteTheCacheOnce) {
    masm::Image cs = pt::small_cs(0x777);
    ShaderProgram* p = prog_new(true);
    p->local[0] = p->local[1] = p->local[2] = 1;
    ASSERT_TRUE(translate_compute(p, cs.data(), cs.size, 0x777));
    // A pipeline built here gives the first save something new to write, whichever tests ran
    // before.
    run_job(build_compute, p);
    ASSERT_EQ(pt::wait_state(p->state), BUILD_READY);
    vk_pipeline_cache_save();
    ASSERT_TRUE(std::filesystem::exists("cache/vk_pipelines.bin"));
    char tag[512];
    pipeline_cache_tag(tag);
    EXPECT_TRUE(shader_cache_tag_ok("cache/vk_pipelines.bin.tag", tag));
    // With the file gone, a second write would show by bringing it back.
    std::filesystem::remove("cache/vk_pipelines.bin");
    vk_pipeline_cache_save();
    EXPECT_FALSE(std::filesystem::exists("cache/vk_pipelines.bin")) << "nothing new, nothing written";
}

// Runs the probe driver in a fresh folder with the switches given; its exit status and log.
std::pair<int, std::string> run_probe_driver(const std::string& env) {
    zvt::TempDir run(nullptr, "zv_probe_");
    // `env` is left unquoted so the shell reads it as variable assignments for the driver. The
    // log's relative name resolves after the `cd`, inside the fresh folder.
    std::string cmd = "cd '" + run.path + "' && " + env + " YQVUZURA_HIDDEN=1 YQVUZURA_SETTINGS='" +
                      (run / "zorvrecomp.ini") + "' '" ZV_PROBE_DRIVER "' >/dev/null 2>probe.log";
    int st = system(cmd.c_str());
    // A status that is not a normal exit, including -1 from `system` itself, becomes -1 and so
    // fails a check for 0.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, zvt::read_file(run / "probe.log")};
}

TEST_F(PipesDisplay, TheLibraryProbeMeasuresPreparedPipelinesEveryWay) {
    auto [code, log] = run_probe_driver("YQVUZURA_VK_GPL_PROBE=2");
    ASSERT_EQ(code, 0) << log;
    // The 2 in both messages is the count asked for in the switch, so the three must change
    // together.
    EXPECT_NE(log.find("[gpl] probe: building 2 prepared pipelines three ways"), std::string::npos) << log;
    EXPECT_NE(log.find("[gpl] probe summary, 2 pipelines"), std::string::npos) << log;
    EXPECT_EQ(log.find("build failed"), std::string::npos) << log;
    // The driver is a separate process whose validation errors `TearDown` can't count, so they are
    // looked for in its log. An empty log would pass these last two checks, but the two before
    // them rule it out.
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
}

}  // namespace
