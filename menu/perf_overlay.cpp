// The performance overlay's full form: frame rate and cost against the budget, the last 120 frame
// times against it, the three loads and the renderer's figures, with the GPU, the API and the
// system named in the footer. Everything is drawn into the window's draw list, so the window only
// needs one dummy item to size itself.
#include <imgui.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

// Where the parts go, top to bottom.
struct Ys {
    float y0, box, bars, rows, footer, end;
};
Ys layout_ys(const Layout& l, int bars, int rows) {
    Ys y;
    y.y0 = l.o.y;
    y.box = y.y0 + l.big + 4 * l.u;
    y.bars = y.box + 38 * l.u + 6 * l.u;
    y.rows = y.bars + (float)bars * 1.25f * l.small + 3 * l.u;
    y.footer = y.rows + (float)rows * 1.25f * l.small + 2 * l.u;
    y.end = y.footer + 1.1f * l.small;
    return y;
}

// The rows, the footer, the load bars' labels and their widths: they change only with a sample,
// the renderer's facts or the text size, so most frames reuse them.
struct RowCache {
    bool valid = false;
    int version = 0;  // counts the changes
    PerfFacts facts{};
    float text = 0;
    int n = 0;
    PerfRow rows[PERF_ROWS];
    const char* labels[PERF_ROWS];
    float value_w[PERF_ROWS];
    float row_w = 0;  // widest label + value
    char footer[256];
    float footer_w = 0;
    const char* bar_labels[3];
    float bar_col = 0, percent_w = 0, fps_w = 0;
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
    g_rows.version++;
    g_rows.facts = f;
    g_rows.text = q;
    g_rows.n = perf_rows(f, g_sample, g_rows.rows);
    g_rows.row_w = 0;
    for (int i = 0; i < g_rows.n; i++) {
        g_rows.labels[i] = L(g_rows.rows[i].label);
        g_rows.value_w[i] = text_w(q, g_rows.rows[i].value);
        g_rows.row_w = std::max(g_rows.row_w, text_w(q, g_rows.labels[i]) + g_rows.value_w[i]);
    }
    ui_fmt(g_rows.footer, sizeof g_rows.footer, "%s · %s · %s", r.gpu_name ? r.gpu_name : "", r.api ? r.api : "",
           os_name(still_os));
    g_rows.footer_w = text_w(0.9f * q, g_rows.footer);
    g_rows.bar_labels[0] = L("Game");
    g_rows.bar_labels[1] = L("Render");
    g_rows.bar_labels[2] = "GPU";
    g_rows.bar_col = q + std::max({text_w(q, g_rows.bar_labels[0]), text_w(q, g_rows.bar_labels[1]), text_w(q, "GPU")});
    g_rows.percent_w = text_w(q, "100%");
    g_rows.fps_w = text_w(q, "fps");
}

// The load bars: game thread, render thread (only with one), GPU.
struct Bars {
    double load[3];
    bool shown[3];
    int count;
};
Bars bars_of(const PaceHud& p) {
    Bars b{{p.cpu_busy, p.render_cpu, p.gpu_busy}, {true, p.render_cpu >= 0, true}, 0};
    for (bool on : b.shown) b.count += on;
    return b;
}
float bar_length(const Layout& l) { return l.w - g_rows.bar_col - g_rows.percent_w - l.small; }

