// Helpers of the texture-cache tests on the device: guest storage for textures the way the game
// lays them out, the device fixture, and read-backs of a record's image.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "guest/kernel/kernel.h"
#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "nvn/seams.h"
#include "gpu/device/backend.h"
#include "nvn/tegra.h"
#include "gpu/textures/decode.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"
#include "tests/test_util.h"

namespace zvtex {

constexpr u64 GUEST_LO = 0x7000000000ull, GUEST_HI = 0x7640000000ull;
constexpr u64 POOL = 0x7240000000ull;  // every test texture lives in this pool
constexpr u64 POOL_SIZE = 64ull << 20;
constexpr u32 NVN_RGBA8 = 37, NVN_RGB8 = 25, NVN_R32F = 10, NVN_RG16 = 18, NVN_RGBA16 = 42, NVN_RGBA16F = 41;
constexpr u32 NVN_BC1 = 65, NVN_ASTC_4X4 = 121, NVN_S8 = 49, NVN_D24S8 = 53;
inline zvt::TempDir* g_dir;
inline u64 g_next = POOL;  // bump allocation of guest storage, 512-byte aligned
// The tests' textures outlive each test body: the reboot in TearDown walks them.
inline std::deque<NvnTexture> g_textures;

inline int settle() {
    vk_full_barrier(vk_cmd());
    renderer_flush();
    return vk_collect_dead();
}

inline bool g_process_ready;  // the guest range and the window outlive every suite of the program

// The device, a hidden window and the guest range, once per program (however many suites share
// the fixture); every test ends with a reboot of the texture cache and no validation message.
class TexDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_tex_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        if (g_process_ready) return;
        setenv("YQVUZURA_HIDDEN", "1", 1);
        // Movie frames then wait as pending frames for the texture's next use on this thread.
        setenv("YQVUZURA_RENDER_THREAD", "0", 1);
        ASSERT_TRUE(plat_reserve_guest(GUEST_LO, GUEST_HI));
        ui_window_init();
        g_process_ready = true;
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        delete g_dir;
    }
    void SetUp() override { ASSERT_EQ(0, settle()); }
    void TearDown() override {
        vk_textures_reset();
        g_textures.clear();
        EXPECT_EQ(0, settle());
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

inline u8* guest(u64 a) { return reinterpret_cast<u8*>(a); }

// A texture of the game's kind with fresh guest storage.
inline NvnTexture& texture(u32 target, u32 format, u32 w, u32 h, u32 depth = 1, u32 levels = 1, u32 flags = 0, u64 stride = 0) {
    NvnTexture& t = g_textures.emplace_back();
    t.target = target, t.format = format, t.width = w, t.height = h, t.depth = depth, t.levels = levels;
    t.flags = flags, t.stride = stride;
    bool array = target == NVN_TARGET_2D_ARRAY || target == NVN_TARGET_CUBEMAP_ARRAY;
    t.layout.width = w;
    t.layout.height = h;
    t.layout.depth = target == NVN_TARGET_3D ? depth : 1;
    t.layout.layers = array ? depth : target == NVN_TARGET_CUBEMAP ? NVN_CUBE_FACES : 1;
    t.layout.levels = levels;
    t.layout.format = nvn_format_info(format);
    tegra_layout_init(&t.layout);
    u64 n = tegra_total_size(&t.layout);
    if (flags & NVN_TEXTURE_FLAG_LINEAR) n = stride * h;
    t.address = g_next;
    t.pool_storage = POOL, t.pool_size = POOL_SIZE;
    g_next += (n + 511) & ~511ull;
    memset(guest(t.address), 0, n);
    return t;
}

inline std::vector<u8> random_bytes(size_t n, u32 seed) {
    std::string s = zvt::pattern(n, seed);
    return std::vector<u8>(s.begin(), s.end());
}

// Writes one level of one layer of linear bytes where the game keeps it.
inline void write_level(const NvnTexture& t, u32 layer, u32 level, const std::vector<u8>& linear) {
    TegraLevel lv;
    tegra_level(&lv, &t.layout, level);
    u32 bpb = t.layout.format->bytes_per_block;
    u8* at = guest(t.address + layer * tegra_layer_size(&t.layout) + lv.offset);
    if (t.flags & NVN_TEXTURE_FLAG_LINEAR) {
        for (u32 y = 0; y < lv.rows; y++) memcpy(at + y * t.stride, linear.data() + y * lv.blocks_wide * bpb, lv.blocks_wide * bpb);
        return;
    }
    tegra_swizzle(linear.data(), at, lv.blocks_wide, lv.rows, lv.depth, bpb, lv.block_height, lv.block_depth);
}

inline size_t level_bytes(const NvnTexture& t, u32 level) {
    TegraLevel lv;
    tegra_level(&lv, &t.layout, level);
    return (size_t)lv.blocks_wide * lv.rows * lv.depth * t.layout.format->bytes_per_block;
}

// The bytes of one subresource of a record's image (tightly packed, texel_bytes per texel or block).
inline std::vector<u8> read_back(const TexBackend* b, u32 layer, u32 level, u32 unit_bytes, u32 block = 1,
                          VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    u32 w = std::max(b->width >> level, 1u), h = std::max(b->height >> level, 1u);
    u32 d = b->view_type == VK_IMAGE_VIEW_TYPE_3D ? std::max(b->depth >> level, 1u) : 1;
    size_t n = (size_t)((w + block - 1) / block) * ((h + block - 1) / block) * d * unit_bytes;
    TransientAlloc rb = vk_readback(n);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {aspect, level, b->view_type == VK_IMAGE_VIEW_TYPE_3D ? 0 : layer, 1};
    c.imageExtent = {w, h, d};
    rec_vkCmdCopyImageToBuffer(vk_cmd(), b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    renderer_flush();
    const u8* p = static_cast<const u8*>(rb.mapped);
    return std::vector<u8>(p, p + n);
}

// Packed texels of `bytes` bytes (1 to 3) as four-byte ones: the channels the texel has, zero for
// the others, alpha 255.
inline std::vector<u8> widened(const std::vector<u8>& packed, u32 bytes = 3) {
    std::vector<u8> out;
    out.reserve(packed.size() / bytes * 4);
    for (size_t i = 0; i + bytes <= packed.size(); i += bytes) {
        u8 texel[4] = {0, 0, 0, 255};
        for (u32 c = 0; c < bytes; c++) texel[c] = packed[i + c];
        out.insert(out.end(), texel, texel + 4);
    }
    return out;
}

// The NVN formats the format table maps to RGBA8 by default while the guest's texel is 1 to 3
// bytes, and their texel sizes.
struct NarrowFormat {
    u32 nvn, bytes;
};
inline constexpr NarrowFormat k_narrow_formats[] = {{26, 3}, {27, 3}, {28, 3}, {81, 1}, {82, 1}, {83, 2},
                                                     {84, 2}, {87, 2}, {88, 2}, {93, 3}, {94, 3}};

}  // namespace zvtex
