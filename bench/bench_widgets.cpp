// CPU time of the interface widgets per frame at 1080p (font 34 px), headless, measured
// alternately against stock Dear ImGui in the same run:
// - a page of 40 option rows against 40 stock SliderFloat in a window: "own_ms" per frame (goal: at
//   most 0.3 ms) and "ratio" (goal: at most 3);
// - the same page shown through the live preview (its scan pass of the page plus the strip):
//   "ratio_page" against the drawn page (goal: at most 2.1), "ratio" against the stock sliders;
// - the on-screen keyboard open over a field: "own_ms" (goal: at most 0.1 ms) and "ratio" against
//   46 stock buttons (as many as its keys).
// "load" is the one-minute load average while it ran.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/bench_load.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/text_entry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 20;
constexpr float kFont = 34;

const char* const k_names[] = {"Off", "Low", "Medium", "High", "Ultra"};

struct Values {
    bool b[10] = {};
    int c[10] = {};
    float s[10] = {};
    int n[10] = {};
    float stock[40] = {};
};

std::string g_labels[40];

void labels() {
    for (int i = 0; i < 40; i++) g_labels[i] = "Option number " + std::to_string(i);
}

void page(Values& v) {
    opt_begin("bench", kFont / 34);
    for (int i = 0; i < 10; i++) {
        opt_toggle(g_labels[4 * i].c_str(), &v.b[i], false, "A toggle.");
        opt_preview(g_labels[4 * i + 1].c_str(), &v.c[i], k_names, 5, 2, "A choice.", true, i == 0);
        opt_slider(g_labels[4 * i + 2].c_str(), &v.s[i], 0, 1, 0.05f, 0.5f, "%.2f", "A slider.");
        opt_int(g_labels[4 * i + 3].c_str(), &v.n[i], 0, 100, 1, 50, "%d fps", "A number.");
    }
    opt_end();
}

void stock_sliders(Values& v) {
    for (int i = 0; i < 40; i++) ImGui::SliderFloat(g_labels[i].c_str(), &v.stock[i], 0, 1);
}

void stock_buttons() {
    for (int i = 0; i < 46; i++) {
        if (i % 10) ImGui::SameLine();
        ImGui::PushID(i);
        ImGui::Button("K", ImVec2(70, 70));
        ImGui::PopID();
    }
}

// Time of kFrames frames of body, in seconds.
double frames(zvt::ImGuiHarness& ui, const std::function<void()>& body) {
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; i++)
        ui.frame([&] {
            ImGui::PushFont(nullptr, kFont);
            body();
            ImGui::PopFont();
        });
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(benchmark::State& state, double own, double ref, double n) {
    state.counters["own_ms"] = own * 1e3 / n;
    state.counters["ref_ms"] = ref * 1e3 / n;
    state.counters["ratio"] = ref > 0 ? own / ref : 0;
    state.counters["load"] = bench_load();
}

void BM_PageVsStockSliders(benchmark::State& state) {
    labels();
    zvt::ImGuiHarness ui;
    Values v;
    double own = 0, ref = 0, n = 0;
    for (auto _ : state) {
        own += frames(ui, [&] { page(v); });
        ref += frames(ui, [&] { stock_sliders(v); });
        n += kFrames;
    }
    report(state, own, ref, n);
}
BENCHMARK(BM_PageVsStockSliders)->Unit(benchmark::kMillisecond);

void BM_PreviewScanVsPage(benchmark::State& state) {
    labels();
    zvt::ImGuiHarness ui;
    Values v;
    double own = 0, ref = 0, page_t = 0, n = 0;
    std::function<void()> body = [&] { page(v); };
    for (auto _ : state) {
        preview_open(g_labels[1].c_str(), -1);
        own += frames(ui, [&] { preview_draw(kFont / 34, nullptr, nullptr, body); });
        page_t += frames(ui, [&] { page(v); });
        ref += frames(ui, [&] { stock_sliders(v); });
        n += kFrames;
    }
    preview_reset();
    report(state, own, ref, n);
    state.counters["ratio_page"] = page_t > 0 ? own / page_t : 0;
}
BENCHMARK(BM_PreviewScanVsPage)->Unit(benchmark::kMillisecond);

void BM_KeyboardVsStockButtons(benchmark::State& state) {
    zvt::ImGuiHarness ui;
    char buf[32] = "";
    bool keyboard = true;  // the keyboard draws after the page window, in its frames only
    ui.after([&] {
        if (keyboard) osk_draw(nullptr, 1.0f);
    });
    auto field = [&] { ui_input_text("Name", buf, sizeof buf, 0, nullptr, "Name"); };
    ui.frame(field);
    ui.tap(ImGuiKey_GamepadDpadDown, field);
    ui.tap(ImGuiKey_GamepadFaceDown, field);
    if (!osk_is_open()) {
        state.SkipWithError("the keyboard did not open");
        return;
    }
    double own = 0, ref = 0, n = 0;
    for (auto _ : state) {
        keyboard = true;
        own += frames(ui, [] {});
        keyboard = false;
        ref += frames(ui, [&] { stock_buttons(); });
        n += kFrames;
    }
    osk_cancel();
    keyboard = true;
    ui.frame();
    report(state, own, ref, n);
}
BENCHMARK(BM_KeyboardVsStockButtons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
