// The draw path on the memo-hit path, and index widening and expansion.
//
// Goals:
//   - BM_DrawFrame: a scripted frame of 3,000 draws of one program with the same state (as the
//     draws of one material) costs at most 1.5 us of the executing thread's CPU per draw (1 us is
//     the aim); reported as "ns_per_draw" (thread CPU time, so the recorder thread's replay is not
//     in it) and "ratio" against copying the executor state once per draw in the same run;
//   - BM_DrawFrameObjects: the same frame with each draw binding the other of two transforms first
//     (its descriptor sets bound at every draw, as a game's objects); "mem_growth_MB", what the
//     process's anonymous memory grew over the measured frames, levels off at a few tens of MB
//     once the pools and rings have grown (a compile kept per bind grew it 1.2 GB a frame);
//   - BM_Widen8 / BM_ExpandQuads / BM_ExpandFan: at least 4 GB/s of indices written, reported as
//     bytes per second and "ratio" against memcpy of the same output bytes.
// Run under scripts/with-display.sh (lavapipe); the numbers are meaningful only as ratios. The game's
// heap is mapped as the kernel maps it, so vertex and uniform data are bound from it in place.
// BM_DrawFrame runs a fixed 8 frames after two to build the program and pipeline, with the build
// wait raised so that the measured draws are recorded, not dropped while building.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/gpu/bench_device.h"
#include "bench/bench_list.h"
#include "guest/kernel/kernel.h"
#include "nvn/cmd_format.h"
#include "nvn/objects.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"
#include "tests/gpu/pipes_test_util.h"

