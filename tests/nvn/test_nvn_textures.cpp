// Memory pools, buffers, the format table, textures, views and texel writes, driven through the
// entry points the way a game calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "nvn/seams.h"
#include "gpu/device/backend.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;


// What the texture cache and frame interpolation are told, recorded.
void backend_pool_written(u64 addr, u64 size) { g_told.push_back(told("written", addr, size)); }
// The record's address is logged only as a number, so a test can match it after the record itself
// is gone.
void backend_texture_destroyed(NvnTexture* t) { g_told.push_back(told("destroyed", (u64)t)); }
// Finalizing a pool brackets its release with this call and interp_free_end. The pool test expects
// kind 0 and the pool's size in bytes.
void interp_free_begin(u32 kind, u64 bytes) { g_told.push_back(told("free begin", kind, bytes)); }
void interp_free_end() { g_told.push_back("free end"); }

namespace {

// g_told is shared by the whole process, so tests that look at it derive from this fixture and
// start with an empty log. The format table tests never read it and use plain TEST.
struct Objects : ::testing::Test {
    void SetUp() override { g_told.clear(); }
};

// A texture through its builder: format, target, size, levels, flags, storage.
struct TexSpec {
    // Cases fill this by position, so the order of the fields is part of every brace list below.
    // Left alone, the values describe a 1x1 texture with one layer and one level.
    u32 format = NVN_FORMAT_RGBA8, target = NVN_TARGET_2D, w = 1, h = 1, d = 1, levels = 1, flags = 0;
    // Kept at 64 bits so that a case can pass a stride of 2^40 and drive the size computation past
    // 2^64.
    u64 stride = 0;
};
// Returns the guest address of a builder with no storage set. Tests that only ask for sizes or a
// layout use it as it is, and the texture without storage relies on the missing pool.
u64 make_builder(Cpu& cpu, Arena& a, const TexSpec& s) {
    u64 b = a.alloc(128);
    // The defaults go first, because they overwrite the fields that the calls below fill in.
    cpu.call("nvnTextureBuilderSetDefaults", {b});
    cpu.call("nvnTextureBuilderSetFormat", {b, s.format});
    cpu.call("nvnTextureBuilderSetTarget", {b, s.target});
    cpu.call("nvnTextureBuilderSetSize3D", {b, s.w, s.h, s.d});
    cpu.call("nvnTextureBuilderSetLevels", {b, s.levels});
    cpu.call("nvnTextureBuilderSetFlags", {b, s.flags});
    cpu.call("nvnTextureBuilderSetStride", {b, s.stride});
    return b;
}
// The texture object and its record, made in `pool` at `offset`.
u64 make_texture(Cpu& cpu, Arena& a, const TexSpec& s, u64 pool, u64 offset) {
    // The builder takes 128 bytes of guest memory and the texture object 192. Neither is freed
    // here; both belong to the arena.
    u64 b = make_builder(cpu, a, s), t = a.alloc(192);
    cpu.call("nvnTextureBuilderSetStorage", {b, pool, offset});
    EXPECT_EQ(cpu.call("nvnTextureInitialize", {t, b}), 1u);
    return t;
}
// The first 8 bytes of the guest object hold the pointer to the host record. Finalize sets that
// word to 0, so a test that needs the pointer afterwards has to read it before.
NvnTexture* rec(Arena& a, u64 object) { return *a.ptr<NvnTexture*>(object); }

}  // namespace

// ---- Format table -------------------------------------------------------------------------------------

