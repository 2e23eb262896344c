// Render targets of the executor tests: images of the test's own standing where the texture
// cache's would. Include from exactly one source of a test program built with OVERRIDES: it
// defines the texture-cache queries the executor asks about targets.
#pragma once
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <vector>

#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/copy/depth.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/record/record.h"
#include "gpu/textures/seams.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

namespace zvt {

enum : u32 { NVN_FORMAT_D24S8 = 54, NVN_FORMAT_D32FS8 = 55 };

// w x h are the guest's size; the image may be larger when the target is drawn at a scale.
// The NVN record comes first and is filled as a game's would be, so code that reads the texture
// record itself (the texture cache) finds consistent fields.
struct FakeTex {
    NvnTexture n{};
    TexBackend b{};
    VmaAllocation mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    u32 nvn_format = 0;
    u32 w = 0, h = 0;
    float sx = 1, sy = 1;
    bool presented = false;
    NvnTexture* nvn() { return &n; }
};
inline FakeTex* fake(const NvnTexture* t) { return reinterpret_cast<FakeTex*>(const_cast<NvnTexture*>(t)); }

}  // namespace zvt

TexBackend* tex_backend(NvnTexture* t) { return t ? &zvt::fake(t)->b : nullptr; }
VkImageView vk_view(NvnTexture* t, const u8*, bool, int, int) { return t ? zvt::fake(t)->view : VK_NULL_HANDLE; }
u32 renderer_texture_nvn_format(const NvnTexture* t) { return t ? zvt::fake(t)->nvn_format : 0; }
void renderer_texture_size(const NvnTexture* t, u32* w, u32* h) {
    *w = t ? zvt::fake(t)->w : 0;
    *h = t ? zvt::fake(t)->h : 0;
}
bool renderer_texture_presented(NvnTexture* t) { return t && zvt::fake(t)->presented; }
void renderer_texture_scale(NvnTexture* t, float* x, float* y) {
    *x = t ? zvt::fake(t)->sx : 1;
    *y = t ? zvt::fake(t)->sy : 1;
}

namespace zvt {

inline VkFormat fake_depth_format() {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &p);
    if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return VK_FORMAT_D24_UNORM_S8_UINT;
    return VK_FORMAT_D32_SFLOAT_S8_UINT;
}
inline u32 fake_depth_nvn(VkFormat f) { return f == VK_FORMAT_D24_UNORM_S8_UINT ? NVN_FORMAT_D24S8 : NVN_FORMAT_D32FS8; }

inline void fake_layout(FakeTex& t, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.b.image;
    b.subresourceRange = {t.b.aspect, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(vk_cmd(), &d);
}

// An image of w x h pixels; the guest sees gw x gh (0: the same).
inline void make_tex(FakeTex& t, VkFormat f, u32 nvn_format, u32 w, u32 h, u32 gw = 0, u32 gh = 0) {
    bool depth_only = f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D16_UNORM;
    bool depth = depth_only || nvn_format == NVN_FORMAT_D24S8 || nvn_format == NVN_FORMAT_D32FS8;
    t.nvn_format = nvn_format;
    t.w = gw ? gw : w;
    t.h = gh ? gh : h;
    t.n.format = nvn_format;
    t.n.width = t.w;
    t.n.height = t.h;
    t.n.depth = 1;
    t.n.backend = &t.b;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_SAMPLED_BIT |
                              (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_EQ(copy_make_image(f, w, h, usage, &t.b.image, &t.mem), VK_SUCCESS);
    VkImageAspectFlags aspect = depth_only ? VK_IMAGE_ASPECT_DEPTH_BIT
                                : depth    ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                           : VK_IMAGE_ASPECT_COLOR_BIT;
    t.b.format = f;
    t.b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t.b.width = w;
    t.b.height = h;
    t.b.depth = t.b.layers = t.b.levels = t.b.samples = 1;
    t.b.aspect = aspect;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.b.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &t.view), VK_SUCCESS);
    // Texture images live in the general layout from creation on.
    fake_layout(t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
}

inline void free_tex(FakeTex& t) {
    renderer_flush();
    vkDestroyImageView(g_vk.dev, t.view, nullptr);
    vmaDestroyImage(g_vk.vma, t.b.image, t.mem);
}

// The whole image's aspect, texel bytes per pixel, read back after the work recorded so far.
inline std::vector<u8> read_image(FakeTex& t, VkImageAspectFlags aspect, u32 texel) {
    u32 w = t.b.width, h = t.b.height;
    u64 len = (u64)w * h * texel;
    TransientAlloc rb = vk_readback(len);
    vk_end_pass_at(0);
    VkCommandBuffer cb = vk_cmd();
    // Read in the copy's own layout, which keeps the validation layer's performance advice quiet.
    fake_layout(t, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {aspect, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    rec_vkCmdCopyImageToBuffer(cb, t.b.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &c);
    fake_layout(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    renderer_flush();
    const u8* p = static_cast<const u8*>(rb.mapped);
    return std::vector<u8>(p, p + len);
}

}  // namespace zvt
