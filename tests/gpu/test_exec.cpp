// The executor without a device: the state the interpreter stores, its bounds, the decisions
// taken at start-up and the pipeline resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gpu/exec/exec.h"
#include "gpu/exec/internal.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/interp/geo_copy.h"
#include "gpu/exec/seams_draw.h"
#include "tests/gpu/exec_test_util.h"

namespace {

// The pointers name no object and may only be stored and compared. Anything that read through one
// would read whatever lies at 0x1000 * n. Textures and programs can share a value, since
// fake_tex(2) and fake_prog(1) are both 0x2000.
NvnTexture* fake_tex(u64 n) { return reinterpret_cast<NvnTexture*>(0x1000 * n); }
NvnProgram* fake_prog(u64 n) { return reinterpret_cast<NvnProgram*>(0x2000 * n); }

TEST(Exec, DefaultsGiveFullViewportsUnboundedScissorsAndAllChannels) {
    // st is global and outlives a test, so the tests that look at it begin by resetting it. Here
    // the reset itself is under test.
    st_defaults();
    for (u32 i = 0; i < EXEC_VIEWPORTS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st.viewports[i][0], 0.0f);
        EXPECT_EQ(st.viewports[i][2], 1280.0f);
        EXPECT_EQ(st.viewports[i][3], 720.0f);
        EXPECT_EQ(st.scissors[i][2], 16384);
        EXPECT_EQ(st.scissors[i][3], 16384);
        EXPECT_EQ(st.depth_ranges[i][0], 0.0f);
        EXPECT_EQ(st.depth_ranges[i][1], 1.0f);
    }
    EXPECT_EQ(st.channel_mask, 0xFFFFFFFFu);
    EXPECT_EQ(st.stencil_write_mask[0], 255u);
    EXPECT_EQ(st.stencil_value_mask[1], 255u);
    EXPECT_EQ(st.depth_stencil[1], 1);  // depth write on
    EXPECT_EQ(st.depth_stencil[2], 2);
    // The first element of a blend slot is the slot's own number, the same number a blend record
    // carries to say which slot it sets.
    EXPECT_EQ(st.blend[5][0], 5);
    EXPECT_EQ(st.blend[5][1], 2);
}

TEST(Exec, BindingsStopAtTheEndOfTheirArrays) {
    st_defaults();
    zvt::ListWriter w(0x7100000000ull);
    u64 handles[40];
    for (u64 i = 0; i < 40; i++) handles[i] = 100 + i;
    // Slots 0 to 39 are asked for and a stage has 32. The last handle kept is handles[31] = 131,
    // and 132 to 139 must be dropped, not written into the next stage's row.
    w.var(NVN_OP_TEXTURES, handles, sizeof handles, {NVN_STAGE_FRAGMENT, 0, 40, 0, 0, 0, NVN_BIND_TEXTURE});
    u64 seps[2] = {7, 8};
    // Two handles from slot 255: 7 takes the last place, and 8 would fall on slot 0 of the
    // following stage, which is read back below.
    w.var(NVN_OP_TEXTURES, seps, sizeof seps, {NVN_STAGE_VERTEX, 255, 2, 0, 0, 0, NVN_BIND_SEPARATE_SAMPLER});
    u64 ranges[4] = {0x7000001000, 64, 0x7000002000, 128};
    w.var(NVN_OP_UNIFORM_BUFFERS, ranges, sizeof ranges, {NVN_STAGE_COMPUTE, 17, 2});
    // A stage number past the last must drop the whole record, because using it as an index would
    // write outside the array. The storage record after it is still expected to take effect.
    w.var(NVN_OP_UNIFORM_BUFFERS, ranges, sizeof ranges, {6, 0, 2});  // no such stage
    // A count larger than the record carries stores only what is there.
    w.var(NVN_OP_STORAGE_BUFFERS, ranges, sizeof ranges, {NVN_STAGE_VERTEX, 0, 1000});
    w.end();
    exec_list(w.handle(), 0);
    EXPECT_EQ(st.textures[NVN_STAGE_FRAGMENT][0], 100u);
    EXPECT_EQ(st.textures[NVN_STAGE_FRAGMENT][31], 131u);
    EXPECT_EQ(st.textures[NVN_STAGE_FRAGMENT + 1][0], 0u) << "handles past slot 31 spill into the next stage";
    EXPECT_EQ(st.sep_samplers[NVN_STAGE_VERTEX][255], 7u);
    EXPECT_EQ(st.sep_samplers[NVN_STAGE_VERTEX + 1][0], 0u);
    EXPECT_EQ(st.uniform[NVN_STAGE_COMPUTE][17].addr, 0x7000001000u);
    EXPECT_EQ(st.uniform[NVN_STAGE_COMPUTE][17].size, 64u);
    // The record carries 32 bytes, which is two ranges of 16. Entry 1 therefore holds size 128 and
    // entry 2 stays zero, although the count says 1000.
    EXPECT_EQ(st.storage[NVN_STAGE_VERTEX][1].size, 128u);
    EXPECT_EQ(st.storage[NVN_STAGE_VERTEX][2].size, 0u);
}

