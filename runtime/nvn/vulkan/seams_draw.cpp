// SEAM: weak stand-ins for the draw path, the pass numbering of debug frames and frame
// interpolation (see seams_draw.h): their work is dropped.
#include "runtime/nvn/vulkan/seams_draw.h"

#include "runtime/log.h"
#include "runtime/nvn/vulkan/draw_parts.h"

#define LOG_AREA "[vk] "
#define ZV_SEAM __attribute__((weak))

ZV_SEAM void draw(const u8*, bool indexed) {
    RT_LOG_CAPPED(3, LOG_AREA "draw%s dropped: no draw path\n", indexed ? " (indexed)" : "");
}
ZV_SEAM u32 debug_pass_no() { return ~0u; }
ZV_SEAM bool interp_list_submitted(NvnCmdHandle) { return false; }
ZV_SEAM bool interp_replaying() { return false; }
// Draw-path statistics and render-scale block values: none without a draw path.
ZV_SEAM u64 iv_binds, iv_missed;
ZV_SEAM float g_mirror_w, g_ao_taps;
