// SEAM: weak stand-ins for texture copies, feedback snapshots and frame interpolation (see
// seams_draw.h): their work is dropped; no frame is recorded for interpolation.
#include "runtime/nvn/vulkan/seams_draw.h"

#include "runtime/log.h"

#define LOG_AREA "[vk] "
#define ZV_SEAM __attribute__((weak))

ZV_SEAM void copy_texture(const NvnCmdTexRef*, const NvnCmdTexRef*, u32) {
    RT_LOG_CAPPED(3, LOG_AREA "texture copy dropped: no copy path\n");
}
ZV_SEAM void alias_before_write(NvnTexture*, u32, const char*) {}
ZV_SEAM void snapshots_invalidate(NvnTexture*, const char*) {}
ZV_SEAM bool interp_list_submitted(NvnCmdHandle) { return false; }
ZV_SEAM bool interp_replaying() { return false; }
ZV_SEAM u8 g_interp_log;
ZV_SEAM void interp_draw(u64, bool) {}
ZV_SEAM bool ct_on() { return false; }
ZV_SEAM bool program_stage_constants(const NvnProgram*, u32, u64* addr, u32* second_size) {
    *addr = 0;
    *second_size = 0;
    return false;
}
