// SEAM: in-between frames (see frame_deps.h): none are replayed, no budget to reset.
#include "frame/frame_deps.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u64 interp_replay_ns(u64) { return 0; }
ZV_SEAM void interp_budget_reset() {}
