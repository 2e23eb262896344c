// SEAM: the weak stand-in for the shader builders' report of long builds (see submit_seams.h); the
// owner's own definition replaces it at link time.
#include "runtime/nvn/vulkan/submit_seams.h"

#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/upload.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (shader builders): no build table.
ZV_SEAM int builds_take_long(u64, u64, LongBuild*, int) { return 0; }
