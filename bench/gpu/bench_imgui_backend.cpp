// The program's Dear ImGui Vulkan back end against Dear ImGui 1.92.2b's stock one on the same draw
// data: thread CPU time of ImGui_ImplVulkan_RenderDrawData, both recording into the same window
// frame's command buffer, alternating call by call so both see the same load.
//
// The draw data is a menu-shaped frame at 1920x1080: three windows of text rows, buttons, check
// boxes, sliders and a table, with the default font. The program's back end makes the font texture
// on the first frame; the stock one then binds the same descriptor sets, whose layout is the same.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "bench/gpu/imgui_stock_vk.h"
#include "gpu/imgui/imgui_vk.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"

namespace {

constexpr int W = 1920, H = 1080;

ImGuiContext* g_ours;
ImGuiContext* g_stock;

i64 thread_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (i64)t.tv_sec * 1000000000 + t.tv_nsec;
}

void menu_window(const char* name, float x, int rows) {
    ImGui::SetNextWindowPos(ImVec2(x, 40));
    ImGui::SetNextWindowSize(ImVec2(600, 1000));
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoSavedSettings);
    static bool flags[64];
    static float values[64];
    for (int i = 0; i < rows; i++) {
        ImGui::PushID(i);
        ImGui::Text("Setting %d: %s", i, i % 3 ? "On" : "Off");
        ImGui::SameLine(300);
        ImGui::Button("Change");
        ImGui::SameLine();
        ImGui::Checkbox("##f", &flags[i % 64]);
        if (i % 4 == 0) ImGui::SliderFloat("Volume", &values[i % 64], 0, 1);
        ImGui::PopID();
    }
    if (ImGui::BeginTable("slots", 3, ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg)) {
        for (int r = 0; r < 8; r++) {
            ImGui::TableNextRow();
            for (int c = 0; c < 3; c++) {
                ImGui::TableSetColumnIndex(c);
                ImGui::Text("Slot %d-%d", r, c);
            }
        }
        ImGui::EndTable();
    }
    ImGui::End();
}

ImDrawData* draw_data_once() {
    static ImDrawData* dd = [] {
        setenv("YQVUZURA_WINDOW", "1920x1080", 1);
        bench_device_once("zv_bench_imgui_backend_");
        g_stock = ImGui::CreateContext();
        ImGui::SetCurrentContext(g_stock);
        if (!stock_vk_init(g_vk.sc_format)) abort();
        g_ours = ImGui::CreateContext();
        ImGui::SetCurrentContext(g_ours);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2((float)W, (float)H);
        io.DeltaTime = 1.0f / 60;
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        if (!vk_imgui_backend_init()) abort();
        ImGui::NewFrame();
        menu_window("Options", 20, 40);
        menu_window("Saves", 660, 30);
        menu_window("Controls", 1300, 35);
        ImGui::Render();
        return ImGui::GetDrawData();
    }();
    return dd;
}

// One window frame: both back ends record the draw data, `ours_first` picks the order. Adds each
// call's thread CPU nanoseconds.
void frame(ImDrawData* dd, bool ours_first, i64* ours, i64* stock) {
    const float clear[4] = {0, 0, 0, 1};
    if (!vk_frame_begin(clear)) abort();
    VkCommandBuffer cb = vk_frame_cmd();
    for (int k = 0; k < 2; k++) {
        const bool our_turn = (k == 0) == ours_first;
        ImGui::SetCurrentContext(our_turn ? g_ours : g_stock);
        const i64 t0 = thread_ns();
        if (our_turn)
            ImGui_ImplVulkan_RenderDrawData(dd, cb, VK_NULL_HANDLE);
        else
            stock_vk_render(dd, cb);
        *(our_turn ? ours : stock) += thread_ns() - t0;
    }
    ImGui::SetCurrentContext(g_ours);
    vk_frame_end(nullptr);
    renderer_flush();
}

void BM_RenderDrawDataOursVsStock(benchmark::State& st) {
    ImDrawData* dd = draw_data_once();
    i64 ours = 0, stock = 0;
    for (int i = 0; i < 4; i++) frame(dd, i % 2 == 0, &ours, &stock);
    ours = stock = 0;
    i64 n = 0;
    for (auto _ : st) {
        frame(dd, (n & 1) == 0, &ours, &stock);
        n++;
    }
    st.counters["ours_us"] = (double)ours / (double)n / 1e3;
    st.counters["stock_us"] = (double)stock / (double)n / 1e3;
    st.counters["ratio"] = stock > 0 ? (double)ours / (double)stock : 0;
    st.counters["cmds"] = (double)dd->CmdListsCount;
    st.counters["vtx"] = (double)dd->TotalVtxCount;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_RenderDrawDataOursVsStock)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
