// SEAM: the present path and the texture cache's uploads are being built separately. Until they
// exist, these weak stand-ins keep the NVN objects whole: CPU writes need no note, and a present is
// counted and logged but nothing reaches the window. The owners' definitions replace these at link
// time; this file then goes.
#include <atomic>

#include "runtime/log.h"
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