// A record whose count says more entries than it carries stores only those it carries, not the
// bytes of the record after it.
TEST(Exec, AnArrayRecordStoresOnlyTheEntriesItCarries) {
    st_defaults();
    zvt::ListWriter w(0x7100100000ull);
    const u64 one[2] = {0x7000003000, 48};
    // Sixteen bytes hold one address and size pair, while the count claims four buffers.
    w.var(NVN_OP_VERTEX_BUFFERS, one, sizeof one, {0, 4});
    const float vp[4] = {1, 2, 3, 4};
    // Four floats make one viewport, which goes to index 3. The claimed second one would go to
    // index 4, which must keep its default width.
    w.var(NVN_OP_VIEWPORTS, vp, sizeof vp, {3, 2});
    // Follows both: bytes that read as vertex buffers or viewports were they taken for entries.
    const u64 bait[8] = {0x7000004000, 64, 0x7000005000, 80, 0x7000006000, 96, 0x7000007000, 112};
    // The bait is a valid record of its own and lands in the uniform buffers, so it can reach the
    // vertex buffers or viewports only if an earlier record reads past its end.
    w.var(NVN_OP_UNIFORM_BUFFERS, bait, sizeof bait, {NVN_STAGE_VERTEX, 0, 4});
    w.end();
    exec_list(w.handle(), 0);
    EXPECT_EQ(st.vertex_buffers[0].addr, 0x7000003000u);
    for (u32 i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st.vertex_buffers[i].addr, 0u);
        EXPECT_EQ(st.vertex_buffers[i].size, 0u);
    }
    EXPECT_EQ(st.viewports[3][2], 3.0f);
    EXPECT_EQ(st.viewports[4][2], 1280.0f) << "the second viewport is not in the record";
}

TEST(Exec, ProgramBindingsFollowTheStageBits) {
    // The three flags tell which of the program pointers should move to the new program; the
    // others must keep the old one. Fragment bits alone move none of them, while a single earlier
    // graphics stage moves both the current and the graphics program.
    struct Case {
        const char* what;
        u64 bits;
        bool current, gfx, compute;
    } cases[] = {
        {"fragment only", 0x10, false, false, false},
        {"vertex and fragment", 0x11, true, true, false},
        {"tessellation control", 0x2, true, true, false},
        {"compute", 0x20, true, false, true},
        {"zero means every stage", 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st_defaults();
        // All three start at a known program, so a pointer left alone can be told from one that
        // was replaced and from one that was nulled.
        st.program = st.gfx_program = st.compute_program = fake_prog(1);
        zvt::ListWriter w(0x7100100000ull);
        w.rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)fake_prog(2), c.bits});
        w.end();
        exec_list(w.handle(), 0);
        EXPECT_EQ(st.program, c.current ? fake_prog(2) : fake_prog(1));
        EXPECT_EQ(st.gfx_program, c.gfx ? fake_prog(2) : fake_prog(1));
        EXPECT_EQ(st.compute_program, c.compute ? fake_prog(2) : fake_prog(1));
    }
}

