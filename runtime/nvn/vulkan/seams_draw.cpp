// SEAM: weak stand-ins for the draw path, texture copies and feedback snapshots (see
// seams_draw.h): their work is dropped.
#include "runtime/nvn/vulkan/seams_draw.h"

#include "runtime/log.h"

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
ZV_SEAM bool program_stage_constants(const NvnProgram*, u32, u64* addr, u32* second_size) {
    *addr = 0;
    *second_size = 0;
    return false;
}
