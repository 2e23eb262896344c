// SEAM: frame interpolation is being built separately. Until it exists no in-between frame replays
// recorded lists, so frees need no bracket: these weak stand-ins do nothing. The owner's
// definitions replace them at link time; this file then goes.
#include "runtime/nvn/seams.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void interp_free_begin(u32, u64) {}
ZV_SEAM void interp_free_end() {}
