// Notices and requests other threads hand the pacer. Kept apart from the pacer's step so that a
// program part that only reports hitches links without the rest.
#include "frame/pace_internal.h"

void pace_hitch(const char* reason) {
    PaceState& s = pace_state();
    s.hitch_why.store(reason, std::memory_order_relaxed);
    s.hitch_at.store(pace_sources()->now_ns(), std::memory_order_release);
}

void pace_settings_changed(const char* what) {
    PaceState& s = pace_state();
    const char* why = what[0] == 'r'   ? "a resolution setting change"
                      : what[0] == 'u' ? "an upscaler setting change"
                                       : "an anti-aliasing setting change";
    s.hitch_why.store(why, std::memory_order_relaxed);
    s.hitch_at.store(pace_sources()->now_ns(), std::memory_order_release);
    s.reset_what.store(what, std::memory_order_release);
    pace_sources()->budget_reset();
}

void pace_try_60() { pace_state().try_60.store(1, std::memory_order_release); }
