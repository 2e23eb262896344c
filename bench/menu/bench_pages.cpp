// CPU time (of the drawing thread) of the settings pages and the performance overlay in a headless
// Dear ImGui frame at 1080p, each measured alternately with references in the same run:
// - the Video page with a live preview open (its scan pass draws the page twice) against a frame of
//   forty stock Dear ImGui sliders: "page_ms" (goal: at most 0.6 ms, under 4% of 16.7 ms) and
//   "page_over_stock";
// - the full performance overlay against the same page frame: "overlay_ms" (goal: at most 0.1 ms)
//   and "overlay_over_page" (goal: at most 0.25). The overlay shows the still figures of a game at
//   60 fps (a full 120-frame graph, three loads, every row) read through the live calls, with the
//   renderer's figures taken from a real device;
// - an empty frame, "empty_ms": the floor that any window drawn in a frame of its own pays (the
//   frame's start, its end and its draw data), inside overlay_ms; "overlay_own_ms" is the rest.
// "load" is the machine's one-minute load average at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "menu/pages.h"
#include "core/settings.h"
#include "tests/ui/imgui_harness.h"
#include "ui/preview.h"

namespace {

constexpr int kBatch = 50;

// CPU time of this thread: the machine is shared, and a frame's cost is the CPU it takes.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

void page_frame(zvt::ImGuiHarness& ui) {
    ui.frame([] {
        tabs_body(1.0f, nullptr, PAGE_ALL);
        menu_preview_frame(1.0f, nullptr, nullptr);
    });
}

void stock_frame(zvt::ImGuiHarness& ui) {
    static float v[40];
    ui.frame([] {
        for (int i = 0; i < 40; i++) {
            ImGui::PushID(i);
            ImGui::SliderFloat("##s", &v[i], 0, 1);
            ImGui::PopID();
        }
    });
}

void overlay_frame(zvt::ImGuiHarness& ui) {
    ui.frame([] { perf_overlay(1.0f, 60.0); }, false);
}

void empty_frame(zvt::ImGuiHarness& ui) { ui.frame({}, false); }

template <typename F>
double batch(zvt::ImGuiHarness& ui, F f) {
    double t0 = cpu_seconds();
    for (int i = 0; i < kBatch; i++) f(ui);
    return cpu_seconds() - t0;
}

void BM_PagesAgainstReferences(benchmark::State& state) {
    setenv("YQVUZURA_PERF_STILL", "1", 1);
    bench_device_once("zv_bench_pages_");
    zvt::ImGuiHarness ui;
    g_tab_request_ext = PAGE_VIDEO;
    g_settings.show_fps = 1;
    g_settings.fps_advanced = true;
    for (int i = 0; i < 5; i++) page_frame(ui);
    preview_open("Resolution", -1);
    // The overlay's first frames also take its first samples, half a second apart.
    for (int i = 0; i < 60; i++) page_frame(ui), stock_frame(ui), overlay_frame(ui), empty_frame(ui);
    double page = 0, stock = 0, overlay = 0, empty = 0, n = 0;
    for (auto _ : state) {
        page += batch(ui, page_frame);
        stock += batch(ui, stock_frame);
        overlay += batch(ui, overlay_frame);
        empty += batch(ui, empty_frame);
        n += kBatch;
    }
    state.counters["page_ms"] = page * 1e3 / n;
    state.counters["stock_ms"] = stock * 1e3 / n;
    state.counters["overlay_ms"] = overlay * 1e3 / n;
    state.counters["empty_ms"] = empty * 1e3 / n;
    state.counters["overlay_own_ms"] = (overlay - empty) * 1e3 / n;
    state.counters["page_over_stock"] = stock > 0 ? page / stock : 0;
    state.counters["overlay_over_page"] = page > 0 ? overlay / page : 0;
    state.counters["preview_open"] = preview_active() ? 1 : 0;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_PagesAgainstReferences)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
