// SEAM: weak stand-ins for what the submission layer, the upload ring, counter reports and the
// statistics need from the NVN executor, the shader builders and the present path (see
// submit_seams.h). Each owner's own definition replaces the one here at link time; nothing here is
// the finished behaviour of its owner.
#include "runtime/nvn/vulkan/submit_seams.h"

#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/upload.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (NVN device): the NVN window origin.
ZV_SEAM int nvn_window_origin() { return 0; }

// SEAM (shader builders): no build table.
ZV_SEAM int builds_take_long(u64, u64, LongBuild*, int) { return 0; }
