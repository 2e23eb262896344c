// The format table: block geometry and Vulkan format of every NVN format number.
#include "nvn/format_table.h"

#include <cstdlib>

#include "nvn/backend.h"

namespace {

// Compact runs of format numbers, plus the ASTC footprints, are expanded by make_tables into two
// parallel arrays: block geometry and a 64-bit word holding the VkFormat and its flags.
// nvn_format_info reads the first and fmt_of the second, each bounding the number before it
// indexes. fmt_of overrides the stored word in two cases, the backend's choice for number 53 and
// an environment switch for BC5 SNORM, so callers go through it instead of reading k_tables.word.
// The alpha-one queries are built on fmt_of, while the depth and stencil tests compare numbers and
// vk_color_bytes searches a separate list keyed by VkFormat.
constexpr u8 C = NVN_FORMAT_KIND_COLOR, D = NVN_FORMAT_KIND_DEPTH, S = NVN_FORMAT_KIND_STENCIL,
             DS = NVN_FORMAT_KIND_DEPTH_STENCIL, BC = NVN_FORMAT_KIND_COMPRESSED;
constexpr VkFormat DEF = VK_FORMAT_R8G8B8A8_UNORM;  // numbers with no mapping of their own
constexpr u64 EX = NVN_FMT_EXPAND, A1 = NVN_FMT_ALPHA_ONE;

// A run of consecutive numbers sharing geometry; vk[i] maps first + i (DEF past the list).
struct FormatRun {
    // Both ends are inclusive, so a run for a single number has first equal to last.
    u32 first, last;
    // bpb is the guest's size and can differ from the host format's: number 25 has 3 bytes here
    // but maps to a 4-byte VkFormat.
    u8 bpb, bw, bh, kind;
    // The flags apply to the whole run, so neighbours that differ in them need separate runs: 55
    // and 56 share R8G8B8A8_SRGB, but 55 alone has A1.
    u64 flags;
    // Elements left out of an initializer are zero, which is VK_FORMAT_UNDEFINED, and make_tables
    // turns that into DEF.
    VkFormat vk[5];
};

// clang-format off
const FormatRun k_runs[] = {
    {0, 0, 0, 1, 1, C, 0, {DEF}},
    {1, 4, 1, 1, 1, C, 0, {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT}},
    {5, 9, 2, 1, 1, C, 0, {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT}},
    {10, 12, 4, 1, 1, C, 0, {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT}},
    {13, 16, 2, 1, 1, C, 0, {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT}},
    {17, 21, 4, 1, 1, C, 0, {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT}},
    {22, 24, 8, 1, 1, C, 0, {VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT}},
    {25, 25, 3, 1, 1, C, EX | A1, {VK_FORMAT_R8G8B8A8_UNORM}},
    {26, 28, 3, 1, 1, C, 0, {DEF}},
    {29, 33, 6, 1, 1, C, 0, {DEF}},
    {34, 36, 12, 1, 1, C, 0, {DEF}},
    {37, 37, 4, 1, 1, C, 0, {DEF}},
    {38, 40, 4, 1, 1, C, 0, {VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT}},
    {41, 45, 8, 1, 1, C, 0, {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT}},
    {46, 48, 16, 1, 1, C, 0, {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT}},
    {49, 49, 1, 1, 1, S, 0, {VK_FORMAT_S8_UINT}},
    {50, 50, 2, 1, 1, D, 0, {VK_FORMAT_D16_UNORM}},
    {51, 52, 4, 1, 1, D, 0, {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT}},
    {53, 53, 4, 1, 1, DS, 0, {VK_FORMAT_UNDEFINED}},  // decided by depth24_stencil8
    {54, 54, 8, 1, 1, DS, 0, {VK_FORMAT_D32_SFLOAT_S8_UINT}},
    {55, 55, 4, 1, 1, C, A1, {VK_FORMAT_R8G8B8A8_SRGB}},
    {56, 56, 4, 1, 1, C, 0, {VK_FORMAT_R8G8B8A8_SRGB}},
    {57, 60, 2, 1, 1, C, 0, {VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16}},
    {61, 64, 4, 1, 1, C, 0, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32}},
    {65, 66, 8, 4, 4, BC, 0, {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}},
    {67, 68, 16, 4, 4, BC, 0, {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK}},
    {69, 70, 8, 4, 4, BC, 0, {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK}},
    {71, 72, 16, 4, 4, BC, 0, {VK_FORMAT_BC2_SRGB_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK}},
    {73, 74, 8, 4, 4, BC, 0, {VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK}},
    {75, 76, 16, 4, 4, BC, 0, {VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_BC5_SNORM_BLOCK}},
    {77, 80, 16, 4, 4, BC, 0, {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_BC6H_SFLOAT_BLOCK, VK_FORMAT_BC6H_UFLOAT_BLOCK}},
    {81, 82, 1, 1, 1, C, 0, {DEF}},
    {83, 84, 2, 1, 1, C, 0, {DEF}},
    {85, 86, 4, 1, 1, C, 0, {DEF}},
    {87, 88, 2, 1, 1, C, 0, {DEF}},
    {89, 90, 4, 1, 1, C, 0, {DEF}},
    {91, 92, 8, 1, 1, C, 0, {DEF}},
    {93, 94, 3, 1, 1, C, 0, {DEF}},
    {95, 96, 6, 1, 1, C, 0, {DEF}},
    {97, 98, 12, 1, 1, C, 0, {DEF}},
    {99, 100, 4, 1, 1, C, 0, {DEF}},
    {101, 102, 8, 1, 1, C, 0, {DEF}},
    {103, 104, 16, 1, 1, C, 0, {DEF}},
    {105, 108, 4, 1, 1, C, 0, {DEF}},
    {109, 109, 4, 1, 1, C, A1, {VK_FORMAT_R8G8B8A8_UNORM}},
    {110, 112, 4, 1, 1, C, 0, {DEF}},
    {113, 113, 8, 1, 1, C, A1, {VK_FORMAT_R16G16B16A16_SFLOAT}},
    {114, 117, 8, 1, 1, C, 0, {DEF}},
    {118, 118, 16, 1, 1, C, A1, {VK_FORMAT_R32G32B32A32_SFLOAT}},
    {119, 120, 16, 1, 1, C, 0, {DEF}},
    {149, 151, 2, 1, 1, C, 0, {VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16}},
    {152, 152, 4, 1, 1, C, A1, {VK_FORMAT_B8G8R8A8_UNORM}},
    {153, 153, 4, 1, 1, C, 0, {VK_FORMAT_B8G8R8A8_UNORM}},
    {154, 154, 4, 1, 1, C, A1, {VK_FORMAT_B8G8R8A8_SRGB}},
    {155, 155, 4, 1, 1, C, 0, {VK_FORMAT_B8G8R8A8_SRGB}},
};
// clang-format on

