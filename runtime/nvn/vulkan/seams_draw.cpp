// SEAM: weak stand-ins for the vertex path's lookups of in-between replays (see seams_draw.h):
// nothing is looked up until the vertex cache exists.
#include "runtime/nvn/vulkan/seams_draw.h"

#define ZV_SEAM __attribute__((weak))

// Vertex-path lookups of interpolation replays: none made.
ZV_SEAM u64 iv_binds, iv_missed;
