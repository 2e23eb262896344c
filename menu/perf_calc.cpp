// Figures of the performance overlay. The renderer's counters are running totals; the overlay
// shows them per game frame over half-second windows, which stay readable while they change.
#include "menu/perf_calc.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "frame/pace.h"
#include "gpu/stats/stats.h"
#include "ui/i18n.h"
#include "ui/ui_fmt.h"

namespace {

// Turns raw frame and renderer counters into the text and colours of the performance overlay.
// perf_sample keeps the totals from the last window and derives rates from the difference, and
// perf_rows formats those rates with the current facts into label and value pairs. The other
// functions settle the frame budget, size, load level and short texts. perf_still supplies fixed
// figures in the same structures, so they can pass through the same path as live ones.
constexpr double BUDGET_60_MS = 16.7, BUDGET_30_MS = 33.3;
constexpr int FPS_TARGET_30 = 1;
constexpr size_t OS_MAX_CHARS = 24, OS_KEEP_CHARS = 21;

// The still figures: an even frame with small wobbles, one missed frame, one long stall.
constexpr float STILL_FRAME_MS = 16.7f;
constexpr int STILL_MISSED_AT = 40, STILL_STALL_AT = 95;
constexpr float STILL_MISSED_MS = 31.4f, STILL_STALL_MS = 58.0f;
constexpr u64 STILL_DRAWS = 1450, STILL_PASSES = 9, STILL_DISPATCHES = 3;
constexpr PerfStill k_still = {"Debian GNU/Linux 12 (bookworm)", 1503238554 /* 1.4 GB */, 60.0};

// Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10, so "é" is two
// bytes but one character.
size_t utf8_count(const char* s, size_t len) {
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        if (((unsigned char)s[i] & 0xC0) != 0x80) n++;
    return n;
}

}  // namespace

bool perf_sample(PerfSample* s, u64 frames, const RendererHud& r, double t) {
    if (t - s->w_t < PERF_SAMPLE_S) return false;
    // The first window has no earlier totals and only records a baseline. With no new frames the
    // old figures stay, which also avoids dividing by zero, yet the window still restarts below.
    if (s->w_t > 0 && frames != s->w_frames) {
        double n = (double)(frames - s->w_frames);
        s->draws = (double)(r.draws - s->w_draws) / n;
        s->passes = (double)(r.passes - s->w_passes) / n;
        s->disp = (double)(r.dispatches - s->w_disp) / n;
        // Shader builds are divided by seconds, the others by frames: over half a second with 30
        // frames, 43500 more draws give 1450 a frame, and 5 more builds give 10 a second.
        s->comp_s = (double)(r.compiles - s->w_comp) / (t - s->w_t);
    }
    s->w_frames = frames;
    s->w_draws = r.draws;
    s->w_passes = r.passes;
    s->w_disp = r.dispatches;
    s->w_comp = r.compiles;
    s->w_t = t;
    return true;
}

double perf_budget(bool holding, bool dynamic, int fps_target) {
    // Holding comes first, so the 30 fps budget applies whatever the target says. Otherwise the
    // target counts only while dynamic resolution is on.
    if (holding) return BUDGET_30_MS;
    if (dynamic && fps_target == FPS_TARGET_30) return BUDGET_30_MS;
    return BUDGET_60_MS;
}

float perf_scale(float display_height, float ui_scale) {
    // Written as a negated test so that NaN is caught along with zero and negative scales. For a
    // height of 1080 and a scale of 2, the result is 972 / 660, about 1.47.
    if (!(ui_scale > 0)) return 1.0f;
    return std::clamp(display_height * 0.9f / (ui_scale * 330.0f), 1.0f, 1.5f);
}

void perf_os_name(const char* os, char* out, size_t size) {
    if (!size) return;
    if (!os) os = "";
    // Drops details after a bracket or comma, then the blanks before it: "Debian GNU/Linux 12
    // (bookworm)" becomes "Debian GNU/Linux 12", 19 characters, which fits.
    size_t len = strcspn(os, "(,");
    while (len && (os[len - 1] == ' ' || os[len - 1] == '\t')) len--;
    if (utf8_count(os, len) <= OS_MAX_CHARS) {
        ui_fmt(out, size, "%.*s", (int)len, os);
        return;
    }
    // 21 characters plus three dots make the 24 allowed. The cut is made by characters, so a
    // multi-byte one is not split.
    size_t keep = ui_utf8_chars(os, OS_KEEP_CHARS);
    ui_fmt(out, size, "%.*s...", (int)keep, os);
}

void perf_fixed(char* buf, size_t size, double v, int prec, const char* suffix) {
    if (!size) return;
    // One byte is held back because to_chars writes no terminator. It also ignores the locale, so
    // the decimal separator is always a point.
    std::to_chars_result r = std::to_chars(buf, buf + size - 1, v, std::chars_format::fixed, prec);
    if (r.ec != std::errc()) {
        // When the number does not fit, snprintf writes as much as it can and still terminates the
        // text.
        snprintf(buf, size, "%.*f%s", prec, v, suffix);
        return;
    }
    size_t at = (size_t)(r.ptr - buf);
    size_t n = std::min(strlen(suffix), size - 1 - at);
    memcpy(buf + at, suffix, n);
    buf[at + n] = 0;
}

