// Fills a texture's image from guest memory: every level of every layer, deswizzled from the
// block-linear layout or copied row by row, widened from narrower texels, or decoded on the CPU for
// ASTC and BC images the device cannot hold. Recorded on the upload command buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/pace.h"
#include "core/fatal.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/tegra.h"
#include "gpu/textures/decode.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"
#include "gpu/submit/upload.h"

// Walks a texture's levels, turning each into one staged buffer-to-image copy. tex_upload settles
// how many layers and levels guest layout and image share, checks each level's source span against
// the readable bytes, and hands a Level to upload_decoded or upload_native. Both pack the guest
// blocks with gather, write the result to transient memory and record the copy through
// copy_region, which expects the image in the GENERAL layout. tex_guest_bytes and
// tex_readable_bytes measure the guest side: how much a texture spans and how much of that may be
// read.
#define LOG_AREA "[vk] "

namespace {

// Serves as offset alignment and as smallest request. Vulkan wants a copy's buffer offset to be a
// multiple of the texel block size, which 16 satisfies for blocks of 1, 2, 4, 8 and 16 bytes.
constexpr u64 RING_ALIGN = 16;
constexpr u32 EXPANDED_TEXEL = 4;
constexpr u8 OPAQUE = 255;
constexpr u64 ASTC_WORKER_TEXELS = 512 * 512;  // below this one thread decodes faster than four
constexpr u32 ASTC_WORKERS = 4;
constexpr u32 SHORT_LOG_CAP = 10;

// One level of one layer on its way to the image. src points straight into guest memory, and bpb
// is the guest's bytes per block, not the image's.
struct Level {
    const u8* src;
    TegraLevel lv;
    u32 layer, level, bpb;
};

bool linear(const NvnTexture* t) { return (t->flags & NVN_TEXTURE_FLAG_LINEAR) != 0; }

constexpr u64 SIZE_MAX64 = ~0ull;

// Guest bytes one level of one layer reads; a linear level's rows lie a stride apart.
u64 level_source_bytes(const NvnTexture* t, const TegraLevel& lv, u32 bpb, u32 level) {
    u64 row = (u64)lv.blocks_wide * bpb;
    // A linear level's last row counts only its own bytes, since the padding after it is not read:
    // 4 rows of 200 bytes at stride 256 need 3 * 256 + 200 = 968. With no rows, rows - 1 would
    // wrap, hence the early 0.
    if (!linear(t)) return level_size(&t->layout, level, nullptr);
    if (!lv.rows) return 0;
    // Computed in 128 bits and saturated, so that a huge stride gives a size the range check in
    // tex_upload rejects instead of a small wrapped one.
    unsigned __int128 n = (unsigned __int128)(lv.rows - 1) * t->stride + row;
    return n > SIZE_MAX64 ? SIZE_MAX64 : (u64)n;
}

// Copies rows of a linear texture tightly into dst.
void gather_linear(const NvnTexture* t, const Level& l, u8* dst) {
    u64 row = (u64)l.lv.blocks_wide * l.bpb;
    for (u32 y = 0; y < l.lv.rows; y++) memcpy(dst + y * row, l.src + (u64)y * t->stride, row);
}

// Leaves rows of blocks_wide * bpb bytes in dst with no padding between them, whichever layout the
// guest uses; both upload paths size their buffers on that.
void gather(const NvnTexture* t, const Level& l, u32 depth, u8* dst) {
    if (linear(t)) gather_linear(t, l, dst);
    else tegra_deswizzle(l.src, dst, l.lv.blocks_wide, l.lv.rows, depth, l.bpb, l.lv.block_height, l.lv.block_depth);
}

// Keeps a copy inside the image's level k, as Vulkan demands. For an image extent of 64 at k = 2,
// a guest level of 20 is cut to 16; an extent of 10 at k = 4 shifts to 0 and counts as 1.
u32 fit(u32 level_extent, u32 image_extent, u32 k) { return std::min(level_extent, std::max(image_extent >> k, 1u)); }

void copy_region(TexBackend* b, const TransientAlloc& a, const VkBufferImageCopy& region) {
    VkBufferImageCopy r = region;
    // Callers leave bufferOffset at 0; the transient allocation's place in its buffer is filled in
    // here.
    r.bufferOffset = a.offset;
    vk_dl_note_upload((const void*)b->image, r.imageExtent.width, r.imageExtent.height, r.imageSubresource.mipLevel);
    rec_vkCmdCopyBufferToImage(vk_upload_cmd(), a.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

void upload_decoded(const NvnTexture* t, TexBackend* b, const Level& l) {
    u64 packed = (u64)l.lv.blocks_wide * l.bpb * l.lv.rows;
    // At least one byte is asked for, because malloc(0) may return null and would then pass for
    // running out of memory.
    u8* blocks = static_cast<u8*>(malloc(std::max<u64>(packed, 1)));
    if (!blocks) rt_fatal_msg("out of memory for a texture upload");
    gather(t, l, 1, blocks);
    u32 w = l.lv.width, h = l.lv.height;
    u32 texel = b->bc_kind ? bc_texel_bytes(b->bc_kind) : EXPANDED_TEXEL;
    TransientAlloc a = vk_transient(std::max<u64>((u64)w * h * texel, RING_ALIGN), RING_ALIGN);
    u8* dst = static_cast<u8*>(a.mapped);
    if (b->bc_kind) {
        bc_decode(b->bc_kind, blocks, w, h, dst);
    } else {
        u32 workers = (u64)w * h >= ASTC_WORKER_TEXELS ? ASTC_WORKERS : 1;
        // A failed decode uploads zeros, so the image never receives whatever the staging memory
        // held before.
        if (!astc_decode(blocks, w, h, b->astc_w, b->astc_h, b->astc_srgb, dst, workers)) memset(dst, 0, (u64)w * h * texel);
    }
    free(blocks);
    VkBufferImageCopy r{};
    // The decoder writes rows of w texels, so the buffer is described by the level's full size
    // even where fit makes the copied extent smaller.
    r.bufferRowLength = w;
    r.bufferImageHeight = h;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l.level, l.layer, 1};
    r.imageExtent = {fit(w, b->width, l.level), fit(h, b->height, l.level), 1};
    copy_region(b, a, r);
}

// Widens packed texels of B bytes (1 to 3) to four: the guest's channels, zero for those it lacks,
// then an opaque alpha.
template <u32 B>
void widen_as(const u8* packed, u8* dst, u64 texels) {
    for (u64 i = 0; i < texels; i++, dst += EXPANDED_TEXEL) {
        // With B = 2 the bytes 10 20 become 10 20 0 255; with B = 3, 10 20 30 become 10 20 30 255.
        u8 texel[EXPANDED_TEXEL] = {0, 0, 0, OPAQUE};
        memcpy(texel, packed + i * B, B);
        memcpy(dst, texel, EXPANDED_TEXEL);
    }
}

// Picks the template so that each copy has a constant size. Any bpb other than 1 or 2 is read as
// 3, so call it only for texels that need widening.
void widen(const u8* packed, u8* dst, u64 texels, u32 bpb) {
    if (bpb == 1) widen_as<1>(packed, dst, texels);
    else if (bpb == 2) widen_as<2>(packed, dst, texels);
    else widen_as<3>(packed, dst, texels);
}

void upload_native(const NvnTexture* t, TexBackend* b, const Level& l) {
    const NvnFormatInfo* fi = nvn_format_info(t->format);
    bool three_d = b->view_type == VK_IMAGE_VIEW_TYPE_3D;
    bool one_d = b->view_type == VK_IMAGE_VIEW_TYPE_1D || b->view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    // The copy reads whole image texels: narrower guest texels are widened first, so that it never
    // reads past what was staged.
    u32 staged_texel = tex_staged_texel(fi, b->format);
    bool widening = staged_texel != l.bpb;
    // A 3D level goes up with all its slices in one copy; other types copy one slice per layer.
    u32 depth = three_d ? l.lv.depth : 1;
    u64 row = (u64)l.lv.blocks_wide * l.bpb;
    u64 staged_row = (u64)l.lv.blocks_wide * staged_texel;
    u64 rows = (u64)depth * l.lv.rows;
    TransientAlloc a = vk_transient(std::max<u64>(rows * staged_row, RING_ALIGN), RING_ALIGN);
    u8* dst = static_cast<u8*>(a.mapped);
    // Widening needs the packed texels apart from their destination, hence the heap buffer;
    // otherwise the blocks are gathered straight into the staging memory.
    if (widening) {
        u8* packed = static_cast<u8*>(malloc(std::max<u64>(rows * row, 1)));
        if (!packed) rt_fatal_msg("out of memory for a texture upload");
        gather(t, l, depth, packed);
        widen(packed, dst, rows * l.lv.blocks_wide, l.bpb);
        free(packed);
    } else {
        gather(t, l, depth, dst);
    }
    VkBufferImageCopy r{};
    // Vulkan counts these in texels, not blocks: a level 10 texels wide in 4-texel blocks has 3
    // blocks and a row length of 12, while the extent stays 10.
    r.bufferRowLength = fi->block_width * l.lv.blocks_wide;
    r.bufferImageHeight = fi->block_height * l.lv.rows;
    // A buffer copy names a single aspect. Images with both depth and stencil do not get here, as
    // tex_upload returns early for them.
    VkImageAspectFlags aspect =
        (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
    // A Vulkan 3D image has one array layer, so its base layer is 0 and the slices are chosen by
    // the extent's depth.
    r.imageSubresource = {aspect, l.level, three_d ? 0 : l.layer, 1};
    u32 image_depth = std::max(b->depth >> l.level, 1u);
    r.imageExtent = {fit(l.lv.width, b->width, l.level), one_d ? 1 : fit(l.lv.height, b->height, l.level),
                     three_d ? std::min(l.lv.depth, image_depth) : 1};
    copy_region(b, a, r);
}

}  // namespace

u64 tex_guest_bytes(const NvnTexture* t) {
    if (!linear(t)) return tegra_total_size(&t->layout);
    TegraLevel lv;
    tegra_level(&lv, &t->layout, 0);
    // Level 0 alone is measured, matching tex_upload, which gives a linear texture one layer and
    // one level.
    return level_source_bytes(t, lv, t->layout.format ? t->layout.format->bytes_per_block : 0, 0);
}

// Cuts n to what lies before the end of the guest alias range and, when the texture has a pool,
// before the pool's end. A texture 0xC00 into a 0x1000-byte pool that wants 0x800 bytes gets
// 0x400; an address outside gives 0.
u64 tex_readable_bytes(const NvnTexture* t, u64 n) {
    u64 a = t->address;
    if (!nvn_guest_span_ok(a, 1)) return 0;
    u64 avail = KERNEL_ALIAS_END - a;
    if (t->pool_size) {
        // The lower bound is tested first, since the subtraction would wrap for an address below
        // the pool.
        if (a < t->pool_storage || a - t->pool_storage >= t->pool_size) return 0;
        avail = std::min(avail, t->pool_size - (a - t->pool_storage));
    }
    return std::min(n, avail);
}

void tex_upload(NvnTexture* t, TexBackend* b, u64 n, u64 readable) {
    if ((b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return;
    // Vulkan copies buffers into single-sampled images only; the GPU alone fills multisampled ones.
    if (b->samples > 1) return;
    slow_note_upload(n);
    u32 layers = std::max(t->layout.layers, 1u);
    // The image may hold fewer layers than the guest layout; copying to a layer it lacks would be
    // invalid.
    if (layers > b->layers && b->view_type != VK_IMAGE_VIEW_TYPE_3D) layers = b->layers;
    u32 levels = std::min(t->layout.levels, b->levels);
    // A linear texture's stride describes one surface: it has no further levels or layers.
    if (linear(t)) layers = std::min(layers, 1u), levels = std::min(levels, 1u);
    u64 layer_size = tegra_layer_size(&t->layout);
    u32 bpb = nvn_format_info(t->format)->bytes_per_block;
    bool decoded = b->astc_w || b->bc_kind;
    for (u32 i = 0; i < layers; i++) {
        for (u32 k = 0; k < levels; k++) {
            Level l{};
            tegra_level(&l.lv, &t->layout, k);
            u64 off = (u64)i * layer_size + l.lv.offset;
            u64 need = level_source_bytes(t, l.lv, bpb, k);
            // Written as a subtraction because off + need could overflow when need is saturated.
            // With 1000 readable bytes, a level at 900 needing 200 is refused, as only 100 remain.
            if (off > readable || need > readable - off) {
                RT_LOG_CAPPED(SHORT_LOG_CAP,
                              LOG_AREA "texture %ux%u fmt %#x: layer %u level %u lies past its memory: not uploaded\n",
                              t->width, t->height, t->format, i, k);
                // Only this level is skipped: the others still go up, and its part of the image
                // keeps what it had.
                continue;
            }
            l.src = reinterpret_cast<const u8*>(t->address + off);
            l.layer = i, l.level = k, l.bpb = bpb;
            if (decoded) upload_decoded(t, b, l);
            else upload_native(t, b, l);
        }
    }
    stat_add(g_rstat.stat_upload_bytes, n);
}
