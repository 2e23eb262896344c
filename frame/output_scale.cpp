// The render scale of one present: static modes, the result record, the "[scale]" log.
#include <algorithm>
#include <cmath>

#include "frame/dynres.h"
#include "frame/dynres_internal.h"
#include "frame/frame_env.h"
#include "frame/pace.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[scale] "

namespace {

constexpr double REF_W = 1920, REF_H = 1080;
constexpr double MAX_SIDE = 16384;
constexpr int SCALE_LINES = 200;
constexpr int SUMS_RESTART = 600;

struct ScaleState {
    bool env_read = false;
    double forced = 0, wide = 0;
    bool settings_seen = false;
    i32 mode = -1, upscaler = 0, antialias = 0, fps_target = 0;
    bool logged = false;
    double last_rx = 0, last_ry = 0, last_w = 0, last_h = 0;
    int lines = 0;
};

ScaleState g_scale;
DynSums g_sums;

i32 mode_of(const Settings& s) {
    if (s.dynamic_resolution) return RES_MODE_DYNAMIC;
    // The dynamic mode is only ever chosen by its own switch, never as a fixed scale.
    return s.resolution == RES_MODE_DYNAMIC ? 0 : s.resolution;
}

// Tells the pacer (and the law) what changed since the previous present. The first call only
// records the settings.
void note_setting_changes(ScaleState& st, i32 mode) {
    const Settings& s = g_settings;
    if (st.settings_seen) {
        if (mode != st.mode) pace_settings_changed("resolution");
        bool step = false;
        if (s.upscaler != st.upscaler) {
            pace_settings_changed("upscaler");
            step = true;
        }
        if (s.antialias != st.antialias) {
            pace_settings_changed("anti-aliasing");
            step = true;
        }
        if (s.fps_target != st.fps_target && mode == RES_MODE_DYNAMIC) pace_settings_changed("FPS target");
        if (step) dynres_window_step_changed();
    }
    st.settings_seen = true;
    st.mode = mode;
    st.upscaler = s.upscaler;
    st.antialias = s.antialias;
    st.fps_target = s.fps_target;
}

}  // namespace

DynSums& dyn_sums() { return g_sums; }

double output_scale(double w, double h, int reshape, double now_s, double game_ms, double window_ms,
                    ScaleOutput* out) {
    ScaleState& st = g_scale;
    DynShared& sh = dyn_shared();
    if (!st.env_read) {
        st.env_read = true;
        st.forced = frame_env_num("YQVUZURA_SCALE", 0);
        st.wide = frame_env_num("YQVUZURA_WIDE_TEST", 0);
    }
    double aspect = 1;
    if (reshape && h > 0) {
        double a = (w / h) / (16.0 / 9.0);
        if (std::fabs(a - 1) > 0.005) aspect = a;
    }
    i32 mode = mode_of(g_settings);
    if (mode != RES_MODE_DYNAMIC) sh.active.store(false);
    note_setting_changes(st, mode);
    double base = reshape ? h / REF_H : std::min(w / REF_W, h / REF_H);
    double m = base, v = 1;
    if (st.forced > 0) {
        m = st.forced;
    } else if (mode >= 1 && mode <= 8) {
        m = (mode == 1 && g_gpu_integrated) ? 2.0 / 3.0 : mode;
    } else if (mode == RES_MODE_DYNAMIC) {
        v = dynres_step(base, now_s, game_ms, window_ms);
    } else if (mode == RES_MODE_75) {
        m = 0.75 * base;
    } else if (mode == RES_MODE_25) {
        m = 0.25 * base;
    } else if (mode == RES_MODE_50) {
        m = 0.5 * base;
    }
    double mm = std::max(m, 0.1);
    double k = std::min(MAX_SIDE / (aspect * mm * REF_W), MAX_SIDE / (mm * REF_H));
    *out = ScaleOutput{};
    out->alloc_x = aspect * mm * std::min(k, 1.0);
    out->alloc_y = mm * std::min(k, 1.0);
    out->render_x = out->alloc_x * v;
    out->render_y = out->alloc_y * v;
    out->aspect = aspect;
    sh.render_w.store((int)std::lround(out->render_x * REF_W));
    sh.render_h.store((int)std::lround(out->render_y * REF_H));
    if (reshape) {
        out->vp_w = w;
        out->vp_h = h;
    } else if (st.wide > 0) {
        double s = std::min(h / REF_H, w / (REF_W * st.wide));
        out->vp_w = REF_W * st.wide * s;
        out->vp_h = REF_H * s;
    } else {
        out->vp_w = REF_W * base;
        out->vp_h = REF_H * base;
    }
    out->vp_x = (w - out->vp_w) / 2;
    out->vp_y = (h - out->vp_h) / 2;
    return sh.render_h.load();
}

void output_scale_log(u64 frame, double w, double h, const ScaleOutput& out) {
    ScaleState& st = g_scale;
    bool changed = out.render_x != st.last_rx || out.render_y != st.last_ry || w != st.last_w || h != st.last_h;
    if (st.logged && changed) pace_hitch("a render scale change");
    if (!st.logged || changed) {
        if (st.lines < SCALE_LINES) {
            st.lines++;
            rt_log(LOG_AREA "frame %llu drawable %.0fx%.0f -> render scale %.3fx%.3f (reshape %d)\n",
                   (unsigned long long)frame, w, h, out.render_x, out.render_y, out.aspect != 1 ? 1 : 0);
        }
    }
    st.logged = true;
    st.last_rx = out.render_x;
    st.last_ry = out.render_y;
    st.last_w = w;
    st.last_h = h;
}

void output_scale_note_split(const FrameSplit& s) {
    DynSums& d = g_sums;
    double v[8] = {s.gpu_game_ms, s.gpu_window_ms, s.span_ms, s.frames_spanned,
                   s.wait_slot_ms, s.wait_acquire_ms, s.wait_present_ms, s.wait_other_ms};
    if (d.split_n >= SUMS_RESTART) {
        std::fill(d.split, d.split + 8, 0.0);
        d.split_n = 0;
    }
    for (int i = 0; i < 8; i++) d.split[i] += v[i];
    d.split_n++;
    d.split_counted = s.window_counted;
}

void output_scale_note_sum(double ms) {
    DynSums& d = g_sums;
    if (d.sum_n >= SUMS_RESTART) {
        d.sum_ms = 0;
        d.sum_n = 0;
    }
    d.sum_ms += ms;
    d.sum_n++;
}

void output_scale_reset_for_test() {
    g_scale = ScaleState{};
    g_sums = DynSums{};
    DynShared& sh = dyn_shared();
    sh.dyn.store(1.0);
    sh.floor.store(0.5);
    sh.hold_dt.store(0);
    sh.active.store(false);
    sh.render_w.store(0);
    sh.render_h.store(0);
    sh.thermal.store(0);
    dynres_reset_for_test();
}