void perf_cost_text(char* buf, size_t size, bool interp, double game_fps, double shown_fps, double cost,
                    double budget) {
    // The game's own rate is shown only when clearly fewer frames are made than displayed: 60
    // against 120 passes the limit of 78, while 60 against 62 does not.
    if (interp && game_fps > 0 && shown_fps > 1.3 * game_fps) {
        ui_fmt(buf, size, L("%.0f game, %.1f / %.1f ms"), game_fps, cost, budget);
        return;
    }
    perf_fixed(buf, size, cost, 1, " / ");
    size_t at = strlen(buf);
    // Appends at the terminator, giving text such as "11.8 / 16.7 ms". A buffer that is already
    // full keeps just the first part.
    if (at + 1 < size) perf_fixed(buf + at, size - at, budget, 1, " ms");
}

int perf_rows(const PerfFacts& f, const PerfSample& s, PerfRow out[PERF_ROWS]) {
    int n = 0;
    // Claims the next slot and returns its value buffer for the caller to fill. Optional rows are
    // claimed only when their figure exists, so the list has no gaps; with all of them present it
    // is seven rows.
    auto row = [&](const char* label, PerfColour colour) -> char* {
        out[n].label = label;
        out[n].colour = colour;
        return out[n++].value;
    };
    if (f.render_w >= 1) {
        char* v = row("Resolution", PERF_WHITE);
        if (f.dynamic)
            ui_fmt(v, PERF_VALUE_SIZE, "%dx%d  %.0f%%", f.render_w, f.render_h, 100.0 * f.dyn_factor);
        else
            ui_fmt(v, PERF_VALUE_SIZE, "%dx%d", f.render_w, f.render_h);
    }
    if (f.mem_bytes) ui_fmt(row("Memory", PERF_WHITE), PERF_VALUE_SIZE, "%.1f GB", ui_gb(f.mem_bytes));
    if (f.gpu_bytes) ui_fmt(row("GPU memory", PERF_WHITE), PERF_VALUE_SIZE, "%.1f GB", ui_gb(f.gpu_bytes));
    ui_fmt(row("Textures", PERF_WHITE), PERF_VALUE_SIZE, "%d  %.0f MB", f.textures, ui_mb(f.texture_bytes));
    ui_fmt(row("Draws / passes / dispatches", PERF_WHITE), PERF_VALUE_SIZE, "%.0f / %.0f / %.0f", s.draws,
           s.passes, s.disp);
    ui_fmt(row("Shaders built", s.comp_s > 0 ? PERF_ORANGE : PERF_WHITE), PERF_VALUE_SIZE, L("%.0f a second"),
           s.comp_s);
    if (f.holding) ui_fmt(row("Frame pacing", PERF_ORANGE), PERF_VALUE_SIZE, "%s", L("Holding 30 fps"));
    return n;
}

PerfLoad perf_load_level(double load) {
    // The limits are exclusive: exactly 95 is still busy and exactly 75 is still OK.
    if (load > 95) return PERF_LOAD_FULL;
    if (load > 75) return PERF_LOAD_BUSY;
    return PERF_LOAD_OK;
}

const PerfStill& perf_still(u64 frames, PaceHud* p, RendererHud* r) {
    *p = PaceHud{};
    p->frames = frames;
    p->fps = k_still.shown_fps;
    p->count = PACE_HUD_TIMES;
    // i * 7 % 5 runs through 0, 2, 4, 1, 3, so the times repeat between 15.9 and 17.5 ms and are
    // the same on every call. The two slow frames are written over this afterwards.
    for (int i = 0; i < PACE_HUD_TIMES; i++) p->times[i] = STILL_FRAME_MS + 0.4f * (float)(i * 7 % 5 - 2);
    p->times[STILL_MISSED_AT] = STILL_MISSED_MS;
    p->times[STILL_STALL_AT] = STILL_STALL_MS;
    p->cpu_busy = 46;
    p->render_cpu = 31;
    p->gpu_busy = 83;
    p->frame_cost = 11.8;
    *r = RendererHud{};
    // Totals grow with the frame number, so perf_sample's differences come out at exactly 1450
    // draws, 9 passes and 3 dispatches a frame. The build count is constant and therefore gives 0
    // a second.
    r->draws = STILL_DRAWS * frames;
    r->passes = STILL_PASSES * frames;
    r->dispatches = STILL_DISPATCHES * frames;
    r->compiles = 212;
    r->gpu_ms = -1;
    r->textures = 640;
    r->texture_bytes = 700ull << 20;
    r->device_memory = 1342177280;  // 1.25 GB
    r->gpu_name = "llvmpipe (LLVM 15.0.6, 256 bits)";
    r->api = "Vulkan";
    return k_still;
}
