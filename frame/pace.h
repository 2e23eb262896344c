// Frame pacing on the game thread: one step per presented game frame measures the frame, keeps a
// window of the last 60 frames, holds the game's own 30 fps mode when 60 does not fit and lets
// the game choose again when there is headroom. Also the slow-frame report that explains frames
// that took too long, and the counters that expensive one-off work feeds it.
//
// pace_frame and the slow report run on the presenting game thread, one call at a time. The
// queries and requests below are safe from any thread.
#pragma once
#include "plat/types.h"

constexpr int PACE_HUD_TIMES = 120;

// The pacer's statistics, copied for the performance overlay.
struct PaceHud {
    u64 frames;
    double fps;
    float times[PACE_HUD_TIMES];  // frame periods in ms, oldest first
    i32 count;
    double cpu_busy, render_cpu, gpu_busy, frame_cost;  // %, % (-1 no render thread), % (-1), ms
    u8 holding;
};

// The calling thread's accumulated waits, in ns (each only grows).
struct PaceWaits {
    u64 blocked;   // kernel waits and sleeps
    u64 rq_wait;   // waiting on the render queue
    u64 gpu_wait;  // waiting on GPU fences
    u64 submit;    // queue submits
    u64 present;   // the present call
    u64 hooks;     // present hooks
    u64 rq_lock;   // the render queue's lock
};

// The place where the game keeps its frame-rate choice: the guest address of the game's pointer
// to the object and the offsets of its permission and mode bytes. where = 0: the game version has
// none.
struct PaceRateObject {
    u64 where;
    u32 permission_at, mode_at;
};

// Everything the pacer and the slow report measure or ask of their neighbours. Tests hand fakes;
// pace_sources_default gives the program's own, which the render queue's library registers (the
// render queue, the device and the present path are above this library).
struct FrameSources {
    u64 (*now_ns)();
    void (*waits)(PaceWaits* out);
    u64 (*thread_cpu_ns)();
    u64 (*render_cpu_ns)();            // the render thread's CPU time; 0 without one
    i64 (*replay_ns)(u64 now);         // in-between replay time so far; -1 none
    i64 (*gpu_ns)();                   // cumulative GPU ns of game and window work; -1 untimed
    bool (*in_play)();
    bool (*world_on_screen)();
    const char* (*level_name)();
    int (*camera_zone)();
    PaceRateObject (*rate_object)();
    u64 (*vsync_count)();
    u64 (*vsync_ns)();
    void (*sleep_until_ns)(u64 deadline);
    void (*add_blocked_ns)(u64 ns);    // to the calling thread's idle time
    u64 (*present_count)();
    void (*renderer_counters)(u64* submits, u64* gpu_wait_ns, int* chunks);
    const char* (*render_longest)(u64* ns);  // the render thread's longest item since last asked
    void (*budget_reset)();            // in-between frames re-measure their GPU budget
};

const FrameSources* pace_sources_default();
void pace_set_default_sources(const FrameSources* s);
// Replaces the sources (null: the defaults). Not while a frame is being paced.
void pace_set_sources(const FrameSources* s);
const FrameSources* pace_sources();

// ---- Pacer ---------------------------------------------------------------------------------------

// The per-frame step, after the frame was handed to the render queue.
void pace_frame();
// Frames around now are disturbed for a known reason (text of static lifetime).
void pace_hitch(const char* reason);
// A setting that changes the frame cost was changed ("resolution", "upscaler", "anti-aliasing",
// "FPS target"): the hold and its back-off start over.
void pace_settings_changed(const char* what);
// Dynamic resolution asks the pacer to try 60 again.
void pace_try_60();
bool pace_is_slow();
// The settings ask for 30 fps here.
bool pace_target_30();
u32 pace_cpu_frames();
// Frames over their budget since the previous call.
u64 pace_frames_over();
// Smoothed GPU ms of one game frame; -1 until measured.
double pace_gpu_frame_ms();
void pace_hud(PaceHud* out);
// The timestamp (GPU ticks) to store for a counter report: while holding, the second report of a
// pair lands at least 20 ms after the first.
u64 pace_end_counter(u64 prev_report, u64 report, u64 ticks);

// Forgets every pacer and slow-report state, as at process start (tests).
void pace_reset_for_test();

// ---- Slow-frame report ---------------------------------------------------------------------------

// A program ("modules vs/fs") or pipeline ("pipeline vs/fs", "pipeline cs") build took ns.
void slow_note_build(const char* kind, u64 ns);
// A pipeline came from a cache.
void slow_note_cache_hit();
void slow_note_upload(u64 bytes);
void slow_note_full_hash();
// Once per presented frame, from the pacer.
void slow_frame_present(u64 now, u64 game_cpu_ns);
