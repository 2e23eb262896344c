// SEAM: weak stand-ins for the slow-frame report (see seams_frame.h). They keep no statistics.
#include "runtime/nvn/vulkan/seams_frame.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void slow_note_build(const char*, u64) {}
ZV_SEAM void slow_note_cache_hit() {}
ZV_SEAM XlatResult* slow_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt) {
    return maxwell_translate(code, size, stage, opt);
}