// ASTC 121..134 (UNORM) and 135..148 (sRGB): 16 bytes per block of these footprints.
const u8 k_astc_footprints[14][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                     {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
// The two ASTC ranges are adjacent: 121 + 14 = 135, and 135 + 14 = 149, where k_runs picks up
// again after its gap.
constexpr u32 NVN_FORMAT_ASTC_FIRST = 121, NVN_FORMAT_ASTC_SRGB_FIRST = 135, NVN_FORMAT_ASTC_COUNT = 14;

struct Tables {
    NvnFormatInfo info[NVN_FORMAT_COUNT];
    // The VkFormat fills the low 32 bits and the flags sit at bits 32 and 40, so they can be OR-ed
    // together without overlap.
    u64 word[NVN_FORMAT_COUNT];
};

constexpr Tables make_tables() {
    Tables t{};
    // Defaults go in first, so a number left out of both sources would still read as a 4-byte
    // colour texel mapped to DEF.
    for (u32 i = 0; i < NVN_FORMAT_COUNT; i++) {
        t.info[i] = NvnFormatInfo{4, 1, 1, C, {}};
        t.word[i] = DEF;
    }
    for (const FormatRun& r : k_runs)
        for (u32 n = r.first; n <= r.last; n++) {
            u32 i = n - r.first;
            t.info[n] = NvnFormatInfo{r.bpb, r.bw, r.bh, r.kind, {}};
            // The bound on i keeps a run longer than five numbers from reading past vk. Number 58
            // lies in the run starting at 57, so i is 1 and it gets R5G6B5; number 27 has i = 1 in
            // a run that lists one format, finds zero there and gets DEF. Number 53 also ends up
            // as DEF here, which fmt_of never returns from the table.
            VkFormat vk = i < 5 && r.vk[i] != VK_FORMAT_UNDEFINED ? r.vk[i] : DEF;
            t.word[n] = (u64)vk | r.flags;
        }
    for (u32 i = 0; i < NVN_FORMAT_ASTC_COUNT; i++) {
        // UNORM and sRGB numbers of one footprint share the same geometry; only their words
        // differ.
        NvnFormatInfo astc{16, k_astc_footprints[i][0], k_astc_footprints[i][1], BC, {}};
        t.info[NVN_FORMAT_ASTC_FIRST + i] = astc;
        t.info[NVN_FORMAT_ASTC_SRGB_FIRST + i] = astc;
        // The Vulkan ASTC formats come in UNORM/SRGB pairs, footprints in this same order.
        t.word[NVN_FORMAT_ASTC_FIRST + i] = (u64)(VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * i);
        // The step of 2 skips the other half of each pair: i = 13 adds 26 to the 4x4 sRGB value
        // and lands on 12x12 sRGB.
        t.word[NVN_FORMAT_ASTC_SRGB_FIRST + i] = (u64)(VK_FORMAT_ASTC_4x4_SRGB_BLOCK + 2 * i);
    }
    return t;
}

constexpr Tables k_tables = make_tables();
// The table of the NVN format numbers, indexed directly (entry 0 stands for "no format").
constexpr const NvnFormatInfo (&formats)[NVN_FORMAT_COUNT] = k_tables.info;
// Same values as the defaults in make_tables, kept apart because entry 0 of the table has zero
// bytes per block.
constexpr NvnFormatInfo k_fallback{4, 1, 1, C, {}};

// The run for number 0 must overwrite the 4-byte default.
static_assert(formats[0].bytes_per_block == 0);
// The last number of each ASTC range is checked, since a wrong footprint order, count or step
// would show up there.
static_assert(formats[148].block_width == 12 && formats[148].block_height == 12);
static_assert(k_tables.word[148] == VK_FORMAT_ASTC_12x12_SRGB_BLOCK);
static_assert(k_tables.word[134] == VK_FORMAT_ASTC_12x12_UNORM_BLOCK);

// -1 means not read yet; afterwards it holds 0 or 1, and later changes to the environment have no
// effect.
int s_bc5_unorm = -1;

// Read once; a race repeats the same answer.
bool bc5_as_unorm() {
    if (s_bc5_unorm < 0) s_bc5_unorm = getenv("YQVUZURA_BC5_UNORM") != nullptr;
    return s_bc5_unorm;
}

struct ColorBytes {
    VkFormat f;
    u8 bytes;
};
// Only uncompressed colour formats belong here; one that is missing makes vk_color_bytes return 0,
// as if it were not a colour format.
const ColorBytes k_color_bytes[] = {
    {VK_FORMAT_R8_UNORM, 1}, {VK_FORMAT_R8_SNORM, 1}, {VK_FORMAT_R8_UINT, 1}, {VK_FORMAT_R8_SINT, 1},
    {VK_FORMAT_R8_SRGB, 1},
    {VK_FORMAT_R4G4B4A4_UNORM_PACK16, 2}, {VK_FORMAT_B4G4R4A4_UNORM_PACK16, 2}, {VK_FORMAT_R5G6B5_UNORM_PACK16, 2},
    {VK_FORMAT_B5G6R5_UNORM_PACK16, 2}, {VK_FORMAT_R5G5B5A1_UNORM_PACK16, 2}, {VK_FORMAT_B5G5R5A1_UNORM_PACK16, 2},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2}, {VK_FORMAT_R8G8_UNORM, 2}, {VK_FORMAT_R8G8_SNORM, 2},
    {VK_FORMAT_R8G8_UINT, 2}, {VK_FORMAT_R8G8_SINT, 2}, {VK_FORMAT_R8G8_SRGB, 2}, {VK_FORMAT_R16_UNORM, 2},
    {VK_FORMAT_R16_SNORM, 2}, {VK_FORMAT_R16_UINT, 2}, {VK_FORMAT_R16_SINT, 2}, {VK_FORMAT_R16_SFLOAT, 2},
    {VK_FORMAT_R8G8B8A8_UNORM, 4}, {VK_FORMAT_R8G8B8A8_SNORM, 4}, {VK_FORMAT_R8G8B8A8_UINT, 4},
    {VK_FORMAT_R8G8B8A8_SINT, 4}, {VK_FORMAT_R8G8B8A8_SRGB, 4}, {VK_FORMAT_B8G8R8A8_UNORM, 4},
    {VK_FORMAT_B8G8R8A8_SRGB, 4}, {VK_FORMAT_A8B8G8R8_UNORM_PACK32, 4}, {VK_FORMAT_A8B8G8R8_SRGB_PACK32, 4},
    {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 4}, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, 4}, {VK_FORMAT_R16G16_UNORM, 4}, {VK_FORMAT_R16G16_SNORM, 4},
    {VK_FORMAT_R16G16_UINT, 4}, {VK_FORMAT_R16G16_SINT, 4}, {VK_FORMAT_R16G16_SFLOAT, 4}, {VK_FORMAT_R32_UINT, 4},
    {VK_FORMAT_R32_SINT, 4}, {VK_FORMAT_R32_SFLOAT, 4}, {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4},
    {VK_FORMAT_R16G16B16A16_UNORM, 8}, {VK_FORMAT_R16G16B16A16_SNORM, 8}, {VK_FORMAT_R16G16B16A16_UINT, 8},
    {VK_FORMAT_R16G16B16A16_SINT, 8}, {VK_FORMAT_R16G16B16A16_SFLOAT, 8}, {VK_FORMAT_R32G32_UINT, 8},
    {VK_FORMAT_R32G32_SINT, 8}, {VK_FORMAT_R32G32_SFLOAT, 8},
    {VK_FORMAT_R32G32B32A32_UINT, 16}, {VK_FORMAT_R32G32B32A32_SINT, 16}, {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
};

}  // namespace

