// Dynamic resolution's records, shared by output_scale*.cpp and dynres*.cpp only.
#pragma once
#include <atomic>

#include "frame/output_scale.h"

constexpr double DYN_STEP = 0.05;
constexpr double DYN_FULL = 0.999999;  // a factor at or above this is full resolution
constexpr double HOLD30_MS = 33.333;
constexpr double FRAME60_MS = 16.667;
constexpr double BUDGET60_MS = 14.5;  // 0.87 of a 60 Hz refresh
constexpr int DYN_SAMPLES = 64;

// What other parts read without a lock.
struct DynShared {
    std::atomic<double> dyn{1.0}, floor{0.5}, hold_dt{0};
    std::atomic<bool> active{false};
    std::atomic<int> render_w{0}, render_h{0}, thermal{0};
};
DynShared& dyn_shared();

// One closed measurement window.
struct DynWindow {
    int n, spikes, late25, late_hold;
    double mean, median;
    double g, w, gw;  // g = gw = -1, w = 0 without GPU data
    bool valid;
};

// What the pacer answers, asked before the law runs.
struct DynAsk {
    bool target30, pacer_slow;
    u32 cpu_frames;
    bool upscaler;  // an upscaling pass other than bilinear
    bool log_all;   // log every window
};

// The law's state (times in seconds of the present clock).
struct DynLaw {
    // Raise pacing.
    double next_raise = 0, raise_wait = 1, last_raise = -1e9, last_lower = -1e9, cool_end = 0;
    int good = 0;
    // Down history.
    u8 want_bits = 0;  // bit i: the window i back wanted down
    int want_n = 0, fast_votes = 0, hold_misses = 0;
    double gw_hist[4] = {0, 0, 0, 0};
    int gw_n = 0;
    double prev_g = -1, prev_w = 0, prev_f = -1;
    int late_hist[4] = {0, 0, 0, 0}, late_hold_hist[4] = {0, 0, 0, 0};  // late frames of the last 4 windows
    int late_at = 0;
    // Remembered window time below and at full resolution.
    double w_below = -1, w_full = -1;
    // Hold.
    double hold_w = -1, ref_g = -1, floor_g = -1, hold_start = 0;
    bool need_ref = false;
    int up_votes = 0, floor_votes = 0;
    // Probe.
    bool probing = false, probe_pacer = false;
    double probe_start = 0, probe_from = 1, probe_wait = 10, next_probe = 0;
    double fail_at = -1e9, fail_gw = -1, success_at = -1e9;
    int probe_good = 0;
    // FPS target 30 cap.
    double cap = 0, cap_set = 0, lift_wait = 4, lift_at = -1e9, ontime_since = 0, f60 = 1;
    int late_wins = 0;
    // Paced mode.
    bool paced = false;
    double ceil_f = 0, ceil_until = 0, ceil_wait = 10, ceil_set = -1e9, ceil_hit = -1e9, ceil_end = -1e9;
    double ceil_ref_f = 0, ceil_ref_g = -1;
    bool fallout_said = false;
    double ot_f = -1, ot_g = -1, ot_t = -1e9;
    double c30_f = 0, c30_until = 0, c30_wait = 10, c30_set = -1e9, lower30_at = -1e9;
    double pacer_hold_start = -1;
    // Futile reductions.
    double chain_from = -1, chain_last_f = -1, chain_t = -1e9, chain_gw = -1, chain_pred = -1, futile_t = -1e9;
    int futile_n = 0;
};

// Runs the law on one closed window; returns true when it asks the pacer to try 60.
bool dyn_law_run(DynLaw& L, const DynWindow& win, const DynAsk& ask, double now);
// A factor within half a step of the floor becomes the floor, else the nearest step in [floor, 1].
double dyn_snap(double f, double floor);
// Restart of the decision histories (window change, menu, FPS target change).
void dyn_law_restart(DynLaw& L, double now, double cool_s);
// The hold ends (window-step change, FPS target change).
void dyn_law_end_hold(DynLaw& L);
// The FrameSplit and running sums, for the law's log line; cleared by it.
struct DynSums {
    double split[8];
    u8 split_counted;
    int split_n;
    double sum_ms;
    int sum_n;
};
DynSums& dyn_sums();
