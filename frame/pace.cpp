// The frame pacer: one step per presented game frame on the game thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame/frame_env.h"
#include "frame/output_scale.h"
#include "frame/pace_internal.h"
#include "frame/slow_internal.h"
#include "core/reboot.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/settings.h"

#define LOG_AREA "[pace] "

namespace {

constexpr double BUSY_MS = 16.2;
constexpr u64 GAP_NS = 100 * NS_PER_MS;
constexpr u64 LATE_NS = 25 * NS_PER_MS;
constexpr int OVER_TO_HOLD = 12;
constexpr double MEDIAN_TO_HOLD = 13.0;
constexpr int BACKOFF_MAX = 16;
constexpr u64 VSYNC_NS = 16666667;
constexpr double SMOOTH = 0.05;
constexpr u8 OVER_BIT = 1, BUSY_BIT = 2, CPU_BIT = 4;
constexpr u64 FNV_START = 0x14650fb0739d0383ull, FNV_PRIME = 0x100000001b3ull;
constexpr const char* SCALE_HITCH = "a render scale change";
// The one level of the game where the "mixed" FPS target asks for 30.
constexpr const char* MIXED_LEVEL = "Field";

PaceState g_pace_state;
const FrameSources* g_sources;

u64 grew(u64 now, u64 before) { return now > before ? now - before : 0; }

void read_switches(PaceState& s) {
    if (s.env_read) return;
    s.env_read = true;
    s.spike_ms = frame_env_num("YQVUZURA_SPIKE_MS", 0);
    s.spike_every = (i64)frame_env_num("YQVUZURA_SPIKE_EVERY", 60);
    if (s.spike_every < 1) s.spike_every = 60;
    s.spike_from = (i64)frame_env_num("YQVUZURA_SPIKE_FROM", 2700);
    s.spike_until = (i64)frame_env_num("YQVUZURA_SPIKE_UNTIL", 0);
    s.spike_idle = frame_env_num("YQVUZURA_SPIKE_IDLE", 0) != 0;
    s.on = frame_env_num("YQVUZURA_PACE", 1) != 0;
    s.log_period = getenv("YQVUZURA_LOG_PACE") != nullptr;
}

// A deliberate stall for testing the pacer on a fast machine.
void test_spike(PaceState& s, const FrameSources& src) {
    i64 n = (i64)s.spike_n++;
    if (s.spike_ms <= 0 || n < s.spike_from || (s.spike_until != 0 && n >= s.spike_until)) return;
    if ((n + 1) % s.spike_every != 0) return;
    u64 start = src.now_ns();
    src.sleep_until_ns(start + (u64)(s.spike_ms * 1e6));
    if (s.spike_idle) src.add_blocked_ns(grew(src.now_ns(), start));
}

void clear_window(PaceState& s) {
    memset(s.over, 0, sizeof s.over);
    memset(s.recent, 0, sizeof s.recent);
    s.nover = s.nbusy = 0;
    s.ncpu.store(0, std::memory_order_relaxed);
}

void clear_streaks(PaceState& s) { s.cpu_clear = s.calm = s.clear = s.gpu_said = 0; }

bool guest_span_ok(u64 addr, u64 len) {
    return kernel_guest_range(addr, len);
}

void hold_cadence(PaceState& s, const FrameSources& src, bool on) {
    u64 target = s.v_exit + 2;
    if (s.v_exit != 0 && on) {
        u64 start = src.now_ns(), now = start;
        for (u64 count = src.vsync_count(); count < target && now - start <= 40 * NS_PER_MS;
             count = src.vsync_count()) {
            u64 at = src.vsync_ns() + (target - count) * VSYNC_NS + 250000;
            src.sleep_until_ns(std::max(now + 100000, at));
            now = src.now_ns();
        }
        src.add_blocked_ns(grew(now, start));
    }
    s.v_exit = src.vsync_count();
}

// Holds or releases the game's own 30 fps mode through its frame-rate object.
void hold_step(PaceState& s, const FrameSources& src) {
    bool wanted = s.slow.load(std::memory_order_relaxed) || pace_target_30();
    PaceRateObject ro = src.rate_object();
    u64 obj = 0;
    if (ro.where && guest_span_ok(ro.where, sizeof(u64))) obj = *reinterpret_cast<const u64*>(ro.where);
    u32 span = std::max(ro.permission_at, ro.mode_at) + 1;
    if (!obj || !guest_span_ok(obj, span)) {
        s.held = false;
        hold_cadence(s, src, false);
        return;
    }
    u8* base = reinterpret_cast<u8*>(obj);
    if (wanted && base[ro.permission_at] != 0) {
        if (!s.held) {
            s.saved = base[ro.mode_at];
            s.held = true;
        }
        base[ro.mode_at] = 1;
        hold_cadence(s, src, true);
    } else {
        if (s.held) {
            base[ro.mode_at] = s.saved;
            s.held = false;
        }
        hold_cadence(s, src, false);
    }
}

void take_requests(PaceState& s, u64 now) {
    const char* what = s.reset_what.exchange(nullptr);
    if (what && s.on) {
        rt_log(LOG_AREA "%s setting changed: back-off cleared, trying 60\n", what);
        s.late_hold = false;
        s.slow.store(false, std::memory_order_relaxed);
        s.backoff = 1;
        s.back_at = 0;
        clear_streaks(s);
        s.scene = 0;
        clear_window(s);
    }
    if (s.try_60.exchange(0) && s.on && s.slow.load(std::memory_order_relaxed)) {
        rt_log(LOG_AREA "dynamic resolution looks for 60: trying 60\n");
        s.late_hold = false;
        s.slow.store(false, std::memory_order_relaxed);
        s.back_at = now;
        s.try_back = true;
        s.gpu_back = s.gpu_avg.load(std::memory_order_relaxed);
        clear_streaks(s);
        clear_window(s);
        s.hitch_why.store("a try at 60", std::memory_order_relaxed);
        s.hitch_at.store(now, std::memory_order_release);
    }
}

struct Frame {
    u64 now, period, blocked, cpu, render;
    bool has_render;
    double gpu_ms, cost, cpu_ms, discount;
    bool late, busy, over, cpu_bound;
};

void smooth(double* v, double x, bool raw) { *v = raw ? x : *v + (x - *v) * SMOOTH; }

void update_statistics(PaceState& s, const Frame& f) {
    if (f.period == 0) return;
    double pms = plat_ms_of(f.period);
    s.hud_frames++;
    s.times[s.index] = (float)pms;
    s.index = (s.index + 1) % PACE_HUD_TIMES;
    if (s.count < PACE_HUD_TIMES) s.count++;
    smooth(&s.fps, 1000.0 / pms, !(s.fps > 0));
    smooth(&s.cpu_busy, (double)f.cpu * 100 / (double)f.period, s.hud_frames < 2);
    if (f.has_render) smooth(&s.render_cpu, (double)f.render * 100 / (double)f.period, s.render_cpu < 0);
    else s.render_cpu = -1;
    if (f.gpu_ms >= 0) smooth(&s.gpu_busy, 100 * f.gpu_ms / pms, s.gpu_busy < 0);
    double cpu_fig = plat_ms_of(f.cpu);
    if (f.has_render) cpu_fig = std::max(cpu_fig, plat_ms_of(f.render));
    smooth(&s.frame_cost, std::max(f.gpu_ms, cpu_fig), s.hud_frames < 2);
}

void log_period(PaceState& s, const FrameSources& src, const Frame& f, const PaceWaits& w, u64 rq_wait_growth) {
    u64 cpu_now = src.thread_cpu_ns();
    const PaceWaits& b = s.line_waits;
    bool gameplay = src.in_play() && src.world_on_screen();
    rt_log(LOG_AREA "period %.2f blocked %.2f busy %.2f cost %.2f ms (queue wait %.2f, cpu %.2f, render cpu %.2f, "
                    "gpu %.2f, gpu wait %.2f, submit %.2f, present %.2f, hooks %.2f, lock %.2f)%s\n",
           plat_ms_of(f.period), plat_ms_of(f.blocked), plat_ms_of(grew(f.period, f.blocked)), f.cost,
           plat_ms_of(rq_wait_growth), s.line_has ? plat_ms_of(grew(cpu_now, s.line_cpu)) : 0.0, plat_ms_of(f.render),
           f.gpu_ms, plat_ms_of(grew(w.gpu_wait, b.gpu_wait)), plat_ms_of(grew(w.submit, b.submit)),
           plat_ms_of(grew(w.present, b.present)), plat_ms_of(grew(w.hooks, b.hooks)),
           plat_ms_of(grew(w.rq_lock, b.rq_lock)), gameplay ? "" : " (no gameplay)");
    s.line_waits = w;
    s.line_cpu = cpu_now;
    s.line_has = true;
}

// Frames around a hitch stay out of the window. Returns true when this frame is one of them.
bool grace(PaceState& s, const Frame& f) {
    u64 hat = s.hitch_at.load(std::memory_order_acquire);
    const char* why = s.hitch_why.load(std::memory_order_relaxed);
    if (f.over) s.settled = 0;
    else if (hat == 0 || hat == s.grace_of) s.settled++;
    else s.settled = 1;
    bool scale = why && strcmp(why, SCALE_HITCH) == 0;
    if (scale && s.settled >= 10) s.settled_of = hat;
    i64 since = (i64)(f.now - hat);
    bool in_grace = hat != 0 && (since < (i64)NS_PER_S || (scale && s.settled_of != hat && since < 4 * (i64)NS_PER_S));
    if ((s.ign_late || s.ign_busy) && !(hat == s.grace_of && in_grace)) {
        char suffix[48] = "";
        u64 past = f.now - s.grace_of;
        if (past >= 1100000001ull)
            snprintf(suffix, sizeof suffix, s.grace_of == s.settled_of ? " (%.1f s until frames settled)"
                                                                        : " (%.1f s, frames still late)",
                     (double)past / 1e9);
        rt_log(LOG_AREA "left out %d of %d frames after %s%s: %d late, %d busy\n", s.ign_late + s.ign_busy, s.ign_n,
               s.ign_why ? s.ign_why : "a hitch", suffix, s.ign_late, s.ign_busy);
        s.ign_late = s.ign_busy = 0;
    }
    if (!in_grace) return false;
    if (hat != s.grace_of) {
        s.grace_of = hat;
        s.ign_why = why;
        s.ign_n = 1;
    } else {
        s.ign_n++;
    }
    s.ign_busy += f.busy;
    s.ign_late += f.late && !f.busy;
    return true;
}

void window_add(PaceState& s, const Frame& f) {
    u8 flags = (f.over ? OVER_BIT : 0) | (f.busy ? BUSY_BIT : 0) | (f.cpu_bound ? CPU_BIT : 0);
    u8 old = s.over[s.idx];
    s.nover += (flags & OVER_BIT ? 1 : 0) - (old & OVER_BIT ? 1 : 0);
    s.nbusy += (flags & BUSY_BIT ? 1 : 0) - (old & BUSY_BIT ? 1 : 0);
    s.ncpu.fetch_add((flags & CPU_BIT ? 1 : 0) - (old & CPU_BIT ? 1 : 0), std::memory_order_relaxed);
    s.over[s.idx] = flags;
    double pms = plat_ms_of(f.period);
    s.recent[s.idx] = (float)(f.late && pms > f.cost ? pms : f.cost);
    s.idx = (s.idx + 1) % PACE_WINDOW;
}

double window_median(const PaceState& s) {
    float v[PACE_WINDOW];
    memcpy(v, s.recent, sizeof v);
    std::sort(v, v + PACE_WINDOW);
    return ((double)v[29] + (double)v[30]) / 2;
}

int window_quarters(const PaceState& s) {
    int n = 0;
    for (int q = 0; q < 4; q++) {
        bool any = false;
        for (int k = 0; k < PACE_WINDOW / 4; k++) any |= (s.over[(s.idx + q * 15 + k) % PACE_WINDOW] & OVER_BIT) != 0;
        n += any;
    }
    return n;
}

u64 scene_of(const FrameSources& src) {
    if (!src.in_play() || !src.world_on_screen()) return 0;
    u64 h = FNV_START;
    for (const char* p = src.level_name(); p && *p; p++) h = (h ^ (u8)*p) * FNV_PRIME;
    u64 z = (u64)(i64)src.camera_zone();
    return z == h ? 1 : (z ^ h) * FNV_PRIME;
}

void start_hold(PaceState& s, double median, int dyn_state, u64 now) {
    s.slow.store(true, std::memory_order_relaxed);
    clear_streaks(s);
    s.late_hold = s.nbusy < OVER_TO_HOLD;
    if (s.back_at && now - s.back_at < 20 * NS_PER_S && s.backoff <= 15 && !s.try_back)
        s.backoff = std::min(s.backoff * 2, BACKOFF_MAX);
    s.try_back = false;
    i32 ncpu = s.ncpu.load(std::memory_order_relaxed);
    const char* cause = ncpu >= OVER_TO_HOLD ? " - the CPU's" : dyn_state == 1 ? " - dynamic resolution at its floor" : "";
    rt_log(LOG_AREA "frames don't fit 60 fps (%d of the last 60 over 16.2 ms busy or shown late, %d by busy time, "
                    "%d by CPU time, median %.1f): holding the game's 30 fps mode%s%s\n",
           s.nover, s.nbusy, ncpu, median, cause, s.backoff >= 2 ? " (backing off)" : "");
}

void return_test(PaceState& s, const FrameSources& src, double median, u64 now) {
    double max = 0;
    for (float r : s.recent) max = std::max(max, (double)r);
    u64 scene = scene_of(src);
    if (scene != s.scene) {
        s.cpu_clear = s.calm = s.clear = 0;
        s.scene = scene;
    }
    double gpu_avg = s.gpu_avg.load(std::memory_order_relaxed);
    double limit = s.late_hold ? 13 : 15;
    bool room = gpu_avg < limit &&
                (s.backoff == 1 || (s.late_hold ? gpu_avg < 10 : s.gpu_back >= 0 && gpu_avg < s.gpu_back - 2));
    i32 need = std::min(s.backoff, 4) * 60;
    s.cpu_clear = (max < 14.5 && s.avg < 11 && scene != 0) ? s.cpu_clear + 1 : 0;
    if (s.cpu_clear == need && !room && s.gpu_said++ == 0) {
        char note[48] = "";
        if (gpu_avg < limit && !s.late_hold && s.gpu_back >= 0)
            snprintf(note, sizeof note, " (%.1f before the failed return)", s.gpu_back);
        rt_log(LOG_AREA "%d gameplay frames with clear CPU headroom (%.1f ms a frame at 60 on average), but the GPU "
                        "takes %.1f ms a frame%s: %s\n",
               s.cpu_clear, s.avg, gpu_avg, note,
               gpu_avg < limit ? "backing off, waiting for enough headroom" : "staying at 30");
    }
    s.clear = (s.cpu_clear != 0 && room) ? s.clear + 1 : 0;
    s.calm = (s.nover < 5 && scene != 0 && median < 13.5 && gpu_avg < limit) ? s.calm + 1 : 0;
    if (s.clear < need && s.calm < s.backoff * 150) return;
    char gpu[32];
    if (gpu_avg >= 0) snprintf(gpu, sizeof gpu, ", gpu %.1f ms", gpu_avg);
    else snprintf(gpu, sizeof gpu, ", gpu not timed");
    bool by_clear = s.clear >= need;
    rt_log(LOG_AREA "%d frames with %s headroom on gameplay frames (%.1f ms a frame at 60 on average, median %.1f, "
                    "at most %.1f%s): back to the game's own choice\n",
           by_clear ? s.clear : s.calm, by_clear ? "clear" : "enough", s.avg, median, max, gpu);
    s.slow.store(false, std::memory_order_relaxed);
    clear_window(s);
    s.back_at = now;
    s.try_back = false;
    s.gpu_back = gpu_avg;
}

void decide(PaceState& s, const FrameSources& src, u64 now) {
    double median = window_median(s);
    bool holding = s.slow.load(std::memory_order_relaxed);
    if (!holding && s.back_at && s.backoff >= 2 && now - s.back_at > 60 * NS_PER_S) {
        s.backoff = 1;
        rt_log(LOG_AREA "a minute at 60: headroom needed back to normal\n");
    }
    int quarters = window_quarters(s);
    i32 ncpu = s.ncpu.load(std::memory_order_relaxed);
    bool pressure = s.nover >= OVER_TO_HOLD && median >= MEDIAN_TO_HOLD;
    if (s.nover < OVER_TO_HOLD) s.bunch_said = s.dyn_said = false;
    if (pressure && !holding && quarters <= 3 && !s.bunch_said) {
        s.bunch_said = true;
        rt_log(LOG_AREA "%d of the last 60 frames over 16.2 ms busy or shown late (%d by busy time), but bunched in "
                        "%d of 4 quarters: not holding (yet)\n",
               s.nover, s.nbusy, quarters);
    }
    int dyn_state = output_scale_dynamic_state();
    bool gpu_case = dyn_state == 2 && ncpu < OVER_TO_HOLD;
    if (pressure && !holding && quarters == 4 && gpu_case && !s.dyn_said) {
        s.dyn_said = true;
        rt_log(LOG_AREA "%d of the last 60 frames over 16.2 ms busy or shown late (%d by busy time, %d by CPU time): "
                        "the GPU's, left to dynamic resolution (above its floor)\n",
               s.nover, s.nbusy, ncpu);
    }
    if (pressure && !holding && quarters == 4 && !gpu_case) start_hold(s, median, dyn_state, now);
    else if (holding) return_test(s, src, median, now);
}

void measure(PaceState& s, const FrameSources& src, Frame* f, PaceWaits* w) {
    f->now = src.now_ns();
    src.waits(w);
    u64 cpu = src.thread_cpu_ns();
    u64 render = src.render_cpu_ns();
    slow_frame_present(f->now, cpu);
    f->blocked = grew(w->blocked, s.last_blocked);
    f->cpu = grew(cpu, s.last_cpu);
    f->render = grew(render, s.last_render);
    f->has_render = render != 0;
    i64 replay = src.replay_ns(f->now);
    if (s.last_replay >= 0 && replay > s.last_replay) f->render = grew(f->render, (u64)(replay - s.last_replay));
    s.last_blocked = w->blocked;
    s.last_cpu = cpu;
    s.last_render = render;
    s.last_replay = replay;
    i64 gpu = src.gpu_ns();
    f->gpu_ms = (gpu >= 0 && s.last_gpu >= 0 && gpu >= s.last_gpu) ? (double)(gpu - s.last_gpu) / 1e6 : -1;
    s.last_gpu = gpu;
}

void cost_of(PaceState& s, Frame* f) {
    double busy_ms = plat_ms_of(grew(f->period, f->blocked));
    f->cpu_ms = plat_ms_of(f->cpu);
    f->discount = f->period >= LATE_NS + 1 ? std::min(f->cpu_ms, busy_ms) / 2 : 0;
    f->cost = busy_ms - f->discount;
    if (s.slow.load(std::memory_order_relaxed) && f->render < 60 * NS_PER_MS && plat_ms_of(f->render) > f->cost)
        f->cost = plat_ms_of(f->render);
    smooth(&s.avg, f->cost, !s.avg_set);
    s.avg_set = true;
    if (f->gpu_ms >= 0) {
        double g = s.gpu_avg.load(std::memory_order_relaxed);
        s.gpu_avg.store(g < 0 ? f->gpu_ms : g + (std::min(f->gpu_ms, 100.0) - g) * SMOOTH, std::memory_order_relaxed);
    }
}

void classify(PaceState& s, const FrameSources& src, Frame* f) {
    bool gameplay = src.in_play() && src.world_on_screen();
    f->late = !s.slow.load(std::memory_order_relaxed) && !pace_target_30() && f->period >= LATE_NS && gameplay;
    f->busy = f->cost > BUSY_MS;
    f->over = f->busy || f->late;
    if (f->over) s.stat_over.fetch_add(1, std::memory_order_relaxed);
    smooth(&s.rc_avg, plat_ms_of(f->render), !s.rc_set);
    s.rc_set = true;
    f->cpu_bound = (f->cpu_ms - f->discount) > BUSY_MS || (f->has_render && s.rc_avg > BUSY_MS);
}

}  // namespace

