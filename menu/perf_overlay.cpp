// The performance overlay's full form: frame rate and cost against the budget, the last 120 frame
// times against it, the three loads and the renderer's figures, with the GPU, the API and the
// system named in the footer. Everything is drawn into the window's draw list, so the window only
// needs one dummy item to size itself.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/output_scale.h"
#include "frame/pace.h"
#include "menu/pages.h"
#include "menu/perf_calc.h"
#include "gpu/stats/stats.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/ui_fmt.h"

namespace {

const ImU32 k_grey = IM_COL32(180, 178, 169, 255);
const ImU32 k_orange = IM_COL32(239, 159, 39, 255);
const ImU32 k_green = IM_COL32(151, 196, 89, 255);
const ImU32 k_red = IM_COL32(240, 149, 149, 255);
const ImU32 k_white = IM_COL32(255, 255, 255, 255);
constexpr float GRAPH_SCALE = 2.5f;  // the graph's top is 2.5 budgets

PerfSample g_sample;
// The process's memory, read with each sample: reading it is a file read of /proc, too slow for
// every frame of an overlay that should cost a small part of one.
u64 g_mem_bytes;
char g_os_name[PERF_OS_SIZE];

// Test hook YQVUZURA_PERF_STILL: fixed figures stand in for the live ones after these are read,
// so that a window shot of the overlay is the same on every machine and the overlay costs what it
// costs live.
bool still() {
    static int s_still = -1;
    return rt_env_flag(&s_still, "YQVUZURA_PERF_STILL");
}
u64 g_still_frames;

// Made once: the system's name does not change while the program runs.
const char* os_name(const char* still_os) {
    static bool s_made;
    if (!s_made) {
        s_made = true;
        SystemInfo si{};
        plat_system_info(&si);
        perf_os_name(still_os ? still_os : si.os, g_os_name, sizeof g_os_name);
    }
    return g_os_name;
}

float text_w(float size, const char* t) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, t).x;
}

struct Layout {
    float u, big, small, w;
    ImVec2 o;
    ImDrawList* dl;
};

void text_at(const Layout& l, float size, ImVec2 at, ImU32 col, const char* t) {
    l.dl->AddText(ImGui::GetFont(), size, at, col, t);
}
void text_right(const Layout& l, float size, float y, ImU32 col, const char* t) {
    text_at(l, size, ImVec2(l.o.x + l.w - text_w(size, t), y), col, t);
}

void graph(const Layout& l, float y1, const PaceHud& p, double budget) {
    float h = 38 * l.u, x0 = l.o.x, x1 = l.o.x + l.w, bottom = y1 + h;
    l.dl->AddRectFilled(ImVec2(x0, y1), ImVec2(x1, bottom), IM_COL32(255, 255, 255, 18), 3 * l.u);
    float top_ms = (float)(GRAPH_SCALE * budget);
    float by = bottom - h / GRAPH_SCALE;
    // One-pixel dashes as rectangles: the same pixels as lines, without a line's anti-aliased path.
    float py = std::floor(by);
    for (float x = x0; x < x1; x += 6 * l.u)
        l.dl->AddRectFilled(ImVec2(x, py), ImVec2(std::min(x + 3 * l.u, x1), py + 1), IM_COL32(255, 255, 255, 60));
    int n = std::min(p.count, PACE_HUD_TIMES);
    if (n < 2) return;
    float step = l.w / (PACE_HUD_TIMES - 1);
    ImVec2 pts[PACE_HUD_TIMES];
    for (int i = 0; i < n; i++)
        pts[i] = ImVec2(x1 - step * (float)(n - 1 - i), bottom - h * std::min(p.times[i], top_ms) / top_ms);
    // Segment i takes the colour of its end; a run of segments of one colour is one polyline, far
    // cheaper than a line a segment and drawn with the same width.
    auto colour = [&](int i) { return p.times[i + 1] > 1.5 * budget ? k_orange : k_green; };
    for (int start = 0; start + 1 < n;) {
        ImU32 col = colour(start);
        int end = start + 1;
        while (end + 1 < n && colour(end) == col) end++;
        l.dl->AddPolyline(pts + start, end - start + 1, col, ImDrawFlags_None, 1.5f * l.u);
        start = end;
    }
}

float load_bars(const Layout& l, float y, const PaceHud& p) {
    const char* game = L("Game");
    const char* render = L("Render");
    float q = l.small;
    float col = q + std::max({text_w(q, game), text_w(q, render), text_w(q, "GPU")});
    float bar = l.w - col - text_w(q, "100%") - q;
    struct Bar {
        const char* label;
        double load;
        bool shown;
    } const bars[] = {{game, p.cpu_busy, true}, {render, p.render_cpu, p.render_cpu >= 0}, {"GPU", p.gpu_busy, true}};
    for (const Bar& b : bars) {
        if (!b.shown) continue;
        text_at(l, q, ImVec2(l.o.x, y), k_grey, b.label);
        ImVec2 t0(l.o.x + col, y + 0.35f * q);
        l.dl->AddRectFilled(t0, ImVec2(t0.x + bar, t0.y + 0.4f * q), IM_COL32(255, 255, 255, 46), 0.2f * q);
        char v[16] = "-";
        if (b.load >= 0) {
            PerfLoad lv = perf_load_level(b.load);
            ImU32 fill = lv == PERF_LOAD_FULL ? k_red : lv == PERF_LOAD_BUSY ? k_orange : k_green;
            float fw = bar * (float)std::min(b.load, 100.0) / 100.0f;
            l.dl->AddRectFilled(t0, ImVec2(t0.x + fw, t0.y + 0.4f * q), fill, 0.2f * q);
            snprintf(v, sizeof v, "%.0f%%", b.load);
        }
        text_right(l, q, y, k_white, v);
        y += 1.25f * q;
    }
    return y;
}

