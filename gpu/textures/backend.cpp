// Backend textures: the record and image of each NVN texture the renderer touches, their render
// scales, and the live list that a reboot walks.
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frame/output_scale.h"
#include "core/fatal.h"
#include "plat/log.h"
#include "nvn/format_table.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

// Gives each NVN texture a backend record and a Vulkan image, made the first time tex_backend is
// asked for it. create_image derives size, format and usage from the texture's description and the
// current scales, then records the image's first commands. Scaled textures have two factors: the
// one the image is allocated at and the one it is drawn at, which may be smaller. A changed
// allocation scale takes effect on the next tex_backend call, which replaces the image but keeps
// the record and its place in the live list.
#define LOG_AREA "[vk] "

namespace {

constexpr u32 LIVE_FIRST_CAPACITY = 1024;
constexpr u32 TEX_FLAG_COMPRESSIBLE = 0x8;
constexpr u32 NVN_FORMAT_R8_UNORM = 1;
constexpr u32 AO_DEPTH_MAX_WIDTH = 480;
constexpr u32 AO_BLUR_WIDTH = 480;
constexpr u32 FORMAT_LOG_CAP = 20;

NvnTexture** g_live;
u32 g_nlive, g_cap_live;
// g_rs_* is the scale drawn at, g_al_* the scale images are allocated at.
float g_rs_x = 1, g_rs_y = 1, g_al_x = 1, g_al_y = 1;
// Counts images, not records, so it is kept apart from g_nlive: replacing an image on a scale
// change leaves the live list alone.
int g_vk_tex_live_count;
u64 g_vk_tex_live_bytes_total;

bool format_supported(VkFormat f, VkFormatFeatureFlags* features) {
    // The features are reported even when the answer is false.
    VkFormatFeatureFlags have = tex_optimal_features(f);
    if (features) *features = have;
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    return (have & need) == need;
}

// The scale a scaled record should be allocated at now.
void wanted_alloc_scale(const TexBackend* b, float* x, float* y) {
    // Shadow maps and AO textures take one factor for both axes; the rest may be stretched
    // differently in x and y.
    if (b->shadow) {
        *x = *y = (float)output_scale_shadow();
    } else if (b->ao) {
        *x = *y = (float)output_scale_ao(g_al_y);
    } else {
        *x = g_al_x;
        *y = g_al_y;
    }
}

const char* new_target_fill_env() {
    // Read once: later changes to the environment have no effect.
    static const char* v = getenv("YQVUZURA_NEW_TARGET_FILL");
    return v;
}

// The partner of a format under lean usage (UNORM and sRGB of the same layout), or UNDEFINED.
VkFormat srgb_partner(VkFormat f) {
    struct Pair {
        VkFormat a, b;
    };
    static const Pair k_pairs[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},   {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK}, {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
        {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK}, {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
    };
    for (const Pair& p : k_pairs) {
        if (p.a == f) return p.b;
        if (p.b == f) return p.a;
    }
    // ASTC UNORM and sRGB of each footprint alternate in the enum.
    if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
        // Even offsets from the first ASTC format are UNORM and odd ones sRGB: offset 2 (5x4
        // UNORM) gives offset 3 (5x4 sRGB), and 3 gives 2.
        int odd = (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) & 1;
        return (VkFormat)(odd ? (int)f - 1 : (int)f + 1);
    }
    return VK_FORMAT_UNDEFINED;
}

// The first commands of a new image: its layout, then a clear for depth images and new scaled
// colour targets.
void init_image(const TexBackend* b, bool colour_target) {
    VkCommandBuffer cb = vk_upload_cmd();
    // The transition must come first, because the clears below name the GENERAL layout.
    vk_image_init_layout(cb, b->image, b->aspect);
    VkImageSubresourceRange all{b->aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    if (b->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        VkClearDepthStencilValue v{0.0f, 0};
        rec_vkCmdClearDepthStencilImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &all);
        vk_full_barrier(cb);
    } else if (b->scaled && colour_target) {
        VkClearColorValue v{};
        const char* fill = new_target_fill_env();
        float f[4];
        // All four numbers must parse. With "1,0,0" the fill is ignored and the clear stays at
        // zero.
        if (fill && sscanf(fill, "%f,%f,%f,%f", &f[0], &f[1], &f[2], &f[3]) == 4)
            for (int i = 0; i < 4; i++) v.float32[i] = f[i];
        rec_vkCmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &all);
        vk_full_barrier(cb);
    }
}

}  // namespace

// ---- Live list ------------------------------------------------------------------------------------

