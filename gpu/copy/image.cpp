// Uploads from guest memory into a texture's image through a staging copy, and readbacks of an
// image into guest memory that wait for the GPU.
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nvn/interp/interp.h"
#include "plat/log.h"
#include "gpu/exec/alias.h"
#include "gpu/copy/depth.h"
#include "gpu/device/device.h"
#include "gpu/shaders/keys.h"
#include "gpu/textures/tex.h"
#include "gpu/copy/copy.h"
#include "gpu/exec/internal.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/textures/seams.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

#define LOG_AREA "[vk] "

namespace {

constexpr u64 HEAP_WINDOW = 0x7240000000ull;
constexpr VkImageAspectFlags DEPTH_STENCIL = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// What one copy between guest memory and a texture level touches.
struct Target {
    TexBackend* b;
    CopyGeometry g;
    VkBufferImageCopy region;
};

// Geometry and image region of a copy reference; false ends the copy.
bool target_of(const NvnCmdTexRef* ref, u64 row_stride, u64 image_stride, bool upload, Target* t) {
    NvnTexture* tex = ref->tex;
    const i32* rg = ref->region;
    u32 w = rg[3] > 0 ? (u32)rg[3] : tex->width, h = rg[4] > 0 ? (u32)rg[4] : tex->height;
    u32 depth = rg[5] > 1 ? (u32)rg[5] : 1;
    if (!copy_geometry(*nvn_format_info(tex->format), w, h, depth, row_stride, image_stride, &t->g)) return false;
    if (!upload && (t->g.staged_bytes != t->g.bytes_per_block || t->g.row_pitch % t->g.bytes_per_block)) return false;
    u32 level, layer;
    copy_view_level_layer(ref->view, ref->has_view, &level, &layer);
    t->b = tex_backend(tex);
    if (!t->b || level >= t->b->levels || rg[0] < 0 || rg[1] < 0 || rg[2] < 0) return false;
    if (upload) renderer_mark_gpu_owned(tex);
    if ((t->b->aspect & DEPTH_STENCIL) == DEPTH_STENCIL) return false;
    if (upload && (t->b->astc_w || t->b->bc_kind)) {
        RT_LOG_CAPPED(5, LOG_AREA "buffer -> CPU-decoded (ASTC / BC) texture copy skipped (%ux%u)\n", w, h);
        return false;
    }
    u32 lw = std::max(1u, t->b->width >> level), lh = std::max(1u, t->b->height >> level);
    u32 ld = std::max(1u, t->b->depth >> level);
    bool layered = t->b->layers >= 2 && t->b->depth == 1;
    u32 slices = layered ? t->b->layers : ld;
    if (!layered && layer >= t->b->layers) return false;
    if ((u32)rg[0] >= lw || (u32)rg[1] >= lh || (u32)rg[2] >= slices) return false;
    u32 cw = std::min(w, lw - (u32)rg[0]), ch = std::min(h, lh - (u32)rg[1]);
    u32 cd = std::min(depth, slices - (u32)rg[2]);
    if (cw != w || ch != h)
        RT_LOG_CAPPED(5, LOG_AREA "buffer -> texture copy %dx%d at %d,%d clamped to the %ux%u level %d (%ux%u)\n", w, h,
                      rg[0], rg[1], lw, lh, level, cw, ch);
    // Only what the image takes is staged or written back: a region far past the image would
    // otherwise stage (or overwrite in guest memory) slices and rows no copy touches.
    copy_cut(&t->g, cw, ch, cd);
    VkBufferImageCopy& r = t->region;
    r = VkBufferImageCopy{};
    r.bufferRowLength = t->g.blocks_x * t->g.block_width;
    r.bufferImageHeight = t->g.blocks_y * t->g.block_height;
    r.imageSubresource.aspectMask = t->b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : t->b->aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layered ? (u32)rg[2] : layer;
    r.imageSubresource.layerCount = layered ? cd : 1;
    r.imageOffset = {rg[0], rg[1], layered ? 0 : rg[2]};
    r.imageExtent = {cw, ch, layered ? 1 : cd};
    return true;
}

// The drawn area of a scaled texture blitted down to its own size, into a temporary image the
// caller hands to deferred destruction.
VkImage scaled_down(VkCommandBuffer cb, const TexBackend* b, NvnTexture* tex, float sx, float sy, VmaAllocation* mem) {
    u32 w = std::max(1u, tex->width), h = std::max(1u, tex->height);
    VkImage srcimg;
    VmaAllocation small_mem;
    VkResult r = copy_make_image(b->format, w, h, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 &srcimg, &small_mem);
    if (r != VK_SUCCESS) vk_fail("vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, &small_mem, NULL)", r, __FILE__, __LINE__);
    vk_image_init_layout(cb, srcimg, b->aspect);
    VkImageBlit bl{};
    bl.srcSubresource = bl.dstSubresource = {b->aspect, 0, 0, 1};
    bl.srcOffsets[1] = {(i32)lroundf((float)tex->width * sx), (i32)lroundf((float)tex->height * sy), 1};
    bl.dstOffsets[1] = {(i32)w, (i32)h, 1};
    // Integer formats cannot be filtered.
    VkFilter filter = shader_format_is_integer(tex->format) ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    vk_full_barrier(cb);
    rec_vkCmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, srcimg, VK_IMAGE_LAYOUT_GENERAL, 1, &bl, filter);
    *mem = small_mem;
    return srcimg;
}