// The result is never null and points into static storage, so callers may keep it and must not
// free it. Number 0 is diverted to the fallback, which keeps entry 0's zero block size from
// reaching callers.
const NvnFormatInfo* nvn_format_info(u32 format) {
    return format >= 1 && format < NVN_FORMAT_COUNT ? &formats[format] : &k_fallback;
}

u64 fmt_of(u32 format) {
    // This check must come before the table read at the end, which has no bound of its own.
    if (format >= NVN_FORMAT_COUNT) return DEF;
    // The backend is asked on each call, so the table's own word for this number is bypassed.
    if (format == NVN_FORMAT_DEPTH24_STENCIL8) return (u64)nvn_backend().depth24_stencil8();
    // Presence alone counts (an empty value too): the variable is looked up, not its number.
    if (format == NVN_FORMAT_BC5_SNORM && bc5_as_unorm())
        return VK_FORMAT_BC5_UNORM_BLOCK;
    return k_tables.word[format];
}

// The shift must match the bit of NVN_FMT_ALPHA_ONE. Number 152 gives 1 and 153 gives 0, though
// both map to B8G8R8A8_UNORM; numbers out of range give 0 because DEF carries no flags.
u32 vk_format_alpha_one(u32 format) { return (u32)((fmt_of(format) >> 40) & 1); }
u32 renderer_format_alpha_one(u32 format) { return vk_format_alpha_one(format); }

// The range test relies on these numbers being consecutive, and it is true for the stencil-only
// number 49 as well.
bool renderer_format_is_depth(u32 format) { return format >= NVN_FORMAT_STENCIL8 && format <= NVN_FORMAT_DEPTH32F_STENCIL8; }
// Numbers 50 to 52 are depth without stencil, so a range test would not do here.
bool renderer_format_has_stencil(u32 format) {
    return format == NVN_FORMAT_STENCIL8 || format == NVN_FORMAT_DEPTH24_STENCIL8 ||
           format == NVN_FORMAT_DEPTH32F_STENCIL8;
}

u32 vk_color_bytes(VkFormat f) {
    // Values 2 to 123 run from R4G4B4A4_UNORM_PACK16 to E5B9G9R9_UFLOAT_PACK32; the depth and
    // block-compressed formats start above them and skip the search.
    if (f < 2 || f > 123) return 0;
    for (const ColorBytes& c : k_color_bytes)
        if (c.f == f) return c.bytes;
    // Formats inside the range but not listed, such as the three-channel R8G8B8 ones, end here, so
    // callers must handle 0 before dividing by the size.
    return 0;
}
