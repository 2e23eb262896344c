// Uploads into and readbacks out of a texture's image on a real device (lavapipe under
// validation): strided rows and 3-byte texels round-trip through command lists, a readback whose
// destination ends at the end of guest memory stays inside it, and bad copies change nothing.
// The texture cache is replaced by one image per scripted texture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/nvn/format_table.h"
#include "runtime/nvn/vulkan/copy.h"
#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/seams_textures.h"
#include "runtime/nvn/vulkan/submit.h"
#include "tests/runtime/exec_display_util.h"
#include "tests/runtime/pipes_test_util.h"

void exec_list(NvnCmdHandle list, u32 depth);
void vk_end_pass_at(int site);

namespace {

// A scripted texture: its NVN format and size, and the image standing for it.
struct FakeTexture {
    u32 format, width, height;
    TexBackend b;
    pt::Target* image;
};

FakeTexture* fake(NvnTexture* t) { return reinterpret_cast<FakeTexture*>(t); }

// Textures and their images live until the process ends.
FakeTexture* make_texture(u32 format, u32 w, u32 h) {
    auto* t = new FakeTexture{format, w, h, {}, nullptr};
    t->image = new pt::Target(w, h, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    t->b.image = t->image->image;
    t->b.format = VK_FORMAT_R8G8B8A8_UNORM;
    t->b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t->b.width = w, t->b.height = h, t->b.depth = t->b.layers = t->b.levels = t->b.samples = 1;
    t->b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    // Into the general layout the texture cache keeps images in, through the renderer's own
    // command buffer (its pool and queue belong to the recorder).
    auto b = vk_rec<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED, b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->b.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto d = vk_rec<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(vk_cmd(), &d);
    return t;
}

}  // namespace

TexBackend* tex_backend(NvnTexture* tex) { return tex ? &fake(tex)->b : nullptr; }
u32 renderer_texture_nvn_format(const NvnTexture* tex) { return reinterpret_cast<const FakeTexture*>(tex)->format; }
void renderer_texture_size(const NvnTexture* tex, u32* w, u32* h) {
    *w = reinterpret_cast<const FakeTexture*>(tex)->width;
    *h = reinterpret_cast<const FakeTexture*>(tex)->height;
}
void renderer_mark_gpu_owned(NvnTexture*) {}

namespace {

constexpr u64 GUEST_END = 0x7640000000ull;
zvt::TempDir* g_dir;

class CopyDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvt::exec_display_suite_setup(&g_dir, "zv_copy_"); }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void TearDown() override {
        vk_end_pass_at(0);
        renderer_flush();
        // Errors only: the layer's performance notes on copies in the general layout are the price
        // of keeping every image in that one layout.
        EXPECT_EQ(vk_validation_errors(), 0u);
    }
};

NvnCmdTexRef ref_of(FakeTexture* t, std::initializer_list<i32> region = {}) {
    NvnCmdTexRef r{};
    r.tex = reinterpret_cast<NvnTexture*>(t);
    int i = 0;
    for (i32 v : region) r.region[i++] = v;
    return r;
}

// One list: copy strides, then an upload from src and a readback into dst with the same strides.
void upload_then_read(u64 list_at, FakeTexture* up, FakeTexture* down, u64 src, u64 dst, u64 row, u64 image,
                      std::initializer_list<i32> region = {}) {
    zvt::ListWriter w(list_at);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {row, image});
    NvnCmdTexRef a = ref_of(up, region), b = ref_of(down, region);
    u8* r = w.rec(NVN_OP_COPY_BUFFER_TO_TEXTURE, NVN_CMD_SIZE_TEXREF, {src});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &a, sizeof a);
    r = w.rec(NVN_OP_COPY_TEXTURE_TO_BUFFER, NVN_CMD_SIZE_TEXREF, {0, 0, 0, dst});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &b, sizeof b);
    w.end();
    exec_list(w.handle(), 0);
}

