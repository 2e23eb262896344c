// SEAM: the present path's per-thread counters (see frame_deps.h): nothing is presented here.
#include "frame/frame_deps.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM __thread u64 g_present_ns;
ZV_SEAM __thread u64 g_hooks_ns;
