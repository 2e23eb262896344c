// SEAM: weak stand-ins for what the recorder needs from parts of the renderer that are built
// separately (see record_seams.h). Each owner's own definition replaces the one here at link time.
// Nothing here is the finished behaviour of its owner.
#include "runtime/nvn/vulkan/record_seams.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (render queue): no hang watch, waits are not noted.
ZV_SEAM void rq_watch(const char*, u64) {}
