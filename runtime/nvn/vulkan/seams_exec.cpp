// SEAM: weak stand-ins for the NVN executor (see seams_exec.h): a view's format is the image's,
// and guest memory never chunked.
#include "runtime/nvn/vulkan/seams_exec.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM VkFormat vk_format(u32 nvn) { return vk_image_format(nvn); }
ZV_SEAM bool renderer_format_is_depth(u32 nvn) { return nvn >= 51 && nvn <= 55; }
ZV_SEAM GmemChunking gmem_chunk_decide() { return {0, 0, false}; }
