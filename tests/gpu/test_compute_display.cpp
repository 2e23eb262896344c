// Compute dispatch on a real device (lavapipe under validation): command lists that bind a compute
// program and dispatch it; empty dispatches, the first dispatch of new code and the recorded one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "guest/kernel/kernel.h"
#include "nvn/objects.h"
#include "gpu/gmem/gmem.h"
#include "gpu/compute/compute.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/pipes_test_util.h"
#include "tests/test_util.h"

// The executor's entry points; its header names the NVN stages as the objects' header does, so the
// two cannot share this file.
void exec_list(NvnCmdHandle list, u32 depth);
void st_defaults();
void vk_end_pass_at(int site);

namespace {

zvt::TempDir* g_dir;
constexpr u64 HEAP_BYTES = 64ull << 20;

class ComputeDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The heap as one imported buffer.
        // 1x1x1 work groups are packed as on the phones that need it, so packed dispatches run here.
        setenv("YQVUZURA_VK_CS_FOLD", "1", 1);
        setenv("YQVUZURA_COPY_TRACE", "0", 1);  // frame 0: every dispatch here is traced
        zvt::exec_display_suite_setup(&g_dir, "zv_compute_");
        // The game's heap, imported for shaders that reach guest memory.
        window_mapped(GMEM_BASE, HEAP_BYTES);
        backend_guest_heap_prepare();
    }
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

// Each work group (x, y, z) of an 8 x 8 x 2 dispatch doubles word x + 8y + 64z of storage buffer 0,
// whose address the shader reads from the driver block like the console's constant buffer 0.
masm::Image doubling_cs() {
    using namespace masm;
    constexpr u32 SB0 = 784;  // storage slot 0's address in constant buffer 0
    Program p(Program::Kind::Compute);
    p.op(s2r(0, SR_CTAID_X));
    p.op(s2r(1, SR_CTAID_Y));
    p.op(s2r(5, SR_CTAID_Z));
    p.op(shl(1, 1, imm(3)));
    p.op(shl(5, 5, imm(6)));
    p.op(iadd(0, 0, reg(1)));
    p.op(iadd(0, 0, reg(5)));
    p.op(shl(0, 0, imm(2)));
    p.op(iadd(2, 0, cbuf(0, SB0)));
    p.op(mov(3, cbuf(0, SB0 + 4)));
    p.op(ldg(4, 2, 0, MemSize::B32, true));
    p.op(iadd(4, 4, reg(4)));
    p.op(stg(4, 2, 0, MemSize::B32, true));
    p.op(exit_());
    return p.finish();
}

void run_bound_dispatch(u64 list_at, NvnProgram* p, u64 array, u32 bytes, u32 x, u32 y, u32 z) {
    zvt::ListWriter w(list_at);
    w.rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)p, 1u << NVN_STAGE_COMPUTE});
    const u64 range[2] = {array, bytes};
    w.var(NVN_OP_STORAGE_BUFFERS, range, sizeof range, {NVN_STAGE_COMPUTE, 0, 1});
    w.rec(NVN_OP_DISPATCH, NVN_CMD_BASE_SIZE, {x, y, z});
    w.end();
    exec_list(w.handle(), 0);
    renderer_flush();
}

TEST_F(ComputeDisplay, ADispatchDoublesAGuestArrayVisibleAfterTheFencePackedOrNot) {
    constexpr u32 N = 8 * 8 * 2;
    NvnProgram* p = compute_program(0x7201100000ull, doubling_cs());
    const u64 array = GMEM_BASE + 0x100000;
    u32* words = reinterpret_cast<u32*>(array);
    for (u32 i = 0; i < N; i++) words[i] = i + 1;
    words[N] = 0xC0FFEE;  // just past the bound range
    u64 d0 = g_rstat.stat_dispatches.load();
    run_bound_dispatch(0x7201200000ull, p, array, 4 * N, 8, 8, 2);
    ShaderProgram* prog = cs_table_find(reinterpret_cast<const void*>(p->stages[NVN_STAGE_COMPUTE].data));
    ASSERT_NE(prog, nullptr);
    ASSERT_EQ(pt::wait_state(prog->state), BUILD_READY);
    run_bound_dispatch(0x7201200000ull, p, array, 4 * N, 8, 8, 2);
    // Once the packed pipeline of this size is ready, the same dispatch runs folded.
    ASSERT_NE(prog->fold_mod, nullptr) << "a 1x1x1 shader is packed";
    for (int i = 0; i < 60000 && !cs_fold_ready(prog, 8, 8, 2); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(cs_fold_ready(prog, 8, 8, 2));
    run_bound_dispatch(0x7201200000ull, p, array, 4 * N, 8, 8, 2);
    u32 k = (u32)(g_rstat.stat_dispatches.load() - d0);
    ASSERT_GE(k, 2u);
    for (u32 i = 0; i < N; i++) ASSERT_EQ(words[i], (i + 1) << k) << "word " << i << " after " << k << " dispatches";
    EXPECT_EQ(words[N], 0xC0FFEEu) << "nothing past the bound range changes";
}

}  // namespace
