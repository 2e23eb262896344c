// The view cache every renderer part shares, and samplers: how an NVN sampler record reads in
// Vulkan, and the two default samplers.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

#define LOG_AREA "[vk] "

namespace {

// Must be a power of two, because slots are wrapped with VIEW_SLOTS - 1 as a mask.
constexpr u32 VIEW_SLOTS = 16384;
constexpr u32 VIEW_PROBES = 16;
constexpr u32 LEAN_LOG_CAP = 10;
constexpr u32 VIEW_FAIL_LOG_CAP = 20;

// The record's address is part of the identity, so vk_views_forget has to run before that record
// stands for another image, or a lookup would return a view of the old one.
struct ViewEntry {
    const TexBackend* record;  // null: free
    u64 key1, key2;
    VkImageView view;
};
ViewEntry g_view_tab[VIEW_SLOTS];
u32 g_view_evict;  // rotates the victim among the probed slots

// NVN sampler numbers.
enum : u32 {
    NVN_MIN_LINEAR = 1,
    NVN_MIN_NEAREST_MIP_NEAREST = 2,
    NVN_MIN_LINEAR_MIP_NEAREST = 3,
    NVN_MIN_NEAREST_MIP_LINEAR = 4,
    NVN_MIN_LINEAR_MIP_LINEAR = 5,
    NVN_MAG_LINEAR = 1,
};
constexpr float NO_MIP_LOD_SPAN = 0.25f, MAX_LOD = 1000.0f, MAX_ANISO = 16.0f;
constexpr u32 COMPARE_ALWAYS = 7;

// The low bits of a product depend only on the low bits of its factors, so fields high in the
// keys, such as aspect and swizzle, reach the slot index only because the upper half is folded
// into the lower.
u32 view_home(const TexBackend* r, u64 k1, u64 k2) {
    u64 h = (u64)(uintptr_t)r * 0x9e3779b97f4a7c15ull ^ k1 * 0xc2b2ae3d27d4eb4full ^ k2 * 0x165667b19e3779f9ull;
    return (u32)((h ^ (h >> 32)) & (VIEW_SLOTS - 1));
}

// An empty format list means no restriction, and the image's own format is accepted without being
// listed.
bool lean_refuses(const TexBackend* r, VkFormat f) {
    if (!r || r->view_format_count == 0 || f == r->format) return false;
    for (u32 i = 0; i < r->view_format_count; i++)
        if (r->view_formats[i] == f) return false;
    return true;
}

VkSamplerAddressMode address_mode(u32 wrap) {
    switch (wrap) {
    case 0:
    case 7:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 2:
    case 3:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 4:
    case 5:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    // Takes 1 and any value not listed above.
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Must name the same wrap values that address_mode maps to CLAMP_TO_BORDER, or such a sampler
// would skip its border colour setup.
bool uses_border(u32 wrap) { return wrap == 4 || wrap == 5; }

}  // namespace

VkFormat vk_view_format(const TexBackend* r, VkFormat f) {
    if (!lean_refuses(r, f)) return f;
    RT_LOG_CAPPED(LEAN_LOG_CAP, LOG_AREA "lean usage: view format %d of an image of format %d refused (its own instead)\n",
                  (int)f, (int)r->format);
    return r->format;
}

// Looks the view up by record and packed keys, and creates and stores it on a miss. The cache
// keeps ownership of what it returns, so callers must not destroy it. There is no locking here;
// calls that touch the table must not overlap.
VkImageView vk_image_view(const TexBackend* r, VkImageViewType type, VkFormat format, u32 base_level, u32 level_count,
                          u32 base_layer, u32 layer_count, const u32 components[4], VkImageAspectFlags aspect) {
    // Done before the keys are built, so a refused format shares the entry of the image's own
    // format.
    format = vk_view_format(r, format);
    // Type takes bits 0-7, format 8-39, base level 40-47, level count 48-55 and aspect 56-63. A
    // new view parameter must join a key as well, or different views would share an entry.
    u64 k1 = (u64)type | (u64)(u32)format << 8 | (u64)(base_level & 0xFF) << 40 | (u64)(level_count & 0xFF) << 48 |
             (u64)(aspect & 0xFF) << 56;
    u64 k2 = (u64)(base_layer & 0xFFFF) | (u64)(layer_count & 0xFFFF) << 16 | (u64)(components[0] & 0xFF) << 32 |
             (u64)(components[1] & 0xFF) << 40 | (u64)(components[2] & 0xFF) << 48 | (u64)(components[3] & 0xFF) << 56;
    u32 home = view_home(r, k1, k2);
    ViewEntry* slot = nullptr;
    for (u32 i = 0; i < VIEW_PROBES; i++) {
        // The mask wraps the walk at the table's end: home 16380 plus 5 is slot 1. The first free
        // slot ends the walk and takes the new view.
        ViewEntry& e = g_view_tab[(home + i) & (VIEW_SLOTS - 1)];
        if (e.record == r && e.key1 == k1 && e.key2 == k2) return e.view;
        if (!e.record) {
            slot = &e;
            break;
        }
    }
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.image = r->image;
    ci.viewType = type;
    ci.format = format;
    ci.components = {(VkComponentSwizzle)components[0], (VkComponentSwizzle)components[1],
                     (VkComponentSwizzle)components[2], (VkComponentSwizzle)components[3]};
    ci.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    VkImageView view = VK_NULL_HANDLE;
    // The image is tested first, so Vulkan is never asked for a view of a null image. A failure is
    // not stored, and the next identical request tries again.
    if (!r->image || vkCreateImageView(g_vk.dev, &ci, nullptr, &view) != VK_SUCCESS) {
        RT_LOG_CAPPED(VIEW_FAIL_LOG_CAP, LOG_AREA "view failed: type %d fmt %d (image fmt %d) levels %u+%u layers %u+%u\n",
                      (int)type, (int)format, (int)r->format, base_level, level_count, base_layer, layer_count);
        return VK_NULL_HANDLE;
    }
    if (!slot) {
        // Every probed slot is taken: evict one of them, so the new view stays where its lookup probes.
        slot = &g_view_tab[(home + (g_view_evict++ % VIEW_PROBES)) & (VIEW_SLOTS - 1)];
        // The old view goes to vk_defer_view instead of being destroyed on the spot, since earlier
        // callers were handed the same handle. The generation is bumped here as in
        // vk_views_forget, the other place where entries lose their view.
        vk_defer_view(slot->view);
        tex_view_gen_bump();
    }
    *slot = ViewEntry{r, k1, k2, view};
    return view;
}

void vk_views_forget(const TexBackend* r) {
    tex_view_gen_bump();
    // Scans the whole table, because one record can own many views and their keys are not known
    // here.
    for (ViewEntry& e : g_view_tab) {
        if (e.record != r) continue;
        vk_defer_view(e.view);
        e = ViewEntry{};
    }
}

// Each of the two samplers is created on its first request and then reused.
VkSampler vk_default_sampler(int linear) {
    static VkSampler s[2];
    // Any nonzero argument becomes 1, as the value indexes the array.
    linear = linear ? 1 : 0;
    if (s[linear]) return s[linear];
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With nearest mip selection a maximum of 0.25 still rounds to level 0, yet leaves room above
    // 0 for the minification filter to be chosen.
    si.maxLod = NO_MIP_LOD_SPAN;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s[linear]));
    return s[linear];
}