TEST_F(CopyDisplay, StridedRowsRoundTripAndTheGapsStayUntouched) {
    FakeTexture* t = make_texture(NVN_FORMAT_RGBA8, 16, 8);
    const u64 src = 0x7250000000ull, dst = 0x7250100000ull, row = 80;
    u8* s = reinterpret_cast<u8*>(src);
    u8* d = reinterpret_cast<u8*>(dst);
    for (u64 i = 0; i < row * 8; i++) s[i] = (u8)(i * 13 + 5);
    memset(d, 0xEE, row * 8);
    upload_then_read(0x7250200000ull, t, t, src, dst, row, 0);
    for (u64 y = 0; y < 8; y++)
        for (u64 i = 0; i < row; i++) {
            if (i < 64) ASSERT_EQ(d[y * row + i], s[y * row + i]) << "row " << y << " byte " << i;
            else ASSERT_EQ(d[y * row + i], 0xEE) << "gap of row " << y;
        }
}

TEST_F(CopyDisplay, ThreeByteTexelsAreWidenedWithAnOpaqueFourthByte) {
    FakeTexture* rgb = make_texture(NVN_FORMAT_RGB8, 5, 3);
    // The same image read back as four-byte texels.
    FakeTexture* as_rgba = new FakeTexture(*rgb);
    as_rgba->format = NVN_FORMAT_RGBA8;
    const u64 src = 0x7250300000ull, dst = 0x7250400000ull;
    u8* s = reinterpret_cast<u8*>(src);
    for (u32 i = 0; i < 5 * 3 * 3; i++) s[i] = (u8)(i + 1);
    upload_then_read(0x7250500000ull, rgb, as_rgba, src, dst, 0, 0);
    const u8* d = reinterpret_cast<const u8*>(dst);
    for (u32 p = 0; p < 15; p++) {
        ASSERT_EQ(d[4 * p], s[3 * p]) << p;
        ASSERT_EQ(d[4 * p + 1], s[3 * p + 1]) << p;
        ASSERT_EQ(d[4 * p + 2], s[3 * p + 2]) << p;
        ASSERT_EQ(d[4 * p + 3], 0xFF) << p;
    }
}

TEST_F(CopyDisplay, AReadbackEndingAtTheEndOfGuestMemoryStaysInside) {
    FakeTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
    const u64 src = 0x7250600000ull, row = 32;  // 16 bytes of texels, 16 of padding per row
    u8* s = reinterpret_cast<u8*>(src);
    for (u64 i = 0; i < row * 4; i++) s[i] = (u8)(i ^ 0x5A);
    // The last row's texels end exactly at the end of guest memory; its padding would pass it.
    const u64 dst = GUEST_END - (3 * row + 16);
    u8* d = reinterpret_cast<u8*>(dst);
    memset(d, 0, 3 * row + 16);
    upload_then_read(0x7250700000ull, t, t, src, dst, row, 0);
    for (u64 y = 0; y < 4; y++)
        for (u64 i = 0; i < 16; i++) ASSERT_EQ(d[y * row + i], s[y * row + i]) << "row " << y;
}

TEST_F(CopyDisplay, CopiesOutsideGuestMemoryOrTheLevelChangeNothing) {
    FakeTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
    const u64 dst = 0x7250800000ull;
    u8* d = reinterpret_cast<u8*>(dst);
    // Known contents first.
    const u64 src = 0x7250900000ull;
    memset(reinterpret_cast<u8*>(src), 0x11, 64);
    upload_then_read(0x7250a00000ull, t, t, src, dst, 0, 0);
    ASSERT_EQ(d[0], 0x11);
    struct Case {
        u64 src;
        std::initializer_list<i32> region;
    } cases[] = {
        {GUEST_END - 32, {}},             // the source runs past the end of guest memory
        {src, {4, 0, 0, 1, 1, 1}},         // x beyond the level
        {src, {0, -1, 0, 1, 1, 1}},        // negative offset
    };
    memset(reinterpret_cast<u8*>(src), 0x22, 64);
    for (const Case& c : cases) {
        memset(d, 0x33, 64);
        upload_then_read(0x7250b00000ull, t, t, c.src, dst, 0, 0, c.region);
    }
    // Readbacks of the refused regions were refused too; read the whole image once more.
    upload_then_read(0x7250c00000ull, t, t, 0, dst, 0, 0);
    for (int i = 0; i < 64; i++) ASSERT_EQ(d[i], 0x11) << i;
}

}  // namespace