PaceState& pace_state() { return g_pace_state; }

const FrameSources* pace_sources() { return g_sources ? g_sources : pace_sources_default(); }
void pace_set_sources(const FrameSources* s) { g_sources = s; }

void pace_frame() {
    PaceState& s = g_pace_state;
    const FrameSources& src = *pace_sources();
    read_switches(s);
    test_spike(s, src);
    Frame f{};
    PaceWaits w{};
    measure(s, src, &f, &w);
    u64 rq_wait = grew(w.rq_wait, s.last_rq_wait);
    s.last_rq_wait = w.rq_wait;
    take_requests(s, f.now);
    bool had_last = s.has_last;
    f.period = had_last ? grew(f.now, s.last) : 0;
    s.last = f.now;
    s.has_last = true;
    if (!had_last || f.period > GAP_NS) {
        s.cpu_clear = s.calm = s.clear = 0;
        s.scene = 0;
        if (had_last) {
            snprintf(s.gap_text, sizeof s.gap_text, "a %.0f ms frame", plat_ms_of(f.period));
            s.hitch_why.store(s.gap_text, std::memory_order_relaxed);
            s.hitch_at.store(f.now, std::memory_order_release);
        }
        hold_step(s, src);
        return;
    }
    cost_of(s, &f);
    update_statistics(s, f);
    if (s.log_period) log_period(s, src, f, w, rq_wait);
    classify(s, src, &f);
    if (grace(s, f)) {
        if (s.on) hold_step(s, src);
        return;
    }
    window_add(s, f);
    if (!s.on) return;
    decide(s, src, f.now);
    hold_step(s, src);
}

