// NV12 movie frames converted to RGBA on the GPU (render thread only).
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/textures/tex.h"
#include "plat/types.h"

// Bytes of an NV12 frame: luma rows from offset 0, height / 2 chroma rows of pitch bytes from the
// chroma offset.
inline u64 nv12_frame_bytes(u32 height, u32 pitch, u32 chroma_offset) {
    return (u64)pitch * (height / 2) + chroma_offset;
}
// Uploads the frame's planes and draws the converted frame into the target's image (level 0,
// layer 0), clipped to the target; the target's format is an RGBA8 or BGRA8 one.
void vk_convert_nv12(TexBackend* target, const u8* frame, u32 width, u32 height, u32 pitch, u32 chroma_offset);
// (Re)creates one plane image of the record; false (and a null image) when it cannot.
bool nv12_plane(TexBackend* p, VkFormat format, u32 width, u32 height, VkCommandBuffer cb);