// What changes only with the rows, the layout and the font: the graph's box and budget line, the
// bars' labels and tracks, the rows and the footer.
void draw_still_parts(const Layout& l, const Ys& ys, const Bars& b) {
    float h = 38 * l.u, x0 = l.o.x, x1 = l.o.x + l.w, q = l.small;
    l.dl->AddRectFilled(ImVec2(x0, ys.box), ImVec2(x1, ys.box + h), IM_COL32(255, 255, 255, 18), 3 * l.u);
    // One-pixel dashes as rectangles: the same pixels as lines, without a line's anti-aliased path.
    float py = std::floor(ys.box + h - h / GRAPH_SCALE);
    for (float x = x0; x < x1; x += 6 * l.u)
        l.dl->AddRectFilled(ImVec2(x, py), ImVec2(std::min(x + 3 * l.u, x1), py + 1), IM_COL32(255, 255, 255, 60));
    float y = ys.bars, bar = bar_length(l);
    for (int i = 0; i < 3; i++) {
        if (!b.shown[i]) continue;
        text_at(l, q, ImVec2(x0, y), k_grey, g_rows.bar_labels[i]);
        ImVec2 t0(x0 + g_rows.bar_col, y + 0.35f * q);
        l.dl->AddRectFilled(t0, ImVec2(t0.x + bar, t0.y + 0.4f * q), IM_COL32(255, 255, 255, 46), 0.2f * q);
        y += 1.25f * q;
    }
    y = ys.rows;
    for (int i = 0; i < g_rows.n; i++) {
        const PerfRow& row = g_rows.rows[i];
        text_at(l, q, ImVec2(x0, y), k_grey, g_rows.labels[i]);
        text_at(l, q, ImVec2(x1 - g_rows.value_w[i], y), row.colour == PERF_ORANGE ? k_orange : k_white, row.value);
        y += 1.25f * q;
    }
    text_at(l, 0.9f * q, ImVec2(x0, ys.footer), k_grey, g_rows.footer);
}

// The still parts' vertices and indices (counted from 0), kept with everything that shaped them
// and copied into the window's draw list while none of it changes: drawing them costs several
// times the copy.
struct StillKey {
    ImGuiContext* ctx;
    ImFont* font;
    ImTextureData* tex;
    ImVec2 uv_scale, white;
    ImVec4 clip;
    ImDrawListFlags flags;
    ImVec2 o;
    float w, q, u;
    int version;
    bool render_bar;
};
struct StillLayer {
    bool valid = false;
    StillKey key{};
    ImVector<ImDrawVert> vtx;
    ImVector<ImDrawIdx> idx;
};
StillLayer g_layer;

StillKey still_key(const Layout& l, const Bars& b) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return {ImGui::GetCurrentContext(), ImGui::GetFont(), atlas->TexData, atlas->TexUvScale, atlas->TexUvWhitePixel,
            l.dl->_CmdHeader.ClipRect, l.dl->Flags, l.o, l.w, l.small, l.u, g_rows.version, b.shown[1]};
}
bool same_key(const StillKey& a, const StillKey& b) {
    auto eq2 = [](ImVec2 x, ImVec2 y) { return x.x == y.x && x.y == y.y; };
    return a.ctx == b.ctx && a.font == b.font && a.tex == b.tex && eq2(a.uv_scale, b.uv_scale) &&
           eq2(a.white, b.white) && a.clip.x == b.clip.x && a.clip.y == b.clip.y && a.clip.z == b.clip.z &&
           a.clip.w == b.clip.w && a.flags == b.flags && eq2(a.o, b.o) && a.w == b.w && a.q == b.q && a.u == b.u &&
           a.version == b.version && a.render_bar == b.render_bar;
}

// dst[i] = src[i] + base: eight 16-bit indices at a time, as the copy is most of what a reused
// layer costs.
void rebase_indices(ImDrawIdx* dst, const ImDrawIdx* src, int n, unsigned base) {
    int i = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(ImDrawIdx) == 2) {
        const __m128i add = _mm_set1_epi16((short)base);
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128((__m128i*)(dst + i), _mm_add_epi16(_mm_loadu_si128((const __m128i*)(src + i)), add));
    }
#endif
    for (; i < n; i++) dst[i] = (ImDrawIdx)(src[i] + base);
}

void copy_layer(ImDrawList* dl) {
    int vn = g_layer.vtx.Size, in = g_layer.idx.Size;
    dl->PrimReserve(in, vn);
    unsigned base = dl->_VtxCurrentIdx;
    memcpy(dl->_VtxWritePtr, g_layer.vtx.Data, (size_t)vn * sizeof(ImDrawVert));
    rebase_indices(dl->_IdxWritePtr, g_layer.idx.Data, in, base);
    dl->_VtxWritePtr += vn;
    dl->_IdxWritePtr += in;
    dl->_VtxCurrentIdx += (unsigned)vn;
}