bool pace_is_slow() { return g_pace_state.slow.load(std::memory_order_relaxed); }

bool pace_target_30() {
    if (!g_settings.dynamic_resolution) return false;
    if (g_settings.fps_target == FPS_TARGET_30) return true;
    if (g_settings.fps_target != FPS_TARGET_MIXED) return false;
    const char* level = pace_sources()->level_name();
    return level && strncmp(level, MIXED_LEVEL, 63) == 0;
}

u32 pace_cpu_frames() { return (u32)g_pace_state.ncpu.load(std::memory_order_relaxed); }
u64 pace_frames_over() { return g_pace_state.stat_over.exchange(0, std::memory_order_relaxed); }
double pace_gpu_frame_ms() { return g_pace_state.gpu_avg.load(std::memory_order_relaxed); }

void pace_hud(PaceHud* out) {
    const PaceState& s = g_pace_state;
    *out = PaceHud{};
    out->frames = s.hud_frames;
    out->fps = s.fps;
    out->count = s.count;
    int first = s.count < PACE_HUD_TIMES ? 0 : s.index;
    for (int i = 0; i < s.count; i++) out->times[i] = s.times[(first + i) % PACE_HUD_TIMES];
    out->cpu_busy = s.cpu_busy;
    out->render_cpu = s.render_cpu;
    out->gpu_busy = s.gpu_busy;
    out->frame_cost = s.frame_cost;
    out->holding = pace_is_slow();
}

void pace_reset_for_test() {
    PaceState& s = g_pace_state;
    s.~PaceState();
    new (&s) PaceState{};
    slow_reset_for_test();
}
