// The texture cache's pure decisions: which targets are scaled, the image shape of a target, and
// the host format of an NVN format.
#include <algorithm>
#include <bit>

#include "nvn/format_table.h"
#include "gpu/textures/decode.h"
#include "gpu/textures/tex.h"

namespace {

// Answers the texture cache's questions from arguments and format tables, keeping no state of its
// own. tex_scalable picks targets by size and aspect ratio, and tex_shape turns a guest target
// into image type, view type and clamped counts. tex_choose_format keeps the native format or
// selects a CPU decode, using tex_bc_kind and bc_decoded_format for BC; if neither fits it falls
// back to RGBA8. tex_staged_texel gives the bytes per texel or block for staging.
constexpr u32 TEX_FLAG_COMPRESSIBLE = 0x8;
constexpr u32 SCALED_MIN_WIDTH = 32, SCALED_MIN_HEIGHT = 16;
constexpr float SCALED_RATIO_LO = 1.74f, SCALED_RATIO_HI = 1.81f;
constexpr u32 ASTC_FIRST_SRGB = 135;
constexpr u32 WIDE_TEXEL = 4;

struct BcKindOf {
    VkFormat format;
    u8 kind;
};
const BcKindOf k_bc_kinds[] = {
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, BC_KIND_BC1_OPAQUE},  {VK_FORMAT_BC1_RGB_SRGB_BLOCK, BC_KIND_BC1_OPAQUE},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, BC_KIND_BC1_ALPHA},  {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, BC_KIND_BC1_ALPHA},
    {VK_FORMAT_BC2_UNORM_BLOCK, BC_KIND_BC2},             {VK_FORMAT_BC2_SRGB_BLOCK, BC_KIND_BC2},
    {VK_FORMAT_BC3_UNORM_BLOCK, BC_KIND_BC3},             {VK_FORMAT_BC3_SRGB_BLOCK, BC_KIND_BC3},
    {VK_FORMAT_BC4_UNORM_BLOCK, BC_KIND_BC4_UNSIGNED},    {VK_FORMAT_BC4_SNORM_BLOCK, BC_KIND_BC4_SIGNED},
    {VK_FORMAT_BC5_UNORM_BLOCK, BC_KIND_BC5_UNSIGNED},    {VK_FORMAT_BC5_SNORM_BLOCK, BC_KIND_BC5_SIGNED},
    {VK_FORMAT_BC6H_UFLOAT_BLOCK, BC_KIND_BC6H_UNSIGNED}, {VK_FORMAT_BC6H_SFLOAT_BLOCK, BC_KIND_BC6H_SIGNED},
    {VK_FORMAT_BC7_UNORM_BLOCK, BC_KIND_BC7},             {VK_FORMAT_BC7_SRGB_BLOCK, BC_KIND_BC7},
};

// Relies on the BC formats being consecutive in VkFormat; is_astc does the same for its range.
bool is_bc(VkFormat f) { return f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK; }
bool is_astc(VkFormat f) { return f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; }
bool is_bc_srgb(VkFormat f) {
    return f == VK_FORMAT_BC1_RGB_SRGB_BLOCK || f == VK_FORMAT_BC1_RGBA_SRGB_BLOCK || f == VK_FORMAT_BC2_SRGB_BLOCK ||
           f == VK_FORMAT_BC3_SRGB_BLOCK || f == VK_FORMAT_BC7_SRGB_BLOCK;
}

// The decoded image format of a BC kind, or UNDEFINED when the guest blocks do not fit the kind.
VkFormat bc_decoded_format(u8 kind, VkFormat f, const NvnFormatInfo* info) {
    if (!kind || info->block_width != BC_BLOCK_DIM || info->block_height != BC_BLOCK_DIM ||
        info->bytes_per_block != bc_block_bytes(kind))
        return VK_FORMAT_UNDEFINED;
    // Signed channels are decoded to two's complement bytes, which need an SNORM format to read
    // correctly.
    if (kind == BC_KIND_BC4_SIGNED || kind == BC_KIND_BC5_SIGNED) return VK_FORMAT_R8G8B8A8_SNORM;
    if (kind == BC_KIND_BC6H_UNSIGNED || kind == BC_KIND_BC6H_SIGNED) return VK_FORMAT_R16G16B16A16_SFLOAT;
    return is_bc_srgb(f) ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
}

}  // namespace

u8 tex_bc_kind(VkFormat f) {
    for (const BcKindOf& k : k_bc_kinds)
        if (k.format == f) return k.kind;
    return BC_KIND_NONE;
}

