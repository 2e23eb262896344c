// The vertex binding of a draw on its memo-hit path: from the vertex cache (vertices in the game's
// heap) against the per-submission copy memo (vertices elsewhere), in the same run.
//
// Goal: a cache hit costs no more than the copy memo's hit it replaces, so the draw on the memo-hit
// path stays within its 1.5 us (bench_draw's BM_DrawFrame measures the rest of the draw).
// Reported: "ns_per_bind" of the cache, "copy_ns_per_bind" of the copy memo and "ratio" (cache
// over copy), thread CPU time, and the machine's load. A frame draws 3,000 times from the 4 KiB
// vertex buffers of 300 materials, as a game's frame does: the argument 0 in material order (each
// draw binds another buffer than the one before), 1 with one buffer for every draw (the last-hit
// path). The submission between frames (not timed) refreshes the entries.
// Run under scripts/with-display.sh (lavapipe); the numbers are meaningful only as ratios.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "guest/kernel/kernel.h"
#include "gpu/draw/draw.h"
#include "gpu/gmem/gmem.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

namespace {

constexpr u64 IN_HEAP = 0x7248100000ull;
constexpr u64 OUTSIDE = 0x7201000000ull;  // below the heap: copied, never bound in place
constexpr u64 VERTEX_BYTES = 4096;
constexpr u64 HEAP = 256ull << 20;
constexpr int BINDS = 3000;
constexpr int MATERIALS = 300;
constexpr u64 MATERIAL_STRIDE = 0x3000;  // buffers a few pages apart, as a heap lays them out

void setup_once() {
    static bool up = [] {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) abort();
        window_mapped(GMEM_BASE, HEAP);
        bench_device_once("zv_bench_vcache_");
        const float strip[16] = {-0.1f, -0.1f, 0, 1, 0.1f, -0.1f, 0, 1, -0.1f, 0.1f, 0, 1, 0.1f, 0.1f, 0, 1};
        for (int m = 0; m < MATERIALS; m++) {
            memcpy(reinterpret_cast<void*>(IN_HEAP + m * MATERIAL_STRIDE), strip, sizeof strip);
            memcpy(reinterpret_cast<void*>(OUTSIDE + m * MATERIAL_STRIDE), strip, sizeof strip);
        }
        return true;
    }();
    (void)up;
}

void BM_VertexBindMemoHit(benchmark::State& state) {
    setup_once();
    const int materials = state.range(0) == 0 ? MATERIALS : 1;
    VkBuffer buf;
    u64 off;
    // First sight: the entries are made and copied whole.
    for (int m = 0; m < materials; m++)
        if (!guest_direct(0, IN_HEAP + m * MATERIAL_STRIDE, VERTEX_BYTES, &buf, &off)) state.SkipWithError("not bound in place");
    vk_upload_cmd();
    renderer_flush();
    u64 hits0 = g_rstat.prof_vc_hits.load();
    double cache_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        u64 t0 = plat_thread_cpu_ns();
        for (int i = 0; i < BINDS; i++) {
            benchmark::DoNotOptimize(guest_direct(0, IN_HEAP + (i % materials) * MATERIAL_STRIDE, VERTEX_BYTES, &buf, &off));
            benchmark::DoNotOptimize(buf);
        }
        u64 t1 = plat_thread_cpu_ns();
        for (int i = 0; i < BINDS; i++)
            benchmark::DoNotOptimize(stage_guest_upload(OUTSIDE + (i % materials) * MATERIAL_STRIDE, VERTEX_BYTES));
        u64 t2 = plat_thread_cpu_ns();
        cache_ns += (double)(t1 - t0);
        copy_ns += (double)(t2 - t1);
        state.PauseTiming();
        renderer_flush();
        state.ResumeTiming();
    }
    double binds = (double)state.iterations() * BINDS;
    state.counters["ns_per_bind"] = binds ? cache_ns / binds : 0;
    state.counters["copy_ns_per_bind"] = binds ? copy_ns / binds : 0;
    state.counters["ratio"] = copy_ns > 0 ? cache_ns / copy_ns : 0;
    state.counters["vcache_hits"] = (double)(g_rstat.prof_vc_hits.load() - hits0);
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_VertexBindMemoHit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
