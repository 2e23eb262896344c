// The dynamic-resolution control law: once per closed measurement window it moves the factor so
// that the game renders at the highest resolution that keeps 60 fps, and decides when 60 is out of
// reach so that 30 is held instead.
//
// Model: the game's GPU time G grows with the rendered area (factor squared); the window work W
// depends only on whether an upscaling pass runs (factor below 1) or not. A GPU whose clock
// follows its load breaks the model (lowering saves nothing): the law then switches for good to
// the paced mode, which lowers only when frames come late and raises only when they are on time.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/dynres_internal.h"
#include "plat/log.h"

#define LOG_AREA "[dynres] "

namespace {

constexpr double HOLD_BUDGET_MS = 0.87 * HOLD30_MS;
constexpr double FLOOR_FITS_MS = 0.8 * BUDGET60_MS;
constexpr double PROBE_MAX_S = 60, RAISE_MAX_S = 16, CEIL_MAX_S = 60, LIFT_MAX_S = 60;

// One window's run of the law.
struct Run {
    DynLaw& L;
    const DynWindow& win;
    const DynAsk& ask;
    double now;
    double f0;        // the factor when the window closed
    double floor;
    bool holding = false, paced30 = false, pacer_holds = false, pacer_asked = false, cpu_limited = false;
    double budget = BUDGET60_MS;
    bool try60 = false, lowered = false, raised = false, skip_pacer_probe = false, done = false;
};

DynShared& sh() { return dyn_shared(); }
double factor() { return sh().dyn.load(std::memory_order_relaxed); }
void set_factor(double f) { sh().dyn.store(f, std::memory_order_relaxed); }
double hold_dt() { return sh().hold_dt.load(std::memory_order_relaxed); }
bool at_floor(const Run& r) { return std::fabs(factor() - r.floor) <= 1e-6; }
double floor_step(double f) { return std::floor(f / DYN_STEP + 1e-9) * DYN_STEP; }
double two_avg(double a, double b) { return (a + b) / 2; }
int late_sum(const int* hist) { return hist[0] + hist[1] + hist[2] + hist[3]; }

void start_hold(Run& r) {
    DynLaw& L = r.L;
    sh().hold_dt.store(HOLD30_MS, std::memory_order_relaxed);
    L.ref_g = L.floor_g = r.win.g;
    L.hold_w = r.win.w;
    L.up_votes = L.floor_votes = L.hold_misses = 0;
    L.hold_start = r.now;
    L.need_ref = false;
    r.holding = true;
}

void start_probe(Run& r, bool pacers) {
    DynLaw& L = r.L;
    L.probing = true;
    L.probe_pacer = pacers;
    L.probe_start = r.now;
    L.probe_from = factor();
    L.probe_good = 0;
}

// The next raise after a raise in the paced mode.
double went_up_wait(const DynLaw& L, double now, double f) {
    bool near_ceiling = L.ceil_f > 0 && now - L.ceil_set < 120 && std::fabs(f - L.ceil_f) <= 0.050001;
    return near_ceiling ? 4 : 2;
}

// Step 1: the FPS target 30 holds 30 at once.
void target_30(Run& r) {
    if (!r.ask.target30 || !r.win.valid || r.holding) return;
    DynLaw& L = r.L;
    rt_log(LOG_AREA "FPS target 30: holding 30 fps (game %.1f + window %.1f ms at %.2f)\n", r.win.g, r.win.w,
           factor());
    L.f60 = factor();
    start_hold(r);
    L.probing = false;
    L.cap = 0;
    L.lift_wait = 4;
}

// Step 2.
void window_flags(Run& r) {
    DynLaw& L = r.L;
    r.paced30 = r.win.valid && L.paced && r.holding;
    r.pacer_asked = !r.holding && r.win.valid && !r.ask.target30;
    r.pacer_holds = r.pacer_asked && r.ask.pacer_slow;
    r.cpu_limited = r.holding && r.ask.cpu_frames > 5;
    if (r.pacer_holds && L.pacer_hold_start < 0) L.pacer_hold_start = r.now;
    if (r.pacer_asked && !r.pacer_holds && L.pacer_hold_start >= 0) {
        double held = r.now - L.pacer_hold_start;
        if (L.ceil_f > 0) L.ceil_until += held;
        L.last_raise = r.now;
        L.next_raise = std::max(L.next_raise, r.now + went_up_wait(L, r.now, factor()));
        L.pacer_hold_start = -1;
    }
}

// Step 4: remember the window time for this side of full resolution.
void window_memory(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    if (!w.valid) return;
    if (w.spikes == 0 && (w.late25 == 0 || !L.paced)) (factor() < DYN_FULL ? L.w_below : L.w_full) = w.w;
    if (!r.holding) return;
    if (L.hold_w < 0 || (r.ask.target30 && std::fabs(w.w - L.hold_w) > std::max(0.25 * L.hold_w, 1.0)))
        L.hold_w = w.w;
}

double predicted_floor_g(const Run& r) {
    const DynLaw& L = r.L;
    return (L.ref_g > 0 && L.floor_g > 0) ? r.win.g * L.floor_g / L.ref_g : -1;
}

// Step 5: from the 30 fps hold, look for 60 when the floor would fit it.
void look_for_60(Run& r) {
    DynLaw& L = r.L;
    if (!r.holding || L.ref_g <= 0 || !r.win.valid) return;
    double pred = predicted_floor_g(r);
    if (r.win.w + pred <= FLOOR_FITS_MS) L.up_votes++;
    else L.up_votes = 0;
    if (L.up_votes < 8 || r.now < L.next_probe || r.ask.target30) return;
    L.up_votes = 0;
    rt_log(LOG_AREA "the floor would fit 60 fps now (game %.1f ms at %.2f: ~%.1f at %.2f, window %.1f): looking for it\n",
           r.win.g, factor(), pred, r.floor, r.win.w);
    dyn_law_end_hold(L);
    r.holding = false;
    start_probe(r, false);
    L.next_raise = r.now + went_up_wait(L, r.now, factor());
    r.try60 = true;
}

// Step 6: a probe from the floor when the GPU idles there (its clock may be down).
void probe_at_floor(Run& r) {
    DynLaw& L = r.L;
    if (!r.holding || r.ask.target30 || !r.win.valid) return;
    double pg = predicted_floor_g(r);
    double pred = pg >= 0 ? pg + r.win.w : r.win.gw;
    bool idle = pred < 0.7 * HOLD30_MS || r.paced30;
    bool time = r.now >= L.next_probe;
    bool past_failure = (r.now - L.fail_at > 120 && L.fail_gw <= 16.675) || pred < 0.9 * L.fail_gw || r.paced30;
    if (!(idle && time && past_failure)) return;
    rt_log(LOG_AREA "held at 30 with the GPU %.0f%% busy at the floor (game %.1f + window %.1f ms at %.2f): its clock "
                    "may be down, trying 60 at %.2f\n",
           100 * pred / HOLD30_MS, r.win.g, r.win.w, factor(), r.floor);
    r.try60 = true;
    dyn_law_end_hold(L);
    r.holding = false;
    start_probe(r, false);
    set_factor(r.floor);
}

// Step 7: the pacer holds 30 again during a probe.
void probe_outcome(Run& r) {
    DynLaw& L = r.L;
    if (!L.probing || !r.pacer_holds) return;
    if (r.now - L.probe_start < 4) {
        r.skip_pacer_probe = true;
        return;
    }
    L.probe_wait = std::min(2 * L.probe_wait, PROBE_MAX_S);
    L.fail_at = r.now;
    if (!L.probe_pacer && factor() < L.probe_from) {
        rt_log(LOG_AREA "60 fps didn't fit at %.2f: back to %.2f\n", factor(), L.probe_from);
        set_factor(L.probe_from);
    }
    L.probing = false;
    L.next_probe = r.now + L.probe_wait;
}

// Step 8: in the paced mode the pacer's own hold is probed too.
void pacer_hold_probe(Run& r) {
    DynLaw& L = r.L;
    if (r.skip_pacer_probe || !L.paced || !r.pacer_holds || L.probing) return;
    if (r.now - L.pacer_hold_start < L.probe_wait || r.now < L.next_probe || r.ask.cpu_frames > 5) return;
    rt_log(LOG_AREA "the frame pacer has held 30 fps for %.0f s (game %.1f + window %.1f ms at %.2f): trying 60 at "
                    "%.2f%s\n",
           r.now - L.pacer_hold_start, r.win.g, r.win.w, factor(), factor(), "");
    r.try60 = true;
    start_probe(r, true);
}

// Step 9: the budget, and the cap on the game's GPU time under the FPS target 30.
void budget(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    r.budget = r.holding ? HOLD_BUDGET_MS : BUDGET60_MS;
    if (r.holding && r.ask.target30 && !r.paced30) {
        bool late = w.gw > 0.4 * HOLD30_MS && w.mean > 1.06 * HOLD30_MS && w.spikes == 0;
        L.late_wins = late ? L.late_wins + 1 : 0;
        if (L.late_wins >= 3 && w.valid) {
            double cap = 0.92 * w.g;
            if (L.cap == 0) {
                if (r.now - L.lift_at < 15) L.lift_wait = std::min(2 * L.lift_wait, LIFT_MAX_S);
                else if (r.now - L.lift_at > 30) L.lift_wait = 4;
                L.cap = cap;
                L.cap_set = r.now;
                rt_log(LOG_AREA "FPS target 30: frames every %.1f ms with game %.1f + window %.1f ms at %.2f: game kept "
                                "under %.1f ms (lifted after %.0f s on time)\n",
                       w.mean, w.g, w.w, factor(), cap, L.lift_wait);
            } else if (cap < L.cap) {
                L.cap = cap;
                rt_log(LOG_AREA "FPS target 30: frames every %.1f ms with game %.1f + window %.1f ms at %.2f: game kept "
                                "under %.1f ms\n",
                       w.mean, w.g, w.w, factor(), cap);
            }
        }
        if (late || w.mean > 1.02 * HOLD30_MS) L.ontime_since = r.now;
        if (L.cap > 0 && r.now - L.ontime_since >= L.lift_wait) {
            rt_log(LOG_AREA "FPS target 30: frames on time for %.0f s, the cap (game %.1f ms) lifted\n",
                   r.now - L.ontime_since, L.cap);
            L.cap = 0;
            L.lift_at = r.now;
        }
    }
    if (L.cap > 0 && w.w + L.cap < r.budget) r.budget = w.w + L.cap;
}

// Step 10: at the floor and still two refreshes a frame: hold 30.
void hold_at_floor(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    bool votes = !r.holding && at_floor(r) && w.valid && w.gw > BUDGET60_MS &&
                 std::floor(w.mean / FRAME60_MS + 0.1) >= 2 && w.mean >= 1.25 * w.gw && r.now - L.probe_start >= 1.5;
    L.floor_votes = votes ? L.floor_votes + 1 : 0;
    if (L.floor_votes < 4) return;
    start_hold(r);
    if (L.probing) {
        L.probe_wait = std::min(2 * L.probe_wait, PROBE_MAX_S);
        if (r.now - L.probe_start < 8) {
            L.fail_gw = w.gw;
            L.fail_at = r.now;
            if (factor() < L.probe_from) {
                set_factor(L.probe_from);
                rt_log(LOG_AREA "60 fps didn't fit: back to %.2f\n", L.probe_from);
            }
        }
        L.probing = false;
    } else if (r.now - L.success_at < 30) {
        L.probe_wait = std::min(2 * L.probe_wait, PROBE_MAX_S);
    }
    L.next_probe = r.now + L.probe_wait;
    r.budget = HOLD_BUDGET_MS;
    double fps = 1000.0 / HOLD30_MS;
    if (w.w >= 6.667 || w.w >= w.g)
        rt_log(LOG_AREA "window step %.1f ms is the limit (game %.1f ms at %.2f, a frame every %.1f ms): 60 fps out of "
                        "reach, holding %.0f fps; the factor goes up while G + W fits %.1f ms\n",
               w.w, w.g, r.f0, w.mean, fps, r.budget);
    else
        rt_log(LOG_AREA "game %.1f + window %.1f ms at %.2f (a frame every %.1f ms): 60 fps out of reach, holding %.0f "
                        "fps; the factor goes up while G + W fits %.1f ms\n",
               w.g, w.w, r.f0, w.mean, fps, r.budget);
}

// Step 11.
void probe_success(Run& r) {
    DynLaw& L = r.L;
    if (!L.probing || r.holding) return;
    const DynWindow& w = r.win;
    bool good = (L.probe_pacer ? (w.late25 < 2 && !r.ask.pacer_slow) : (w.valid && w.gw <= BUDGET60_MS)) && w.mean < 20;
    L.probe_good = good ? L.probe_good + 1 : 0;
    bool pacer_ran = L.probe_pacer && r.now - L.probe_start >= 8 && !r.ask.pacer_slow;
    if (L.probe_good < 4 && !pacer_ran) return;
    L.success_at = r.now;
    L.probe_wait = 10;
    L.probing = false;
}

void restart_down(DynLaw& L) {
    L.want_bits = 0;
    L.want_n = L.fast_votes = L.hold_misses = 0;
    L.gw_n = 0;
}

// Step 12: a lowering that saved far less than predicted twice: the GPU's clock follows its load.
void futile_check(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    if (r.now - L.futile_t > 120) L.futile_n = 0;
    if (r.holding || w.spikes != 0 || L.chain_pred < 0 || !w.valid) return;
    double predicted = L.chain_gw - L.chain_pred, actual = L.chain_gw - w.gw;
    L.chain_pred = -1;
    if (!(predicted >= 0.5 && actual < 0.33 * predicted && w.late25 < 2)) {
        if (w.late25 < 2) L.futile_n = 0;
        return;
    }
    L.futile_n++;
    L.futile_t = r.now;
    char line[256];
    snprintf(line, sizeof line,
             LOG_AREA "%.2f -> %.2f saved %.1f of a predicted %.1f ms (gpu %.1f -> %.1f ms = game %.1f + window %.1f, "
                      "frames every %.1f ms)",
             L.chain_last_f, factor(), actual, predicted, L.chain_gw, w.gw, w.g, w.w, w.mean);
    if (L.futile_n < 2) {
        rt_log("%s\n", line);
        return;
    }
    double back = L.chain_from > 0 ? L.chain_from : factor();
    rt_log("%s: the GPU's clock follows the load, back to %.2f; from now on down only when frames come late\n", line,
           back);
    L.paced = true;
    set_factor(dyn_snap(back, r.floor));
    restart_down(L);
    L.next_raise = r.now + 1;
    L.chain_from = -1;
    L.futile_n = 0;
    r.done = true;
}

// Step 13: pressure, wanting down and the confirmation.
bool down_wanted(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    bool recent_late = late_sum(L.late_hist) > 2;
    bool pressure = false;
    if (!L.paced) {
        pressure = w.valid ? w.gw > r.budget : w.mean > 17.4;
    } else if (r.paced30) {
        pressure = (w.late_hold > 0 && late_sum(L.late_hold_hist) > 2) || (w.late_hold > 1 && w.n < 6 * w.late_hold);
    } else if (!r.pacer_holds) {
        bool late = (w.late25 > 1 && w.n < 6 * w.late25) || (w.late25 > 0 && recent_late);
        pressure = late && w.gw > 0.8 * r.budget;
    }
    if (r.cpu_limited) pressure = false;
    if (r.holding && w.mean > 1.2 * hold_dt() && w.gw > 0.8 * r.budget) pressure = true;
    if (r.holding) {
        L.hold_misses = pressure ? L.hold_misses + 1 : 0;
        return L.hold_misses >= 4 && !at_floor(r);
    }
    if (L.paced && r.pacer_holds) {
        restart_down(L);
        return false;
    }
    bool wants = w.mean > 20 && w.valid && !r.cpu_limited && w.gw > 0.8 * r.budget;
    L.want_bits = (u8)(((L.want_bits << 1) | (pressure || wants ? 1 : 0)) & 0xF);
    L.want_n = std::min(L.want_n + 1, 4);
    bool fast_over = w.valid ? w.gw > r.budget / 0.87 : w.mean > 20;
    L.fast_votes = fast_over ? L.fast_votes + 1 : 0;
    if (w.valid) {
        L.gw_hist[L.gw_n % 4] = w.gw;
        L.gw_n++;
    }
    if (!(pressure || wants) || at_floor(r)) return false;
    int wanted = 0;
    for (int i = 0; i < 4; i++) wanted += (L.want_bits >> i) & 1;
    double avg = 0;
    int n = std::min(L.gw_n, 4);
    for (int i = 0; i < n; i++) avg += L.gw_hist[i];
    avg = n ? avg / n : 0;
    return wanted >= 2 || L.fast_votes >= 2 || (!L.paced && n > 0 && avg > 0.95 * r.budget);
}

// The window time at factor nf, from the time w measured at the current factor.
double w_at(const DynLaw& L, const DynAsk& ask, double f, double nf, double w) {
    bool below = f < DYN_FULL, nbelow = nf < DYN_FULL;
    if (below == nbelow) return w;
    if (!nbelow) return L.w_full >= 0 ? L.w_full : ask.upscaler ? w / 2 : w;
    return L.w_below >= 0 ? L.w_below : ask.upscaler ? 2 * w : w;
}

// One step down; leaving full resolution, further until the area saved pays for the upscaling
// pass (at most 0.3 in one go). a: game GPU time per unit area.
double step_down(const Run& r, double a, double w) {
    const DynLaw& L = r.L;
    double f = factor();
    double s = std::max(dyn_snap(f - DYN_STEP, r.floor), r.floor);
    if (!(a > 0 && f >= DYN_FULL)) return s;
    if (L.w_full >= 0) w = L.w_full;
    double extra = w_at(L, r.ask, f, s, w) - w;
    if (extra <= 0) return s;
    double sq = s * s - extra / a;
    double d = sq > 0 ? floor_step(std::sqrt(sq)) : r.floor;
    d = std::max(d, f - 0.3);
    return std::max(dyn_snap(d, r.floor), r.floor);
}

// Step 14: the new lower factor.
double lower_to(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    double f = factor();
    if (!w.valid) return f - DYN_STEP;
    bool two = L.prev_f >= 0 && std::fabs(L.prev_f - f) < 1e-9 && L.prev_g >= 0;
    double g = two ? two_avg(w.g, L.prev_g) : w.g;
    double wp = two ? two_avg(w.w, L.prev_w) : w.w;
    double wn = w_at(L, r.ask, f, f - DYN_STEP, wp);
    auto fit = [&](double budget, double gg) {
        double avail = (r.holding ? 0.9 * budget : budget) - wn;
        double need = r.holding ? gg : gg / 0.8;
        return need > 0 ? floor_step(f * std::sqrt(std::max(avail, 0.0) / need)) : f - DYN_STEP;
    };
    if (!L.paced && L.cap == 0 && w.gw > 1.15 * r.budget) return std::max(f - 0.3, std::min(fit(r.budget, g), f - DYN_STEP));
    if (L.paced && L.ot_f >= 0 && std::fabs(L.ot_f - f) < 1e-9 && r.now - L.ot_t < 4) g = L.ot_g;
    double s = step_down(r, g / (f * f), wp);
    if (L.paced && 2 * w.late25 >= w.n && r.now - L.last_raise >= 4 && L.cap == 0) {
        double big = f - (4 * w.late25 >= 3 * w.n ? 3 : 2) * DYN_STEP;
        s = std::min(s, std::max(big, fit(r.budget / 0.8, g)));
    }
    return s;
}

// Step 15: in the paced mode a lowering leaves a ceiling for raises. Returns false when this late
// window must not lower again (within 3 s of a ceiling).
bool paced_ceiling(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    double f = factor();
    if (r.paced30) {
        if (r.now - L.lower30_at < 3) return false;
        L.lower30_at = r.now;
        L.c30_wait = (r.now - L.c30_until < 30) ? std::min(2 * L.c30_wait, CEIL_MAX_S) : L.c30_wait;
        L.c30_f = f;
        L.c30_set = r.now;
        L.c30_until = r.now + L.c30_wait;
        rt_log(LOG_AREA "paced: frames late at %.2f at %.0f fps (%d of %d a vsync late), raises stay under it for %.0f s\n",
               f, 1000.0 / hold_dt(), w.late_hold, w.n, L.c30_wait);
        return true;
    }
    if (!L.paced || r.holding) return true;
    if (r.now - L.ceil_set < 3 && f < L.ceil_f + 1e-9) {
        bool at_point = L.ot_f >= 0 && std::fabs(L.ot_f - f) < 1e-9 && r.now - L.ot_t < 4;
        double scaled = at_point ? L.ot_g * (f / L.ot_f) * (f / L.ot_f) / 0.9025 : -1;
        if (!L.fallout_said && at_point && w.g > 1.08 * scaled) {
            L.fallout_said = true;
            rt_log(LOG_AREA "paced: frames late at %.2f too (game %.1f ms against %.1f on time at %.2f %.1f s ago): the "
                            "fallout, holding %.2f under the ceiling %.2f\n",
                   f, w.g, L.ot_g, L.ot_f, r.now - L.ot_t, f, L.ceil_f);
        }
        return false;
    }
    if (r.now - L.ceil_until < 30 && L.ceil_f > 0) L.ceil_wait = std::min(2 * L.ceil_wait, CEIL_MAX_S);
    else if (r.now - L.ceil_hit > 120) L.ceil_wait = 10;
    L.ceil_f = f;
    L.ceil_set = L.ceil_hit = r.now;
    L.ceil_until = r.now + L.ceil_wait;
    L.ceil_ref_f = f;
    L.ceil_ref_g = -1;
    L.fallout_said = false;
    rt_log(LOG_AREA "paced: frames late at %.2f, raises stay under it for %.0f s\n", f, L.ceil_wait);
    return true;
}

// Step 15, the other half: a ceiling lifts early when the game got cheaper at its factor; an
// on-time window is remembered.
void paced_on_time(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    if (!L.paced || r.lowered) return;
    double f = factor();
    bool at_ref = L.ceil_f > 0 && std::fabs(f - L.ceil_ref_f) < 1e-9 && w.valid;
    if (at_ref && L.ceil_ref_g < 0 && r.now - L.ceil_hit >= 4) L.ceil_ref_g = w.g;
    if (at_ref && L.ceil_ref_g > 0 && w.late25 == 0 && w.g < 0.9 * L.ceil_ref_g && r.now < L.ceil_until) {
        rt_log(LOG_AREA "paced: game %.1f -> %.1f ms at %.2f, the ceiling %.2f is lifted\n", L.ceil_ref_g, w.g, f,
               L.ceil_f);
        L.ceil_f = 0;
        L.ceil_until = r.now;
    }
    if (w.late25 == 0 && w.spikes == 0 && w.valid) {
        L.ot_f = f;
        L.ot_g = w.g;
        L.ot_t = r.now;
    }
}

// Step 16.
void apply_lowering(Run& r, double nf) {
    DynLaw& L = r.L;
    double f = factor();
    double to = std::max(nf, r.floor);
    bool chain = r.win.valid && !r.holding && !L.paced && L.cap == 0 && r.win.late25 <= 1;
    if (chain) {
        if (L.chain_from < 0 || r.now - L.chain_t > 5) L.chain_from = f;
        L.chain_last_f = f;
        bool two = L.prev_f >= 0 && std::fabs(L.prev_f - f) < 1e-9 && L.prev_g >= 0;
        double g = two ? two_avg(r.win.g, L.prev_g) : r.win.g;
        double w = two ? two_avg(r.win.w, L.prev_w) : r.win.w;
        L.chain_gw = two ? two_avg(r.win.gw, L.prev_g + L.prev_w) : r.win.gw;
        double snapped = dyn_snap(to, r.floor);
        L.chain_pred = g * (snapped / f) * (snapped / f) + w_at(L, r.ask, f, snapped, w);
        L.chain_t = r.now;
    } else {
        L.chain_from = -1;
        L.chain_pred = -1;
    }
    set_factor(to);
    L.good = 0;
    restart_down(L);
    if (!L.paced && r.now - L.last_raise < 10) L.raise_wait = std::min(2 * L.raise_wait, RAISE_MAX_S);
    L.next_raise = r.now + L.raise_wait;
    L.last_lower = r.now;
    r.lowered = true;
}

// Step 17.
void maybe_raise(Run& r) {
    DynLaw& L = r.L;
    const DynWindow& w = r.win;
    double f = factor();
    if (r.lowered || f >= DYN_FULL) return;
    double cand = std::min(dyn_snap(f + DYN_STEP, r.floor), 1.0);
    double wc = w_at(L, r.ask, f, cand, w.w);
    if (w.valid && r.ask.upscaler) {
        double full_w = L.w_full >= 0 ? L.w_full : w.w / 2;
        if (w.g / (f * f) + full_w <= w.g * (cand / f) * (cand / f) + wc) {
            cand = 1.0;
            wc = w_at(L, r.ask, f, cand, w.w);
        }
    }
    bool good;
    if (!w.valid) good = w.mean < 16.9;
    else if (r.paced30) good = late_sum(L.late_hold_hist) < 2 && 1.03 * hold_dt() > w.median;
    else if (L.paced) good = late_sum(L.late_hist) < 2 && w.median < 17.2;
    else good = w.g * (cand / f) * (cand / f) / (r.holding ? 1 : 0.8) + wc <= (r.holding ? 0.9 : 1) * r.budget;
    L.good = (good && w.spikes == 0) ? L.good + 1 : 0;
    bool ceiling = (L.ceil_f > 0 && r.now < L.ceil_until && cand >= L.ceil_f - 1e-9) ||
                   (r.paced30 && L.c30_f > 0 && r.now < L.c30_until && cand >= L.c30_f - 1e-9);
    if (L.good >= 4 && r.now >= L.next_raise && !ceiling) {
        set_factor(cand);
        L.good = 0;
        restart_down(L);
        L.last_raise = r.now;
        L.next_raise = r.now + (L.paced ? went_up_wait(L, r.now, cand) : L.raise_wait);
        L.chain_from = -1;
        L.chain_pred = -1;
        L.futile_n = 0;
        r.raised = true;
    } else if (r.now - L.last_lower > 30) {
        L.raise_wait = 1;
    }
}

// Step 20.
void log_window(const Run& r, double old) {
    const DynLaw& L = r.L;
    const DynWindow& w = r.win;
    double f = factor();
    bool changed = std::fabs(f - old) > 1e-9;
    if (!changed && !r.ask.log_all) return;
    char hold[32] = "", split[224] = "";
    if (hold_dt() > 0) snprintf(hold, sizeof hold, ", holding %.0f fps", 1000.0 / hold_dt());
    DynSums& d = dyn_sums();
    if (d.split_n > 0) {
        double n = d.split_n, game = d.split[0] / n, win = d.split[1] / n;
        double span = d.split[2] / (d.split[3] > 0 ? d.split[3] : n);
        snprintf(split, sizeof split,
                 "; per frame: gpu game %.1f + window %.1f%s, span %.1f, gap %.1f ms; cpu waits slot %.1f acquire %.1f "
                 "present %.1f other %.1f ms",
                 game, win, d.split_counted ? "" : " (not counted)", span, span - game - win, d.split[4] / n,
                 d.split[5] / n, d.split[6] / n, d.split[7] / n);
    } else if (d.sum_n > 0) {
        snprintf(split, sizeof split, "; spans summed %.1f ms", d.sum_ms / d.sum_n);
    }
    rt_log(LOG_AREA "%.2f -> %.2f (frame %.1f ms, median %.1f, %d spike%s left out, gpu %.1f ms = game %.1f + window "
                    "%.1f, budget %.1f%s, next raise in %.0f s%s%s)\n",
           old, f, w.mean, w.median, w.spikes, w.spikes == 1 ? "" : "s", w.gw, w.g, w.w, r.budget, hold,
           std::max(L.next_raise - r.now, 0.0), split, "");
    d.split_n = 0;
    std::fill(d.split, d.split + 8, 0.0);
}

void remember_lates(DynLaw& L, const DynWindow& w) {
    L.late_hist[L.late_at] = w.late25;
    L.late_hold_hist[L.late_at] = w.late_hold;
    L.late_at = (L.late_at + 1) % 4;
}

}  // namespace

