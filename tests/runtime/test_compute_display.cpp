// Compute dispatch on a real device (lavapipe under validation): command lists that bind a compute
// program and dispatch it; empty dispatches, the first dispatch of new code and the recorded one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/nvn/objects.h"
#include "runtime/nvn/vulkan/compute.h"
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/pipes.h"
#include "runtime/nvn/vulkan/stats.h"
#include "runtime/nvn/vulkan/submit.h"
#include "tests/runtime/exec_display_util.h"
#include "tests/runtime/pipes_test_util.h"
#include "tests/test_util.h"

// The executor's entry points; its header names the NVN stages as the objects' header does, so the
// two cannot share this file.
void exec_list(NvnCmdHandle list, u32 depth);
void st_defaults();
void vk_end_pass_at(int site);

namespace {

zvt::TempDir* g_dir;

class ComputeDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvt::exec_display_suite_setup(&g_dir, "zv_compute_"); }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void SetUp() override { st_defaults(); }
    void TearDown() override {
        vk_end_pass_at(0);
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

// A program in guest memory at where whose compute stage is the image, copied just after it.
NvnProgram* compute_program(u64 where, const masm::Image& cs) {
    auto* p = reinterpret_cast<NvnProgram*>(where);
    memset(p, 0, sizeof *p);
    u8* code = reinterpret_cast<u8*>(where + 0x1000);
    memcpy(code, cs.data(), cs.bytes.size());
    NvnProgramStage& s = p->stages[NVN_STAGE_COMPUTE];
    s.stage = NVN_STAGE_COMPUTE;
    s.data = (u64)(uintptr_t)code;
    s.code_size = (u32)cs.bytes.size() - cs.const_size();
    s.second_size = cs.const_size();
    p->stage_mask = 1u << NVN_STAGE_COMPUTE;
    return p;
}

void run_dispatch(u64 list_at, NvnProgram* p, u32 x, u32 y, u32 z) {
    zvt::ListWriter w(list_at);
    w.rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)p, 1u << NVN_STAGE_COMPUTE});
    w.rec(NVN_OP_DISPATCH, NVN_CMD_BASE_SIZE, {x, y, z});
    w.end();
    exec_list(w.handle(), 0);
}

struct Counts {
    u64 dispatches, skipped;
    size_t programs;
};
Counts counts() {
    return {g_rstat.stat_dispatches.load(), g_rstat.stat_skipped.load(), cs_table_count()};
}

TEST_F(ComputeDisplay, AnEmptyDispatchRecordsAndCountsNothing) {
    NvnProgram* p = compute_program(0x7200900000ull, pt::small_cs(0x5150));
    Counts c0 = counts();
    const u32 sizes[][3] = {{0, 4, 4}, {4, 0, 4}, {4, 4, 0}};
    for (const auto& s : sizes) run_dispatch(0x7200a00000ull, p, s[0], s[1], s[2]);
    Counts c1 = counts();
    EXPECT_EQ(c1.dispatches, c0.dispatches);
    EXPECT_EQ(c1.skipped, c0.skipped);
    EXPECT_EQ(c1.programs, c0.programs) << "nothing is translated";
}

TEST_F(ComputeDisplay, NewCodeIsBuiltOnceAndItsDispatchIsRecordedWhenReady) {
    NvnProgram* p = compute_program(0x7200b00000ull, pt::small_cs(0x6161));
    Counts c0 = counts();
    run_dispatch(0x7200c00000ull, p, 2, 1, 1);
    Counts c1 = counts();
    EXPECT_EQ(c1.programs, c0.programs + 1);
    // The first dispatch never waits: it is skipped while building, or recorded if the build won.
    EXPECT_EQ((c1.dispatches - c0.dispatches) + (c1.skipped - c0.skipped), 1u);
    const void* code = reinterpret_cast<const void*>(p->stages[NVN_STAGE_COMPUTE].data);
    ShaderProgram* prog = cs_table_find(code);
    ASSERT_NE(prog, nullptr);
    ASSERT_EQ(pt::wait_state(prog->state), BUILD_READY);
    for (int i = 0; i < 3; i++) run_dispatch(0x7200c00000ull, p, 8, 8, 2);
    Counts c2 = counts();
    EXPECT_EQ(c2.dispatches - c1.dispatches, 3u);
    EXPECT_EQ(c2.skipped, c1.skipped);
    EXPECT_EQ(c2.programs, c1.programs) << "the program is memoised, not rebuilt";
    renderer_flush();
}

TEST_F(ComputeDisplay, CodeThatDoesNotTranslateIsSkippedAsFailedEveryTime) {
    masm::Image junk;
    junk.bytes.assign(32, 0);
    const u64 sched = masm::SCHED_DEFAULT;
    memcpy(junk.bytes.data(), &sched, 8);
    NvnProgram* p = compute_program(0x7200d00000ull, junk);
    Counts c0 = counts();
    for (int i = 0; i < 3; i++) run_dispatch(0x7200e00000ull, p, 1, 1, 1);
    Counts c1 = counts();
    EXPECT_EQ(c1.dispatches, c0.dispatches);
    EXPECT_EQ(c1.skipped - c0.skipped, 3u);
    EXPECT_EQ(c1.programs, c0.programs + 1) << "translated once, remembered as failed";
}

TEST_F(ComputeDisplay, AProgramWithoutComputeCodeIsSkippedAsMissingAStage) {
    auto* p = reinterpret_cast<NvnProgram*>(0x7200f00000ull);
    memset(p, 0, sizeof *p);
    Counts c0 = counts();
    run_dispatch(0x7201000000ull, p, 1, 1, 1);
    Counts c1 = counts();
    EXPECT_EQ(c1.skipped - c0.skipped, 1u);
    EXPECT_EQ(c1.programs, c0.programs);
}

}  // namespace
