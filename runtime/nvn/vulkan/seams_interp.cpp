// SEAM: weak stand-ins for frame interpolation (see seams_interp.h): nothing is recorded or
// replayed.
#include "runtime/nvn/vulkan/seams_interp.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u8 g_interp_log;
ZV_SEAM const void* interp_cbuf(u32, u32, u32, const void* src, u32, u32) { return src; }
ZV_SEAM const void* interp_texentry(u32, u32, const void* entry, u32) { return entry; }
