// Renderer statistics and GPU timing.
//
// The GPU timer writes three timestamps per submission slot (start, end, start of the window part)
// and, once the submission completed, folds them into the GPU time of the game's work, of the
// window work and of whole frame spans; dynamic resolution and the frame pacer steer by these.
// Profile marks time labelled points of one captured frame. renderer_stats builds the parenthesised
// part of the frame-rate line and the side lines; renderer_hud fills the menu's overlay.
//
// Nearly every counter here is incremented by its owner (executor, texture code, shader builders,
// submission layer) and read and cleared here.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>

#include "plat/types.h"

struct SubmitSlot;

constexpr int SKIP_REASONS = 12;
constexpr int SKIP_TOP = 32;
constexpr int OP_COUNTS = 60;
constexpr int PASS_END_SITES = 4096;
extern const char* const skip_names[SKIP_REASONS];

struct SkipTop {
    u32 reason;
    u64 shader, fragment;      // vertex-or-compute and fragment shader hashes
    u64 shader_id, fragment_id;  // their second identifiers
    u64 count;                 // in the interval
    u64 first_ns;              // time of the first skip
};

using Counter = std::atomic<u64>;
// Reads an interval counter and clears it.
inline u64 stats_take(Counter& c) { return c.exchange(0, std::memory_order_relaxed); }

// The renderer's counters. Interval counters are cleared by renderer_stats, totals only grow.
struct RendererCounters {
    Counter stat_draws, stat_skipped, stat_passes, stat_dispatches, stat_flushes, stat_wait_ns;
    std::atomic<i32> stat_compiles;
    Counter stat_feedback_copies, stat_upload_bytes, stat_deferred, stat_snap_bytes, stat_snap_copies;
    Counter hud_draws, hud_passes, hud_dispatches;
    std::atomic<i64> hud_compiles;
    Counter cum_exec, cum_draws, cum_submits, cum_wait;
    std::atomic<u32> passes_in_sub;
    Counter skip_n[SKIP_REASONS];
    SkipTop skip_top[SKIP_TOP];
    int skip_ntop;
    Counter op_counts[OP_COUNTS];
    Counter stat_chunk_misses;  // shader accesses to guest-heap chunks before their import
    Counter stat_alias_made, stat_alias_renamed, stat_alias_partial, stat_alias_copied;
    std::atomic<i32> naliases;
    // Profile counters (YQVUZURA_VK_PROF), ns unless named otherwise.
    Counter prof_gpu, prof_win, prof_span, prof_wframes, prof_exec, prof_draw, prof_pre, prof_key,
        prof_dyn, prof_sets, prof_tex, prof_up_ns, prof_vtx;
    Counter prof_tex_checks, prof_tex_samples, prof_tex_full, prof_tex_full_bytes, prof_tex_dyn;
    std::atomic<u32> prof_end_line[PASS_END_SITES];
    Counter prof_scan_calls, prof_scan_bytes, prof_scan_skipped, prof_views_created;
    Counter prof_vc_hits, prof_vc_bypass, prof_vc_copied, prof_vc_queries, prof_vc_scan_ns,
        prof_vc_scan_pages;
    Counter prof_tex_watch_skips, prof_cb_reused, prof_cb_copied, prof_hook_draws, prof_hook_known;
    Counter prof_prog_memo, prof_pipe_memo, prof_key_draws, prof_sets_reused, prof_sets_new;
    Counter prof_slot_wait;
};
extern RendererCounters g_rstat;

// Adds n to a counter only the recording thread writes (no locked instruction).
inline void stat_add(Counter& c, u64 n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct RendererHud {
    u64 draws;
    u64 passes;
    u64 dispatches;
    i64 compiles;
    double gpu_ms;  // always -1: unknown
    i32 textures;
    u64 texture_bytes;
    u64 device_memory;
    const char* gpu_name;
    const char* api;
};

// ---- GPU timer ------------------------------------------------------------------------------------

// Creates the timer's query pool when the device can time (YQVUZURA_VK_GPU_TIMER not zero) and logs
// the choice. Part of the executor's set-up.
void vk_gpu_timer_init();
bool vk_gpu_timer_on();
// Slot k's main buffer was begun: resets its 3 queries and writes the start timestamp.
void vk_gpu_timer_begin(VkCommandBuffer main, int k);
// Before slot k's main buffer ends: the end timestamp, and the slot's results copied where the
// fold reads them once the submission completed.
void vk_gpu_timer_end(SubmitSlot* s, int k);
// The present path begins the window part of a frame.
void vk_gpu_timer_window_start();
// Slot k's submission completed: reads its queries and folds them in.
void vk_gpu_timer_fold(SubmitSlot* s, int k);

// The fold on its own: state that chains submissions, and what one submission adds.
struct GpuFoldState {
    u64 span_from;  // ticks; 0 none
    u64 last_end;   // ticks
};
struct GpuFoldIn {
    u64 start, end, win;  // ticks; win 0 when unmarked
    bool window_mark, in_between, frame_wait;
    double period;        // ns per tick
};
struct GpuFoldOut {
    u64 game_ns, win_ns, span_ns, frames;
    double compose_ms, replay_ms;  // in-between work; < 0 none
};
GpuFoldOut gpu_fold(GpuFoldState* st, const GpuFoldIn& in);

i64 vk_gpu_total_ns();
bool vk_gpu_split_ns(i64 out[4]);
i64 pace_gpu_ns();
u64 vk_cum_wait_ns();
void renderer_slow_counters(u64* submits, u64* wait_ns, int* chunks);

// ---- Profile marks --------------------------------------------------------------------------------

// Set by the present path for the frame to capture.
extern std::atomic<u8> g_gpuprof_frame;
void gp_mark(VkCommandBuffer cb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The executor counts a draw under the latest mark.
void gp_count_draw();
// The same, and the mark's first draw appends its fragment hash to the mark's label.
void gp_count_draw_fs(u64 fs_hash);
void vk_gpuprof_report();
// The report's rows from n timestamps, labels and draw counts, into out.
void gpuprof_format(const u64* ts, const char (*labels)[112], const u32* draws, int n, double period,
                    void (*line)(const char* text, void* ctx), void* ctx);
// The line that a request file started profiling of frames frames from first_frame on.
void gpuprof_on_demand_note(u64 first_frame, int frames);

// ---- Lines and the HUD ----------------------------------------------------------------------------

void vk_prof_frame(u64 frame, u64 present_ns);
// The hitch line's text.
void hitch_format(char* buf, size_t size, u64 frame, u64 gap_ns, u64 exec_ns, u64 wait_ns, u64 present_ns,
                  u64 draws, u64 submits, int compiles);
// The line of a present that came gap_ms after the one before, past the hitch threshold.
void hitch_gap_note(u64 frame, double gap_ms);
const char* renderer_stats();
// The side lines of the statistics text: skipped draws (stats_skips.cpp) and long builds
// (stats_builds.cpp).
void stats_skip_report();
void stats_long_builds();
void vk_alias_stats();
const char* renderer_hud(RendererHud* out);
