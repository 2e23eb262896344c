// Frame steps and the game-state queries.
//
// rt_frame_steps tells the game how many fixed update steps to run for the coming frame; with
// vsync-based pacing on, a frame that took several vsync intervals runs that many steps so that
// game time keeps up with real time.
#include <cstdlib>

#include "guest/guest.h"
#include "guest/hle/services/services.h"
#include "plat/log.h"

#define LOG_AREA "[framepace] "

extern "C" {
u32 g_frame_steps_late = 0;
}

namespace {

// SEAM: until the display service is linked into every program, a missing counter reads as 0
// (every call then sees one elapsed interval).
u64 vsync_count() { return __atomic_load_n(&g_vsync_count, __ATOMIC_RELAXED); }

long env_long(const char* name, long dflt, bool* set = nullptr) {
    const char* v = getenv(name);
    if (set) *set = false;
    if (!v || !*v) return dflt;
    char* end;
    long r = strtol(v, &end, 10);
    if (end == v) return dflt;
    if (set) *set = true;
    return r;
}

struct FrameSteps {
    int on = -1;
    u32 max_steps = 4;
    long forced = 0;
    bool log = false;
    u64 last = 0;
    int calls = 0;
};
FrameSteps g_steps;

}  // namespace

extern "C" u32 rt_frame_steps(u32 r) {
    if (g_steps.on < 0) {
        bool set;
        long v = env_long("YQVUZURA_FRAMEPACE", 0, &set);
        g_steps.on = set && v != 0;
        long m = env_long("YQVUZURA_FRAME_STEPS_MAX", 4);
        g_steps.max_steps = m < 2 ? 1 : (u32)(m > 0x7fffffff ? 0x7fffffff : m);
        g_steps.forced = env_long("YQVUZURA_FORCE_STEPS", 0);
        const char* lg = getenv("YQVUZURA_LOG_FRAMEPACE");
        g_steps.log = lg != nullptr;
    }
    int call = g_steps.calls++;
    if (g_steps.log && call % 120 == 0)
        rt_log(LOG_AREA "call %d interval %u vsync %llu\n", call, r,
               (unsigned long long)vsync_count());
    if (g_steps.forced > 0) return (u32)g_steps.forced;
    u64 v = vsync_count();
    u64 elapsed = g_steps.last ? v - g_steps.last : 1;
    g_steps.last = v;
    if (!g_steps.on) return r;
    u64 s = elapsed > r ? elapsed : r;
    if (s < 1) s = 1;
    if (s > g_steps.max_steps) s = g_steps.max_steps;
    if (s >= 2) g_frame_steps_late++;
    return (u32)s;
}

// No source of the game's state is wired up: the callers treat these answers as "unknown".
extern "C" bool game_in_play() { return false; }
extern "C" bool world_on_screen() { return false; }
extern "C" const char* game_level_name() { return ""; }
extern "C" int game_camera_zone() { return 0; }
extern "C" int game_camera_zone_id() { return 0; }