TEST(Exec, OnlyAChangedTargetBlockRestartsThePass) {
    st_defaults();
    u8 view[NVN_VIEW_DESC_SIZE] = {};
    view[0] = 1;  // levels set
    zvt::ListWriter a(0x7100200000ull);
    a.targets({fake_tex(1), fake_tex(2)}, fake_tex(3), view);
    a.end();
    exec_list(a.handle(), 0);
    EXPECT_EQ(st.pass_restart, 1);
    EXPECT_EQ(st.rt.ncolor, 2u);
    // Cleared by hand so that the next list shows its own effect and not what the first one left
    // behind.
    st.pass_restart = 0;
    exec_list(a.handle(), 0);
    EXPECT_EQ(st.pass_restart, 0) << "the same targets and views";
    // The texture pointers stay the same, so a comparison of pointers alone would miss this
    // change. The view bytes have to be compared too.
    view[4] = 1;  // base level 1
    zvt::ListWriter b(0x7100300000ull);
    b.targets({fake_tex(1), fake_tex(2)}, fake_tex(3), view);
    b.end();
    exec_list(b.handle(), 0);
    EXPECT_EQ(st.pass_restart, 1) << "only the view's level changed";
    // A count above 8 is cut to 8; a negative count fills no slot.
    zvt::ListWriter c(0x7100400000ull);
    // Stored as an unsigned 64-bit value, -3 is enormous. Cutting it down without regard to its
    // sign would give 8 targets, not the 0 expected below.
    u8* r = c.rec(NVN_OP_RENDER_TARGETS, NVN_CMD_SIZE_TARGETS, {(u64)-3});
    (void)r;
    c.end();
    exec_list(c.handle(), 0);
    EXPECT_EQ(st.rt.ncolor, 0u);
}

TEST(Exec, StateRecordsLandInTheirFields) {
    st_defaults();
    zvt::ListWriter w(0x7100500000ull);
    // The first slot is a set of faces: 2 selects only index 1, so index 0 keeps its mask of 255,
    // and 3 in the next record selects both. The last slot says which stencil value is set.
    w.rec(NVN_OP_STENCIL, NVN_CMD_BASE_SIZE, {2, 0x3C, 0, 0, 0, 0, NVN_STENCIL_WRITE_MASK});
    w.rec(NVN_OP_STENCIL, NVN_CMD_BASE_SIZE, {3, 9, 0, 0, 0, 0, NVN_STENCIL_REF});
    w.rec(NVN_OP_PRIMITIVE_RESTART, NVN_CMD_BASE_SIZE, {5, 0xFFFF});
    w.floats(w.rec(NVN_OP_POLYGON_OFFSET_CLAMP), {1.5f, 2.0f, 0.25f});
    float vps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first four floats fill viewport 15, so its last element becomes 4. Viewport 14 must not
    // be touched and keeps its width of 1280.
    w.var(NVN_OP_VIEWPORTS, vps, sizeof vps, {15, 2});
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {256, 4096});
    u8* cm = w.rec(NVN_OP_CHANNEL_MASK_STATE, NVN_CMD_SIZE_88);
    u32 mask = 0x7;
    memcpy(cm + NVN_CMD_PAYLOAD_AT, &mask, 4);
    w.rec(99, 88);  // unknown opcode: skipped by its size
    // This record follows the unknown one, so blend[3][1] becomes 9 only if the walk stepped over
    // exactly 88 bytes.
    u8* bl = w.rec(NVN_OP_BLEND_STATE, NVN_CMD_SIZE_88);
    u8 blend[8] = {11, 9, 9, 9, 9, 9, 9, 9};  // target 11 & 7 = slot 3
    memcpy(bl + NVN_CMD_PAYLOAD_AT, blend, 8);
    w.end();
    exec_list(w.handle(), 0);
    EXPECT_EQ(st.stencil_write_mask[0], 255u);
    EXPECT_EQ(st.stencil_write_mask[1], 0x3Cu);
    EXPECT_EQ(st.stencil_ref[0], 9u);
    EXPECT_EQ(st.stencil_ref[1], 9u);
    EXPECT_EQ(st.restart_enable, 1);
    EXPECT_EQ(st.restart_index, 0xFFFFu);
    EXPECT_EQ(st.polygon_offset[2], 0.25f);
    EXPECT_EQ(st.viewports[15][3], 4.0f);
    EXPECT_EQ(st.viewports[14][2], 1280.0f);
    EXPECT_EQ(st.copy_row_stride, 256u);
    EXPECT_EQ(st.channel_mask, 7u);
    EXPECT_EQ(st.blend[3][1], 9);
}

