// Uploads into and readbacks out of a texture's image on a real device (lavapipe under
// validation): strided rows and 3-byte texels round-trip through command lists, a readback whose
// destination ends at the end of guest memory stays inside it, and bad copies change nothing.
// Textures are the real texture cache's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/format_table.h"
#include "gpu/copy/copy.h"
#include "gpu/record/record.h"
#include "nvn/objects.h"
#include "gpu/exec/alias.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"
#include "gpu/submit/upload.h"
#include "gpu/submit/submit.h"
#include "tests/gpu/copy_test_util.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/pipes_test_util.h"

void exec_list(NvnCmdHandle list, u32 depth);
void vk_end_pass_at(int site);

namespace {

NvnTexture* make_texture(u32 format, u32 w, u32 h) { return zvc::texture(format, w, h, false); }

constexpr u64 GUEST_END = 0x7640000000ull;
zvt::TempDir* g_dir;

class CopyDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvt::exec_display_suite_setup(&g_dir, "zv_copy_"); }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void TearDown() override {
        renderer_set_alloc_scale(1, 1), renderer_set_scale(1, 1);
        vk_end_pass_at(0);
        renderer_flush();
        // Errors only: the layer's performance notes on copies in the general layout are the price
        // of keeping every image in that one layout.
        EXPECT_EQ(vk_validation_errors(), 0u);
    }
};

NvnCmdTexRef ref_of(NvnTexture* t, std::initializer_list<i32> region = {}) {
    NvnCmdTexRef r{};
    r.tex = t;
    int i = 0;
    for (i32 v : region) r.region[i++] = v;
    return r;
}

// One list: copy strides, then an upload from src and a readback into dst with the same strides.
void upload_then_read(u64 list_at, NvnTexture* up, NvnTexture* down, u64 src, u64 dst, u64 row, u64 image,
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
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 16, 8);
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
    NvnTexture* rgb = make_texture(NVN_FORMAT_RGB8, 5, 3);
    const u64 src = 0x7250300000ull, dst = 0x7250400000ull;
    u8* s = reinterpret_cast<u8*>(src);
    for (u32 i = 0; i < 5 * 3 * 3; i++) s[i] = (u8)(i + 1);
    // The readback of a 3-byte format is refused; the image itself shows the widened texels.
    memset(reinterpret_cast<u8*>(dst), 0x5C, 64);
    upload_then_read(0x7250500000ull, rgb, rgb, src, dst, 0, 0);
    EXPECT_EQ(reinterpret_cast<const u8*>(dst)[0], 0x5C);
    std::vector<u32> img = zvc::image_read<u32>(rgb, VK_IMAGE_ASPECT_COLOR_BIT);
    const u8* d = reinterpret_cast<const u8*>(img.data());
    for (u32 p = 0; p < 15; p++) {
        ASSERT_EQ(d[4 * p], s[3 * p]) << p;
        ASSERT_EQ(d[4 * p + 1], s[3 * p + 1]) << p;
        ASSERT_EQ(d[4 * p + 2], s[3 * p + 2]) << p;
        ASSERT_EQ(d[4 * p + 3], 0xFF) << p;
    }
}

TEST_F(CopyDisplay, AReadbackEndingAtTheEndOfGuestMemoryStaysInside) {
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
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

// The sum of the upload ring's chunks.
u64 ring_bytes() {
    u64 n = 0;
    for (int i = 0; i < vk_ring_chunks(); i++) n += vk_ring_chunk_size(i);
    return n;
}

TEST_F(CopyDisplay, AnUploadOfSlicesPastTheImageStagesOnlyTheSliceItTakes) {
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
    const u64 src = 0x7252000000ull, list = 0x7251400000ull;
    u8* s = reinterpret_cast<u8*>(src);
    for (u32 i = 0; i < 64; i++) s[i] = (u8)(i * 3 + 1);
    // The ring's first chunk, made by any first use, is not what is measured.
    vk_transient(16, 16);
    vk_full_barrier(vk_cmd());
    renderer_flush();
    u64 before = ring_bytes();
    zvt::ListWriter w(list);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {0, 0});
    // 16.7M slices of 64 bytes: a gigabyte of staging if the region were not cut to the image.
    NvnCmdTexRef a = ref_of(t, {0, 0, 0, 4, 4, 1 << 24});
    u8* r = w.rec(NVN_OP_COPY_BUFFER_TO_TEXTURE, NVN_CMD_SIZE_TEXREF, {src});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &a, sizeof a);
    w.end();
    exec_list(w.handle(), 0);
    renderer_flush();
    EXPECT_EQ(ring_bytes(), before) << "the ring grew by " << (ring_bytes() - before) / (1 << 20) << " MiB";
    std::vector<u32> img = zvc::image_read<u32>(t, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(memcmp(img.data(), s, 64), 0);
}

