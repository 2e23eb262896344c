// The pacer's one record of state, shared by its files (pace*.cpp) only.
#pragma once
#include <atomic>

#include "frame/frame_units.h"
#include "frame/pace.h"

constexpr int PACE_WINDOW = 60;

struct PaceState {
    // Statistics for the overlay.
    u64 hud_frames;
    double fps, cpu_busy, render_cpu = -1, gpu_busy = -1, frame_cost;
    float times[PACE_HUD_TIMES];
    i32 count, index;

    // The window of the last 60 frames; idx is the next (oldest) slot.
    u8 over[PACE_WINDOW];
    float recent[PACE_WINDOW];
    i32 idx, nover, nbusy;
    std::atomic<i32> ncpu;

    // Hold.
    std::atomic<bool> slow;
    bool late_hold, try_back;
    i32 backoff = 1;
    u64 back_at;
    double gpu_back = -1;
    i32 cpu_clear, clear, calm, gpu_said;
    u64 scene;
    bool bunch_said, dyn_said;

    // Hitch notices come from any thread: the reason is stored before the time that publishes it.
    std::atomic<const char*> hitch_why;
    std::atomic<u64> hitch_at;
    u64 grace_of, settled_of;
    i32 settled, ign_late, ign_busy, ign_n;
    const char* ign_why;
    char gap_text[32];

    // Requests from other threads, each consumed once.
    std::atomic<const char*> reset_what;
    std::atomic<u32> try_60;

    // Measurement memory.
    bool has_last;
    u64 last, last_blocked, last_cpu, last_render;
    u64 last_rq_wait;
    i64 last_replay = -1, last_gpu = -1;
    bool avg_set, rc_set;
    double avg, rc_avg;
    std::atomic<double> gpu_avg{-1};
    std::atomic<u64> stat_over;
    PaceWaits line_waits;
    u64 line_cpu;
    bool line_has;

    // Hold step and cadence.
    bool held;
    u8 saved;
    u64 v_exit;

    // Switches, read at the first frame.
    bool env_read, on, log_period;
    double spike_ms;
    i64 spike_every, spike_from, spike_until;
    bool spike_idle;
    u64 spike_n;
};

PaceState& pace_state();