TEST(Exec, CalledListsNestEightDeep) {
    st_defaults();
    // Nine lists, each calling the next and then setting its own uniform slot 0 of the compute
    // stage to its depth + 1: the lists at depth 0..8 run, and a call inside depth 8 is passed over.
    constexpr int N = 10;
    u64 base = 0x7100600000ull;
    std::vector<zvt::ListWriter*> lists;
    // All lists are made before any is filled, because each one stores the handle of the next.
    // They lie 0x10000 apart with that same size, so they cannot overlap.
    for (int i = 0; i < N; i++) lists.push_back(new zvt::ListWriter(base + 0x10000 * i, 0x10000));
    for (int i = 0; i < N; i++) {
        if (i + 1 < N) {
            u64 h = lists[i + 1]->handle();
            lists[i]->var(NVN_OP_CALL, &h, 8, {1});
        }
        u64 range[2] = {0x7000000000ull + i, 0};
        // The record comes after the call, so a list must carry on when its call returns or is
        // passed over. At depth 8 the call is dropped but slot 8 is still set, and slot 9 stays
        // zero.
        lists[i]->var(NVN_OP_UNIFORM_BUFFERS, range, 16, {NVN_STAGE_COMPUTE, (u64)i, 1});
        lists[i]->end();
    }
    exec_list(lists[0]->handle(), 0);
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st.uniform[NVN_STAGE_COMPUTE][i].addr, i <= 8 ? 0x7000000000ull + i : 0u);
    }
    for (auto* l : lists) delete l;
}

TEST(Exec, GuestWritesOutsideGameMemoryAreSkipped) {
    st_defaults();
    // The counters run for the whole process, so only differences from this snapshot mean
    // anything.
    ExecCounts before = exec_counts();
    zvt::ListWriter w(0x7100800000ull);
    // One address lies in guest memory and the other, 0x1000, does not. A single bad end is enough
    // to skip the copy.
    w.rec(NVN_OP_COPY_BUFFER, NVN_CMD_BASE_SIZE, {0x7100800800ull, 0x1000, 64});
    // A report takes 16 bytes, so one that starts 8 bytes below 0x7640000000 runs 8 bytes past it.
    // The check has to cover the whole range and not just the first byte.
    w.rec(NVN_OP_REPORT_COUNTER, NVN_CMD_BASE_SIZE, {0, 0x7640000000ull - 8});
    // An update claiming more bytes than its record carries.
    w.rec(NVN_OP_UPDATE_UNIFORMS, NVN_CMD_SIZE_88, {0x7100800800ull, 256, 0, 64});
    w.end();
    u64 gen = exec_gcopy_gen();
    exec_list(w.handle(), 0);
    EXPECT_EQ(exec_counts().bad_addresses - before.bad_addresses, 3u);
    EXPECT_EQ(exec_gcopy_gen(), gen);
    // A good update lands and voids the upload memos.
    zvt::ListWriter ok(0x7100900000ull);
    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The base is 0x7100900800 and the offset 4, so the eight bytes land at 0x7100900804.
    ok.var(NVN_OP_UPDATE_UNIFORMS, data, 8, {0x7100900800ull, 64, 4, 8});
    ok.end();
    exec_list(ok.handle(), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<void*>(0x7100900804ull), data, 8), 0);
    EXPECT_EQ(exec_gcopy_gen(), gen + 1);
}

TEST(Exec, AClearOfATargetPastTheCountDoesNothing) {
    st_defaults();
    ExecCounts before = exec_counts();
    zvt::ListWriter w(0x7100a00000ull);
    w.targets({fake_tex(1)}, nullptr);
    float red[4] = {1, 0, 0, 1};
    // One target is bound, so slots 1 and 7 are both past the count. No pass may begin for them,
    // since fake_tex(1) has no image behind it to render to.
    w.clear_color(1, red, 15);
    w.clear_color(7, red, 15);
    w.clear_depth_stencil(1.0f, true, 0, 0xFF);  // no depth target
    w.end();
    exec_list(w.handle(), 0);
    ExecCounts after = exec_counts();
    EXPECT_EQ(after.passes, before.passes);
    // Summed because a clear can be done in either of two ways, and neither may happen.
    EXPECT_EQ(after.attachment_clears + after.clear_draws, before.attachment_clears + before.clear_draws);
    EXPECT_FALSE(exec_in_pass());
}

