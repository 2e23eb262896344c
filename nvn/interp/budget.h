// The in-between GPU budget as a pure step over its inputs, apart for tests; not for other modules.
#pragma once
#include "plat/types.h"

struct BudgetIn {
    u64 now_ns;
    bool holding;          // the pacer holds the game's 30 fps mode
    const char* level;     // the level's name (may be null)
    bool reset;            // a setting changed since the last call
    i64 render_cpu_ns;     // the render thread's CPU time; 0 without one
    u64 replay_ns;         // in-between replay time so far
    double replay_cpu_ms;  // smoothed replay CPU time per image (0 none)
    double game_ms;        // the game's GPU ms per frame (-1 none)
    double replay_ms, compose_ms, game_at_ms;  // smoothed image costs (-1 none)
    u32 present_reports;   // present reports since the last call
    double present_min_ms; // the window minimum of present GPU ms (0 none)
};

struct BudgetState {
    bool started = false;
    u64 last_ns = 0;
    char level[64] = "";
    double render_avg = -1;
    i64 render_prev = 0;
    u64 replay_prev = 0;
    bool have_prev = false;
    int trial = 0;  // 0 normal, 1 trying, 2 kept
    int frames = 0, late = 0;
    u64 window_start = 0;
    int made = 0, cap = 0;
    bool holding_at_start = false;
    int wait = 0, wait_for = 60;
    bool on = false;
    int logged_kept = 0, logged_off = 0;
};

// In-betweens allowed (0..n) for n wanted with the game's period in ms.
int interp_budget_step(BudgetState* s, const BudgetIn& in, int n, double period_ms, bool budget_on);
