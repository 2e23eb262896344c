// What the program knows about each NVN format number: the block geometry the guest layout needs
// and the Vulkan format that holds the texture on the host. Pure table look-ups, safe from any
// thread.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// One entry of the format table, 16 bytes.
struct NvnFormatInfo {
    u8 bytes_per_block;  // bytes per texel for uncompressed formats
    u8 block_width;      // texels
    u8 block_height;     // texels
    u8 kind;             // NVN_FORMAT_KIND_*
    u8 reserved[12];
};
static_assert(sizeof(NvnFormatInfo) == 16);

enum : u8 {
    NVN_FORMAT_KIND_COLOR = 0,
    NVN_FORMAT_KIND_DEPTH = 1,
    NVN_FORMAT_KIND_STENCIL = 2,
    NVN_FORMAT_KIND_DEPTH_STENCIL = 3,
    NVN_FORMAT_KIND_COMPRESSED = 4,
};

// Table entries 0..155, indexed by the NVN format number.
constexpr u32 NVN_FORMAT_COUNT = 156;

// Named NVN format numbers the program treats specially.
enum : u32 {
    NVN_FORMAT_RGB8 = 25,
    NVN_FORMAT_RGBA8 = 37,
    NVN_FORMAT_STENCIL8 = 49,
    NVN_FORMAT_DEPTH24_STENCIL8 = 53,
    NVN_FORMAT_DEPTH32F_STENCIL8 = 54,
    NVN_FORMAT_BC5_SNORM = 76,
};

// Flags of the format word above its VkFormat.
constexpr u64 NVN_FMT_EXPAND = 1ull << 32;     // the guest stores 3-byte texels; uploads widen them
constexpr u64 NVN_FMT_ALPHA_ONE = 1ull << 40;  // no alpha in the guest: sampled alpha reads one

// The entry of a number 1..155; every other number (0 included) gets the fallback entry
// {4, 1, 1, colour}.
const NvnFormatInfo* nvn_format_info(u32 format);
// The 64-bit format word: a VkFormat in the low 32 bits, plus NVN_FMT_EXPAND / NVN_FMT_ALPHA_ONE.
u64 fmt_of(u32 format);
// The alpha-one flag of the format word, 1 or 0.
u32 vk_format_alpha_one(u32 format);
u32 renderer_format_alpha_one(u32 format);
// Depth and stencil formats are exactly the numbers 49 to 54.
bool renderer_format_is_depth(u32 format);
bool renderer_format_has_stencil(u32 format);
// Texel size in bytes of an uncompressed colour VkFormat, 0 for every other format.
u32 vk_color_bytes(VkFormat f);