void tex_live_add(NvnTexture* t) {
    if (g_nlive == g_cap_live) {
        // Capacity goes 1024, 2048, 4096 and so on, so adding stays cheap on average.
        u32 cap = g_cap_live ? g_cap_live * 2 : LIVE_FIRST_CAPACITY;
        NvnTexture** grown = static_cast<NvnTexture**>(realloc(g_live, (size_t)cap * sizeof(NvnTexture*)));
        if (!grown) rt_fatal_msg("out of memory for the live texture list");
        g_live = grown;
        g_cap_live = cap;
    }
    g_live[g_nlive++] = t;
    // Slots are stored one-based, so the zero in a fresh record means "not listed". The texture's
    // backend must already be set here.
    t->backend->live_slot = (i32)g_nlive;
}

void tex_live_remove(NvnTexture* t) {
    i32 slot = t->backend->live_slot;
    // A texture that is not listed, or was already removed, is left alone.
    if (slot <= 0 || (u32)slot > g_nlive || g_live[slot - 1] != t) return;
    // The last entry fills the hole, so removal needs no search: removing A from A, B, C leaves C,
    // B. Order is not kept, and a walk by index that removes entries must look at the same index
    // again.
    NvnTexture* last = g_live[--g_nlive];
    g_live[slot - 1] = last;
    if (last != t) last->backend->live_slot = slot;
    t->backend->live_slot = 0;
}

// Must run while the allocation still exists, because its size is read back from the allocator.
// Both totals stop at zero instead of wrapping.
void tex_live_forget_image(VmaAllocation allocation) {
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(g_vk.vma, allocation, &info);
    g_vk_tex_live_bytes_total = g_vk_tex_live_bytes_total > info.size ? g_vk_tex_live_bytes_total - info.size : 0;
    g_vk_tex_live_count = g_vk_tex_live_count > 0 ? g_vk_tex_live_count - 1 : 0;
}

u32 tex_live_count() { return g_nlive; }
NvnTexture* tex_live_at(u32 i) { return i < g_nlive ? g_live[i] : nullptr; }
int vk_tex_live() { return g_vk_tex_live_count; }
u64 vk_tex_live_bytes() { return g_vk_tex_live_bytes_total; }

// ---- Images ---------------------------------------------------------------------------------------

void vk_image_init_layout(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect) {
    // For new images only: coming from UNDEFINED lets the driver discard the contents. Nothing
    // earlier needs waiting for, hence the empty source stage.
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rec_vkCmdPipelineBarrier2(cb, &dep);
}