void still_parts(const Layout& l, const Ys& ys, const Bars& b) {
    StillKey key = still_key(l, b);
    if (g_layer.valid && same_key(g_layer.key, key)) return copy_layer(l.dl);
    ImDrawList* dl = l.dl;
    int cmds = dl->CmdBuffer.Size, v0 = dl->VtxBuffer.Size, i0 = dl->IdxBuffer.Size;
    unsigned first = dl->_VtxCurrentIdx;
    draw_still_parts(l, ys, b);
    int vn = dl->VtxBuffer.Size - v0, in = dl->IdxBuffer.Size - i0;
    // Kept only when the parts went into the current command in one piece.
    g_layer.valid = dl->CmdBuffer.Size == cmds && dl->_VtxCurrentIdx - first == (unsigned)vn;
    if (!g_layer.valid) return;
    g_layer.key = key;
    g_layer.vtx.resize(vn);
    memcpy(g_layer.vtx.Data, dl->VtxBuffer.Data + v0, (size_t)vn * sizeof(ImDrawVert));
    g_layer.idx.resize(in);
    for (int i = 0; i < in; i++) g_layer.idx[i] = (ImDrawIdx)(dl->IdxBuffer[i0 + i] - first);
}

void curve(const Layout& l, const Ys& ys, const PaceHud& p, double budget) {
    int n = std::min(p.count, PACE_HUD_TIMES);
    if (n < 2) return;
    float h = 38 * l.u, x1 = l.o.x + l.w, bottom = ys.box + h;
    float top_ms = (float)(GRAPH_SCALE * budget);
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

void bar_fills(const Layout& l, const Ys& ys, const Bars& b) {
    float q = l.small, y = ys.bars, bar = bar_length(l);
    for (int i = 0; i < 3; i++) {
        if (!b.shown[i]) continue;
        char v[16] = "-";
        if (b.load[i] >= 0) {
            PerfLoad lv = perf_load_level(b.load[i]);
            ImU32 fill = lv == PERF_LOAD_FULL ? k_red : lv == PERF_LOAD_BUSY ? k_orange : k_green;
            ImVec2 t0(l.o.x + g_rows.bar_col, y + 0.35f * q);
            float fw = bar * (float)std::min(b.load[i], 100.0) / 100.0f;
            l.dl->AddRectFilled(t0, ImVec2(t0.x + fw, t0.y + 0.4f * q), fill, 0.2f * q);
            perf_fixed(v, sizeof v, b.load[i], 0, "%");
        }
        text_right(l, q, y, k_white, v);
        y += 1.25f * q;
    }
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

}  // namespace

void perf_overlay(float s, double shown) {
    PaceHud p;  // filled whole by pace_hud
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
    perf_fixed(number, sizeof number, shown, 0, "");
    perf_cost_text(cost, sizeof cost, g_settings.frame_interp, p.fps, shown, p.frame_cost, budget);
    update_rows(facts(p, r), r, q, sampled, fixed ? fixed->os : nullptr);
    float number_w = text_w(l.big, number), cost_w = text_w(q, cost);
    l.w = std::max({250 * u, g_rows.footer_w, number_w + 0.4f * q + g_rows.fps_w + 1.2f * q + cost_w,
                    1.2f * q + g_rows.row_w});
    Bars bars = bars_of(p);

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
    Ys ys = layout_ys(l, bars.count, g_rows.n);
    // The still parts first: nothing else is drawn under them.
    still_parts(l, ys, bars);
    text_at(l, l.big, l.o, k_white, number);
    float small_y = ys.y0 + l.big - 1.25f * q;
    text_at(l, q, ImVec2(l.o.x + number_w + 0.4f * q, small_y), k_grey, "fps");
    text_at(l, q, ImVec2(l.o.x + l.w - cost_w, small_y), k_grey, cost);
    curve(l, ys, p, budget);
    bar_fills(l, ys, bars);
    ImGui::Dummy(ImVec2(l.w, ys.end - ys.y0));
    ImGui::End();
    ImGui::PopStyleVar(3);
}
