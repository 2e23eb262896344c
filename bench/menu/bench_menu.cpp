// The menu frame's CPU cost on the presenting thread at 1080 lines, in thread CPU time of
// menu_render alone: nothing visible, the frame-rate overlay built every frame, the same overlay
// recorded again by the cache, the bar open, and an empty overlay command buffer. Read the ratios: a
// reused overlay against a built one, and everything against a built overlay as the reference of
// the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>

#include "bench/gpu/bench_device.h"
#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "core/settings.h"

namespace {

// EMPTY_OVERLAY: an overlay command buffer begun and ended with nothing in it, the floor any
// recorded overlay pays.
enum Case : int { HIDDEN = 0, BUILT = 1, REUSED = 2, BAR_OPEN = 3, EMPTY_OVERLAY = 4 };

double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void one_frame() {
    const float grey[4] = {0.25f, 0.3f, 0.35f, 1.0f};
    if (!vk_frame_begin(grey)) return;
    u64 ext = vk_frame_extent();
    menu_render(vk_cmd(), (int)(ext & 0xFFFFFFFF), (int)(ext >> 32));
    vk_frame_end(nullptr);
}

// The menu's context, fonts and font texture are made by the first frames that draw: not measured.
void warm_up() {
    static bool done = false;
    if (done) return;
    done = true;
    g_settings.show_fps = 1;
    menu_set_open(true);
    for (int i = 0; i < 10; i++) one_frame();
    menu_set_open(false);
}

void set_up(Case c) {
    warm_up();
    menu_set_open(c == BAR_OPEN);
    g_settings.show_fps = c == HIDDEN || c == BAR_OPEN ? 0 : 1;
    g_settings.fps_advanced = false;
    g_settings.record_dot = false;
}

void BM_MenuRender(benchmark::State& state) {
    setenv("YQVUZURA_WINDOW", "1920x1080", 1);
    bench_device_once("zv_bench_menu_");
    Case c = (Case)state.range(0);
    set_up(c);
    const float grey[4] = {0.25f, 0.3f, 0.35f, 1.0f};
    int frame = 0;
    for (auto _ : state) {
        // A new corner every frame makes a new overlay every frame.
        if (c == BUILT) g_settings.show_fps = frame++ % 2 ? 1 : 3;
        if (!vk_frame_begin(grey)) {
            state.SkipWithError("no window frame");
            break;
        }
        u64 ext = vk_frame_extent();
        double t0 = thread_cpu_s();
        if (c == EMPTY_OVERLAY) {
            VkCommandBuffer cmd = vk_cmd();
            vk_overlay_end(cmd, vk_overlay_begin(cmd));
        } else {
            menu_render(vk_cmd(), (int)(ext & 0xFFFFFFFF), (int)(ext >> 32));
        }
        state.SetIterationTime(thread_cpu_s() - t0);
        vk_frame_end(nullptr);
    }
    menu_set_open(false);
}

}  // namespace

BENCHMARK(BM_MenuRender)
    ->ArgName("case")
    ->Arg(HIDDEN)
    ->Arg(BUILT)
    ->Arg(REUSED)
    ->Arg(BAR_OPEN)
    ->Arg(EMPTY_OVERLAY)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
