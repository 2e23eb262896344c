// The hitch line: a frame that took long, split into where its time went.
#include <SDL3/SDL.h>

#include <cstdio>

#include "plat/log.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/internal.h"
#include "plat/plat.h"

// Compares running totals between two calls to find what one slow frame spent, and logs the split
// when the gap passes the limit. The formatter takes plain numbers and touches no shared state.
#define LOG_AREA "[hitch] "

namespace {

constexpr u64 HITCH_NS = 50'000'000;

}  // namespace

void hitch_format(char* buf, size_t size, u64 frame, u64 gap_ns, u64 exec_ns, u64 wait_ns, u64 present_ns,
                  u64 draws, u64 submits, int compiles) {
    // GPU waits are already inside exec, so they are not subtracted again: a gap of 80 ms with
    // exec 50, wait 30 and present 10 leaves 20 for other.
    double other = plat_ms_of(gap_ns) - plat_ms_of(exec_ns) - plat_ms_of(present_ns);
    snprintf(buf, size,
             LOG_AREA "frame %llu: %.0f ms = backend exec %.1f (of which GPU waits %.1f) + present %.1f + other "
             "%.1f; %llu draws, %llu submits, compiles %d pending\n",
             (unsigned long long)frame, plat_ms_of(gap_ns), plat_ms_of(exec_ns), plat_ms_of(wait_ns),
             plat_ms_of(present_ns), other, (unsigned long long)draws, (unsigned long long)submits, compiles);
}

void vk_prof_frame(u64 frame, u64 present_ns) {
    if (!vk_profiling()) return;
    static bool have_prev;
    static u64 prev_t, prev_exec, prev_wait, prev_draws, prev_submits;
    const RendererCounters& c = g_rstat;
    u64 now = plat_now_ns();
    u64 exec = c.cum_exec.load(), wait = c.cum_wait.load(), draws = c.cum_draws.load(), subs = c.cum_submits.load();
    // The first profiled call has no earlier totals to subtract, so it just stores them. Draws and
    // submits are printed as differences, compiles as the current value.
    if (have_prev && now - prev_t > HITCH_NS) {
        char line[512];
        hitch_format(line, sizeof line, frame, now - prev_t, exec - prev_exec, wait - prev_wait, present_ns,
                     draws - prev_draws, subs - prev_submits, c.stat_compiles.load());
        rt_log("%s", line);
    }
    // Stored for quick frames too, so the next difference covers one interval.
    have_prev = true;
    prev_t = now;
    prev_exec = exec;
    prev_wait = wait;
    prev_draws = draws;
    prev_submits = subs;
}

void hitch_gap_note(u64 frame, double gap_ms) {
    rt_log(LOG_AREA "t=%.2f frame %llu gap %.0f ms\n", SDL_GetTicks() / 1000.0, (unsigned long long)frame, gap_ms);
}
