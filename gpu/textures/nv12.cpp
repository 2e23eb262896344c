// Movie frames: NV12 (a luma plane and an interleaved half-resolution chroma plane) converted to
// RGBA on the GPU with one full-screen draw into the movie texture's image, recorded into the
// upload command buffer so it runs before the submission's main work.
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/fullscreen.h"
#include "gpu/textures/nv12.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

// Each conversion stages the frame's bytes in a transient buffer, copies them from there into two
// plane images, then samples both planes in a three-vertex draw that writes the target. The
// layouts, pipelines and plane images are file-wide state, made on first use and kept between
// calls; the planes are replaced when the frame size changes. Nothing here locks that state, so
// calls must stay on one thread. Barriers separate the copies, the draw and later use of the
// target, and that order must hold.
#define LOG_AREA "[movie] "

namespace {

constexpr u32 PIPE_RGBA = 0, PIPE_BGRA = 1;
constexpr u64 RING_ALIGN = 16;

VkDescriptorSetLayout g_dsl;
// Doubles as the "already built" flag for make_layouts, which therefore sets it last, after g_dsl.
VkPipelineLayout g_layout;
// Indexed by PIPE_RGBA or PIPE_BGRA: a pipeline is built for one attachment format, so each
// channel order needs its own.
VkPipeline g_pipes[2];
TexBackend g_luma, g_chroma;

void make_layouts() {
    VkDescriptorSetLayoutBinding b[2]{};
    for (u32 i = 0; i < 2; i++) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 2;
    li.pBindings = b;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &dsl));
    g_dsl = dsl;
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &g_dsl;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &layout));
    g_layout = layout;
    rt_log(LOG_AREA "video frames converted to RGBA on the GPU\n");
}

VkPipeline make_pipeline(VkFormat out) {
    VkPipeline p = VK_NULL_HANDLE;
    VkFullscreenDesc d{"nv12.vert", "nv12.frag", g_layout, out, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, nullptr};
    if (vk_fullscreen_pipeline(d, &p) != VK_SUCCESS) {
        rt_log(LOG_AREA "NV12 pipeline failed\n");
        return VK_NULL_HANDLE;
    }
    return p;
}

