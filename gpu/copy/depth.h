// Depth copies between textures drawn at different scales: a bilinear up-sampling draw, and a
// nearest-neighbour copy through colour scratch images for depth formats the device cannot blit.
// Everything is recorded on the caller's command buffer; executing thread only.
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/copy/copy.h"

struct TexBackend;
VK_DEFINE_HANDLE(VmaAllocation)

// A 2D single-level, single-sample image with optimal tiling in device memory where possible, for
// the scratch, readback and save images of copies. The allocator's result (nothing made on failure).
VkResult copy_make_image(VkFormat f, u32 w, u32 h, VkImageUsageFlags usage, VkImage* image, VmaAllocation* mem);

// Draws the source rectangle's depth, interpolated, into the destination rectangle. False when it
// cannot (multisampled images, an empty rectangle, no pipeline slot for a fifth destination format,
// a failed pipeline or a missing view): the caller takes another way.
bool depth_upsample_draw(VkCommandBuffer cb, const TexBackend* src, const CopyRect& s, const TexBackend* dst,
                         const CopyRect& d);
// The device blits the format (source and destination) with optimal tiling.
bool depth_blit_ok(VkFormat f);
// Copies the depth bits nearest-neighbour through R16_UINT or R32_UINT scratch images; does nothing
// for multisampled images or when a buffer or image cannot be made.
void depth_blit_via_color(VkCommandBuffer cb, const TexBackend* src, const CopyRect& s, const TexBackend* dst,
                          const CopyRect& d);
