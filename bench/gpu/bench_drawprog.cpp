// The draw-time program lookup (get_program) over a scripted 3,000-draw frame shaped like a game's:
// 60 programs drawn in runs of 5 to 95 draws (materials), so most draws hit the memo and the
// first draw of each run finds its program in the table. Programs are prepared ahead, as shader
// preparation leaves them: no translation or device is involved, only the render thread's CPU.
// Part of the draw path's goal of at most 1.5 us per memo-hit draw.
//
// BM_FrameLookups reports ns per draw; BM_MemoHit ns per draw when every draw repeats the last
// program; BM_FrameVsCopy reports "ratio" = lookup time / time to copy the two translation-option
// records of every draw (the bytes any lookup has to read to know the draw's program).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gpu/draw/program.h"
#include "gpu/pipelines/pipes.h"
#include "tests/gpu/draw_parts_test_util.h"

namespace {

constexpr u32 PROGRAMS = 60;
constexpr u32 DRAWS = 3000;
constexpr u32 OUT_CLASSES = 3;

struct Draw {
    const NvnProgram* program;
    XlatOptions vopt, fopt;
};

struct Frame {
    std::vector<dpt::FakeProgram*> programs;
    std::vector<Draw> draws;
    Frame() {
        for (u32 i = 0; i < PROGRAMS; i++) programs.push_back(new dpt::FakeProgram((u8)i, 2048 + 64 * i, 4096 + 32 * i));
        u32 seed = 12345;
        auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        while (draws.size() < DRAWS) {
            u32 p = next() % PROGRAMS, run = 5 + next() % 91;
            XlatOptions v = dpt::options(), f = dpt::options((int)(p % OUT_CLASSES));
            v.attr_type[1] = (u8)(p & 1);
            programs[p]->prepare(&v, &f);
            for (u32 k = 0; k < run && draws.size() < DRAWS; k++) draws.push_back({&programs[p]->nvn, v, f});
        }
        draw_programs_reset();
    }
};

Frame& frame() {
    static Frame* f = new Frame;
    return *f;
}

double lookups(const Frame& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (const Draw& d : f.draws) benchmark::DoNotOptimize(get_program(d.program, &d.vopt, &d.fopt));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double copies(const Frame& f) {
    XlatOptions sink[2];
    auto t0 = std::chrono::steady_clock::now();
    for (const Draw& d : f.draws) {
        memcpy(&sink[0], &d.vopt, sizeof sink[0]);
        memcpy(&sink[1], &d.fopt, sizeof sink[1]);
        benchmark::DoNotOptimize(sink);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FrameLookups(benchmark::State& state) {
    const Frame& f = frame();
    for (auto _ : state) lookups(f);
    state.counters["ns_per_draw"] =
        benchmark::Counter((double)DRAWS * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["programs"] = prog_table_count();
}
BENCHMARK(BM_FrameLookups);

void BM_MemoHit(benchmark::State& state) {
    const Draw& d = frame().draws[0];
    for (auto _ : state) benchmark::DoNotOptimize(get_program(d.program, &d.vopt, &d.fopt));
    state.counters["ns_per_draw"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemoHit);

void BM_FrameVsCopy(benchmark::State& state) {
    const Frame& f = frame();
    double look = 0, copy = 0;
    for (auto _ : state) {
        look += lookups(f);
        copy += copies(f);
    }
    state.counters["ratio"] = copy > 0 ? look / copy : 0;
}
BENCHMARK(BM_FrameVsCopy);

}  // namespace

BENCHMARK_MAIN();
