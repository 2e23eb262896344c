// Plastic pieces against Dear ImGui's flat rectangles: 150 pieces in a 1920x1080 window frame, the
// same rectangles drawn by ImGui's own pipeline as the reference in the same run.
//
// BM_GpuPiecesVsFlat is the figure: GPU time between timestamps written around the draw data in the
// window's command buffer (lavapipe writes a timestamp when its rasteriser threads reach it), flat
// and plastic frames alternating so both see the same load. The wall-time benchmarks after it time
// whole frames with their waits, which on a shared machine swing far more than the pieces cost.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "gpu/record/record.h"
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

VkQueryPool g_pool = VK_NULL_HANDLE;

VkQueryPool pool_once() {
    if (!g_pool) {
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &g_pool) != VK_SUCCESS) abort();
    }
    return g_pool;
}

// pieces: 0 none (the frame's own cost), else that many. Returns the GPU nanoseconds of the draw
// data when timed, else 0.
i64 frame(bool plastic, int pieces = PIECES, bool timed = false) {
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
    if (timed) rec_vkCmdResetQueryPool(vk_cmd(), pool_once(), 0, 2);
    const float clear[4] = {0, 0, 0, 1};
    if (!vk_frame_begin(clear)) abort();
    const float uv[4] = {0, 0, 1, 1};
    plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)W, (float)H, ImVec2(-1, -1), 1);
    VkCommandBuffer cb = vk_frame_cmd();
    if (timed) {
        rec_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_pool, 0);
        // The back end records into cb directly: the timestamp goes in first.
        rec_drain();
    }
    vk_imgui_render(ImGui::GetDrawData(), cb);
    if (timed) rec_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_pool, 1);
    vk_frame_end(nullptr);
    renderer_flush();
    if (!timed) return 0;
    u64 ts[2];
    if (vkGetQueryPoolResults(g_vk.dev, g_pool, 0, 2, sizeof ts, ts, sizeof(u64),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
        abort();
    return (i64)((double)(ts[1] - ts[0]) * g_vk.props.limits.timestampPeriod);
}

// GPU time of the 150 pieces against the same rectangles flat, alternating frame by frame.
void BM_GpuPiecesVsFlat(benchmark::State& st) {
    context_once();
    frame(false, PIECES, true);
    frame(true, PIECES, true);
    i64 flat = 0, plastic = 0;
    for (auto _ : st) {
        flat += frame(false, PIECES, true);
        plastic += frame(true, PIECES, true);
    }
    const double n = (double)st.iterations();
    st.counters["flat_gpu_ms"] = (double)flat / n / 1e6;
    st.counters["plastic_gpu_ms"] = (double)plastic / n / 1e6;
    st.counters["ratio"] = flat > 0 ? (double)plastic / (double)flat : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_GpuPiecesVsFlat)->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
