// Plastic pieces against Dear ImGui's flat rectangles: 150 pieces in a 1920x1080 window frame, the
// same rectangles drawn by ImGui's own pipeline as the reference in the same run. Each iteration
// draws one window frame and waits for the GPU (on lavapipe the GPU time is CPU time).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/gpu/bench_device.h"
#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "ui/plastic.h"

namespace {

constexpr int W = 1920, H = 1080, PIECES = 150;

ImGuiContext* context_once() {
    static ImGuiContext* ctx = [] {
        setenv("YQVUZURA_WINDOW", "1920x1080", 1);
        bench_device_once("zv_bench_plastic_");
        ImGuiContext* c = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2((float)W, (float)H);
        io.DeltaTime = 1.0f / 60;
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        if (!vk_imgui_backend_init()) abort();
        return c;
    }();
    return ctx;
}

// The i-th rectangle of a 15 x 10 grid of 110 x 80 pieces.
void rect_of(int i, ImVec2* min, ImVec2* max) {
    float x = 40 + (float)(i % 15) * 122, y = 60 + (float)(i / 15) * 100;
    *min = ImVec2(x, y);
    *max = ImVec2(x + 110, y + 80);
}

// pieces: 0 none (the frame's own cost), else that many.
void frame(bool plastic, int pieces = PIECES) {
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const PlasticTheme* t = plastic_theme();
    for (int i = 0; i < pieces; i++) {
        ImVec2 a, b;
        rect_of(i, &a, &b);
        if (plastic)
            plastic_pill(dl, a, b, 20, t->row, 6, 1.0f, 1, false);
        else
            dl->AddRectFilled(a, b, ImGui::ColorConvertFloat4ToU32(t->row), 20);
    }
    ImGui::Render();
    const float clear[4] = {0, 0, 0, 1};
    if (!vk_frame_begin(clear)) abort();
    const float uv[4] = {0, 0, 1, 1};
    plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)W, (float)H, ImVec2(-1, -1), 1);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    vk_frame_end(nullptr);
    renderer_flush();
}

// The window frame alone: subtract it from both below for the pieces' own cost.
void BM_EmptyFrame(benchmark::State& st) {
    context_once();
    frame(false, 0);
    for (auto _ : st) frame(false, 0);
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FlatRectangles(benchmark::State& st) {
    context_once();
    frame(false);
    for (auto _ : st) frame(false);
}
BENCHMARK(BM_FlatRectangles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlasticPills(benchmark::State& st) {
    context_once();
    frame(true);
    for (auto _ : st) frame(true);
}
BENCHMARK(BM_PlasticPills)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
