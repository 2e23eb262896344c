// Views of game textures for shaders and passes, and the placeholders that stand in where a slot
// has no usable texture or a pass has no colour target.
#include <vk_mem_alloc.h>

#include <algorithm>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

#define LOG_AREA "[vk] "

namespace {

constexpr int DUMMY_KINDS = 10;
constexpr int KIND_2D = 1;
enum : int { KIND_1D = 0, KIND_3D = 2, KIND_CUBE = 3, KIND_CUBE_ARRAY = 5, KIND_1D_ARRAY = 6 };
constexpr u32 MISMATCH_LOG_CAP = 30;
constexpr int SAMPLE_CLASSES = 5;

// Kinds without a view type of their own, such as 7, still have a slot here and get a 2D
// placeholder.
TexBackend g_dummy[DUMMY_KINDS];
TexBackend g_dummy_depth[DUMMY_KINDS];
// Remembers a failed creation, so that later requests go straight to the colour placeholder
// instead of trying and logging again.
u8 g_dummy_depth_failed[DUMMY_KINDS];
TexBackend g_dummy_color[SAMPLE_CLASSES];

const u32 k_identity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                           VK_COMPONENT_SWIZZLE_IDENTITY};

// Keeps kinds inside the placeholder arrays: -1 and 10 both become the 2D kind, while 7 keeps its
// own slot.
int dummy_index(int kind) { return kind >= 0 && kind < DUMMY_KINDS ? kind : KIND_2D; }

bool kind_is_cube(int kind) { return kind == KIND_CUBE || kind == KIND_CUBE_ARRAY; }

// Creates a 1-level image of the record's shape fields (format, extent, layers, samples, aspect
// already set) and moves it to the general layout.
VkResult make_image(TexBackend* b, VkImageType type, VkImageUsageFlags usage, VkImageCreateFlags flags) {
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = flags;
    ci.imageType = type;
    ci.format = b->format;
    ci.extent = {b->width, b->height, b->depth};
    ci.mipLevels = 1;
    ci.arrayLayers = b->layers;
    // Vulkan's sample flags have the value of their count (4 samples is bit value 4), so the cast
    // holds for powers of two only.
    ci.samples = (VkSampleCountFlagBits)b->samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->allocation, nullptr);
    if (r != VK_SUCCESS) {
        // The handle must be null after a failure, because callers take a non-null image as proof
        // that the placeholder exists.
        b->image = VK_NULL_HANDLE, b->allocation = nullptr;
        return r;
    }
    b->levels = 1;
    // Recorded right after creation, since the clears and views that follow assume the GENERAL
    // layout.
    vk_image_init_layout(vk_upload_cmd(), b->image, b->aspect);
    return r;
}

// A 1 by 1 placeholder record of the kind's shape.
void dummy_shape(TexBackend* b, int kind, VkFormat format, VkImageAspectFlags aspect) {
    b->format = format;
    b->width = b->height = b->depth = 1;
    // A cube view needs six layers, so the cube array placeholder is an array of exactly one cube.
    b->layers = kind_is_cube(kind) ? NVN_CUBE_FACES : 1;
    b->samples = 1;
    b->aspect = aspect;
    b->view_type = tex_kind_view_type(kind);
}

// Cubes are 2D images in Vulkan; their layers and the cube-compatible flag make them viewable as
// cubes.
VkImageType kind_image_type(int kind) {
    if (kind == KIND_1D || kind == KIND_1D_ARRAY) return VK_IMAGE_TYPE_1D;
    return kind == KIND_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
}

VkImageView whole_view(const TexBackend* b) {
    return vk_image_view(b, b->view_type, b->format, 0, 1, 0, b->layers, k_identity, b->aspect);
}

// Asks the device once and keeps the answer; UNDEFINED marks that it has not been asked. D16_UNORM
// is the fallback without a query, as Vulkan requires it to be sampleable.
VkFormat depth_dummy_format() {
    static VkFormat s_format = VK_FORMAT_UNDEFINED;
    if (s_format != VK_FORMAT_UNDEFINED) return s_format;
    bool d32 = vk_format_depth_compare(VK_FORMAT_D32_SFLOAT);
    s_format = d32 ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_D16_UNORM;
    rt_log(LOG_AREA "shadow slot dummy: 1x1 %s cleared to 1.0\n", d32 ? "D32_SFLOAT" : "D16_UNORM");
    return s_format;
}

// Maps 1, 2, 4, 8 and more samples to slots 0 to 4. Odd counts round up, so 3 shares the slot of
// 4; vk_dummy_color_view therefore also compares the exact count.
int sample_class(u32 samples) {
    if (samples <= 1) return 0;
    if (samples == 2) return 1;
    if (samples <= 4) return 2;
    return samples <= 8 ? 3 : 4;
}

void log_mismatch(const NvnTexture* t, const TexBackend* b, VkImageViewType want) {
    RT_LOG_CAPPED(MISMATCH_LOG_CAP, "[tex] type mismatch: want %d have %d (%ux%ux%u target %u fmt %#x layers %u)\n",
                  (int)want, (int)b->view_type, t->width, t->height, t->depth, t->target, t->format, b->layers);
}

}  // namespace

