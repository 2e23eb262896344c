// Which view a shader or pass gets of a texture: format reinterpretation, level and layer ranges,
// swizzle, and the view type a shader's texture kind asks for. Pure: no Vulkan calls.
#include <cstring>

#include "nvn/format_table.h"
#include "gpu/textures/tex.h"

namespace {

// NVN swizzle values.
enum : u32 { NVN_SWIZZLE_ZERO = 0, NVN_SWIZZLE_RED = 2, NVN_SWIZZLE_ALPHA = 5 };

// VkFormat pairs a view may reinterpret between when neither has a texel size.
bool bc_pair(VkFormat a, VkFormat b) {
    // Both formats must lie inside the contiguous BC range before the offsets are halved, or the
    // subtraction could pair unrelated formats.
    if (a < VK_FORMAT_BC1_RGB_UNORM_BLOCK || a > VK_FORMAT_BC7_SRGB_BLOCK) return false;
    if (b < VK_FORMAT_BC1_RGB_UNORM_BLOCK || b > VK_FORMAT_BC7_SRGB_BLOCK) return false;
    // The BC formats come in adjacent UNORM/second-variant pairs starting at BC1_RGB_UNORM.
    return (a - VK_FORMAT_BC1_RGB_UNORM_BLOCK) / 2 == (b - VK_FORMAT_BC1_RGB_UNORM_BLOCK) / 2;
}

// Halving the offset gives a block-size index: 4x4 UNORM (offset 0) and 4x4 SRGB (offset 1) both
// give 0, while 5x4 UNORM (offset 2) gives 1. Only the two variants of one block size therefore
// match.
bool astc_pair(VkFormat a, VkFormat b) {
    if (a < VK_FORMAT_ASTC_4x4_UNORM_BLOCK || a > VK_FORMAT_ASTC_12x12_SRGB_BLOCK) return false;
    if (b < VK_FORMAT_ASTC_4x4_UNORM_BLOCK || b > VK_FORMAT_ASTC_12x12_SRGB_BLOCK) return false;
    return (a - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2 == (b - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2;
}

bool reinterpretable(VkFormat vf, VkFormat tf) {
    u32 vb = vk_color_bytes(vf), tb = vk_color_bytes(tf);
    // If either format has a texel size, the sizes must be equal, so a format without one never
    // pairs with a format that has one. The block pairs are tried only when both sizes are 0.
    if (vb || tb) return vb == tb;
    return bc_pair(vf, tf) || astc_pair(vf, tf);
}

// A range of `total` from base (count 0: all from base; base out of range: everything), clamped.
void clamp_range(bool given, u32 base, u32 count, u32 total, u32* out_base, u32* out_count) {
    // An absent range becomes base 0, count 0, which the next step widens to the whole texture.
    if (!given) base = 0, count = 0;
    if (count == 0) count = base < total ? total - base : total;
    // Raised to 1 so that total - 1 below cannot wrap to the largest u32.
    if (total == 0) total = 1;
    // The base stops at the last index and the count is then cut to fit: base 3, count 4 of 5
    // gives base 3, count 2.
    base = base < total - 1 ? base : total - 1;
    *out_base = base;
    *out_count = base + count <= total ? count : total - base;
}

void identity(u32 c[4]) { c[0] = c[1] = c[2] = c[3] = VK_COMPONENT_SWIZZLE_IDENTITY; }

// The components of a single-sampled colour view from four NVN swizzle values.
void swizzle_components(const u8 src[4], bool alpha_one, u32 c[4]) {
    u32 s[4];
    for (u32 i = 0; i < 4; i++) {
        s[i] = src[i];
        // A value past alpha falls back to the slot's own channel: slot 1 gets 2 + 1 = 3, green.
        if (s[i] > NVN_SWIZZLE_ALPHA) s[i] = i == 3 ? NVN_SWIZZLE_ALPHA : NVN_SWIZZLE_RED + i;
    }
    // Four zeros count as no swizzle given, not as a request for constant zero. Alpha still needs
    // its own override, because identity would read the stored alpha.
    if (s[0] == NVN_SWIZZLE_ZERO && s[1] == NVN_SWIZZLE_ZERO && s[2] == NVN_SWIZZLE_ZERO && s[3] == NVN_SWIZZLE_ZERO) {
        identity(c);
        if (alpha_one) c[3] = VK_COMPONENT_SWIZZLE_ONE;
        return;
    }
    for (u32 i = 0; i < 4; i++) {
        // NVN zero, one, R, G, B, A are VkComponentSwizzle's values minus one.
        c[i] = s[i] + 1;
        // Every slot that reads alpha gets one, not just the fourth, so a swizzle of A, A, A, A
        // yields ones throughout.
        if (alpha_one && c[i] == VK_COMPONENT_SWIZZLE_A) c[i] = VK_COMPONENT_SWIZZLE_ONE;
    }
}

}  // namespace

VkImageViewType tex_kind_view_type(int kind) {
    static const VkImageViewType k_types[] = {VK_IMAGE_VIEW_TYPE_1D,       VK_IMAGE_VIEW_TYPE_2D,
                                              VK_IMAGE_VIEW_TYPE_3D,       VK_IMAGE_VIEW_TYPE_CUBE,
                                              VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY,
                                              VK_IMAGE_VIEW_TYPE_1D_ARRAY};
    // The kind is an index into the table, so the order of its entries is the mapping. Kind 3
    // gives a cube; -1 or 7 falls outside and gives 2D.
    return kind >= 0 && kind < (int)(sizeof k_types / sizeof k_types[0]) ? k_types[kind] : VK_IMAGE_VIEW_TYPE_2D;
}

// Settles the format, then the ranges, then splits into a render target path and a shader path.
// The plan starts zeroed and early returns leave later fields at zero, so the outcome has to be
// checked before the rest is used.
TexViewPlan tex_view_plan(const TexViewFacts& f) {
    TexViewPlan p{};
    p.outcome = TEX_VIEW_MAKE;
    NvnViewDesc d{};
    // Without a descriptor d stays zero, so every flag test below fails and the texture's own
    // format, swizzle and full ranges apply.
    if (f.desc && f.use_desc) memcpy(&d, f.desc, sizeof d);
    p.format = f.format;
    // Follows the format actually adopted, because the alpha-one flag is looked up from it for the
    // swizzle.
    u32 nvn_format = f.nvn_format;
    VkFormat tf = (VkFormat)(u32)fmt_of(f.nvn_format);
    if ((d.flags & NVN_VIEW_HAS_FORMAT) && f.aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        VkFormat vf = (VkFormat)(u32)fmt_of(d.format);
        // Reinterpretation is considered only when the image really has the format the table gives
        // for its NVN format. An image held in some other format keeps it, and nothing is recorded
        // as refused.
        if (f.format == tf && vf != tf) {
            if (reinterpretable(vf, tf)) {
                p.format = vf;
                nvn_format = d.format;
            } else {
                // A refusal does not change the outcome: the view is still planned in the image's
                // own format, and the requested one is reported beside it.
                p.refused_format = 1;
                p.refused_vk = vf;
            }
        }
    }
    u32 base_level, level_count, base_layer, layer_count;
    clamp_range(d.flags & NVN_VIEW_HAS_LEVELS, d.base_level, d.level_count, f.levels, &base_level, &level_count);
    clamp_range(d.flags & NVN_VIEW_HAS_LAYERS, d.base_layer, d.layer_count, f.layers, &base_layer, &layer_count);

    if (f.target) {
        if (f.view_type == VK_IMAGE_VIEW_TYPE_3D) {
            p.outcome = TEX_VIEW_NONE;
            return p;
        }
        // A one-dimensional image has no 2D views: its targets are 1D.
        bool one_d = f.view_type == VK_IMAGE_VIEW_TYPE_1D || f.view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
        p.type = one_d ? VK_IMAGE_VIEW_TYPE_1D : VK_IMAGE_VIEW_TYPE_2D;
        // A target is one level of one layer, so only the start of each range counts: levels 2+3
        // give level 2 alone.
        p.base_level = base_level, p.level_count = 1, p.base_layer = base_layer, p.layer_count = 1;
        // Vulkan requires the identity swizzle on framebuffer attachments, so the descriptor's
        // swizzle is ignored here.
        identity(p.components);
        p.aspect = f.aspect;
        return p;
    }
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // A sampled view may expose only one of depth and stencil, so depth wins when both are
    // present. The target path above keeps the full aspect.
    p.aspect = (f.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : f.aspect;
    if ((f.aspect & ds) || f.samples > 1) identity(p.components);
    else swizzle_components((d.flags & NVN_VIEW_HAS_SWIZZLE) ? d.swizzle : f.swizzle,
                            ((fmt_of(nvn_format) & NVN_FMT_ALPHA_ONE) != 0), p.components);
    // Returns before type and ranges are filled in; only format, aspect and components are set for
    // a dummy.
    if (f.samples > 1) {
        p.outcome = TEX_VIEW_DUMMY;
        return p;
    }
    VkImageViewType want = tex_kind_view_type(f.kind), have = f.view_type;
    p.base_level = base_level, p.level_count = level_count;
    p.type = want;
    if (want == have) {
        p.base_layer = base_layer, p.layer_count = layer_count;
        if (want == VK_IMAGE_VIEW_TYPE_CUBE) {
            // A cube needs all its faces, whatever count was asked for. With 6 layers and base 1
            // they would run past the end, so the view starts at layer 0.
            if (base_layer + NVN_CUBE_FACES > f.layers) p.base_layer = 0;
            p.layer_count = NVN_CUBE_FACES;
        } else if (want == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
            // Whole cubes only; a range cut mid-cube would be refused by Vulkan.
            p.layer_count = layer_count / NVN_CUBE_FACES * NVN_CUBE_FACES;
            // The division rounds down: 10 layers give 6, and 5 give 0, which no view can have.
            if (p.layer_count == 0) p.outcome = TEX_VIEW_MISMATCH;
        }
        return p;
    }
    if (want == VK_IMAGE_VIEW_TYPE_2D_ARRAY && have == VK_IMAGE_VIEW_TYPE_2D) {
        p.base_layer = 0, p.layer_count = 1;
    } else if (want == VK_IMAGE_VIEW_TYPE_2D_ARRAY && have == VK_IMAGE_VIEW_TYPE_CUBE) {
        p.base_layer = base_layer, p.layer_count = layer_count;
    } else if (want == VK_IMAGE_VIEW_TYPE_2D &&
               (have == VK_IMAGE_VIEW_TYPE_2D_ARRAY || have == VK_IMAGE_VIEW_TYPE_CUBE)) {
        // Only the first layer of the range is seen; for a cube image that is a single face.
        p.base_layer = base_layer, p.layer_count = 1;
    } else if (want == VK_IMAGE_VIEW_TYPE_CUBE && have == VK_IMAGE_VIEW_TYPE_2D_ARRAY && f.layers >= NVN_CUBE_FACES &&
               f.width == f.height && f.cube_compatible) {
        // Vulkan allows this only on an image created cube compatible, which is square, hence the
        // conditions above. A base too close to the end goes back to 0.
        p.base_layer = base_layer + NVN_CUBE_FACES <= f.layers ? base_layer : 0;
        p.layer_count = NVN_CUBE_FACES;
    } else if (want == VK_IMAGE_VIEW_TYPE_1D_ARRAY && have == VK_IMAGE_VIEW_TYPE_1D) {
        p.base_layer = 0, p.layer_count = 1;
    } else {
        p.outcome = TEX_VIEW_MISMATCH;
    }
    return p;
}
