// SEAM: the render queue's thread statistics (see frame_deps.h): no render thread, no waits.
#include "frame/frame_deps.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u64 rq_render_cpu_ns() { return 0; }
ZV_SEAM u64 rq_render_longest(const char** what) {
    *what = nullptr;
    return 0;
}
ZV_SEAM __thread u64 g_rq_wait_ns;
ZV_SEAM __thread u64 g_rq_lock_ns;