TEST_F(CopyDisplay, AReadbackOfSlicesPastTheImageWritesOnlyTheSliceItCopied) {
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
    std::vector<u32> px(16);
    for (u32 i = 0; i < 16; i++) px[i] = 0x01020304u * (i + 1);
    zvc::image_fill(t, VK_IMAGE_ASPECT_COLOR_BIT, px.data(), 4);
    const u64 dst = 0x7251500000ull, list = 0x7251600000ull;
    u8* d = reinterpret_cast<u8*>(dst);
    memset(d, 0xEE, 4 * 64);
    zvt::ListWriter w(list);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {0, 0});
    NvnCmdTexRef b = ref_of(t, {0, 0, 0, 4, 4, 4});
    u8* r = w.rec(NVN_OP_COPY_TEXTURE_TO_BUFFER, NVN_CMD_SIZE_TEXREF, {0, 0, 0, dst});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &b, sizeof b);
    w.end();
    exec_list(w.handle(), 0);
    EXPECT_EQ(memcmp(d, px.data(), 64), 0);
    u32 touched = 0;
    for (u32 i = 64; i < 4 * 64; i++) touched += d[i] != 0xEE;
    EXPECT_EQ(touched, 0u) << "bytes of the three slices the image does not have";
}

TEST_F(CopyDisplay, AReadbackWhoseLastRowPassesTheEndOfGuestMemoryWritesNothing) {
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
    std::vector<u32> px(16, 0x11223344u);
    zvc::image_fill(t, VK_IMAGE_ASPECT_COLOR_BIT, px.data(), 4);
    const u64 row = 32;
    // The last row's 16 bytes of texels would end 8 bytes past the end of guest memory.
    const u64 dst = GUEST_END - (3 * row + 8);
    u8* d = reinterpret_cast<u8*>(dst);
    memset(d, 0x5A, 3 * row + 8);
    zvt::ListWriter w(0x7251700000ull);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {row, 0});
    NvnCmdTexRef b = ref_of(t);
    u8* r = w.rec(NVN_OP_COPY_TEXTURE_TO_BUFFER, NVN_CMD_SIZE_TEXREF, {0, 0, 0, dst});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &b, sizeof b);
    w.end();
    exec_list(w.handle(), 0);
    u32 touched = 0;
    for (u64 i = 0; i < 3 * row + 8; i++) touched += d[i] != 0x5A;
    EXPECT_EQ(touched, 0u);
}

TEST_F(CopyDisplay, CopiesOutsideGuestMemoryOrTheLevelChangeNothing) {
    NvnTexture* t = make_texture(NVN_FORMAT_RGBA8, 4, 4);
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

namespace {

constexpr u32 COMPRESSIBLE = 0x8;
constexpr u32 FMT_D32F = 51;

void readback(u64 list_at, NvnTexture* t, u64 dst) {
    zvt::ListWriter w(list_at);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {0, 0});
    NvnCmdTexRef b = ref_of(t);
    u8* r = w.rec(NVN_OP_COPY_TEXTURE_TO_BUFFER, NVN_CMD_SIZE_TEXREF, {0, 0, 0, dst});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &b, sizeof b);
    w.end();
    exec_list(w.handle(), 0);
}

void fill_image(NvnTexture* t, VkImageAspectFlags aspect, const std::vector<u32>& px) {
    zvc::image_fill(t, aspect, px.data(), 4);
}