// Only fills in the create info; no Vulkan object is made. The result may point at *border through
// pNext, so border has to stay alive until the sampler is created, and must not be null when
// custom_border is set.
VkSamplerCreateInfo vk_sampler_info(const NvnSampler* n, float lod_min_env, bool sampler_test, bool no_shadow,
                                    bool custom_border, VkSamplerCustomBorderColorCreateInfoEXT* border) {
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    u32 mf = n->min_filter;
    // Relies on the numbering: filters 0 and 1 ignore mip levels, 2 to 5 use them.
    bool mipmapped = mf >= NVN_MIN_NEAREST_MIP_NEAREST;
    si.magFilter = n->mag_filter == NVN_MAG_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = mf == NVN_MIN_LINEAR || mf == NVN_MIN_LINEAR_MIP_NEAREST || mf == NVN_MIN_LINEAR_MIP_LINEAR
                       ? VK_FILTER_LINEAR
                       : VK_FILTER_NEAREST;
    // Filters 4 and 5 blend between levels. Filter 3, for example, is linear within a level but
    // picks the nearest level.
    si.mipmapMode = mf == NVN_MIN_NEAREST_MIP_LINEAR || mf == NVN_MIN_LINEAR_MIP_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                                       : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = address_mode(n->wrap_s);
    si.addressModeV = address_mode(n->wrap_t);
    si.addressModeW = address_mode(n->wrap_r);
    si.minLod = n->min_lod;
    // Without mipmapping the record's max_lod is ignored: min_lod 0 gives the range 0 to 0.25.
    si.maxLod = mipmapped ? std::fmin(n->max_lod, MAX_LOD) : n->min_lod + NO_MIP_LOD_SPAN;
    // Vulkan requires maxLod to be at least minLod; a record with 5 and 2 becomes 5 and 5.
    si.maxLod = std::fmax(si.maxLod, si.minLod);
    si.mipLodBias = n->lod_bias;
    if (n->max_anisotropy > 1) {
        si.anisotropyEnable = VK_TRUE;
        si.maxAnisotropy = std::fmin(n->max_anisotropy, MAX_ANISO);
    }
    if (mipmapped && lod_min_env > 0) si.minLod = std::isnan(si.minLod) ? lod_min_env : std::fmax(lod_min_env, si.minLod);
    // Replaces the LOD range and anisotropy set above, so it must come after them. Samplers
    // without mipmapping are left alone.
    if (mipmapped && sampler_test) {
        si.minLod = 0, si.maxLod = MAX_LOD;
        si.anisotropyEnable = VK_TRUE, si.maxAnisotropy = MAX_ANISO;
    }
    if (n->compare_mode) {
        si.compareEnable = VK_TRUE;
        u32 f = n->compare_func;
        // NVN functions 1 to 8 are Vulkan's 0 to 7, so 4 becomes 3, LESS_OR_EQUAL. With no_shadow,
        // or a value out of range, comparison stays enabled but always passes.
        si.compareOp = (VkCompareOp)(no_shadow ? COMPARE_ALWAYS : f >= 1 && f <= 8 ? f - 1 : COMPARE_ALWAYS);
    }
    if (uses_border(n->wrap_s) || uses_border(n->wrap_t) || uses_border(n->wrap_r)) {
        float c[4];
        memcpy(c, n->border_color, sizeof c);
        // The three colours Vulkan has built in are matched exactly first, so the custom border
        // extension is used only for the others.
        if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        } else if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 1) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        } else if (custom_border) {
            *border = VkSamplerCustomBorderColorCreateInfoEXT{};
            border->sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            for (int i = 0; i < 4; i++) border->customBorderColor.float32[i] = c[i];
            // Leaves the sampler untied to a particular view format, which Vulkan permits only
            // with the customBorderColorWithoutFormat feature enabled.
            border->format = VK_FORMAT_UNDEFINED;
            si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
            si.pNext = border;
        } else {
            // Without custom border support any other colour is replaced by transparent black.
            si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        }
    }
    return si;
}

void backend_texture_view_format(NvnTexture*, u32) {}