VkImageView vk_dummy_view(int kind) {
    int i = dummy_index(kind);
    TexBackend* b = &g_dummy[i];
    if (!b->image) {
        dummy_shape(b, i, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
        VkImageCreateFlags flags = kind_is_cube(i) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
        VkResult r = make_image(b, kind_image_type(i), VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, flags);
        if (r != VK_SUCCESS)
            vk_fail("vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL)", r, "gpu/textures/view.cpp", __LINE__);
        VkCommandBuffer cb = vk_upload_cmd();
        VkClearColorValue zero{};
        // All remaining layers are cleared, so that each face of a cube placeholder reads as zero.
        VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
        rec_vkCmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
        // Orders the clear before later commands that sample the placeholder.
        vk_full_barrier(cb);
    }
    return whole_view(b);
}

VkImageView vk_dummy_depth_view(int kind) {
    int i = dummy_index(kind);
    // 1D and 3D kinds have no depth placeholder, and a kind whose depth image failed once does not
    // retry; both get the colour one.
    if (i == KIND_1D || i == KIND_3D || i == KIND_1D_ARRAY || g_dummy_depth_failed[i]) return vk_dummy_view(i);
    TexBackend* b = &g_dummy_depth[i];
    if (!b->image) {
        dummy_shape(b, i, depth_dummy_format(), VK_IMAGE_ASPECT_DEPTH_BIT);
        VkImageCreateFlags flags = kind_is_cube(i) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
        if (make_image(b, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, flags) != VK_SUCCESS) {
            rt_log(LOG_AREA "shadow slot dummy: depth image creation failed, the colour dummy instead\n");
            g_dummy_depth_failed[i] = 1;
            return vk_dummy_view(i);
        }
        VkCommandBuffer cb = vk_upload_cmd();
        // Depth 1.0 is the far end: under a less-or-equal comparison every reference from 0 to 1
        // passes, so an empty shadow slot reads as fully lit.
        VkClearDepthStencilValue one{1.0f, 0};
        VkImageSubresourceRange all{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
        rec_vkCmdClearDepthStencilImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &all);
        vk_full_barrier(cb);
    }
    VkImageView v = whole_view(b);
    return v ? v : vk_dummy_view(i);
}

VkImageView vk_dummy_color_view(u32 width, u32 height, u32 samples) {
    samples = std::max(samples, 1u);
    TexBackend* b = &g_dummy_color[sample_class(samples)];
    // An attachment larger than asked for is reused, but its sample count must match exactly, as
    // the pass it joins expects that count.
    if (!b->image || b->width < width || b->height < height || b->samples != samples) {
        TexBackend n{};
        n.format = VK_FORMAT_R8_UNORM;
        // Each side grows to the larger of old and new: with 1280x720 in place, a request for
        // 1920x600 makes 1920x720. Alternating sizes thus settle on one image instead of replacing
        // each other.
        n.width = std::max({width, b->image ? b->width : 0u, 1u});
        n.height = std::max({height, b->image ? b->height : 0u, 1u});
        n.depth = n.layers = 1;
        n.samples = samples;
        n.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        n.view_type = VK_IMAGE_VIEW_TYPE_2D;
        // The new image is built in a local record, so a failure returns null and leaves the
        // existing attachment usable for smaller requests.
        if (make_image(&n, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0) != VK_SUCCESS) return VK_NULL_HANDLE;
        if (b->image) {
            // Must come before the record is overwritten, while it still names the old image.
            // Recorded work may still use that image, so it is deferred rather than destroyed
            // here.
            vk_views_forget(b);
            vk_defer_image(b->image, b->allocation);
        }
        *b = n;
        rt_log(LOG_AREA "placeholder color attachment %ux%u (samples %u) for passes without one\n", b->width, b->height,
               samples);
    }
    return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 0, 1, 0, 1, k_identity, VK_IMAGE_ASPECT_COLOR_BIT);
}

VkImageView vk_view(NvnTexture* t, const u8* desc, bool use_desc, int target, int kind) {
    // Comes before any field is read, because the sync may create or replace the image. A non-zero
    // target marks the texture as GPU-owned.
    TexBackend* b = vk_tex(t, target ? 1 : 0);
    if (!b || !b->image) return VK_NULL_HANDLE;
    TexViewFacts f{};
    f.format = b->format, f.view_type = b->view_type;
    f.width = b->width, f.height = b->height, f.levels = b->levels, f.layers = b->layers, f.samples = b->samples;
    f.aspect = b->aspect, f.cube_compatible = b->cube_compatible;
    f.nvn_format = t->format;
    memcpy(f.swizzle, t->swizzle, 4);
    // A null descriptor counts as none, so the plan then covers the whole texture.
    f.desc = desc, f.use_desc = use_desc && desc, f.target = target != 0, f.kind = kind;
    TexViewPlan p = tex_view_plan(f);
    if (p.refused_format) {
        NvnViewDesc d;
        // Copied out because desc is a plain byte pointer with no promise of alignment.
        memcpy(&d, desc, sizeof d);
        RT_LOG_CAPPED(1, LOG_AREA "texture %ux%u fmt %#x (vk %d) can't be viewed as nvn %#x (vk %d): its own format instead "
                                  "(logged once)\n",
                      t->width, t->height, t->format, (int)b->format, d.format, (int)p.refused_vk);
    }
    // A null view means nothing can be bound, as for a 3D render target; sampled slots with a
    // mismatched or multisampled texture get a placeholder of the shader's kind, so the binding
    // still fits its declaration.
    switch (p.outcome) {
    case TEX_VIEW_NONE:
        return VK_NULL_HANDLE;
    case TEX_VIEW_MISMATCH:
        log_mismatch(t, b, p.type);
        return vk_dummy_view(kind);
    case TEX_VIEW_DUMMY:
        return vk_dummy_view(kind);
    default:
        return vk_image_view(b, p.type, p.format, p.base_level, p.level_count, p.base_layer, p.layer_count, p.components,
                             p.aspect);
    }
}