// A scaled texture is read from a temporary image of its own size, one layer: the region, cut to
// the allocated level so far, is cut to that. False when nothing of it is left.
bool cut_to_own_size(const NvnTexture* tex, Target* t) {
    u32 w = std::max(1u, tex->width), h = std::max(1u, tex->height);
    VkBufferImageCopy& r = t->region;
    if ((u32)r.imageOffset.x >= w || (u32)r.imageOffset.y >= h) return false;
    copy_cut(&t->g, std::min(r.imageExtent.width, w - (u32)r.imageOffset.x),
             std::min(r.imageExtent.height, h - (u32)r.imageOffset.y), 1);
    r.bufferRowLength = t->g.blocks_x * t->g.block_width;
    r.bufferImageHeight = t->g.blocks_y * t->g.block_height;
    r.imageExtent = {t->g.width, t->g.height, 1};
    r.imageOffset.z = 0;
    r.imageSubresource.baseArrayLayer = 0;
    r.imageSubresource.layerCount = 1;
    return true;
}

}  // namespace

void copy_buffer_to_texture(u64 src, const NvnCmdTexRef* dst, u64 row_stride, u64 image_stride) {
    snapshots_invalidate(nullptr, "buf2tex");
    if (!src || !dst || !dst->tex) return;
    alias_before_write(dst->tex, 0, "upload");
    vk_end_pass_at(__LINE__);
    Target t;
    if (!target_of(dst, row_stride, image_stride, true, &t)) return;
    if (!exec_guest_ok(src, copy_guest_span(t.g), "texture upload source")) return;
    TransientAlloc stage = vk_transient(copy_staged_size(t.g), 16);
    copy_stage_rows(reinterpret_cast<const u8*>(src), t.g, static_cast<u8*>(stage.mapped));
    t.region.bufferOffset = stage.offset;
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    rec_vkCmdCopyBufferToImage(cb, stage.buffer, t.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &t.region);
}

void copy_texture_to_buffer(const NvnCmdTexRef* src, u64 dst, u64 row_stride, u64 image_stride) {
    if (!src || !src->tex || dst < HEAP_WINDOW || interp_replaying()) return;
    NvnTexture* from = alias_read(src->tex);
    vk_end_pass_at(__LINE__);
    Target t;
    if (!target_of(src, row_stride, image_stride, false, &t)) return;
    if (from != src->tex && from->backend) t.b = from->backend;
    // Only the rows themselves are written back: a destination near the end of guest memory never
    // takes the padding of a last row or slice.
    if (!exec_guest_ok(dst, copy_guest_span(t.g), "texture readback")) return;
    VkCommandBuffer cb = vk_cmd();
    VkImage image = t.b->image;
    VmaAllocation small_mem = nullptr;
    float sx, sy;
    renderer_texture_scale(src->tex, &sx, &sy);
    bool scaled = (sx != 1.0f || sy != 1.0f) && t.region.imageSubresource.mipLevel == 0 &&
                  !renderer_format_is_depth(src->tex->format);
    if (scaled) {
        if (!cut_to_own_size(src->tex, &t)) return;
        image = scaled_down(cb, t.b, src->tex, sx, sy, &small_mem);
    }
    u64 packed = copy_staged_size(t.g);
    TransientAlloc rb = vk_readback(packed);
    t.region.bufferOffset = rb.offset;
    vk_full_barrier(cb);
    rec_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &t.region);
    vk_full_barrier(cb);
    vk_wait_why("texture -> buffer readback");
    renderer_flush();
    copy_unstage_rows(static_cast<const u8*>(rb.mapped), t.g, reinterpret_cast<u8*>(dst));
    if (small_mem) vk_defer_image(image, small_mem);
}
