// SEAM: weak stand-ins for what guest memory needs from parts of the renderer built separately:
// the executor's compute store knowledge, the memory pools and the present
// path. Each owner's own definition replaces the one here at link time; nothing here is the
// finished behaviour of its owner.
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/gmem_internal.h"
#include "runtime/nvn/vulkan/submit.h"

// SEAM (present path): no frames are counted.
// SEAM (memory pools): no pool is listed, so every range is read in place.
