// SEAM: weak stand-ins for the pass numbering of debug frames, the vertex path's interpolation
// lookups and frame interpolation (see seams_draw.h): nothing is numbered, looked up or recorded.
#include "runtime/nvn/vulkan/seams_draw.h"

#include "runtime/log.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u32 debug_pass_no() { return ~0u; }
ZV_SEAM bool interp_list_submitted(NvnCmdHandle) { return false; }
ZV_SEAM bool interp_replaying() { return false; }
ZV_SEAM u8 g_interp_log;
ZV_SEAM void interp_draw(u64, bool) {}
// Vertex-path lookups of interpolation replays: none made.
ZV_SEAM u64 iv_binds, iv_missed;