// Builds the image described by t into b. The caller must have set the scaled, shadow and ao
// flags, and must have destroyed any earlier image, since the handles are overwritten.
void create_image(NvnTexture* t, TexBackend* b) {
    static int s_cpu_bc = -1;
    u64 word = fmt_of(t->format);
    float ax = 1, ay = 1;
    if (b->scaled) wanted_alloc_scale(b, &ax, &ay);
    b->alloc_x = ax, b->alloc_y = ay;
    // Shadow maps and AO textures are drawn over their whole allocation. Other scaled textures use
    // the current render scale, which may cover only part of the image.
    if (!b->scaled) b->drawn_x = b->drawn_y = 1;
    else if (b->shadow || b->ao) b->drawn_x = ax, b->drawn_y = ay;
    else b->drawn_x = g_rs_x, b->drawn_y = g_rs_y;
    u32 w = std::max(t->width, 1u), h = std::max(t->height, 1u);
    // Rounded to the nearest pixel but never to zero: 1280x720 at 1.5 becomes 1920x1080, and a
    // 1-pixel side at 0.25 stays 1. Depth and level count are passed on unscaled.
    if (b->scaled) {
        w = (u32)std::max(lroundf((float)w * ax), 1L);
        h = (u32)std::max(lroundf((float)h * ay), 1L);
    }
    TexShape s = tex_shape(t->target, w, h, t->depth, t->levels, t->samples);
    // The low 32 bits of the table word are the Vulkan format.
    VkFormat own = (VkFormat)(u32)word;
    TexFormatChoice fc =
        tex_choose_format(t->format, word, format_supported(own, nullptr), rt_env_flag(&s_cpu_bc, "YQVUZURA_VK_CPU_BC"),
                          g_vk.cpu_astc != 0);
    if (fc.how == TEX_FMT_DECODED && fc.bc_kind)
        RT_LOG_CAPPED(FORMAT_LOG_CAP, LOG_AREA "format %d (nvn %#x) not supported: decoded on upload\n", (int)own, t->format);
    else if (fc.how == TEX_FMT_RGBA8)
        RT_LOG_CAPPED(FORMAT_LOG_CAP, LOG_AREA "format %d (nvn %#x) not supported: RGBA8 instead\n", (int)own, t->format);
    b->astc_w = fc.astc_w, b->astc_h = fc.astc_h, b->astc_srgb = fc.astc_srgb, b->bc_kind = fc.bc_kind;
    bool depth = renderer_format_is_depth(t->format);
    VkFormatFeatureFlags features = 0;
    // Asks about the chosen format, which may differ from the texture's own, since the attachment
    // usage below depends on it.
    format_supported(fc.format, &features);

    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = s.type;
    ci.format = fc.format;
    ci.extent = {s.width, s.height, s.depth};
    ci.mipLevels = s.levels;
    ci.arrayLayers = s.layers;
    ci.samples = (VkSampleCountFlagBits)s.samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (depth) {
        ci.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        if (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // Lets views read the image in another compatible format, such as sRGB over UNORM.
        ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    bool two_d = t->target != NVN_TARGET_1D && t->target != NVN_TARGET_3D && t->target != NVN_TARGET_1D_ARRAY;
    // Vulkan accepts the cube flag only on square 2D images with at least six layers, so a 512x256
    // array goes without it.
    if (two_d && s.layers >= NVN_CUBE_FACES && s.samples == 1 && s.width == s.height)
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VkImageFormatListCreateInfo list{};
    list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    // Zero means no restricted view list. It is reset because the record may be left over from an
    // earlier image.
    b->view_format_count = 0;
    if (g_vk.lean_usage && !depth) {
        // Under lean usage the views are limited to the format and its sRGB or UNORM partner.
        // Without a partner the image loses the mutable flag, and views must use its own format.
        VkFormat partner = srgb_partner(fc.format);
        b->view_formats[0] = fc.format;
        if (partner != VK_FORMAT_UNDEFINED) {
            b->view_formats[1] = partner;
            b->view_format_count = 2;
            list.viewFormatCount = 2;
            list.pViewFormats = b->view_formats;
            ci.pNext = &list;
        } else {
            b->view_format_count = 1;
            ci.flags &= ~(VkImageCreateFlags)VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        }
    }
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->allocation, nullptr);
    b->aspect = tex_aspect_of(t->format);
    if (r != VK_SUCCESS) {
        rt_log(LOG_AREA "image creation failed (%d): nvn fmt %#x %ux%ux%u target %u - vk format %d, usage %#x, flags %#x, "
                        "%u levels, %u layers, %u samples\n",
               (int)r, t->format, t->width, t->height, t->depth, t->target, (int)ci.format, ci.usage, ci.flags,
               ci.mipLevels, ci.arrayLayers, (unsigned)ci.samples);
        vk_log_memory("image creation failed");
        // Second try as a plain RGBA8 colour image of the same extent, levels, layers and samples.
        // The format list must go because it names the old formats, and the aspect and decode
        // fields are reset because they described the old choice. A depth texture thus ends up
        // with a colour image.
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.pNext = nullptr;
        b->view_format_count = 0;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ci.flags = (ci.flags & ~(VkImageCreateFlags)VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        b->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        b->astc_w = b->astc_h = b->astc_srgb = b->bc_kind = 0;
        r = vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->allocation, nullptr);
        if (r == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
        if (r != VK_SUCCESS)
            vk_fail("vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL)", r, "gpu/textures/backend.cpp", __LINE__);
    }
    // Taken from ci rather than from the shape or the format choice, because the fallback may have
    // changed it.
    b->format = ci.format;
    b->width = ci.extent.width, b->height = ci.extent.height, b->depth = ci.extent.depth;
    b->layers = ci.arrayLayers, b->levels = ci.mipLevels, b->samples = (u32)ci.samples;
    b->view_type = s.view_type;
    b->cube_compatible = (ci.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
    VmaAllocationInfo info{};
    // The allocator's size, which may exceed the bytes asked for; tex_live_forget_image subtracts
    // the same figure.
    vmaGetAllocationInfo(g_vk.vma, b->allocation, &info);
    if (g_vk_tex_live_count < 0) g_vk_tex_live_count = 0;
    g_vk_tex_live_count++;
    g_vk_tex_live_bytes_total += info.size;
    init_image(b, (ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0);
}

// Returns the texture's record, creating it on first use. Call it again before using the image in
// later work: the record pointer stays the same, but its image may have been replaced.
TexBackend* tex_backend(NvnTexture* t) {
    TexBackend* b = t->backend;
    if (!b) {
        static int s_no_scale = -1;
        vk_collect_dead();
        b = static_cast<TexBackend*>(calloc(1, sizeof(TexBackend)));
        if (!b) rt_fatal_msg("out of memory for a texture record");
        bool compressible = (t->flags & TEX_FLAG_COMPRESSIBLE) != 0;
        // Tested before YQVUZURA_NO_SCALE, so that switch does not stop shadow maps from being
        // scaled.
        if (output_scale_is_shadow_map(t->target, t->samples, t->width, t->height, t->format, compressible)) {
            b->scaled = b->shadow = 1;
        } else if (!rt_env_flag(&s_no_scale, "YQVUZURA_NO_SCALE") &&
                   tex_scalable(t->target, t->samples, t->flags, t->width, t->height)) {
            b->scaled = 1;
            // Among scalable textures, any R8 one counts as AO, but a depth-stencil one only up to
            // 480 wide: 480 qualifies, 960 does not. If the AO scale at 1.0 is not positive, none
            // does.
            b->ao = output_scale_ao(1.0) > 0 &&
                    (t->format == NVN_FORMAT_R8_UNORM ||
                     (t->format == NVN_FORMAT_DEPTH24_STENCIL8 && t->width <= AO_DEPTH_MAX_WIDTH));
        }
        create_image(t, b);
        // Must precede tex_live_add, which writes the slot through t->backend.
        t->backend = b;
        tex_live_add(t);
        return b;
    }
    if (b->scaled) {
        float x, y;
        wanted_alloc_scale(b, &x, &y);
        // Compared exactly, so any change, say from 1.5 to 2, builds a new image. Nothing here
        // copies the old contents across.
        if (!(b->alloc_x == x) || !(b->alloc_y == y)) {
            destroy_image(b);
            create_image(t, b);
        }
    }
    return b;
}

// ---- Render scale ---------------------------------------------------------------------------------

void renderer_set_scale(float x, float y) { g_rs_x = x, g_rs_y = y; }
// Only stores the values; each scaled image follows when tex_backend next sees it.
void renderer_set_alloc_scale(float x, float y) { g_al_x = x, g_al_y = y; }
void renderer_get_scale(float* x, float* y) { *x = g_rs_x, *y = g_rs_y; }

void renderer_mark_gpu_owned(NvnTexture* t) {
    TexBackend* b = tex_backend(t);
    b->gpu_owned = 1;
    // Records the scale in force at this moment, so a later renderer_set_scale does not change how
    // existing contents are read. AO and shadow textures keep their allocation scale.
    if (b->scaled && !b->ao && !b->shadow) b->drawn_x = g_rs_x, b->drawn_y = g_rs_y;
}

// Creates the record and image if the texture has none yet, unlike the queries below.
bool renderer_is_gpu_owned(NvnTexture* t) { return tex_backend(t)->gpu_owned != 0; }

void renderer_texture_scale(NvnTexture* t, float* x, float* y) {
    // A null, untouched or unscaled texture reports 1 and gets no record.
    const TexBackend* b = t ? t->backend : nullptr;
    bool s = b && b->scaled;
    *x = s ? b->drawn_x : 1.0f;
    *y = s ? b->drawn_y : 1.0f;
}

void renderer_texture_fraction(NvnTexture* t, float* x, float* y) {
    const TexBackend* b = t ? t->backend : nullptr;
    // The share of the image that was drawn: drawn at 1.5 in an allocation of 2 gives 0.75. The
    // checks on the allocation scale prevent a division by zero.
    bool s = b && b->scaled && b->alloc_x > 0 && b->alloc_y > 0;
    *x = s ? b->drawn_x / b->alloc_x : 1.0f;
    *y = s ? b->drawn_y / b->alloc_y : 1.0f;
}

float renderer_ao_blur_scale(NvnTexture* t) {
    const TexBackend* b = t ? t->backend : nullptr;
    // 0 means "not the AO blur texture", so callers can test the result before using it as a
    // scale.
    return b && b->ao && t->format == NVN_FORMAT_R8_UNORM && t->width == AO_BLUR_WIDTH ? b->drawn_x : 0.0f;
}

u32 renderer_texture_nvn_format(const NvnTexture* t) { return t ? t->format : 0; }

void renderer_texture_size(const NvnTexture* t, u32* width, u32* height) {
    *width = t ? t->width : 0;
    *height = t ? t->height : 0;
}

bool renderer_texture_presented(NvnTexture* t) { return t && t->backend && t->backend->presented; }
void renderer_texture_mark_presented(NvnTexture* t) {
    // A mark on a texture without a record is dropped; none is created for it.
    if (t && t->backend) t->backend->presented = 1;
}
