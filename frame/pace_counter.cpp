// Stretches the game's paired GPU timestamp reports while the pacer holds 30 fps, so the game's
// own frame timing agrees with the held rate. Apart from the pacer's step so that a test of the
// counter path can stand in for it.
#include "frame/pace.h"
#include "gpu/exec/counter.h"

namespace {
constexpr u64 REPORT_PAIR_STRIDE = sizeof(NvnCounterReport);
constexpr u64 HOLD_MIN_TICKS = 12288000;  // 20 ms of GPU ticks (ns x 384 / 625)
}  // namespace

u64 pace_end_counter(u64 prev_report, u64 report, u64 ticks) {
    if (!pace_is_slow() || prev_report == 0 || report != prev_report + REPORT_PAIR_STRIDE) return ticks;
    u64 prev_ticks = reinterpret_cast<const NvnCounterReport*>(prev_report)->timestamp;
    return ticks < prev_ticks + HOLD_MIN_TICKS ? prev_ticks + HOLD_MIN_TICKS : ticks;
}