TEST_F(CopyDisplay, AScaledTargetIsReadBackAtItsOwnSize) {
    renderer_set_alloc_scale(2, 2), renderer_set_scale(2, 2);
    auto* t = new NvnTexture{};
    t->target = NVN_TARGET_2D, t->format = NVN_FORMAT_RGBA8, t->width = 64, t->height = 36, t->depth = 1;
    t->levels = 1, t->flags = COMPRESSIBLE;
    TexBackend* b = tex_backend(t);
    ASSERT_EQ(b->width, 128u) << "allocated at twice its size";
    renderer_mark_gpu_owned(t);
    // Every 2 x 2 block one colour, so the filtered reduction is exact.
    std::vector<u32> px(128 * 72);
    for (u32 y = 0; y < 72; y++)
        for (u32 x = 0; x < 128; x++) px[y * 128 + x] = 0xFF000000u | (x / 2) << 8 | (y / 2);
    fill_image(t, VK_IMAGE_ASPECT_COLOR_BIT, px);
    const u64 dst = 0x7251000000ull;
    readback(0x7251100000ull, t, dst);
    const u32* d = reinterpret_cast<const u32*>(dst);
    for (u32 y = 0; y < 36; y++)
        for (u32 x = 0; x < 64; x++) ASSERT_EQ(d[y * 64 + x], 0xFF000000u | x << 8 | y) << x << "," << y;
}

TEST_F(CopyDisplay, AScaledTargetsReadbackRegionIsCutToItsOwnSize) {
    renderer_set_alloc_scale(2, 2), renderer_set_scale(2, 2);
    auto* t = new NvnTexture{};
    t->target = NVN_TARGET_2D, t->format = NVN_FORMAT_RGBA8, t->width = 64, t->height = 36, t->depth = 1;
    t->levels = 1, t->flags = COMPRESSIBLE;
    TexBackend* b = tex_backend(t);
    ASSERT_EQ(b->width, 128u);
    renderer_mark_gpu_owned(t);
    std::vector<u32> px(128 * 72);
    for (u32 y = 0; y < 72; y++)
        for (u32 x = 0; x < 128; x++) px[y * 128 + x] = 0xFF000000u | (x / 2) << 8 | (y / 2);
    fill_image(t, VK_IMAGE_ASPECT_COLOR_BIT, px);
    // Columns 48..79 asked for: the texture has 64, the allocated image 128.
    const u64 dst = 0x7251800000ull, row = 32 * 4;
    u8* d = reinterpret_cast<u8*>(dst);
    memset(d, 0xAB, row * 4);
    zvt::ListWriter w(0x7251900000ull);
    w.rec(NVN_OP_COPY_STRIDES, NVN_CMD_BASE_SIZE, {0, 0});
    NvnCmdTexRef rb = ref_of(t, {48, 0, 0, 32, 4, 1});
    u8* r = w.rec(NVN_OP_COPY_TEXTURE_TO_BUFFER, NVN_CMD_SIZE_TEXREF, {0, 0, 0, dst});
    memcpy(r + NVN_CMD_PAYLOAD_AT, &rb, sizeof rb);
    w.end();
    exec_list(w.handle(), 0);
    for (u32 y = 0; y < 4; y++)
        for (u32 x = 0; x < 32; x++) {
            u32 v;
            memcpy(&v, d + y * row + 4 * x, 4);
            if (x < 16) ASSERT_EQ(v, 0xFF000000u | (48 + x) << 8 | y) << x << "," << y;
            else ASSERT_EQ(v, 0xABABABABu) << "past the texture: " << x << "," << y;
        }
}

TEST_F(CopyDisplay, AReadbackOfAnAliasDestinationReadsItsSource) {
    NvnTexture* a = make_texture(FMT_D32F, 8, 8);
    NvnTexture* b = make_texture(FMT_D32F, 8, 8);
    renderer_mark_gpu_owned(a), renderer_mark_gpu_owned(b);
    std::vector<u32> da(64), db(64, 0);
    for (u32 i = 0; i < 64; i++) {
        float f = (float)i / 64.0f;
        memcpy(&da[i], &f, 4);
    }
    fill_image(a, VK_IMAGE_ASPECT_DEPTH_BIT, da);
    fill_image(b, VK_IMAGE_ASPECT_DEPTH_BIT, db);
    NvnCmdTexRef ra = ref_of(a), rb = ref_of(b);
    copy_texture(&ra, &rb, 0);
    ASSERT_EQ(alias_read(b), a);
    const u64 dst = 0x7251200000ull;
    memset(reinterpret_cast<void*>(dst), 0xAB, 256);
    readback(0x7251300000ull, b, dst);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(dst), da.data(), 256), 0);
    vk_alias_reset();
}

}  // namespace
