// Per-frame cost of the frame timing on the game thread: the pacer (with the slow-frame report it
// drives) and the dynamic-resolution hooks of one present, on game-shaped frames (60 Hz periods
// with jitter, a slow frame now and then, GPU times that follow the factor). The reference in the
// same run is the clock read every frame already makes; the goal is at most 20 us a frame.
#include <benchmark/benchmark.h>

#include <cmath>

#include "frame/output_scale.h"
#include "frame/pace.h"
#include "plat/plat.h"
#include "core/settings.h"

namespace {

struct Sim {
    u64 now = 1000000000ull, cpu = 0, blocked = 0, frame = 0;
    i64 gpu = 0;
};
Sim g_sim;

FrameSources bench_sources() {
    FrameSources s = *pace_sources_default();
    s.now_ns = [] { return g_sim.now; };
    s.waits = [](PaceWaits* w) {
        *w = PaceWaits{};
        w->blocked = g_sim.blocked;
    };
    s.thread_cpu_ns = [] { return g_sim.cpu; };
    s.gpu_ns = [] { return g_sim.gpu; };
    s.sleep_until_ns = [](u64) {};
    return s;
}

// One game frame: the pacer after the present, then the scale of the present it queued.
void one_frame() {
    Sim& s = g_sim;
    u64 n = s.frame++;
    u64 period = n % 97 == 0 ? 70000000 : 16666667 + (n * 7919 % 2000000) - 1000000;
    double f = output_scale_dynamic_factor();
    double game_ms = 13.0 * f * f + (double)(n % 5) * 0.3, window_ms = 1.2;
    s.now += period;
    s.blocked += period - 9000000;
    s.cpu += 8000000;
    s.gpu += (i64)((game_ms + window_ms) * 1e6);
    pace_frame();
    ScaleOutput o;
    output_scale(2560, 1440, 0, (double)s.now / 1e9, game_ms, window_ms, &o);
    output_scale_log(n, 2560, 1440, o);
}

void BM_ReferenceClockRead(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(plat_now_ns());
}
BENCHMARK(BM_ReferenceClockRead);

void BM_FrameTimingPerFrame(benchmark::State& st) {
    static FrameSources sources = bench_sources();
    g_settings.dynamic_resolution = true;
    g_settings.dynamic_min = 540;
    pace_set_sources(&sources);
    pace_reset_for_test();
    output_scale_reset_for_test();
    for (auto _ : st) one_frame();
    pace_set_sources(nullptr);
}
BENCHMARK(BM_FrameTimingPerFrame);

}  // namespace

BENCHMARK_MAIN();
