// Helpers of the copy tests on the device: textures of the real texture cache, and their images
// filled and read past the copy paths.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/objects.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"

namespace zvc {

// A 2D texture with its image; gpu_owned: written by the GPU from now on (render targets). Kept
// for the process.
inline NvnTexture* texture(u32 format, u32 w, u32 h, bool gpu_owned, u32 flags = 0) {
    auto* t = new NvnTexture{};
    t->target = NVN_TARGET_2D, t->format = format, t->width = w, t->height = h, t->depth = 1, t->levels = 1;
    t->flags = flags;
    EXPECT_NE(tex_backend(t), nullptr);
    if (gpu_owned) renderer_mark_gpu_owned(t);
    return t;
}

// The whole image (its allocated size) from tightly packed texels of texel_bytes each.
inline void image_fill(NvnTexture* t, VkImageAspectFlags aspect, const void* data, u32 texel_bytes) {
    const TexBackend* b = t->backend;
    TransientAlloc a = vk_transient_copy(data, (u64)b->width * b->height * texel_bytes, 16);
    VkBufferImageCopy r{};
    r.bufferOffset = a.offset;
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {b->width, b->height, 1};
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    rec_vkCmdCopyBufferToImage(cb, a.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_full_barrier(cb);
}

// The whole image's texels, waiting for the GPU.
template <typename T>
std::vector<T> image_read(NvnTexture* t, VkImageAspectFlags aspect) {
    const TexBackend* b = t->backend;
    u64 n = (u64)b->width * b->height;
    TransientAlloc rb = vk_readback(n * sizeof(T));
    VkBufferImageCopy r{};
    r.bufferOffset = rb.offset;
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {b->width, b->height, 1};
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    rec_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    vk_full_barrier(cb);
    renderer_flush();
    std::vector<T> out(n);
    memcpy(out.data(), rb.mapped, n * sizeof(T));
    return out;
}

}  // namespace zvc
