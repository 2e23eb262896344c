// The dynamic-resolution controller around the control law: window lines and floor, the FPS
// target's hold, the menu, and the measurement window that feeds the law.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/dynres.h"
#include "frame/dynres_internal.h"
#include "frame/frame_deps.h"
#include "frame/frame_env.h"
#include "frame/pace.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[dynres] "

namespace {

constexpr double REF_H = 1080;
constexpr double GAP_MS = 250;
constexpr int MIN_SAMPLES = 4;
constexpr double MIN_WINDOW_S = 0.25;
enum : i32 { MIN_LINES_360 = 360, MIN_LINES_540 = 540, MIN_LINES_720 = 720 };
enum : i32 { UPSCALER_FSR1 = 2 };

struct DynCtl {
    bool env_read = false;
    bool no_gpu = false, log_all = false;
    double pinned = 0;
    bool started = false;
    double lines = 0, floor_value = -1;
    bool t30 = false, menu_open = false, after_menu = false;
    double last_now = -1;
    // Measurement window.
    double dt[DYN_SAMPLES];
    int n = 0, gpu_n = 0;
    double start = 0, g_sum = 0, w_sum = 0;
    DynLaw law;
    bool step_changed = false;
};

DynCtl g_ctl;

double get_dyn() { return dyn_shared().dyn.load(std::memory_order_relaxed); }
void set_dyn(double f) { dyn_shared().dyn.store(f, std::memory_order_relaxed); }
double hold_dt() { return dyn_shared().hold_dt.load(std::memory_order_relaxed); }

void read_switches(DynCtl& c) {
    if (c.env_read) return;
    c.env_read = true;
    c.no_gpu = frame_env_num("YQVUZURA_DYN_NO_GPU", 0) != 0;
    c.pinned = frame_env_num("YQVUZURA_DYN_TEST", 0);
    static int log_all = -1;
    c.log_all = rt_env_flag(&log_all, "YQVUZURA_LOG_DYNRES");
}

void window_clear(DynCtl& c) {
    c.n = c.gpu_n = 0;
    c.g_sum = c.w_sum = 0;
}

void sums_clear() {
    DynSums& d = dyn_sums();
    d = DynSums{};
}

// Window lines (a resize keeps the render height in pixels) and the floor.
void lines_and_floor(DynCtl& c, double base, double now) {
    DynShared& sh = dyn_shared();
    double lines = std::max(REF_H * base, 1.0);
    i32 min = g_settings.dynamic_min;
    double floor_lines = (min == MIN_LINES_360 || min == MIN_LINES_720) ? min : MIN_LINES_540;
    double floor = std::min(1.0, floor_lines / lines);
    double old_floor = sh.floor.load(std::memory_order_relaxed);
    sh.floor.store(floor, std::memory_order_relaxed);
    if (c.lines > 0 && std::fabs(lines - c.lines) > 0.5) {
        double old = get_dyn();
        double f = dyn_snap(c.lines * old / lines, floor);
        set_dyn(f);
        bool holding = hold_dt() > 0;
        if (holding && c.law.floor_g > 0) {
            double ratio = (floor * lines) / (old_floor * c.lines);
            c.law.floor_g *= ratio * ratio;
            c.law.need_ref = true;
            c.law.next_probe = std::max(c.law.next_probe, now + c.law.probe_wait);
        }
        window_clear(c);
        sums_clear();
        dyn_law_restart(c.law, now, 1);
        c.law.next_raise = now + 1;
        rt_log(LOG_AREA "window %.0f -> %.0f lines: %.2f -> %.2f (render height %.0f -> %.0f)%s\n", c.lines, lines,
               old, f, c.lines * old, lines * f, holding ? ", the hold goes on" : "");
    } else if (floor != c.floor_value) {
        double f = get_dyn();
        set_dyn(f < floor ? floor : dyn_snap(f, floor));
    }
    c.lines = lines;
    c.floor_value = floor;
}

void start_once(DynCtl& c) {
    if (c.started) return;
    c.started = true;
    if (frame_env_num("YQVUZURA_DYN_PACED", 0) != 0) {
        c.law.paced = true;
        rt_log(LOG_AREA "paced from the start: down when frames come late, up when they're on time\n");
    }
    double start = frame_env_num("YQVUZURA_DYN_START", 0);
    if (start > 0) set_dyn(dyn_snap(std::min(start, 1.0), dyn_shared().floor.load()));
}

void fps_target(DynCtl& c, double now) {
    bool t30 = pace_target_30();
    if (c.t30 && !t30 && hold_dt() > 0) {
        double old = get_dyn(), f = old;
        const char* why = "";
        if (c.law.paced) {
            f = c.law.f60;
            why = " (the factor at 60 before)";
            if (c.law.ceil_f > 0 && now < c.law.ceil_until && f >= c.law.ceil_f - 1e-6) {
                f = c.law.ceil_f - DYN_STEP;
                why = " (under the 60 ceilings)";
            }
            f = dyn_snap(f, dyn_shared().floor.load());
            set_dyn(f);
        }
        dyn_law_end_hold(c.law);
        bool moved = std::fabs(f - old) > 1e-9;
        rt_log(LOG_AREA "FPS target 60 here: hold at %.0f fps ended%s%.2f%s\n", 1000.0 / HOLD30_MS,
               moved ? ", back to " : " at ", f, moved ? why : "");
        window_clear(c);
        dyn_law_restart(c.law, now, 1);
    }
    c.t30 = t30;
}

// True while frames drawn with the menu must not be measured.
bool menu_hold(DynCtl& c, double now) {
    bool open = menu_is_open();
    if (open) {
        if (!c.menu_open) rt_log(LOG_AREA "menu open: held at %.2f\n", get_dyn());
        c.menu_open = true;
    } else if (c.menu_open) {
        c.menu_open = false;
        rt_log(LOG_AREA "menu closed: %.2f, deciding again in %.0f s\n", get_dyn(), 1.0);
        dyn_law_restart(c.law, now, 1);
    } else {
        return false;
    }
    window_clear(c);
    sums_clear();
    return true;
}

double median_of(double* v, int n) {
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

DynWindow close_window(const DynCtl& c) {
    DynWindow win{};
    double sorted[DYN_SAMPLES];
    memcpy(sorted, c.dt, sizeof(double) * (size_t)c.n);
    win.median = median_of(sorted, c.n);
    double sum = 0, hold = hold_dt();
    int kept = 0;
    for (int i = 0; i < c.n; i++) {
        double d = c.dt[i];
        if (d > 3 * win.median) {
            win.spikes++;
            continue;
        }
        kept++;
        sum += d;
        if (hold > 0 && d >= 1.25 * hold) win.late_hold++;
        if (d >= 25) win.late25++;
    }
    win.n = c.n;
    win.mean = kept ? sum / kept : win.median;
    win.valid = c.gpu_n * 2 >= c.n && c.gpu_n > 0;
    win.g = win.valid ? c.g_sum / c.gpu_n : -1;
    win.w = win.valid ? c.w_sum / c.gpu_n : 0;
    win.gw = win.valid ? win.g + win.w : -1;
    return win;
}

void measure(DynCtl& c, double now, double game_ms, double window_ms) {
    double dt = c.last_now < 0 ? FRAME60_MS : (now - c.last_now) * 1000;
    if (dt > GAP_MS) return;
    if (c.n == 0) c.start = now;
    c.dt[c.n++] = dt;
    if (c.no_gpu) game_ms = -1;
    if (game_ms >= 0) {
        c.g_sum += game_ms;
        c.w_sum += std::max(window_ms, 0.0);
        c.gpu_n++;
    }
    if (c.n < DYN_SAMPLES && !(c.n >= MIN_SAMPLES && now - c.start >= MIN_WINDOW_S)) return;
    DynWindow win = close_window(c);
    window_clear(c);
    if (now < c.law.cool_end) return;
    DynAsk ask{};
    ask.target30 = pace_target_30();
    ask.pacer_slow = pace_is_slow();
    ask.cpu_frames = pace_cpu_frames();
    ask.upscaler = g_settings.upscaler == UPSCALER_FSR1;
    ask.log_all = c.log_all;
    if (c.step_changed) {
        c.step_changed = false;
        c.law.w_below = c.law.w_full = -1;
        if (hold_dt() > 0) {
            rt_log(LOG_AREA "window step setting changed: hold at %.0f fps ended\n", 1000.0 / hold_dt());
            dyn_law_end_hold(c.law);
            c.law.probe_wait = 10;
        }
    }
    if (dyn_law_run(c.law, win, ask, now)) pace_try_60();
}

}  // namespace

double dynres_step(double base, double now_s, double game_ms, double window_ms) {
    DynCtl& c = g_ctl;
    read_switches(c);
    DynShared& sh = dyn_shared();
    if (c.pinned > 0) {
        sh.active.store(false);
        return c.pinned;
    }
    sh.active.store(true);
    lines_and_floor(c, base, now_s);
    start_once(c);
    fps_target(c, now_s);
    bool held = menu_hold(c, now_s);
    if (!held) measure(c, now_s, game_ms, window_ms);
    c.last_now = now_s;
    return get_dyn();
}

void dynres_window_step_changed() { g_ctl.step_changed = true; }

void dynres_reset_for_test() { g_ctl = DynCtl{}; }