TEST(Exec, ShaderSwitchesFollowTheGpu) {
    struct Case {
        const char* what;
        // The decision depends on this struct alone, so it can be tried for any GPU without a
        // device. The first number is the vendor id, and a null string is a switch that was not
        // set.
        ShaderSwitchFacts f;
        ShaderSwitches want;
    } cases[] = {
        {"Intel", {0x8086, nullptr, nullptr, nullptr, nullptr, 0x7F, 0xFF, 0}, {true, false, false, false, false, false}},
        {"Qualcomm", {0x5143, nullptr, nullptr, nullptr, nullptr, 0x7F, 0xFF, 0}, {false, true, true, false, true, false}},
        {"Arm", {0x13B5, nullptr, nullptr, nullptr, nullptr, 0x7F, 0xFF, 0}, {false, true, true, false, true, false}},
        {"no fragment subgroups", {0x10DE, nullptr, nullptr, nullptr, nullptr, 0x20, 0xFF, 0}, {false, false, false, true, false, false}},
        {"no shuffles", {0x10DE, nullptr, nullptr, nullptr, nullptr, 0x7F, 0x0F, 0}, {false, false, false, true, false, false}},
        {"switches set", {0x8086, "1", "0", "1", "1", 0x20, 0, 0}, {false, false, false, false, true, true}},
        {"lavapipe", {0x10005, nullptr, nullptr, nullptr, nullptr, 0x7F, 0xFF, VK_DRIVER_ID_MESA_LLVMPIPE},
         {false, false, false, false, true, false}},
        {"lavapipe, recolour switch off", {0x10005, nullptr, nullptr, "0", nullptr, 0x7F, 0xFF, VK_DRIVER_ID_MESA_LLVMPIPE},
         {false, false, false, false, false, false}},
        {"another Mesa driver", {0x1002, nullptr, nullptr, nullptr, nullptr, 0x7F, 0xFF, VK_DRIVER_ID_MESA_RADV},
         {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShaderSwitches s = exec_shader_switches_decide(c.f);
        EXPECT_EQ(s.stack_vars, c.want.stack_vars);
        EXPECT_EQ(s.structured, c.want.structured);
        EXPECT_EQ(s.push, c.want.push);
        EXPECT_EQ(s.quad_deriv, c.want.quad_deriv);
        EXPECT_EQ(s.tint_branch, c.want.tint_branch);
        EXPECT_EQ(s.fast_minmax, c.want.fast_minmax);
    }
}

TEST(Exec, PassChunkingSubmitsEveryEightPassesOnTheRenderThread) {
    EXPECT_EQ(exec_chunk_passes_decide(nullptr, true, 0x10005), 8u);
    EXPECT_EQ(exec_chunk_passes_decide(nullptr, false, 0x10005), 0u);
    EXPECT_EQ(exec_chunk_passes_decide(nullptr, true, 0x5143), 0u);
    // A value that is set wins over both the thread and the vendor: "2" gives 2 where the default
    // would be 0, and "0" turns off the default of 8.
    EXPECT_EQ(exec_chunk_passes_decide("2", false, 0x5143), 2u);
    EXPECT_EQ(exec_chunk_passes_decide("0", true, 0x10005), 0u);
}

TEST(Exec, ThePipelineResolverWaitsOnlyWhenAsked) {
    auto* rec = new PipelineRecord{};
    rec->pipe = reinterpret_cast<VkPipeline>(0x1234);
    // The pipe is already filled in, yet the resolver must return null: the state decides whether
    // the handle may be used, not the handle itself.
    rec->state = 0;
    EXPECT_EQ(pipe_resolve(rec, false), VK_NULL_HANDLE);
    std::atomic<bool> started{false};
    std::thread builder([&] {
        started = true;
        // The delay makes it likely that the resolver is already waiting when the state changes.
        // If the builder gets there first the expectation still holds, so the test does not depend
        // on timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rec->state.store(1);
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(pipe_resolve(rec, true), reinterpret_cast<VkPipeline>(0x1234));
    builder.join();
    // State 2 also ends the wait, but with null, even though the pipe field is still set. A
    // waiting caller must be ready for that.
    rec->state = 2;
    EXPECT_EQ(pipe_resolve(rec, true), VK_NULL_HANDLE);
    delete rec;
}

TEST(Exec, ReplayGeometryCountersAreHandedOutOnceAndCleared) {
    iv_binds = 7;
    iv_missed = 2;
    // The starting values differ from the expected ones, so an output that was never written shows
    // up as a failure.
    u64 reused = 1, zero = 1, missed = 0;
    EXPECT_EQ(renderer_interp_geo_stats(&reused, &zero, &missed), 2u);
    EXPECT_EQ(reused, 7u);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(missed, 2u);
    // The first call reset the counters, so a second one finds nothing. The return value follows
    // the missed count: 2, then 0.
    EXPECT_EQ(renderer_interp_geo_stats(&reused, &zero, &missed), 0u);
    EXPECT_EQ(reused, 0u);
}

}  // namespace