TEST(FormatTable, EntriesAndVulkanFormats) {
    // The word holds the VkFormat in its low 32 bits and the NVN_FMT flags above them. Kind is 0
    // for colour, 1 for depth, 2 for stencil, 3 for both and 4 for block-compressed formats. The
    // last two rows, 156 and 0xFFFFFFFF, expect exactly what format 0 gives, so a number outside
    // the table still yields a usable entry and not a null pointer.
    struct Case {
        u32 format;
        u8 bpb, bw, bh, kind;
        u64 word;
    } cases[] = {
        {0, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},       {1, 1, 1, 1, 0, VK_FORMAT_R8_UNORM},
        {9, 2, 1, 1, 0, VK_FORMAT_R16_SINT},              {25, 3, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM | NVN_FMT_EXPAND | NVN_FMT_ALPHA_ONE},
        {26, 3, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},       {34, 12, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},
        {37, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},       {40, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_SINT},
        {48, 16, 1, 1, 0, VK_FORMAT_R32G32B32A32_SINT},   {49, 1, 1, 1, 2, VK_FORMAT_S8_UINT},
        {50, 2, 1, 1, 1, VK_FORMAT_D16_UNORM},            {51, 4, 1, 1, 1, VK_FORMAT_D32_SFLOAT},
        {52, 4, 1, 1, 1, VK_FORMAT_D32_SFLOAT},           {54, 8, 1, 1, 3, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {55, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_SRGB | NVN_FMT_ALPHA_ONE}, {58, 2, 1, 1, 0, VK_FORMAT_R5G6B5_UNORM_PACK16},
        {60, 2, 1, 1, 0, VK_FORMAT_R5G6B5_UNORM_PACK16},  {64, 4, 1, 1, 0, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
        {66, 8, 4, 4, 4, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}, {68, 16, 4, 4, 4, VK_FORMAT_BC3_UNORM_BLOCK},
        {70, 8, 4, 4, 4, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},  {76, 16, 4, 4, 4, VK_FORMAT_BC5_SNORM_BLOCK},
        {79, 16, 4, 4, 4, VK_FORMAT_BC6H_SFLOAT_BLOCK},   {80, 16, 4, 4, 4, VK_FORMAT_BC6H_UFLOAT_BLOCK},
        {97, 12, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},      {109, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM | NVN_FMT_ALPHA_ONE},
        {113, 8, 1, 1, 0, VK_FORMAT_R16G16B16A16_SFLOAT | NVN_FMT_ALPHA_ONE},
        {118, 16, 1, 1, 0, VK_FORMAT_R32G32B32A32_SFLOAT | NVN_FMT_ALPHA_ONE},
        {121, 16, 4, 4, 4, VK_FORMAT_ASTC_4x4_UNORM_BLOCK}, {126, 16, 8, 5, 4, VK_FORMAT_ASTC_8x5_UNORM_BLOCK},
        {134, 16, 12, 12, 4, VK_FORMAT_ASTC_12x12_UNORM_BLOCK}, {135, 16, 4, 4, 4, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
        {144, 16, 10, 6, 4, VK_FORMAT_ASTC_10x6_SRGB_BLOCK}, {151, 2, 1, 1, 0, VK_FORMAT_R5G5B5A1_UNORM_PACK16},
        {152, 4, 1, 1, 0, VK_FORMAT_B8G8R8A8_UNORM | NVN_FMT_ALPHA_ONE}, {155, 4, 1, 1, 0, VK_FORMAT_B8G8R8A8_SRGB},
        {156, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},      {0xFFFFFFFF, 4, 1, 1, 0, VK_FORMAT_R8G8B8A8_UNORM},
    };
    // The format number is streamed into each check, since the failing line is the same for every
    // row.
    for (const Case& c : cases) {
        const NvnFormatInfo* f = nvn_format_info(c.format);
        EXPECT_EQ(f->bytes_per_block, c.bpb) << c.format;
        EXPECT_EQ(f->block_width, c.bw) << c.format;
        EXPECT_EQ(f->block_height, c.bh) << c.format;
        EXPECT_EQ(f->kind, c.kind) << c.format;
        EXPECT_EQ(fmt_of(c.format), c.word) << c.format;
    }
}

// Sweeps the format numbers and collects those each predicate accepts, so a flag that appears on
// an extra format fails just like one that is missing.
TEST(FormatTable, FlagsAndPredicates) {
    std::vector<u32> expand, alpha_one, depth, stencil;
    // The sweep runs beyond 156, where lookups answer like format 0. The expected lists hold
    // nothing from that range, so such numbers must carry no flag and no depth or stencil
    // property.
    for (u32 f = 0; f < 200; f++) {
        if (fmt_of(f) & NVN_FMT_EXPAND) expand.push_back(f);
        if (vk_format_alpha_one(f)) alpha_one.push_back(f);
        if (renderer_format_is_depth(f)) depth.push_back(f);
        if (renderer_format_has_stencil(f)) stencil.push_back(f);
        // Above the 32 bits of the VkFormat only bits 32 and 40 may be set. Another flag added to
        // the table needs its bit added to this mask.
        EXPECT_EQ(fmt_of(f) & ~0x0000010100000000ull & ~0xFFFFFFFFull, 0u) << "no other bit, format " << f;
    }
    EXPECT_EQ(expand, (std::vector<u32>{25}));
    EXPECT_EQ(alpha_one, (std::vector<u32>{25, 55, 109, 113, 118, 152, 154}));
    // Format 49 is stencil only, yet it counts as depth here: the predicate covers every
    // depth-stencil format, and the stencil list below is a subset of this one.
    EXPECT_EQ(depth, (std::vector<u32>{49, 50, 51, 52, 53, 54}));
    EXPECT_EQ(stencil, (std::vector<u32>{49, 53, 54}));
    EXPECT_EQ(renderer_format_alpha_one(152), 1u);
    // The answer is 0 for formats without a supported colour size. Here that covers the 3-byte
    // R8G8B8, the 32-byte R64G64B64A64, the undefined format and BC1, whose size goes by blocks
    // and not by texels.
    struct Bytes {
        VkFormat f;
        u32 n;
    } bytes[] = {{VK_FORMAT_R8_SRGB, 1}, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2}, {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4},
                 {VK_FORMAT_R32G32_SFLOAT, 8}, {VK_FORMAT_R32G32B32A32_UINT, 16}, {VK_FORMAT_R8G8B8_UNORM, 0},
                 {VK_FORMAT_R64G64B64A64_SFLOAT, 0}, {VK_FORMAT_UNDEFINED, 0}, {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0}};
    for (const Bytes& b : bytes) EXPECT_EQ(vk_color_bytes(b.f), b.n) << b.f;
}

// ---- Memory pools and buffers -------------------------------------------------------------------------

TEST_F(Objects, PoolBuilderDefaultsAndPoolAnswers) {
    Arena a(0x7300000000);
    Cpu cpu;
    // The storage is aligned to 4096 bytes and is separate from the pool object, which only
    // describes it.
    u64 b = a.alloc(64), pool = a.alloc(256), storage = a.alloc(0x10000, 4096);
    // The device is set before the defaults on purpose: a pool builder's defaults clear it, and
    // the getter below expects 0. Buffer and texture builders keep theirs, as their own tests
    // check.
    cpu.call("nvnMemoryPoolBuilderSetDevice", {b, 0x1234});
    cpu.call("nvnMemoryPoolBuilderSetDefaults", {b});
    EXPECT_EQ(cpu.call("nvnMemoryPoolBuilderGetFlags", {b}), 9u);
    EXPECT_EQ(cpu.call("nvnMemoryPoolBuilderGetSize", {b}), 0u);
    EXPECT_EQ(cpu.call("nvnMemoryPoolBuilderGetDevice", {b}), 0u);
    cpu.call("nvnMemoryPoolBuilderSetStorage", {b, storage, 0x10000});
    cpu.call("nvnMemoryPoolBuilderSetFlags", {b, 0x21});
    EXPECT_EQ(cpu.call("nvnMemoryPoolBuilderGetMemory", {b}), storage);
    EXPECT_EQ(cpu.call("nvnMemoryPoolInitialize", {pool, b}), 1u);
    // The pool's buffer address and its mapped pointer are both the storage address itself, so the
    // tests can compare addresses from either side directly.
    EXPECT_EQ(cpu.call("nvnMemoryPoolGetBufferAddress", {pool}), storage);
    EXPECT_EQ(cpu.call("nvnMemoryPoolMap", {pool}), storage);
    EXPECT_EQ(cpu.call("nvnMemoryPoolGetSize", {pool}), 0x10000u);
    EXPECT_EQ(cpu.call("nvnMemoryPoolGetFlags", {pool}), 0x21u);
    EXPECT_EQ(cpu.call("nvnMemoryPoolMapVirtual", {pool}), 1u);
    // The flushed offset is relative to the pool, while the backend is told the absolute address:
    // storage + 0x100 for 0x40 bytes.
    cpu.call("nvnMemoryPoolFlushMappedRange", {pool, 0x100, 0x40});
    EXPECT_EQ(g_told, (std::vector<std::string>{told("written", storage + 0x100, 0x40)}));

    // The newest listed pool over an address answers; a finalized one still does.
    EXPECT_EQ(nvn_pool_flags_at(storage + 5), 0x21u);
    // The second pool covers storage + 0x1000 up to 0x2000, wholly inside the first. Address
    // 0x1800 therefore lies in both pools and 0x800 only in the first, which shows that the newest
    // match wins.
    u64 b2 = a.alloc(64), pool2 = a.alloc(256);
    cpu.call("nvnMemoryPoolBuilderSetDefaults", {b2});
    cpu.call("nvnMemoryPoolBuilderSetStorage", {b2, storage + 0x1000, 0x1000});
    cpu.call("nvnMemoryPoolBuilderSetFlags", {b2, 0x4});
    cpu.call("nvnMemoryPoolInitialize", {pool2, b2});
    EXPECT_EQ(nvn_pool_flags_at(storage + 0x1800), 0x4u);
    EXPECT_EQ(nvn_pool_flags_at(storage + 0x800), 0x21u);
    // The end of a pool is exclusive: the first byte after its 0x10000 bytes belongs to no listed
    // pool.
    EXPECT_EQ(nvn_pool_flags_at(storage + 0x10000), NVN_POOL_NOT_LISTED);
    g_told.clear();
    cpu.call("nvnMemoryPoolFinalize", {pool2});
    // Finalize clears the object's first word, but the list entry survives, as the last check
    // shows with the same flags 0x4.
    EXPECT_EQ(*a.ptr<u64>(pool2), 0u);
    EXPECT_EQ(g_told, (std::vector<std::string>{told("free begin", 0, 0x1000), "free end"}));
    EXPECT_EQ(nvn_pool_flags_at(storage + 0x1800), 0x4u);
}

// Makes 257 pools of one page each. The pool at index 255 is the 256th and must be found with the
// default flags 9; the one at index 256 must answer as not listed. The child process reports
// through its exit code, because an expectation that fails there would not reach the parent.
TEST_F(Objects, OnlyTheFirst256PoolsAreListed) {
    // The list is process-wide: counted in a fresh process.
    EXPECT_EXIT(
        {
            Arena a(0x7301000000);
            Cpu cpu;
            u64 storage = a.alloc(0x1000 * 260, 4096);
            for (u64 i = 0; i < 257; i++) make_pool(cpu, a, storage + 0x1000 * i, 0x1000);
            bool ok = nvn_pool_flags_at(storage + 0x1000 * 255) == 9 &&
                      nvn_pool_flags_at(storage + 0x1000 * 256) == NVN_POOL_NOT_LISTED;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Checks that a buffer owns no memory: its address is worked out from the pool and the offset, and
// its flushes are reported at absolute addresses.
TEST_F(Objects, BuffersAreAPoolAddressPlusAnOffset) {
    Arena a(0x7302000000);
    Cpu cpu;
    u64 storage = a.alloc(0x4000, 4096), pool = make_pool(cpu, a, storage, 0x4000);
    // Returns the guest address of an initialized buffer and checks every builder getter on the
    // way. The device is set before the defaults and must survive them.
    auto buffer = [&](u64 offset, u64 size) {
        u64 b = a.alloc(64), o = a.alloc(48);
        cpu.call("nvnBufferBuilderSetDevice", {b, 0x77});
        cpu.call("nvnBufferBuilderSetDefaults", {b});
        EXPECT_EQ(cpu.call("nvnBufferBuilderGetDevice", {b}), 0x77u);
        cpu.call("nvnBufferBuilderSetStorage", {b, pool, offset, size});
        EXPECT_EQ(cpu.call("nvnBufferBuilderGetMemoryPool", {b}), pool);
        EXPECT_EQ(cpu.call("nvnBufferBuilderGetMemoryOffset", {b}), offset);
        EXPECT_EQ(cpu.call("nvnBufferBuilderGetSize", {b}), size);
        EXPECT_EQ(cpu.call("nvnBufferInitialize", {o, b}), 1u);
        return o;
    };
    // Two buffers over the same bytes are allowed. They differ in their debug IDs, which follow
    // the order of creation, so nothing else that takes a buffer ID may be created between them.
    u64 b1 = buffer(0x100, 0x200), b2 = buffer(0x100, 0x200);
    EXPECT_EQ(cpu.call("nvnBufferGetAddress", {b1}), cpu.call("nvnMemoryPoolGetBufferAddress", {pool}) + 0x100);
    EXPECT_EQ(cpu.call("nvnBufferMap", {b2}), storage + 0x100);
    EXPECT_EQ(cpu.call("nvnBufferGetMemoryPool", {b1}), pool);
    EXPECT_EQ(cpu.call("nvnBufferGetMemoryOffset", {b1}), 0x100u);
    EXPECT_EQ(cpu.call("nvnBufferGetSize", {b1}), 0x200u);
    EXPECT_EQ(cpu.call("nvnBufferGetDebugID", {b2}), cpu.call("nvnBufferGetDebugID", {b1}) + 1);
    cpu.call("nvnBufferFlushMappedRange", {b1, 0x10, 0x20});
    // Invalidating reports nothing to the backend, so the log below holds only the flush, at 0x100
    // + 0x10 = 0x110 into the storage.
    cpu.call("nvnBufferInvalidateMappedRange", {b1, 0x10, 0x20});
    EXPECT_EQ(g_told, (std::vector<std::string>{told("written", storage + 0x110, 0x20)}));
}

// ---- Texture builders and textures --------------------------------------------------------------------

TEST_F(Objects, TextureBuilderDefaultsAndStorage) {
    Arena a(0x7303000000);
    Cpu cpu;
    u64 b = a.alloc(128);
    // The builder starts filled with a junk pattern, so a field that the defaults fail to write
    // shows up as 0xEE bytes and not as a lucky 0.
    memset(a.ptr<void>(b), 0xEE, 128);
    cpu.call("nvnTextureBuilderSetDevice", {b, 0x55});
    cpu.call("nvnTextureBuilderSetDefaults", {b});
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetDevice", {b}), 0x55u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetTarget", {b}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetWidth", {b}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetHeight", {b}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetDepth", {b}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetLevels", {b}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetFormat", {b}), 0u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetFlags", {b}), 0u);
    // The four swizzle components come back through four separate pointers to 32-bit values, laid
    // out here as one array.
    u64 sw = a.alloc(16);
    cpu.call("nvnTextureBuilderGetSwizzle", {b, sw, sw + 4, sw + 8, sw + 12});
    EXPECT_EQ(a.ptr<u32>(sw)[0], 2u);
    EXPECT_EQ(a.ptr<u32>(sw)[3], 5u);
    // One texel of 4 bytes still takes 512 bytes, the smallest unit of the block-linear layout,
    // and the alignment is the same. Linear and buffer textures below align to 32.
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetStorageSize", {b}), 512u);
    EXPECT_EQ(cpu.call("nvnTextureBuilderGetStorageAlignment", {b}), 512u);

    // A 16x16 RGBA8 layer is 64 bytes wide and 16 rows high, which makes two 512-byte units or
    // 1024 bytes; a cube has six of them whatever its depth says. The 3D case has 3 slices but is
    // sized as 4, because the depth is rounded up. For BC1 the 256x256 level is 64x64 blocks of 8
    // bytes, so 32768, and the next two levels take a quarter each time.
    struct Case {
        const char* what;
        TexSpec s;
        u64 size, align;
    } cases[] = {
        {"linear: height * stride", {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 100, 30, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 512}, 30 * 512, 32},
        {"buffer texture: width * bytes", {46, NVN_TARGET_BUFFER, 1000, 1, 1, 1, 0, 0}, 16000, 32},
        {"cube: six layers whatever the depth", {NVN_FORMAT_RGBA8, NVN_TARGET_CUBEMAP, 16, 16, 9, 1, 0, 0}, 6 * 1024, 512},
        {"1d array: layers from the height", {NVN_FORMAT_RGBA8, NVN_TARGET_1D_ARRAY, 16, 5, 1, 1, 0, 0}, 5 * 512, 512},
        {"2d array: layers from the depth", {NVN_FORMAT_RGBA8, NVN_TARGET_2D_ARRAY, 16, 16, 3, 1, 0, 0}, 3 * 1024, 512},
        {"3d: depth in slices", {NVN_FORMAT_RGBA8, NVN_TARGET_3D, 4, 4, 3, 1, 0, 0}, 4 * 512, 512},
        {"format 0 sizes as 4 bytes", {0, NVN_TARGET_2D, 16, 8, 1, 1, 0, 0}, 512, 512},
        {"linear past 2^64 bytes saturates", {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 1, 0xFFFFFFFF, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 1ull << 40}, ~0ull, 32},
        {"bc1 256x256 with levels", {65, NVN_TARGET_2D, 256, 256, 1, 3, 0, 0}, 32768 + 8192 + 2048, 512},
    };
    for (const Case& c : cases) {
        u64 cb = make_builder(cpu, a, c.s);
        EXPECT_EQ(cpu.call("nvnTextureBuilderGetStorageSize", {cb}), c.size) << c.what;
        EXPECT_EQ(cpu.call("nvnTextureBuilderGetStorageAlignment", {cb}), c.align) << c.what;
    }
}

// A level count past the full mip chain of the size is the chain: the storage-size answers, the
// texture's layout and its level count, whatever the game asked for.
TEST_F(Objects, LevelCountsPastTheFullChainAreTheChain) {
    Arena a(0x730A000000);
    Cpu cpu;
    u64 storage = a.alloc(0x100000, 4096), pool = make_pool(cpu, a, storage, 0x100000);
    // A full chain halves the largest side down to 1, so 256 gives 9 levels and 16 gives 5. For a
    // 3D texture the depth counts as a side: 32 gives 6. For a 1D array the height is the number
    // of layers, so 300 is ignored and the width of 64 gives 7.
    struct Case {
        const char* what;
        TexSpec s;
        u32 chain;
    } cases[] = {
        {"256 square rgba8", {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 256, 256, 1, 0, 0, 0}, 9},
        {"cube 16", {NVN_FORMAT_RGBA8, NVN_TARGET_CUBEMAP, 16, 16, 1, 0, 0, 0}, 5},
        {"3d 8x8x32", {NVN_FORMAT_RGBA8, NVN_TARGET_3D, 8, 8, 32, 0, 0, 0}, 6},
        {"1d array: the width alone", {NVN_FORMAT_RGBA8, NVN_TARGET_1D_ARRAY, 64, 300, 1, 0, 0, 0}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TexSpec chain = c.s;
        chain.levels = c.chain;
        // The expected size comes from a builder that asks for exactly the full chain, so this
        // test checks the clamp and not the size formula.
        u64 want = cpu.call("nvnTextureBuilderGetStorageSize", {make_builder(cpu, a, chain)});
        // One past the chain tests the boundary. 0x10000 would turn into 0 if the count were cut
        // to 16 bits before the clamp, and 0xFFFFFFFF is the largest count that can be asked for.
        for (u32 levels : {c.chain + 1, 0x10000u, 0xFFFFFFFFu}) {
            TexSpec s = c.s;
            s.levels = levels;
            EXPECT_EQ(cpu.call("nvnTextureBuilderGetStorageSize", {make_builder(cpu, a, s)}), want) << levels;
            // Every texture is placed at offset 0 of the same pool. They may overlap because no
            // texels are written here.
            u64 t = make_texture(cpu, a, s, pool, 0);
            EXPECT_EQ(rec(a, t)->layout.levels, c.chain) << levels;
            EXPECT_EQ(cpu.call("nvnTextureGetLevels", {t}), c.chain) << levels;
            EXPECT_EQ(cpu.call("nvnTextureGetStorageSize", {t}), want) << levels;
            cpu.call("nvnTextureFinalize", {t});
        }
    }
    // Finalize only queues the end of a record. Draining here makes the queued notices arrive
    // within this test, before the next one clears the log.
    rq_drain();
}

TEST_F(Objects, PackagedLayoutReplacesTheBlockHeight) {
    Arena a(0x7304000000);
    Cpu cpu;
    u64 word = a.alloc(8);
    // A 256x256 RGBA8 texture has block height 4 without a packaged layout. 3 and 5 replace it,
    // while 0 and 6 are not accepted and leave 4. In 0x100000003 the bit above the low 32 is
    // ignored, so it acts as 3.
    struct Case {
        u64 packaged;
        u32 bh;
    } cases[] = {{3, 3}, {0, 4}, {5, 5}, {6, 4}, {0x100000003ull, 3}};
    for (const Case& c : cases) {
        u64 b = make_builder(cpu, a, {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 256, 256, 1, 1, 0, 0});
        *a.ptr<u64>(word) = c.packaged;
        // The call takes the guest address of the word, not its value. The getter answers 0 even
        // after a layout has been set, so the effect can only be seen in the computed layout.
        cpu.call("nvnTextureBuilderSetPackagedTextureLayout", {b, word});
        EXPECT_EQ(cpu.call("nvnTextureBuilderGetPackagedTextureLayout", {b}), 0u);
        TegraLayout l{};
        builder_layout(b, &l);
        EXPECT_EQ(l.block_height, c.bh) << c.packaged;
    }
}

TEST_F(Objects, TextureRecordsKeepTheBuildersFields) {
    Arena a(0x7305000000);
    Cpu cpu;
    u64 storage = a.alloc(0x100000, 4096), pool = make_pool(cpu, a, storage, 0x100000);
    // The depth of 2 contradicts the six faces of a cube on purpose: the layout must say 6 layers
    // while the record keeps the 2. The linear flag is set as well, to show that the reported
    // storage size still follows the block-linear layout.
    TexSpec s{NVN_FORMAT_RGBA8, NVN_TARGET_CUBEMAP, 32, 32, 2, 3, NVN_TEXTURE_FLAG_LINEAR, 128};
    u64 t = make_texture(cpu, a, s, pool, 0x2000);
    NvnTexture* r = rec(a, t);
    // Stops the test here on null, because the checks below read through the record.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(r), reinterpret_cast<void*>(&r->layout)) << "the record is its layout";
    EXPECT_EQ(r->layout.layers, 6u);
    EXPECT_EQ(r->depth, 2u) << "the builder's depth, not shaped by the target";
    EXPECT_EQ(cpu.call("nvnTextureGetTextureAddress", {t}), storage + 0x2000);
    EXPECT_EQ(cpu.call("nvnTextureGetMemoryPool", {t}), pool);
    EXPECT_EQ(cpu.call("nvnTextureGetMemoryOffset", {t}), 0x2000u);
    EXPECT_EQ(cpu.call("nvnTextureGetLevels", {t}), 3u);
    EXPECT_EQ(cpu.call("nvnTextureGetTarget", {t}), (u64)NVN_TARGET_CUBEMAP);
    EXPECT_EQ(cpu.call("nvnTextureGetStride", {t}), 128u);
    EXPECT_EQ(cpu.call("nvnTextureGetStorageSize", {t}), tegra_total_size(&r->layout)) << "block-linear even when linear";
    EXPECT_EQ(cpu.call("nvnTextureGetViewOffset", {t}), 0u);
    // The second texture has the same fields and the same memory as the first, yet the two do not
    // compare equal; only the texture with itself does.
    u64 t2 = make_texture(cpu, a, s, pool, 0x2000);
    EXPECT_EQ(cpu.call("nvnTextureCompare", {t, t}), 1u);
    EXPECT_EQ(cpu.call("nvnTextureCompare", {t, t2}), 0u);
    EXPECT_EQ(cpu.call("nvnTextureGetDebugID", {t2}), cpu.call("nvnTextureGetDebugID", {t}) + 1);

    u64 label = a.alloc(128);
    // The label of 100 characters is cut to 63 plus the terminating zero.
    memset(a.ptr<void>(label), 'x', 100);
    cpu.call("nvnTextureSetDebugLabel", {t, label});
    EXPECT_EQ(strlen(r->debug_label), 63u);

    // Without a pool: the offset stays, the address is 0.
    u64 b = make_builder(cpu, a, s), t3 = a.alloc(192);
    cpu.call("nvnTextureBuilderSetStorage", {b, 0, 0x40});
    cpu.call("nvnTextureInitialize", {t3, b});
    EXPECT_EQ(cpu.call("nvnTextureGetTextureAddress", {t3}), 0u);
    EXPECT_EQ(cpu.call("nvnTextureGetMemoryOffset", {t3}), 0x40u);

    g_told.clear();
    // Taken before Finalize, which zeroes the object's word. After the drain the record no longer
    // exists, so r3 is only compared as a number and must not be read through.
    NvnTexture* r3 = rec(a, t3);
    cpu.call("nvnTextureFinalize", {t3});
    rq_drain();  // the record dies on the render thread, behind what was queued before
    EXPECT_EQ(*a.ptr<u64>(t3), 0u);
    EXPECT_EQ(g_told, (std::vector<std::string>{told("destroyed", (u64)r3)}));
}

TEST_F(Objects, ViewsKeepTheirFieldsAndFlags) {
    Arena a(0x7306000000);
    Cpu cpu;
    u64 v = a.alloc(40), w = a.alloc(40), out = a.alloc(32);
    // The junk fill proves that the defaults clear all 40 bytes, including those after the 28 that
    // Compare looks at.
    memset(a.ptr<void>(v), 0xAA, 40);
    cpu.call("nvnTextureViewSetDefaults", {v});
    for (int i = 0; i < 40; i++) EXPECT_EQ(a.ptr<u8>(v)[i], 0) << i;
    // A getter returns 0 while its field has not been set and 1 once it has, as the calls after
    // the setters show.
    EXPECT_EQ(cpu.call("nvnTextureViewGetFormat", {v, out}), 0u);
    cpu.call("nvnTextureViewSetLevels", {v, 2, 3});
    // Levels and layers are stored in 16 bits, so the base layer 0x10001 is kept as 1. The swizzle
    // components below are stored in 8 bits, so 0x105 is kept as 5.
    cpu.call("nvnTextureViewSetLayers", {v, 0x10001, 4});
    cpu.call("nvnTextureViewSetFormat", {v, 56});
    cpu.call("nvnTextureViewSetSwizzle", {v, 0x105, 4, 3, 2});
    cpu.call("nvnTextureViewSetDepthStencilMode", {v, 1});
    cpu.call("nvnTextureViewSetTarget", {v, 4});
    // The bytes in memory order: a mask with one bit for each of the six setters called (0x3f),
    // base level and level count, base layer and layer count, format 56, target 4, depth-stencil
    // mode 1 and the four swizzle bytes. A changed offset or width in the view breaks this
    // comparison.
    const u8 golden[28] = {0x3f, 0, 0, 0, 2, 0, 3, 0, 1, 0, 4, 0, 56, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 5, 4, 3, 2};
    EXPECT_EQ(memcmp(a.ptr<void>(v), golden, 28), 0);
    EXPECT_EQ(cpu.call("nvnTextureViewGetLevels", {v, out, out + 4}), 1u);
    EXPECT_EQ(a.ptr<u32>(out)[0], 2u);
    EXPECT_EQ(a.ptr<u32>(out)[1], 3u);
    EXPECT_EQ(cpu.call("nvnTextureViewGetSwizzle", {v, out, out + 4, out + 8, out + 12}), 1u);
    EXPECT_EQ(a.ptr<u32>(out)[0], 5u);
    memcpy(a.ptr<void>(w), a.ptr<void>(v), 40);
    a.ptr<u8>(w)[30] = 9;  // past the 28 bytes that count
    EXPECT_EQ(cpu.call("nvnTextureViewCompare", {v, w}), 1u);
    cpu.call("nvnTextureViewSetFormat", {w, 57});
    EXPECT_EQ(cpu.call("nvnTextureViewCompare", {v, w}), 0u);
}

// ---- Texel writes -------------------------------------------------------------------------------------

namespace {

// Copied byte for byte into guest memory as 24 bytes, so the order and the width of the six fields
// must stay. They are signed, which lets a test pass a negative x.
struct Region {
    i32 x, y, z, w, h, d;
};

// The linear bytes of one level of one layer, read back through the deswizzle.
std::vector<u8> read_level(const NvnTexture* r, u32 level, u32 layer) {
    TegraLevel lv;
    tegra_level(&lv, &r->layout, level);
    u32 bpb = r->layout.format->bytes_per_block;
    std::vector<u8> out((size_t)lv.blocks_wide * bpb * lv.rows * lv.depth);
    // Guest addresses can be read directly as host pointers here. Each layer holds its whole mip
    // chain, so the layer is skipped first and the level's offset is added after it.
    const u8* src = reinterpret_cast<const u8*>(r->address + layer * tegra_layer_size(&r->layout) + lv.offset);
    tegra_deswizzle(src, out.data(), lv.blocks_wide, lv.rows, lv.depth, bpb, lv.block_height, lv.block_depth);
    return out;
}

}  // namespace

TEST_F(Objects, WrittenTexelsReadBackExactly) {
    Arena a(0x7307000000);
    Cpu cpu;
    u64 storage = a.alloc(0x200000, 4096), pool = make_pool(cpu, a, storage, 0x200000);
    struct Case {
        const char* what;
        TexSpec s;
        u32 level, layer;  // through a view when not 0
        Region g;
    } cases[] = {
        {"rgba8 whole level", {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 37, 23, 1, 1, 0, 0}, 0, 0, {0, 0, 0, 37, 23, 1}},
        {"rgba8 a box", {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 64, 64, 1, 1, 0, 0}, 0, 0, {5, 9, 0, 20, 11, 1}},
        {"r8 level 2 through a view", {1, NVN_TARGET_2D, 100, 60, 1, 3, 0, 0}, 2, 0, {0, 0, 0, 25, 15, 1}},
        {"array layer 1 + z 2 is layer 3", {NVN_FORMAT_RGBA8, NVN_TARGET_2D_ARRAY, 16, 16, 5, 1, 0, 0}, 0, 1, {0, 0, 2, 16, 16, 1}},
        {"bc1 in blocks", {65, NVN_TARGET_2D, 64, 32, 1, 1, 0, 0}, 0, 0, {8, 4, 0, 32, 16, 1}},
        {"astc 8x8 partial blocks", {128, NVN_TARGET_2D, 50, 20, 1, 1, 0, 0}, 0, 0, {0, 0, 0, 50, 20, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 t = make_texture(cpu, a, c.s, pool, 0x10000);
        NvnTexture* r = rec(a, t);
        // All cases use the same place in the pool. Without this clearing, bytes from the case
        // before would appear outside the box, where the check expects 0.
        memset(reinterpret_cast<void*>(r->address), 0, tegra_total_size(&r->layout));
        const NvnFormatInfo* f = r->layout.format;
        // Partial blocks are rounded up. A 50x20 region in ASTC 8x8 is 7 blocks wide and 3 block
        // rows high, so one row is 7 * 16 = 112 bytes and the data takes 336.
        u32 bw = (c.g.w + f->block_width - 1) / f->block_width, rows = (c.g.h + f->block_height - 1) / f->block_height;
        u32 row = bw * f->bytes_per_block;
        u64 data = a.alloc((u64)row * rows), region = a.alloc(24), view = 0;
        // Since 7 is odd, the pattern goes through all 256 byte values before it repeats, so rows
        // or blocks that land in the wrong place are very likely to show.
        for (u32 i = 0; i < row * rows; i++) a.ptr<u8>(data)[i] = (u8)(i * 7 + 3);
        memcpy(a.ptr<void>(region), &c.g, 24);
        // The view stays 0 when the case writes level 0 and layer 0, so both ways of calling are
        // covered: with a view and without one.
        if (c.level || c.layer) {
            view = a.alloc(40);
            cpu.call("nvnTextureViewSetDefaults", {view});
            cpu.call("nvnTextureViewSetLevels", {view, c.level, 1});
            cpu.call("nvnTextureViewSetLayers", {view, c.layer, 1});
        }
        g_told.clear();
        cpu.call("nvnTextureWriteTexels", {t, view, region, data});
        // The backend is told about the whole texture, even when only a small box has been
        // written.
        EXPECT_EQ(g_told, (std::vector<std::string>{told("written", r->address, tegra_total_size(&r->layout))}));
        TegraLevel lv;
        tegra_level(&lv, &r->layout, c.level);
        // In an array texture the region's z counts layers on top of the view's base layer, so
        // layer 1 and z 2 are read back from layer 3. The other cases have z 0.
        std::vector<u8> got = read_level(r, c.level, c.layer + c.g.z);
        u32 level_row = lv.blocks_wide * f->bytes_per_block;
        // The region is given in texels but compared in blocks. For BC1, x 8 and y 4 are block 2
        // of row 1, and 32x16 texels are 8 blocks by 4 rows, so bytes 16 to 79 of rows 1 to 4 must
        // hold the data and all others 0.
        u32 bx0 = c.g.x / f->block_width, by0 = c.g.y / f->block_height;
        for (u32 y = 0; y < lv.rows; y++)
            for (u32 x = 0; x < level_row; x++) {
                bool inside = y >= by0 && y < by0 + rows && x >= bx0 * f->bytes_per_block &&
                              x < bx0 * f->bytes_per_block + row;
                u8 want = inside ? a.ptr<u8>(data)[(y - by0) * row + (x - bx0 * f->bytes_per_block)] : 0;
                // Asserting stops at the first wrong byte; going on would print a failure for
                // almost every byte after a layout mistake.
                ASSERT_EQ(got[(size_t)y * level_row + x], want) << "byte " << x << " of row " << y;
            }
    }
}

TEST_F(Objects, StridedLinearAnd3DWrites) {
    Arena a(0x7308000000);
    Cpu cpu;
    u64 storage = a.alloc(0x100000, 4096), pool = make_pool(cpu, a, storage, 0x100000);
    // A linear texture: rows at the texture's stride, from data rows at the caller's stride.
    u64 t = make_texture(cpu, a, {NVN_FORMAT_RGBA8, NVN_TARGET_2D, 8, 4, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 64}, pool, 0);
    NvnTexture* r = rec(a, t);
    u64 data = a.alloc(256), region = a.alloc(24);
    for (int i = 0; i < 256; i++) a.ptr<u8>(data)[i] = (u8)i;
    // The box starts one texel (4 bytes) in and one row (64 bytes) down, so its first byte lands
    // at 64 + 4. Its second row is read from data byte 100, the caller's stride, and lands at 128
    // + 4. Each data byte holds its own index, so the value found tells where it came from.
    Region g{1, 1, 0, 2, 2, 1};
    memcpy(a.ptr<void>(region), &g, 24);
    cpu.call("nvnTextureWriteTexelsStrided", {t, 0, region, data, 100, 0});
    const u8* tex = reinterpret_cast<const u8*>(r->address);
    EXPECT_EQ(tex[64 + 4], 0);
    EXPECT_EQ(tex[64 + 4 + 7], 7);
    EXPECT_EQ(tex[128 + 4], 100);
    EXPECT_EQ(tex[128 + 4 + 8], 0) << "nothing past the box";

    // A 3D texture: slices 1 and 2 from data slices at the image stride.
    u64 t3 = make_texture(cpu, a, {NVN_FORMAT_RGBA8, NVN_TARGET_3D, 16, 8, 4, 1, 0, 0}, pool, 0x10000);
    NvnTexture* r3 = rec(a, t3);
    Region g3{0, 0, 1, 16, 8, 2};
    memcpy(a.ptr<void>(region), &g3, 24);
    u64 slices = a.alloc(3 * 512);
    // The three data slices are filled with 1, 2 and 3. An image stride of 1024 steps over the
    // middle one, so the texture's slice 2 must hold 3; a 2 there would mean the stride was
    // ignored.
    for (int i = 0; i < 3 * 512; i++) a.ptr<u8>(slices)[i] = (u8)(i / 512 + 1);
    cpu.call("nvnTextureWriteTexelsStrided", {t3, 0, region, slices, 0, 1024});
    std::vector<u8> all = read_level(r3, 0, 0);
    EXPECT_EQ(all[0], 0) << "slice 0 untouched";
    EXPECT_EQ(all[512], 1);
    EXPECT_EQ(all[1024], 3) << "the second slice came one image stride on";
    EXPECT_EQ(all[1536], 0);
}

TEST_F(Objects, TexelWritesPastTheLastLayerLeaveTheNextTextureOfThePoolAlone) {
    Arena a(0x730a000000);
    Cpu cpu;
    // Two 2-layer arrays back to back in one pool: a layer past the first one's last lies inside
    // the pool, in the second texture, so only the layer bound refuses it.
    TexSpec s{NVN_FORMAT_RGBA8, NVN_TARGET_2D_ARRAY, 16, 16, 2, 2, 0, 0};
    // The layout is computed from a builder before any storage exists, because the pool has to be
    // exactly as large as the two textures.
    TegraLayout l{};
    {
        u64 b = make_builder(cpu, a, s);
        builder_layout(b, &l);
    }
    u64 size = tegra_total_size(&l);
    u64 storage = a.alloc(2 * size, 4096), pool = make_pool(cpu, a, storage, 2 * size);
    // The storage holds 0x5A and the data 0x11, so any byte that gets written is visible, in
    // either texture.
    memset(a.ptr<void>(storage), 0x5A, 2 * size);
    u64 t = make_texture(cpu, a, s, pool, 0);
    // The object itself is not used again. It makes the second half of the pool a real texture, as
    // in a game that packs its textures together.
    make_texture(cpu, a, s, pool, size);
    u64 data = a.alloc(16 * 16 * 4 * 4), region = a.alloc(24), view = a.alloc(40);
    memset(a.ptr<void>(data), 0x11, 16 * 16 * 4 * 4);
    cpu.call("nvnTextureViewSetDefaults", {view});
    // Only layers 0 and 1 exist. The first case covers layers 1 and 2 and must be refused whole,
    // not written in part. The last case passes each number alone, but base layer 1 plus z 1 is
    // layer 2.
    struct Case {
        const char* what;
        Region g;
        u32 base_layer;
    } cases[] = {
        {"layers past the last", {0, 0, 1, 4, 4, 2}, 0},
        {"a region starting past the last layer", {0, 0, 2, 4, 4, 1}, 0},
        {"view layer past the last", {0, 0, 0, 4, 4, 1}, 2},
        {"view layer plus region layer past the last", {0, 0, 1, 4, 4, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(a.ptr<void>(region), &c.g, 24);
        cpu.call("nvnTextureViewSetLevels", {view, 0, 1});
        cpu.call("nvnTextureViewSetLayers", {view, c.base_layer, 1});
        g_told.clear();
        cpu.call("nvnTextureWriteTexels", {t, view, region, data});
        // A refused write must also tell the backend nothing, or it would treat untouched memory
        // as changed.
        EXPECT_TRUE(g_told.empty());
        for (u64 i = 0; i < 2 * size; i++) ASSERT_EQ(a.ptr<u8>(storage)[i], 0x5A) << "byte " << i;
    }
}

TEST_F(Objects, TexelWritesOutsideTheTextureWriteNothing) {
    Arena a(0x7309000000);
    Cpu cpu;
    // The pool ends right after a 2-layer 16x16 array texture; canaries follow it.
    TexSpec s{NVN_FORMAT_RGBA8, NVN_TARGET_2D_ARRAY, 16, 16, 2, 2, 0, 0};
    TegraLayout l{};
    {
        u64 b = make_builder(cpu, a, s);
        builder_layout(b, &l);
    }
    u64 size = tegra_total_size(&l);
    // The storage is 4096 bytes longer than the pool, so a write past the pool's end lands in
    // memory that the test can check instead of faulting.
    u64 storage = a.alloc(size + 4096, 4096), pool = make_pool(cpu, a, storage, size);
    memset(a.ptr<void>(storage), 0x5A, size + 4096);
    u64 t = make_texture(cpu, a, s, pool, 0);
    u64 data = a.alloc(16 * 16 * 4 * 4), region = a.alloc(24), view = a.alloc(40);
    memset(a.ptr<void>(data), 0x11, 16 * 16 * 4 * 4);
    cpu.call("nvnTextureViewSetDefaults", {view});
    // The texture has levels 0 and 1 and layers 0 and 1, so a base of 2 is the first bad value for
    // both. In the first case x 1 plus width 16 ends at 17, one past the width of 16.
    struct Case {
        const char* what;
        Region g;
        u32 base_level, base_layer;
    } cases[] = {
        {"one block past the width", {1, 0, 0, 16, 1, 1}, 0, 0},
        {"one row past the height", {0, 8, 0, 4, 9, 1}, 1, 0},
        {"width 0", {0, 0, 0, 0, 4, 1}, 0, 0},
        {"negative x", {-1, 0, 0, 4, 4, 1}, 0, 0},
        {"base level past the last", {0, 0, 0, 1, 1, 1}, 2, 0},
        {"layers past the last", {0, 0, 1, 4, 4, 2}, 0, 0},
        {"view layer past the last", {0, 0, 0, 4, 4, 1}, 0, 2},
    };
    for (const Case& c : cases) {
        memcpy(a.ptr<void>(region), &c.g, 24);
        cpu.call("nvnTextureViewSetLevels", {view, c.base_level, 1});
        cpu.call("nvnTextureViewSetLayers", {view, c.base_layer, 1});
        g_told.clear();
        cpu.call("nvnTextureWriteTexels", {t, view, region, data});
        EXPECT_TRUE(g_told.empty()) << c.what;
    }
    // The memory is checked once for all cases; the empty log inside the loop is what names the
    // case that failed.
    for (u64 i = 0; i < size + 4096; i++) ASSERT_EQ(a.ptr<u8>(storage)[i], 0x5A) << "byte " << i;

    // A texture placed so that it reaches past its pool is refused too.
    u64 t2 = make_texture(cpu, a, s, pool, size / 2);
    Region g{0, 0, 1, 16, 16, 1};
    memcpy(a.ptr<void>(region), &g, 24);
    cpu.call("nvnTextureWriteTexels", {t2, 0, region, data});
    for (u64 i = 0; i < size + 4096; i++) ASSERT_EQ(a.ptr<u8>(storage)[i], 0x5A) << "byte " << i;
    // As is one without storage, and data outside guest memory.
    u64 b = make_builder(cpu, a, s), t3 = a.alloc(192);
    cpu.call("nvnTextureInitialize", {t3, b});
    cpu.call("nvnTextureWriteTexels", {t3, 0, region, data});
    // The address of a local variable is a valid host pointer but not guest memory. It points at
    // only 24 bytes, far fewer than the region needs, so the write has to be refused before
    // anything is copied.
    u64 host_data = reinterpret_cast<u64>(&g);
    cpu.call("nvnTextureWriteTexels", {t, 0, region, host_data});
    for (u64 i = 0; i < size + 4096; i++) ASSERT_EQ(a.ptr<u8>(storage)[i], 0x5A) << "byte " << i;
    // The answer is simply the first argument handed back; a read neither fills the data nor
    // reports a status.
    EXPECT_EQ(cpu.call("nvnTextureReadTexels", {t, 0, region, data}), t) << "reads nothing";
}
