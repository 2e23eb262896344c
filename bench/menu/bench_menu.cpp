// The menu frame's CPU cost on the presenting thread at 1080 lines, in thread CPU time of
// menu_render alone, each case measured in alternating batches so that all see the same load. Each
// figure is the median frame ("_mean_ms" the mean, which a stalled frame of the loaded machine can
// pull far up):
// - "hidden_ms": nothing visible (goal: at most 0.05 ms);
// - "built_ms": the plain frame-rate overlay built every frame (its corner changes each frame), the
//   reference of the run;
// - "reused_ms": the same overlay shown again by the cache, counted only over the frames the cache
//   did reuse ("reused_share" of them; the shown frame rate may change the text);
//   "reused_over_built" (goal: at most 0.2);
// - "bar_ms": the menu bar open (goal: at most 0.3 ms, 2% of 16.7 ms);
// - "empty_ms": an overlay command buffer begun and ended with nothing in it, what recording any
//   overlay pays before its first command, and "empty_over_built";
// - "load": the one-minute load average at the end of the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "core/settings.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "menu/menu.h"
#include "menu/menu_frame.h"
#include "menu/menu_internal.h"

namespace {

enum Case : int { HIDDEN = 0, BUILT = 1, REUSED = 2, BAR_OPEN = 3, EMPTY_OVERLAY = 4, CASES = 5 };
const char* const k_names[CASES] = {"hidden_ms", "built_ms", "reused_ms", "bar_ms", "empty_ms"};

constexpr int kBatch = 20;
// Frames drawn before a batch is measured: the cache reuses from the fourth identical frame.
constexpr int kSettle = 5;

double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void set_up(Case c) {
    menu_set_open(c == BAR_OPEN);
    g_settings.show_fps = c == HIDDEN || c == BAR_OPEN ? 0 : 1;
    g_settings.fps_advanced = false;
    g_settings.record_dot = false;
}

// One window frame with the case's menu work; the CPU seconds of that work, or -1 when the frame
// does not count (a frame the cache was to reuse but built).
double frame(Case c, int i) {
    const float grey[4] = {0.25f, 0.3f, 0.35f, 1.0f};
    // A new corner every frame makes a new overlay every frame.
    if (c == BUILT) g_settings.show_fps = i % 2 ? 1 : 3;
    if (!vk_frame_begin(grey)) return -1;
    u64 ext = vk_frame_extent();
    long reused = menu_frame_counts().reused;
    double t0 = thread_cpu_s();
    if (c == EMPTY_OVERLAY) {
        VkCommandBuffer cmd = vk_cmd();
        vk_overlay_end(cmd, vk_overlay_begin(cmd));
    } else {
        menu_render(vk_cmd(), (int)(ext & 0xFFFFFFFF), (int)(ext >> 32));
    }
    double t = thread_cpu_s() - t0;
    vk_frame_end(nullptr);
    if (c == REUSED && menu_frame_counts().reused == reused) return -1;
    return t;
}

// The menu's context, fonts and font texture are made by the first frames that draw: not measured.
void warm_up() {
    g_settings.show_fps = 1;
    menu_set_open(true);
    for (int i = 0; i < 10; i++) frame(BAR_OPEN, i);
    menu_set_open(false);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_MenuFrames(benchmark::State& state) {
    setenv("YQVUZURA_WINDOW", "1920x1080", 1);
    bench_device_once("zv_bench_menu_");
    warm_up();
    std::vector<double> times[CASES];
    long tried_reuse = 0;
    for (auto _ : state) {
        for (int c = 0; c < CASES; c++) {
            set_up((Case)c);
            for (int i = 0; i < kSettle; i++) frame((Case)c, i);
            for (int i = 0; i < kBatch; i++) {
                double t = frame((Case)c, i);
                if (c == REUSED) tried_reuse++;
                if (t >= 0) times[c].push_back(t * 1e3);
            }
        }
    }
    menu_set_open(false);
    double ms[CASES];
    for (int c = 0; c < CASES; c++) {
        ms[c] = median(times[c]);
        double sum = 0;
        for (double t : times[c]) sum += t;
        std::string name = k_names[c];
        state.counters[name] = ms[c];
        state.counters[name.substr(0, name.size() - 3) + "_mean_ms"] = times[c].empty() ? 0 : sum / times[c].size();
    }
    double built = ms[BUILT];
    state.counters["reused_over_built"] = built > 0 ? ms[REUSED] / built : 0;
    state.counters["bar_over_built"] = built > 0 ? ms[BAR_OPEN] / built : 0;
    state.counters["empty_over_built"] = built > 0 ? ms[EMPTY_OVERLAY] / built : 0;
    state.counters["reused_share"] = tried_reuse ? (double)times[REUSED].size() / tried_reuse : 0;
    state.counters["load"] = bench_load();
}

}  // namespace

BENCHMARK(BM_MenuFrames)->Iterations(15)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