// Row length is counted in texels, not bytes. With a pitch of 1536 bytes, luma (1 byte per texel)
// passes 1536 and chroma (2 bytes per texel) passes 768; both then step 1536 bytes per row.
void copy_plane(VkCommandBuffer cb, const TransientAlloc& ring, u64 offset, u32 row_texels, const TexBackend& plane,
                u32 w, u32 h) {
    VkBufferImageCopy r{};
    r.bufferOffset = ring.offset + offset;
    r.bufferRowLength = row_texels;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    rec_vkCmdCopyBufferToImage(cb, ring.buffer, plane.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

bool is_bgra(VkFormat f) { return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB; }

// The plane copies read only the frame's own bytes: luma rows end before the chroma plane, rows
// hold their texels, and the chroma plane starts on a whole 2-byte texel.
bool frame_fits(u32 width, u32 height, u32 pitch, u32 chroma_offset) {
    // An odd pitch is refused because the chroma copy passes pitch / 2 as its row length, and
    // rounding down would shift each row further.
    if (pitch < width || (pitch & 1) || (chroma_offset & 1)) return false;
    // The last luma row needs only its texels, not its padding: at 1280x720 with pitch 1536,
    // chroma may start from 1536 * 719 + 1280 = 1105664. The 64-bit product cannot wrap; height
    // must not be 0, or height - 1 would.
    return (u64)chroma_offset >= (u64)pitch * (height - 1) + width;
}

}  // namespace

bool nv12_plane(TexBackend* p, VkFormat format, u32 width, u32 height, VkCommandBuffer cb) {
    // Submitted work may still read the old image, so its destruction is deferred. This has to
    // come before the record is cleared, which drops the handles.
    if (p->image) {
        vk_views_forget(p);
        vk_defer_image(p->image, p->allocation);
    }
    *p = TexBackend{};
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    // Vulkan forbids zero extents, and halving a 1-pixel side for the chroma plane gives 0. The
    // record keeps the clamped size.
    ci.extent = {std::max(width, 1u), std::max(height, 1u), 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(g_vk.vma, &ci, &ai, &p->image, &p->allocation, nullptr) != VK_SUCCESS) {
        // A null image tells the next call that there is nothing to retire.
        p->image = VK_NULL_HANDLE;
        return false;
    }
    vk_image_init_layout(cb, p->image, VK_IMAGE_ASPECT_COLOR_BIT);
    p->format = format;
    p->width = ci.extent.width, p->height = ci.extent.height, p->depth = 1;
    p->layers = p->levels = p->samples = 1;
    p->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    p->view_type = VK_IMAGE_VIEW_TYPE_2D;
    p->gpu_owned = 1;
    return true;
}

void vk_convert_nv12(TexBackend* target, const u8* frame, u32 width, u32 height, u32 pitch, u32 chroma_offset) {
    VkCommandBuffer cb = vk_upload_cmd();
    // An sRGB target is written through a UNORM view of the same channel order, so the shader's
    // output is stored without a further sRGB encoding.
    VkFormat out = is_bgra(target->format) ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    u32 which = out == VK_FORMAT_B8G8R8A8_UNORM ? PIPE_BGRA : PIPE_RGBA;
    if (!g_layout) make_layouts();
    // On failure the slot stays null: this frame is dropped and the next call tries again.
    if (!g_pipes[which] && !(g_pipes[which] = make_pipeline(out))) return;
    // Must precede frame_fits, which subtracts 1 from the height.
    if (width == 0 || height == 0) return;
    if (!frame_fits(width, height, pitch, chroma_offset)) {
        RT_LOG_CAPPED(10, LOG_AREA "NV12 frame %ux%u with pitch %u and chroma at %u does not fit: skipped\n", width, height,
                      pitch, chroma_offset);
        return;
    }
    // Checking luma alone is enough to spot a new size, since the chroma size is derived from the
    // same width and height.
    if (!g_luma.image || g_luma.width != width || g_luma.height != height) {
        if (!nv12_plane(&g_luma, VK_FORMAT_R8_UNORM, width, height, cb)) return;
        if (!nv12_plane(&g_chroma, VK_FORMAT_R8G8_UNORM, width / 2, height / 2, cb)) return;
    }
    const u32 id[4] = {};
    VkImageView luma = vk_image_view(&g_luma, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM, 0, 1, 0, 1, id, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageView chroma =
        vk_image_view(&g_chroma, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8_UNORM, 0, 1, 0, 1, id, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageView dst = vk_image_view(target, VK_IMAGE_VIEW_TYPE_2D, out, 0, 1, 0, 1, id, VK_IMAGE_ASPECT_COLOR_BIT);
    if (!luma || !chroma || !dst) return;

    u64 bytes = nv12_frame_bytes(height, pitch, chroma_offset);
    TransientAlloc ring = vk_transient(std::max<u64>(bytes, RING_ALIGN), RING_ALIGN);
    // The caller's frame is read only here; the GPU copies use the staged bytes.
    memcpy(ring.mapped, frame, bytes);
    // The planes are reused from frame to frame, so earlier sampling of them must finish before
    // the copies overwrite them.
    vk_barrier_ex(cb, 0);
    copy_plane(cb, ring, 0, pitch, g_luma, width, height);
    copy_plane(cb, ring, chroma_offset, pitch / 2, g_chroma, width / 2, height / 2);
    // The draw below must see the finished copies.
    vk_barrier_ex(cb, 0);

    // A set that pending commands use must not be rewritten, so each conversion takes a new one.
    VkDescriptorSet set = rec_alloc_set((u32)vk_cur_slot(), g_dsl);
    VkDescriptorImageInfo img[2] = {{vk_default_sampler(1), luma, VK_IMAGE_LAYOUT_GENERAL},
                                    {vk_default_sampler(1), chroma, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet w[2]{};
    for (u32 i = 0; i < 2; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &img[i];
    }
    rec_vkUpdateDescriptorSets(g_vk.dev, 2, w, 0, nullptr);

    // The render area may not exceed the attachment. A 1280x720 frame in a 1920x1088 target draws
    // 1280x720 and leaves the rest untouched.
    u32 rw = std::min(width, target->width), rh = std::min(height, target->height);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = dst;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Old content need not be loaded, as the triangle covers the whole render area.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {rw, rh}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rec_vkCmdBeginRendering(cb, &ri);
    VkViewport v{0, 0, (float)rw, (float)rh, 0, 1};
    VkRect2D sc{{0, 0}, {rw, rh}};
    rec_vkCmdSetViewport(cb, 0, 1, &v);
    rec_vkCmdSetScissor(cb, 0, 1, &sc);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_pipes[which]);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_layout, 0, 1, &set, 0, nullptr);
    if (g_vk.dyn_vertex) rec_vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
    rec_vkCmdDraw(cb, 3, 1, 0, 0);
    rec_vkCmdEndRendering(cb);
    vk_barrier_ex(cb, 0);
}