PerfFacts facts(const PaceHud& p, const RendererHud& r) {
    PerfFacts f{};
    output_scale_render_size(&f.render_w, &f.render_h);
    f.dynamic = g_settings.dynamic_resolution;
    f.dyn_factor = output_scale_dynamic_factor();
    f.mem_bytes = g_mem_bytes;
    f.gpu_bytes = r.device_memory;
    f.textures = r.textures;
    f.texture_bytes = r.texture_bytes;
    f.holding = p.holding != 0;
    return f;
}

// The rows and the footer with their widths: they change only with a sample, the renderer's facts
// or the text size, so most frames reuse them.
struct RowCache {
    bool valid = false;
    PerfFacts facts{};
    float text = 0;
    int n = 0;
    PerfRow rows[PERF_ROWS];
    const char* labels[PERF_ROWS];
    float row_w = 0;  // widest label + value
    char footer[256];
    float footer_w = 0;
};
RowCache g_rows;

bool same_facts(const PerfFacts& a, const PerfFacts& b) {
    return a.render_w == b.render_w && a.render_h == b.render_h && a.dynamic == b.dynamic &&
           a.dyn_factor == b.dyn_factor && a.mem_bytes == b.mem_bytes && a.gpu_bytes == b.gpu_bytes &&
           a.textures == b.textures && a.texture_bytes == b.texture_bytes && a.holding == b.holding;
}

void update_rows(const PerfFacts& f, const RendererHud& r, float q, bool sampled, const char* still_os) {
    if (g_rows.valid && !sampled && g_rows.text == q && same_facts(g_rows.facts, f)) return;
    g_rows.valid = true;
    g_rows.facts = f;
    g_rows.text = q;
    g_rows.n = perf_rows(f, g_sample, g_rows.rows);
    g_rows.row_w = 0;
    for (int i = 0; i < g_rows.n; i++) {
        g_rows.labels[i] = L(g_rows.rows[i].label);
        g_rows.row_w = std::max(g_rows.row_w, text_w(q, g_rows.labels[i]) + text_w(q, g_rows.rows[i].value));
    }
    ui_fmt(g_rows.footer, sizeof g_rows.footer, "%s · %s · %s", r.gpu_name ? r.gpu_name : "", r.api ? r.api : "",
           os_name(still_os));
    g_rows.footer_w = text_w(0.9f * q, g_rows.footer);
}

}  // namespace

void perf_overlay(float s, double shown) {
    PaceHud p{};
    RendererHud r{};
    pace_hud(&p);
    renderer_hud(&r);
    const PerfStill* fixed = still() ? &perf_still(++g_still_frames, &p, &r) : nullptr;
    if (fixed) shown = fixed->shown_fps;
    bool sampled = perf_sample(&g_sample, p.frames, r, ImGui::GetTime());
    if (sampled) g_mem_bytes = fixed ? fixed->mem_bytes : plat_mem_used_bytes();
    float k = perf_scale(ImGui::GetIO().DisplaySize.y, s);
    Layout l{};
    l.u = s * k;
    l.big = k * ImGui::GetFontSize();
    l.small = l.big / 2;
    float q = l.small, u = l.u;

    double budget = perf_budget(p.holding, g_settings.dynamic_resolution, g_settings.fps_target);
    char number[32], cost[96];
    snprintf(number, sizeof number, "%.0f", shown);
    perf_cost_text(cost, sizeof cost, g_settings.frame_interp, p.fps, shown, p.frame_cost, budget);
    update_rows(facts(p, r), r, q, sampled, fixed ? fixed->os : nullptr);
    float number_w = text_w(l.big, number);
    l.w = std::max({250 * u, g_rows.footer_w, number_w + 0.4f * q + text_w(q, "fps") + 1.2f * q + text_w(q, cost),
                    1.2f * q + g_rows.row_w});

    ImGui::SetNextWindowBgAlpha(0.62f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8 * u);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * u, 9 * u));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6 * u, 2 * u));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMouseInputs |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
                                   ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin("##fps", nullptr, flags);
    l.dl = ImGui::GetWindowDrawList();
    l.o = ImGui::GetCursorScreenPos();
    float y0 = l.o.y;
    text_at(l, l.big, l.o, k_white, number);
    float small_y = y0 + l.big - 1.25f * q;
    text_at(l, q, ImVec2(l.o.x + number_w + 0.4f * q, small_y), k_grey, "fps");
    text_right(l, q, small_y, k_grey, cost);
    float y1 = y0 + l.big + 4 * u;
    graph(l, y1, p, budget);
    float y = load_bars(l, y1 + 38 * u + 6 * u, p) + 3 * u;
    for (int i = 0; i < g_rows.n; i++) {
        const PerfRow& row = g_rows.rows[i];
        text_at(l, q, ImVec2(l.o.x, y), k_grey, g_rows.labels[i]);
        text_right(l, q, y, row.colour == PERF_ORANGE ? k_orange : k_white, row.value);
        y += 1.25f * q;
    }
    y += 2 * u;
    text_at(l, 0.9f * q, ImVec2(l.o.x, y), k_grey, g_rows.footer);
    y += 1.1f * q;
    ImGui::Dummy(ImVec2(l.w, y - y0));
    ImGui::End();
    ImGui::PopStyleVar(3);
}
