// SEAM: weak stand-ins for the draw path, texture copies, feedback snapshots and
// frame interpolation (see seams_draw.h): their work is dropped.
#include "runtime/nvn/vulkan/seams_draw.h"

#include "runtime/log.h"
#include "runtime/nvn/vulkan/draw_parts.h"

#define LOG_AREA "[vk] "
#define ZV_SEAM __attribute__((weak))

ZV_SEAM void draw(const u8*, bool indexed) {
    RT_LOG_CAPPED(3, LOG_AREA "draw%s dropped: no draw path\n", indexed ? " (indexed)" : "");
}
ZV_SEAM void copy_texture(const NvnCmdTexRef*, const NvnCmdTexRef*, u32) {
    RT_LOG_CAPPED(3, LOG_AREA "texture copy dropped: no copy path\n");
}
ZV_SEAM void alias_before_write(NvnTexture*, u32, const char*) {}
ZV_SEAM void snapshots_invalidate(NvnTexture*, const char*) {}
ZV_SEAM bool interp_list_submitted(NvnCmdHandle) { return false; }
ZV_SEAM bool interp_replaying() { return false; }
ZV_SEAM bool program_stage_constants(const NvnProgram*, u32, u64* addr, u32* second_size) {
    *addr = 0;
    *second_size = 0;
    return false;
}
ZV_SEAM u64 iv_binds, iv_missed;
ZV_SEAM float g_mirror_w, g_ao_taps;
ZV_SEAM NvnTexture* alias_read(NvnTexture* tex) { return tex; }
// Feedback snapshots: none.
ZV_SEAM NvnTexture* feedback_tex[FEEDBACK_MAX];
ZV_SEAM VkImageView feedback_view[FEEDBACK_MAX];
ZV_SEAM u32 nfeedback;
// Draw diagnostics: no fragment hash known.
ZV_SEAM u64 g_cur_fs_hash;
ZV_SEAM bool ct_on() { return false; }
