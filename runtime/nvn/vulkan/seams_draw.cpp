// SEAM: weak stand-ins for the pass numbering of debug frames and the vertex path's lookups of
// in-between replays (see seams_draw.h): nothing is numbered or looked up.
#include "runtime/nvn/vulkan/seams_draw.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u32 debug_pass_no() { return ~0u; }
// Vertex-path lookups of interpolation replays: none made.
ZV_SEAM u64 iv_binds, iv_missed;