bool tex_scalable(u32 target, u32 samples, u32 flags, u32 width, u32 height) {
    if (target != NVN_TARGET_2D || samples > 1 || !(flags & TEX_FLAG_COMPRESSIBLE)) return false;
    if (width < SCALED_MIN_WIDTH || height < SCALED_MIN_HEIGHT) return false;
    // The height test above rules out a division by zero. Both limits are exclusive: 1920x1080
    // (1.778) passes, 1280x800 (1.6) does not.
    float ratio = (float)width / (float)height;
    return ratio > SCALED_RATIO_LO && ratio < SCALED_RATIO_HI;
}

// The last two values in each initialiser are placeholders; levels and samples are set after the
// switch. Targets without a case keep the plain 2D shape.
TexShape tex_shape(u32 target, u32 w, u32 h, u32 depth, u32 levels, u32 samples) {
    TexShape s{VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, w, h, 1, 1, 1, 1};
    switch (target) {
    case NVN_TARGET_1D:
        s = {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, w, 1, 1, 1, 1, 1};
        break;
    case NVN_TARGET_3D:
        s = {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, w, h, std::max(depth, 1u), 1, 1, 1};
        break;
    case NVN_TARGET_1D_ARRAY: {
        // A 1D array carries its layer count in h; a single layer gets a plain 1D view, while a 2D
        // array keeps its array view even at one layer.
        u32 layers = std::max(h, 1u);
        s = {VK_IMAGE_TYPE_1D, layers >= 2 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D, w, 1, 1, layers, 1, 1};
        break;
    }
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY:
        s = {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, w, h, 1, std::max(depth, 1u), 1, 1};
        break;
    case NVN_TARGET_CUBEMAP:
        s = {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, w, h, 1, NVN_CUBE_FACES, 1, 1};
        break;
    case NVN_TARGET_CUBEMAP_ARRAY:
        // depth counts faces, not cubes, and zero means one cube.
        s = {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, w, h, 1, depth ? depth : NVN_CUBE_FACES, 1, 1};
        break;
    default:
        break;
    }
    // 1280x720 gives bit_width(1280) = 11, the longest possible mip chain; array layers do not
    // count.
    u32 full = (u32)std::bit_width(std::max({s.width, s.height, s.depth}));  // 1 + floor(log2)
    s.samples = samples >= 2 ? samples : 1;
    s.levels = s.samples >= 2 ? 1 : std::min(full, std::max(levels, 1u));
    return s;
}

TexFormatChoice tex_choose_format(u32 nvn_format, u64 word, bool supported, bool cpu_bc, bool cpu_astc) {
    VkFormat f = (VkFormat)(u32)word;
    const NvnFormatInfo* info = nvn_format_info(nvn_format);
    TexFormatChoice c{f, 0, 0, 0, 0, TEX_FMT_NATIVE};
    // A supported BC or ASTC format still goes to the CPU when cpu_bc or cpu_astc asks for it;
    // unsupported ASTC goes there regardless.
    bool bc_on_cpu = supported && cpu_bc && is_bc(f);
    bool astc_on_cpu = is_astc(f) && (!supported || cpu_astc);
    if (supported && !bc_on_cpu && !astc_on_cpu) return c;
    // ASTC blocks are 16 bytes, so a guest format with another block size falls through to RGBA8.
    if (astc_on_cpu && info->bytes_per_block == ASTC_BLOCK_BYTES) {
        c.astc_w = info->block_width;
        c.astc_h = info->block_height;
        c.astc_srgb = nvn_format >= ASTC_FIRST_SRGB;
        c.format = c.astc_srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
        c.how = TEX_FMT_DECODED;
        return c;
    }
    u8 kind = is_bc(f) ? tex_bc_kind(f) : (u8)BC_KIND_NONE;
    // BC3 sRGB with 4x4 guest blocks of 16 bytes gives R8G8B8A8_SRGB; a mismatched block shape
    // gives UNDEFINED and ends in the fallback, even when the device supports the format.
    VkFormat decoded = bc_decoded_format(kind, f, info);
    if (decoded != VK_FORMAT_UNDEFINED) {
        c.bc_kind = kind;
        c.format = decoded;
        c.how = TEX_FMT_DECODED;
        return c;
    }
    c.format = VK_FORMAT_R8G8B8A8_UNORM;
    c.how = TEX_FMT_RGBA8;
    return c;
}

u32 tex_staged_texel(const NvnFormatInfo* guest, VkFormat image) {
    u32 bpb = guest->bytes_per_block;
    bool plain = guest->kind == NVN_FORMAT_KIND_COLOR && guest->block_width == 1 && guest->block_height == 1;
    // A 2-byte guest colour in a 4-byte image is staged at 4 bytes per texel; with a 2-byte image
    // it stays at 2. Block formats return their block size.
    return plain && bpb && bpb < WIDE_TEXEL && vk_color_bytes(image) == WIDE_TEXEL ? WIDE_TEXEL : bpb;
}
