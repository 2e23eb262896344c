// What pipeline preparation and layouts need from the NVN executor (subsystem 4).
//
// SEAM: the executor is built separately; seams_exec.cpp gives weak stand-ins with these
// signatures, replaced at link time by the executor's own definitions.
#pragma once
#include <vulkan/vulkan.h>

#include "runtime/types.h"

// The VkFormat holding an NVN format on this device (RGBA8 when the device lacks the mapped one);
// writes its aspect mask when `aspect` is given.
VkFormat vk_image_format(u32 nvn_format, u32* aspect = nullptr);
// VkFormat of an NVN format set on a texture view.
VkFormat vk_format(u32 nvn_format);
// The NVN format is a depth or depth-stencil format.
bool renderer_format_is_depth(u32 nvn_format);
// Guest-memory chunking as the executor decided it once: chunk shift (0 = not chunked), chunk
// count and lazy import.
struct GmemChunking {
    u32 shift;
    u32 count;
    bool lazy;
};
GmemChunking gmem_chunk_decide();