namespace {

constexpr u64 LIST = 0x7300000000ull;
constexpr u64 LIST_BYTES = 4ull << 20;
constexpr u64 PROGRAM = 0x7248000000ull;
constexpr u64 VERTICES = 0x7248100000ull;
constexpr int DRAWS = 3000;
constexpr u64 INDICES = 1 << 20;
constexpr u64 HEAP = 256ull << 20;  // the game's heap, mapped as the kernel maps it



// Vertex stage: a transform by constant-buffer rows, as a game's; fragment: one colour.
NvnProgram* program() {
    using namespace masm;
    auto* p = reinterpret_cast<NvnProgram*>(PROGRAM);
    memset(p, 0, sizeof *p);
    Program vs(Program::Kind::Graphics);
    vs.op(ald(0, 0x80, 4));
    for (u8 r = 0; r < 4; r++) {
        vs.op(fmul(8 + r, 0, cbuf(3, 16 * r)));
        vs.op(ffma(8 + r, 1, cbuf(3, 64 + 16 * r), 8 + r));
    }
    vs.op(ast(8, 0x70, 4));
    vs.op(exit_());
    Program fs(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    for (u8 r = 0; r < 4; r++) fs.op(mov32i(r, 0x3f000000));
    fs.op(exit_());
    pt::put_stage(p, NVN_STAGE_VERTEX, PROGRAM + 0x1000, vs.finish());
    pt::put_stage(p, NVN_STAGE_FRAGMENT, PROGRAM + 0x4000, fs.finish());
    return p;
}

// One frame list: the state once, then DRAWS draws of a triangle strip from the same buffer; with
// objects, each draw binds the other of two transforms first, as a game's objects do.
NvnCmdHandle frame(bool objects) {
    static bool reserved = plat_reserve_guest(0x7000000000ull, 0x7640000000ull);
    if (!reserved) abort();
    static NvnCmdHandle lists[2];
    NvnCmdHandle& h = lists[objects];
    if (!h) {
        u64 at = LIST + (objects ? LIST_BYTES : 0);
        memset(reinterpret_cast<void*>(at), 0, LIST_BYTES);
        NvnProgram* p = program();
        // A small strip and an identity transform: positions with w = 1.
        const float strip[16] = {-0.1f, -0.1f, 0, 1, 0.1f, -0.1f, 0, 1, -0.1f, 0.1f, 0, 1, 0.1f, 0.1f, 0, 1};
        memcpy(reinterpret_cast<void*>(VERTICES), strip, sizeof strip);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        memcpy(reinterpret_cast<void*>(VERTICES + 0x10000), identity, sizeof identity);
        memcpy(reinterpret_cast<void*>(VERTICES + 0x20000), identity, sizeof identity);
        BenchListWriter w(at);
        w.program_and_vertices(p, VERTICES, 4096);
        const u64 ub[2] = {VERTICES + 0x10000, 256};
        w.var(NVN_OP_UNIFORM_BUFFERS, ub, sizeof ub, {NVN_STAGE_VERTEX, 0, 1});
        for (int i = 0; i < DRAWS; i++) {
            if (objects) {
                const u64 ubi[2] = {VERTICES + 0x10000 + (u64)(i & 1) * 0x10000, 256};
                w.var(NVN_OP_UNIFORM_BUFFERS, ubi, sizeof ubi, {NVN_STAGE_VERTEX, 0, 1});
            }
            w.rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {NVN_DRAW_TRIANGLE_STRIP, 0, 4, 0, 1});
        }
        w.rec(NVN_OP_END, NVN_CMD_BASE_SIZE, {});
        h = (NvnCmdHandle)at;
    }
    return h;
}

void draw_frames(benchmark::State& state, bool objects) {
    NvnCmdHandle list = frame(objects);
    bench_device_once("zv_bench_draw_");
    static bool mapped = (window_mapped(GMEM_BASE, HEAP), true);
    (void)mapped;
    build_wait_budget_set(60'000'000'000ull);
    st_defaults();
    // First sight: translation and the pipeline build.
    for (int i = 0; i < 2; i++) {
        exec_list(list, 0);
        vk_end_pass_at(0);
        renderer_flush();
    }
    double draw_ns = 0, copy_ns = 0;
    u64 frames = 0;
    u64 mem0 = plat_mem_used_bytes();
    static ExecState copy;
    for (auto _ : state) {
        u64 t0 = plat_thread_cpu_ns();
        exec_list(list, 0);
        u64 t1 = plat_thread_cpu_ns();
        for (int i = 0; i < DRAWS; i++) {
            memcpy(&copy, &st, sizeof copy);
            benchmark::DoNotOptimize(copy);
        }
        u64 t2 = plat_thread_cpu_ns();
        draw_ns += (double)(t1 - t0);
        copy_ns += (double)(t2 - t1);
        frames++;
        state.PauseTiming();
        vk_end_pass_at(0);
        renderer_flush();
        state.ResumeTiming();
    }
    state.counters["ns_per_draw"] = frames ? draw_ns / ((double)frames * DRAWS) : 0;
    state.counters["ratio"] = copy_ns > 0 ? draw_ns / copy_ns : 0;
    state.counters["recorded"] = (double)draw_stats().recorded;
    state.counters["mem_growth_MB"] = ((double)plat_mem_used_bytes() - (double)mem0) / (1 << 20);
}

void BM_DrawFrame(benchmark::State& state) { draw_frames(state, false); }
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMillisecond)->Iterations(8);

// Every draw binds its descriptor sets again; the process's memory stays flat ("mem_growth_MB").
void BM_DrawFrameObjects(benchmark::State& state) { draw_frames(state, true); }
BENCHMARK(BM_DrawFrameObjects)->Unit(benchmark::kMillisecond)->Iterations(8);

struct Indices {
    std::vector<u8> i8;
    std::vector<u16> i16;
    std::vector<u32> out;
    std::vector<u16> out16;
    Indices() : i8(INDICES), i16(INDICES), out(3 * INDICES), out16(INDICES) {
        for (u64 i = 0; i < INDICES; i++) i8[i] = (u8)(i * 7), i16[i] = (u16)(i * 13);
    }
};
Indices& indices() {
    static Indices x;
    return x;
}

// Runs f, then memcpy of the same output bytes; reports bytes/s of f and f's time over memcpy's.
template <typename F>
void against_memcpy(benchmark::State& state, u64 out_bytes, F f) {
    std::vector<u8> a(out_bytes), b(out_bytes, 1);
    double f_ns = 0, c_ns = 0;
    for (auto _ : state) {
        u64 t0 = plat_now_ns();
        f();
        u64 t1 = plat_now_ns();
        memcpy(a.data(), b.data(), out_bytes);
        benchmark::DoNotOptimize(a.data());
        u64 t2 = plat_now_ns();
        f_ns += (double)(t1 - t0);
        c_ns += (double)(t2 - t1);
    }
    state.counters["GB_per_s"] = f_ns > 0 ? (double)out_bytes * (double)state.iterations() / f_ns : 0;
    state.counters["ratio"] = c_ns > 0 ? f_ns / c_ns : 0;
}

void BM_Widen8(benchmark::State& state) {
    Indices& x = indices();
    against_memcpy(state, 2 * INDICES, [&] {
        benchmark::DoNotOptimize(draw_widen8(x.i8.data(), INDICES, true, x.out16.data()));
    });
}
BENCHMARK(BM_Widen8);

void BM_ExpandQuads(benchmark::State& state) {
    Indices& x = indices();
    u64 n = draw_expand_count(NVN_DRAW_QUADS, INDICES);
    against_memcpy(state, 4 * n, [&] {
        benchmark::DoNotOptimize(
            draw_expand(NVN_DRAW_QUADS, INDICES, x.i16.data(), 2 * INDICES, NVN_INDEX_U16, 0, x.out.data()));
    });
}
BENCHMARK(BM_ExpandQuads);

void BM_ExpandFan(benchmark::State& state) {
    Indices& x = indices();
    u64 n = draw_expand_count(NVN_DRAW_TRIANGLE_FAN, INDICES);
    against_memcpy(state, 4 * n, [&] {
        benchmark::DoNotOptimize(draw_expand(NVN_DRAW_TRIANGLE_FAN, INDICES, nullptr, 0, NVN_INDEX_U32, 0, x.out.data()));
    });
}
BENCHMARK(BM_ExpandFan);

}  // namespace

BENCHMARK_MAIN();
