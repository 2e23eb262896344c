// The program's own measurements and neighbours for the pacer and the slow-frame report. Built into
// the render queue's library, which reads them from the device and the present path, and registered
// with the pacer below whenever that library is linked.
#include "frame/frame_deps.h"
#include "frame/pace.h"
#include "guest/guest.h"
#include "guest/hle/services/services.h"
#include "guest/kernel/kernel.h"
#include "nvn/nvn.h"
#include "nvn/seams.h"
#include "gpu/present/present.h"
#include "gpu/stats/stats.h"
#include "plat/plat.h"

namespace {

void thread_waits(PaceWaits* w) {
    w->blocked = g_blocked_ns;
    w->rq_wait = g_rq_wait_ns;
    w->gpu_wait = g_gpu_wait_ns;
    w->submit = g_submit_ns;
    w->present = g_present_ns;
    w->hooks = g_hooks_ns;
    w->rq_lock = g_rq_lock_ns;
}

// The supported version's game-address table has no entry for the game's frame-rate object.
PaceRateObject no_rate_object() { return PaceRateObject{}; }

u64 vsync_count() { return __atomic_load_n(&g_vsync_count, __ATOMIC_ACQUIRE); }
u64 vsync_ns() { return __atomic_load_n(&g_vsync_ns, __ATOMIC_ACQUIRE); }
void add_blocked(u64 ns) { g_blocked_ns += ns; }

const char* render_longest(u64* ns) {
    const char* what = nullptr;
    *ns = rq_render_longest(&what);
    return what;
}

i64 replay_ns(u64 now) { return (i64)interp_replay_ns(now); }

const FrameSources k_default_sources = {
    plat_now_ns, thread_waits, plat_thread_cpu_ns, rq_render_cpu_ns, replay_ns, pace_gpu_ns,
    game_in_play, world_on_screen, game_level_name, game_camera_zone, no_rate_object, vsync_count, vsync_ns,
    plat_sleep_until_ns, add_blocked, renderer_present_count, renderer_slow_counters, render_longest,
    interp_budget_reset,
};

[[maybe_unused]] const bool k_registered = (pace_set_default_sources(&k_default_sources), true);

}  // namespace