double dyn_snap(double f, double floor) {
    if (std::fabs(f - floor) < 0.025 - 1e-6) return floor;
    double s = std::round(f / DYN_STEP) * DYN_STEP;
    return std::clamp(s, floor, 1.0);
}

void dyn_law_restart(DynLaw& L, double now, double cool_s) {
    L.good = 0;
    restart_down(L);
    L.up_votes = L.floor_votes = 0;
    for (int i = 0; i < 4; i++) L.late_hist[i] = L.late_hold_hist[i] = 0;
    L.prev_g = -1;
    L.prev_f = -1;
    L.chain_pred = -1;
    L.cool_end = std::max(L.cool_end, now + cool_s);
}

void dyn_law_end_hold(DynLaw& L) {
    dyn_shared().hold_dt.store(0, std::memory_order_relaxed);
    L.up_votes = L.hold_misses = 0;
    L.cap = 0;
    L.late_wins = 0;
}

bool dyn_law_run(DynLaw& L, const DynWindow& win, const DynAsk& ask, double now) {
    Run r{L, win, ask, now, factor(), sh().floor.load(std::memory_order_relaxed)};
    r.holding = hold_dt() > 0;
    remember_lates(L, win);
    target_30(r);
    window_flags(r);
    window_memory(r);
    look_for_60(r);
    probe_at_floor(r);
    probe_outcome(r);
    pacer_hold_probe(r);
    budget(r);
    hold_at_floor(r);
    probe_success(r);
    futile_check(r);
    if (!r.done) {
        if (down_wanted(r) && paced_ceiling(r)) apply_lowering(r, lower_to(r));
        paced_on_time(r);
        maybe_raise(r);
    }
    double f = dyn_snap(factor(), r.floor);
    set_factor(f);
    if (!r.lowered && (r.raised || r.now - L.chain_t > 5)) L.chain_from = -1;
    bool changed = std::fabs(f - r.f0) > 1e-9;
    if (!changed) {
        L.prev_g = win.g;
        L.prev_w = win.w;
        L.prev_f = f;
    } else {
        if (r.holding && L.ref_g > 0 && win.valid) L.floor_g *= win.g / L.ref_g;
        L.need_ref = r.holding;
        L.prev_f = -1;
    }
    if (L.need_ref && r.holding && win.valid && !changed) {
        L.ref_g = win.g;
        L.need_ref = false;
    }
    log_window(r, r.f0);
    if (changed) L.cool_end = std::max(L.cool_end, now + 0.25);
    return r.try60;
}
