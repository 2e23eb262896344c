// SEAM: the texture cache (backend textures, deferred destruction, the device half of the format
// table) and the present path are being built separately. Until they exist, these weak stand-ins
// keep the NVN objects whole: no texture has backend state to release, CPU writes need no note,
// a present is counted and logged but nothing reaches the window, and NVN format 53 is held as
// D32_SFLOAT_S8_UINT (a format every device supports for sampling and as a depth attachment). The
// owners' definitions replace these at link time; this file then goes.
#include <atomic>

#include "runtime/log.h"
#include "runtime/nvn/format_table.h"
#include "runtime/nvn/objects.h"
#include "runtime/nvn/seams.h"

#define LOG_AREA "[nvn] "
#define ZV_SEAM __attribute__((weak))

namespace {
std::atomic<u64> g_seam_presents{0};
}

ZV_SEAM void backend_pool_written(u64, u64) {}
ZV_SEAM void backend_present(NvnTexture* tex) {
    u64 n = g_seam_presents.fetch_add(1) + 1;
    RT_LOG_CAPPED(8, LOG_AREA "present %llu: %ux%u fmt %#x (no present path yet)\n", (unsigned long long)n,
                  tex ? tex->width : 0, tex ? tex->height : 0, tex ? tex->format : 0);
}
ZV_SEAM VkFormat depth24_stencil8() { return VK_FORMAT_D32_SFLOAT_S8_UINT; }
