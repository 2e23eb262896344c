// The depth-stencil-clear lines of YQVUZURA_LOG_CLEARS.
#include "plat/log.h"
#include "gpu/exec/internal.h"
#include "gpu/present/present.h"

// Prints one line per depth-stencil clear, under the same switch as the colour clears.
#define LOG_AREA "[dclear] "

void exec_log_clear_depth(const NvnTexture* d, bool depth_mask, float depth, u32 stencil, u32 stencil_mask) {
    if (!exec_log_clears()) return;
    // The depth value is printed even when depth_mask is 0.
    rt_log(LOG_AREA "frame %llu %p depth %d %g stencil %#llx mask %#llx\n", (unsigned long long)vk_frame_counter(),
           (const void*)d, (int)depth_mask, depth, (unsigned long long)stencil, (unsigned long long)stencil_mask);
}
