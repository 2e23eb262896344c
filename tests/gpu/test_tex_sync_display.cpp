// Guest textures on a real device (lavapipe under validation): every upload path read back against
// the bytes the game wrote, the examination schedule frame by frame, movie frames, and the views
// shaders and passes get.
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/copy/depth.h"
#include "tests/plat/plat_self_run.h"
#include "tests/gpu/tex_test_util.h"

namespace {

using namespace zvtex;
using TexSyncDisplay = TexDeviceTest;

TEST_F(TexSyncDisplay, EveryUploadPathReadsBackWhatTheGameWrote) {
    struct Case {
        const char* what;
        NvnTexture* t;
        u32 unit, block;  // read-back bytes per texel or block, block size
        VkImageAspectFlags aspect;
    };
    Case cases[] = {
        {"block-linear levels and layers", &texture(NVN_TARGET_2D_ARRAY, NVN_RGBA8, 40, 24, 2, 3), 4, 1, VK_IMAGE_ASPECT_COLOR_BIT},
        {"linear with a stride", &texture(NVN_TARGET_2D, NVN_RGBA8, 20, 6, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 128), 4, 1,
         VK_IMAGE_ASPECT_COLOR_BIT},
        // Rows a stride apart reach past the block-linear size of the same extent.
        {"linear 16x16, stride 256", &texture(NVN_TARGET_2D, NVN_RGBA8, 16, 16, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 256), 4,
         1, VK_IMAGE_ASPECT_COLOR_BIT},
        {"linear 64x32, stride 1024", &texture(NVN_TARGET_2D, NVN_RGBA8, 64, 32, 1, 1, NVN_TEXTURE_FLAG_LINEAR, 1024),
         4, 1, VK_IMAGE_ASPECT_COLOR_BIT},
        {"RGB8 widened to four bytes", &texture(NVN_TARGET_2D, NVN_RGB8, 18, 10, 1, 2), 4, 1, VK_IMAGE_ASPECT_COLOR_BIT},
        {"three-dimensional", &texture(NVN_TARGET_3D, NVN_RGBA8, 16, 8, 4, 2), 4, 1, VK_IMAGE_ASPECT_COLOR_BIT},
        {"native BC1", &texture(NVN_TARGET_2D, NVN_BC1, 36, 20, 1, 2), 8, 4, VK_IMAGE_ASPECT_COLOR_BIT},
        {"stencil only", &texture(NVN_TARGET_2D, NVN_S8, 24, 12), 1, 1, VK_IMAGE_ASPECT_STENCIL_BIT},
    };
    u32 seed = 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvnTexture& t = *c.t;
        std::vector<std::vector<u8>> written;
        for (u32 i = 0; i < t.layout.layers; i++)
            for (u32 k = 0; k < t.layout.levels; k++) {
                written.push_back(random_bytes(level_bytes(t, k), seed++));
                write_level(t, i, k, written.back());
            }
        TexBackend* b = tex_sync(&t, 0, 0);
        ASSERT_TRUE(b && b->image);
        size_t at = 0;
        for (u32 i = 0; i < t.layout.layers; i++)
            for (u32 k = 0; k < t.layout.levels; k++, at++) {
                u32 bpb = t.layout.format->bytes_per_block;
                std::vector<u8> want = t.format == NVN_RGB8 ? widened(written[at], bpb) : written[at];
                EXPECT_EQ(want, read_back(b, i, k, c.unit, c.block, c.aspect)) << "layer " << i << " level " << k;
            }
    }
}

// Formats the table maps to RGBA8 by default while the game's texels are 1 to 3 bytes: the upload
// widens them, so at any size the image holds the game's channels (zero for those it lacks, alpha
// 255) and the copy reads nothing past what was staged.
TEST_F(TexSyncDisplay, NarrowFormatsMappedToRgba8AreWidenedAtALargeSize) {
    const u64 start = g_next;
    struct Case {
        NarrowFormat f;
        u32 w, h;
    };
    std::vector<Case> cases;
    for (const NarrowFormat& f : k_narrow_formats) cases.push_back({f, 1024, 1024});
    cases.push_back({{81, 1}, 2048, 2048});  // a copy of four times what was staged would read 16 MiB
    for (const Case& c : cases) {
        const NarrowFormat& f = c.f;
        const u32 W = c.w, H = c.h;
        SCOPED_TRACE(testing::Message() << "format " << f.nvn << ", " << W << "x" << H);
        ASSERT_EQ(VK_FORMAT_R8G8B8A8_UNORM, (VkFormat)(u32)fmt_of(f.nvn));
        ASSERT_EQ(f.bytes, nvn_format_info(f.nvn)->bytes_per_block);
        NvnTexture& t = texture(NVN_TARGET_2D, f.nvn, W, H);
        std::vector<u8> written = random_bytes(level_bytes(t, 0), f.nvn);
        write_level(t, 0, 0, written);
        TexBackend* b = tex_sync(&t, 0, 0);
        ASSERT_EQ(VK_FORMAT_R8G8B8A8_UNORM, b->format);
        std::vector<u8> got = read_back(b, 0, 0, 4), want = widened(written, f.bytes);
        ASSERT_EQ(want.size(), got.size());
        size_t bad = 0;
        for (size_t i = 0; i < want.size() && bad < 4; i += 4)
            if (memcmp(&want[i], &got[i], 4)) {
                ADD_FAILURE() << "texel " << i / 4 % W << "," << i / 4 / W;
                bad++;
            }
        EXPECT_EQ(vk_validation_messages(), 0u);
        // The next format reuses the memory.
        vk_textures_reset();
        g_textures.clear();
        ASSERT_EQ(0, settle());
        g_next = start;
    }
}

TEST_F(TexSyncDisplay, AstcTheDeviceLacksIsDecodedOnTheCpuLikeTheReferenceDecoder) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_ASTC_4X4, 13, 9);
    std::vector<u8> blocks(level_bytes(t, 0));
    // Void-extent blocks of varied colours: valid everywhere, so every texel is defined.
    for (size_t i = 0; i < blocks.size(); i += 16) {
        const u8 ve[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, (u8)(i * 7), 0, (u8)(i * 3), 0, 0x40, 0, 0xFF};
        memcpy(&blocks[i], ve, 16);
    }
    write_level(t, 0, 0, blocks);
    TexBackend* b = tex_sync(&t, 0, 0);
    ASSERT_EQ(4, b->astc_w);
    std::vector<u8> want(13 * 9 * 4);
    ASSERT_TRUE(astc_decode(blocks.data(), 13, 9, 4, 4, false, want.data()));
    EXPECT_EQ(want, read_back(b, 0, 0, 4));
}

TEST_F(TexSyncDisplay, ACombinedDepthStencilTextureIsNeverFilledFromGuestMemory) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_D24S8, 8, 8);
    memset(guest(t.address), 0x5A, level_bytes(t, 0));
    u64 before = g_rstat.stat_upload_bytes.load();
    TexBackend* b = tex_sync(&t, 0, 0);
    EXPECT_TRUE(b->hashed);
    EXPECT_EQ(before, g_rstat.stat_upload_bytes.load());
}

// The examination schedule over 16 frames of a static texture, then after the game rewrites it.
TEST_F(TexSyncDisplay, TheExaminationScheduleFollowsItsPhaseAndBecomesEveryFrameAfterAChange) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64);
    std::vector<u8> a = random_bytes(level_bytes(t, 0), 7), c = random_bytes(level_bytes(t, 0), 8);
    write_level(t, 0, 0, a);
    TexBackend* b = tex_sync(&t, 0, 0);
    u64 id = tex_exam_identity(&t);
    u64 checks = g_rstat.prof_tex_checks.load();
    u32 due = 0;
    for (u64 f = 1; f <= 16; f++) {
        for (int twice = 0; twice < 2; twice++) tex_sync(&t, 0, f);
        due += tex_exam_phase(id, f) == 0;
    }
    EXPECT_EQ(2u, due) << "one frame in eight";
    EXPECT_EQ(checks + due, g_rstat.prof_tex_checks.load()) << "at most once a frame, and only on its phase";
    EXPECT_FALSE(b->dynamic);

    // The game rewrites the texture: the image follows on the next frame of its phase.
    write_level(t, 0, 0, c);
    u64 f = 17;
    while (tex_exam_phase(id, f) != 0) {
        tex_sync(&t, 0, f++);
        EXPECT_EQ(a, read_back(b, 0, 0, 4)) << "frame " << f << " is not the texture's";
    }
    u32 gen = vk_view_gen();
    tex_sync(&t, 0, f);
    EXPECT_EQ(c, read_back(b, 0, 0, 4));
    EXPECT_TRUE(b->dynamic);
    EXPECT_NE(gen, vk_view_gen()) << "memoised descriptor sets must look their views up again";
    // Known to change: examined on every frame from now on (the page watch spares the hashing
    // while nothing is written).
    checks = g_rstat.prof_tex_checks.load();
    for (u64 g = f + 1; g <= f + 4; g++) tex_sync(&t, 0, g);
    EXPECT_EQ(checks + 4, g_rstat.prof_tex_checks.load());
    write_level(t, 0, 0, a);
    tex_sync(&t, 0, f + 5);
    EXPECT_EQ(a, read_back(b, 0, 0, 4)) << "the very next frame";

    // The GPU takes it over: guest memory is never read for it again.
    tex_sync(&t, 1, f + 6);
    write_level(t, 0, 0, c);
    u64 checked = g_rstat.prof_tex_checks.load();
    for (u64 g = f + 7; g < f + 20; g++) tex_sync(&t, 0, g);
    EXPECT_EQ(checked, g_rstat.prof_tex_checks.load());
    EXPECT_EQ(a, read_back(b, 0, 0, 4));
}

// Static textures in one span share its page watch query on their due frame; a CPU write the
// query did not see (made after it, whether before or after the texture's own examination) must
// still reach the image on the next due frame, under each write-watch mechanism.
TEST(TexSyncWatch, EachTracker) {
    if (plat_self::child_mode()) GTEST_SKIP();
    for (const char* mode : {"uffd", "mprotect"}) {
        plat_self::Result r = plat_self::run("TexSyncWatchChild.*", {std::string("YQVUZURA_PLAT_WRITE_WATCH=") + mode});
        EXPECT_TRUE(plat_self::passed(r)) << mode << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 4) << mode << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[  SKIPPED ]"), 0) << mode << "\n" << r.output;
    }
}

using TexSyncWatchChild = TexDeviceTest;

TEST_F(TexSyncWatchChild, AWriteAfterTheSharedQueryIsSeenOnTheNextDueFrame) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by TexSyncWatch.EachTracker";
    // Two textures in the same span, so that they are due on the same frames.
    NvnTexture* a = &texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64);
    NvnTexture* b = &texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64);
    while (tex_exam_identity(a) != tex_exam_identity(b)) a = b, b = &texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64);
    std::vector<u8> first = random_bytes(level_bytes(*b, 0), 1), second = random_bytes(level_bytes(*b, 0), 2),
                    third = random_bytes(level_bytes(*b, 0), 3);
    write_level(*b, 0, 0, first);
    tex_sync(a, 0, 0);
    TexBackend* bb = tex_sync(b, 0, 0);
    u64 f = 1;
    while (tex_exam_phase(tex_exam_identity(b), f) != 0) f++;
    u64 skips = g_rstat.prof_tex_watch_skips.load();

    // Written after the span was queried for a, before b's examination in the same frame.
    tex_sync(a, 0, f);
    write_level(*b, 0, 0, second);
    tex_sync(b, 0, f);
    EXPECT_GT(g_rstat.prof_tex_watch_skips.load(), skips) << "the page watch answered for a";
    tex_sync(a, 0, f + 8);
    tex_sync(b, 0, f + 8);
    EXPECT_EQ(second, read_back(bb, 0, 0, 4)) << "next due frame";

    // Written right after b's own examination.
    write_level(*b, 0, 0, third);
    for (u64 g = f + 9; g <= f + 16; g++) {
        tex_sync(a, 0, g);
        tex_sync(b, 0, g);
    }
    EXPECT_EQ(third, read_back(bb, 0, 0, 4)) << "next due frame";
}

// Level 0 of a texture as the game's bytes say it, unswizzled.
std::vector<u8> guest_level(const NvnTexture& t) {
    TegraLevel lv;
    tegra_level(&lv, &t.layout, 0);
    std::vector<u8> out(level_bytes(t, 0));
    tegra_deswizzle(guest(t.address + lv.offset), out.data(), lv.blocks_wide, lv.rows, lv.depth,
                    t.layout.format->bytes_per_block, lv.block_height, lv.block_depth);
    return out;
}

// Memory the game fills before any query covered it may sit on huge pages, which a query protects
// whole; a write to one small page of them must still be seen, as must a write made right after a
// texture's first examination (which shares its span's query too).
TEST_F(TexSyncWatchChild, AWriteToOnePageOfATextureFilledBeforeItsSpanWasQueriedIsSeen) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by TexSyncWatch.EachTracker";
    g_next = (g_next + TEX_WATCH_SPAN - 1) & ~(TEX_WATCH_SPAN - 1);  // a span no query has seen
    NvnTexture* big[2] = {&texture(NVN_TARGET_2D, NVN_RGBA8, 1024, 512), &texture(NVN_TARGET_2D, NVN_RGBA8, 1024, 512)};
    NvnTexture& small = texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64);
    for (NvnTexture* t : big) {
        ASSERT_EQ(tex_exam_identity(t), tex_exam_identity(&small));
        write_level(*t, 0, 0, random_bytes(level_bytes(*t, 0), 4));
    }
    // A whole page changes, so that the sampled hash sees it once the page watch points there.
    auto rewrite_page = [](NvnTexture* t, u64 page) {
        for (u64 i = 0; i < 4096; i++) guest(t->address + page * 4096)[i] ^= 0x5a;
    };
    tex_sync(&small, 0, 0);
    TexBackend* b0 = tex_sync(big[0], 0, 0);
    rewrite_page(big[0], 100);  // right after its first examination
    TexBackend* b1 = tex_sync(big[1], 0, 0);
    u64 f = 1;
    while (tex_exam_phase(tex_exam_identity(&small), f) != 0) f++;
    tex_sync(&small, 0, f);
    rewrite_page(big[1], 300);  // after the span's query, before its own examination
    tex_sync(big[0], 0, f);
    tex_sync(big[1], 0, f);
    EXPECT_EQ(guest_level(*big[0]), read_back(b0, 0, 0, 4)) << "written right after the first examination";
    for (NvnTexture* t : {&small, big[0], big[1]}) tex_sync(t, 0, f + 8);
    EXPECT_EQ(guest_level(*big[1]), read_back(b1, 0, 0, 4)) << "written after the span's query";
}

// A patch of 64 bytes in every 37th page, where the sampled hash does not read: the page watch
// reports it, and the image has it on the texture's next due frame, for an atlas larger than the
// frame's full-hash budget and for one within it that was fully hashed a moment ago.
TEST_F(TexSyncWatchChild, APatchTheSampleMissesReachesTheImageOnTheNextDueFrame) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by TexSyncWatch.EachTracker";
    constexpr u64 PAGE = 4096, EVERY = 37, PATCH_AT = 264, PATCH = 64;  // clear of every sampled word
    for (u32 size : {2048u, 512u}) {
        SCOPED_TRACE(size);
        NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, size, size);
        write_level(t, 0, 0, random_bytes(level_bytes(t, 0), size));
        TexBackend* b = tex_sync(&t, 0, 0);
        u64 id = tex_exam_identity(&t), f = 1;
        u64 n = tegra_total_size(&t.layout);
        ASSERT_GT(n, 65536u) << "larger than a sample that reads every byte";
        for (int round = 0; round < 3; round++) {
            for (u64 page = round; page * PAGE < n; page += EVERY)
                for (u64 i = 0; i < PATCH; i++) guest(t.address + page * PAGE + PATCH_AT)[i] ^= 0x5a;
            while (tex_exam_phase(id, f) != 0) tex_sync(&t, 0, f++);
            tex_sync(&t, 0, f++);
            EXPECT_EQ(guest_level(t), read_back(b, 0, 0, 4)) << "round " << round << ", frame " << f - 1;
        }
    }
}

// The page watch answers for a static texture's bytes: while it stays unwritten no sample is
// taken, only the periodic full check reads it (every 120 frames), and a write still reaches the
// image on its next due frame.
TEST_F(TexSyncWatchChild, ATextureTheWatchAnswersForGetsOnlyItsPeriodicFullCheck) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by TexSyncWatch.EachTracker";
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 256, 256);
    write_level(t, 0, 0, random_bytes(level_bytes(t, 0), 21));
    u64 f = 1000000;  // frames no other test of the process used
    TexBackend* b = tex_sync(&t, 0, f);
    for (u64 end = f + 16; f < end; f++) tex_sync(&t, 0, f);
    u64 full = g_rstat.prof_tex_full.load(), samples = g_rstat.prof_tex_samples.load();
    for (u64 end = f + 400; f < end; f++) tex_sync(&t, 0, f);
    u64 checks = g_rstat.prof_tex_full.load() - full;
    EXPECT_GE(checks, 3u) << "400 frames hold three periodic full checks, or four";
    EXPECT_LE(checks, 4u);
    EXPECT_EQ(samples, g_rstat.prof_tex_samples.load());
    std::vector<u8> c = random_bytes(level_bytes(t, 0), 22);
    write_level(t, 0, 0, c);
    while (tex_exam_phase(tex_exam_identity(&t), f) != 0) tex_sync(&t, 0, f++);
    tex_sync(&t, 0, f);
    EXPECT_EQ(c, read_back(b, 0, 0, 4));
}

TEST_F(TexSyncDisplay, TheFirstUseUploadsEvenAllZeroBytes) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 8, 8);
    u64 before = g_rstat.stat_upload_bytes.load();
    TexBackend* b = tex_sync(&t, 0, 0);
    EXPECT_GT(g_rstat.stat_upload_bytes.load(), before);
    EXPECT_EQ(std::vector<u8>(8 * 8 * 4, 0), read_back(b, 0, 0, 4));
}

TEST_F(TexSyncDisplay, LevelsReachingPastThePoolAreSkippedAndTheRestUploaded) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 64, 64, 1, 2);
    std::vector<u8> l0 = random_bytes(level_bytes(t, 0), 3);
    write_level(t, 0, 0, l0);
    TegraLevel lv1;
    tegra_level(&lv1, &t.layout, 1);
    t.pool_size = t.address - t.pool_storage + lv1.offset + 100;  // the pool ends inside level 1
    TexBackend* b = tex_sync(&t, 0, 0);
    EXPECT_EQ(l0, read_back(b, 0, 0, 4));
    NvnTexture& outside = texture(NVN_TARGET_2D, NVN_RGBA8, 8, 8);
    outside.address = POOL - 4096;  // before its pool
    u64 before = g_rstat.stat_upload_bytes.load();
    tex_sync(&outside, 0, 0);
    EXPECT_EQ(before, g_rstat.stat_upload_bytes.load());
}

TEST_F(TexSyncDisplay, MovieFramesAreClippedToTheImageAndNv12OnlyGoesToRgbaImages) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 8, 8);
    TexBackend* b = tex_sync(&t, 0, 0);
    std::vector<u8> before = read_back(b, 0, 0, 4);
    std::vector<u8> frame = random_bytes(12 * 4 * 4, 5);  // 12x4, pitch 48: wider than the image
    renderer_upload_rgba(&t, frame.data(), 12, 4, 48);
    tex_sync(&t, 0, 1);
    EXPECT_TRUE(b->gpu_owned);
    std::vector<u8> got = read_back(b, 0, 0, 4);
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 8; x++)
            ASSERT_EQ(0, memcmp(&got[(y * 8 + x) * 4], y < 4 ? &frame[y * 48 + x * 4] : &before[(y * 8 + x) * 4], 4))
                << x << "," << y;
    // The render thread's upload item: the newest frame replaces an older one not yet applied.
    std::vector<u8> older = random_bytes(8 * 8 * 4, 6), newer = random_bytes(8 * 8 * 4, 9);
    for (const std::vector<u8>* f : {&older, &newer}) {
        void* item = malloc(f->size());
        memcpy(item, f->data(), f->size());
        backend_upload_now(&t, 0, item, 8, 8, 32, 0);
    }
    tex_sync(&t, 0, 2);
    EXPECT_EQ(newer, read_back(b, 0, 0, 4));
    NvnTexture& half = texture(NVN_TARGET_2D, NVN_RGBA16F, 8, 8);
    tex_sync(&half, 0, 0);
    std::vector<u8> nv12(8 * 8 * 3 / 2, 128);
    EXPECT_FALSE(renderer_upload_nv12(&half, nv12.data(), 8, 8, 8, 64));
    NvnTexture& unused = texture(NVN_TARGET_2D, NVN_RGBA8, 8, 8);
    EXPECT_TRUE(renderer_upload_nv12(&unused, nv12.data(), 8, 8, 8, 64));
    EXPECT_EQ(nullptr, unused.backend);
}

TEST_F(TexSyncDisplay, AnNv12MovieFrameIsConvertedOnTheTexturesNextUse) {
    NvnTexture& t = texture(NVN_TARGET_2D, NVN_RGBA8, 16, 8);
    TexBackend* b = tex_sync(&t, 0, 0);
    std::vector<u8> frame(16 * 8 * 3 / 2, 128);  // mid grey: BT.601 gives 130 in every channel
    ASSERT_TRUE(renderer_upload_nv12(&t, frame.data(), 16, 8, 16, 16 * 8));
    EXPECT_TRUE(b->gpu_owned) << "the movie owns the texture from its first frame";
    tex_sync(&t, 1, 1);  // the present takes it
    std::vector<u8> px = read_back(b, 0, 0, 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        for (int c = 0; c < 3; c++) ASSERT_NEAR(130, px[i + c], 2) << i / 4;
        ASSERT_EQ(255, px[i + 3]);
    }
}

// ---- Views ------------------------------------------------------------------------------------------

NvnViewDesc desc(u32 flags) {
    NvnViewDesc d{};
    d.flags = flags;
    return d;
}

TEST_F(TexSyncDisplay, ViewsConvertBetweenTheKindsAShaderDeclaresAndTheImagesType) {
    constexpr int K2D = 1, K3D = 2, KCUBE = 3, K2DARRAY = 4;
    NvnTexture& plain = texture(NVN_TARGET_2D, NVN_RGBA8, 16, 16);
    NvnTexture& arr = texture(NVN_TARGET_2D_ARRAY, NVN_RGBA8, 16, 16, 6);
    NvnTexture& arr5 = texture(NVN_TARGET_2D_ARRAY, NVN_RGBA8, 16, 16, 5);
    NvnTexture& vol = texture(NVN_TARGET_3D, NVN_RGBA8, 8, 8, 4);
    NvnTexture& ms = texture(NVN_TARGET_2D_MULTISAMPLE_ARRAY, NVN_RGBA8, 16, 16, 1);
    ms.samples = 4;
    VkImageView placeholder = vk_dummy_view(KCUBE);
    ASSERT_NE(VK_NULL_HANDLE, placeholder);
    VkImageView v = vk_view(&plain, nullptr, false, 0, K2D);
    ASSERT_NE(VK_NULL_HANDLE, v);
    EXPECT_EQ(v, vk_view(&plain, nullptr, false, 0, K2D)) << "the same request gives the same view";
    EXPECT_NE(VK_NULL_HANDLE, vk_view(&plain, nullptr, false, 0, K2DARRAY));
    EXPECT_NE(VK_NULL_HANDLE, vk_view(&arr, nullptr, false, 0, K2D));
    VkImageView cube = vk_view(&arr, nullptr, false, 0, KCUBE);
    EXPECT_NE(VK_NULL_HANDLE, cube);
    EXPECT_NE(placeholder, cube);
    EXPECT_EQ(placeholder, vk_view(&arr5, nullptr, false, 0, KCUBE)) << "five layers make no cube";
    EXPECT_EQ(vk_dummy_view(K2D), vk_view(&ms, nullptr, false, 0, K2D)) << "shaders cannot sample multisampled images";
    EXPECT_NE(VK_NULL_HANDLE, vk_view(&vol, nullptr, false, 0, K3D));
    EXPECT_EQ(VK_NULL_HANDLE, vk_view(&vol, nullptr, false, 1, 0)) << "no target view of a 3D image";
    NvnViewDesc layer = desc(NVN_VIEW_HAS_LAYERS | NVN_VIEW_HAS_LEVELS);
    layer.base_layer = 3, layer.layer_count = 1;
    EXPECT_NE(VK_NULL_HANDLE, vk_view(&arr, (const u8*)&layer, true, 1, 0));
    EXPECT_TRUE(arr.backend->gpu_owned) << "a target view is written by the GPU";
    EXPECT_FALSE(plain.backend->gpu_owned);
    EXPECT_NE(VK_NULL_HANDLE, vk_dummy_depth_view(KCUBE));
    EXPECT_NE(VK_NULL_HANDLE, vk_dummy_color_view(2560, 720, 1));
    EXPECT_NE(VK_NULL_HANDLE, vk_dummy_color_view(1920, 1080, 1));
    EXPECT_NE(VK_NULL_HANDLE, vk_dummy_color_view(64, 64, 4));
}

TEST_F(TexSyncDisplay, ViewPlansReinterpretSwizzleAndClampAsTheDescriptorSays) {
    struct Case {
        const char* what;
        u32 nvn_format, view_format;
        VkFormat want;
    };
    const Case formats[] = {
        {"RGBA8 as R32F: same size", NVN_RGBA8, NVN_R32F, VK_FORMAT_R32_SFLOAT},
        {"RGBA8 as RG16: same size", NVN_RGBA8, NVN_RG16, VK_FORMAT_R16G16_UNORM},
        {"RGBA8 as RGBA16: sizes differ", NVN_RGBA8, NVN_RGBA16, VK_FORMAT_R8G8B8A8_UNORM},
    };
    for (const Case& c : formats) {
        SCOPED_TRACE(c.what);
        TexViewFacts f{};
        f.format = (VkFormat)(u32)fmt_of(c.nvn_format);
        f.view_type = VK_IMAGE_VIEW_TYPE_2D;
        f.width = f.height = 16, f.levels = 5, f.layers = 1, f.samples = 1, f.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        f.nvn_format = c.nvn_format;
        NvnViewDesc d = desc(NVN_VIEW_HAS_FORMAT);
        d.format = c.view_format;
        f.desc = (const u8*)&d, f.use_desc = true, f.kind = 1;
        TexViewPlan p = tex_view_plan(f);
        EXPECT_EQ(c.want, p.format);
        EXPECT_EQ(c.want == f.format, p.refused_format != 0);
    }
    TexViewFacts f{};
    f.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    f.view_type = VK_IMAGE_VIEW_TYPE_2D;
    f.width = f.height = 16, f.levels = 5, f.layers = 1, f.samples = 1, f.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    f.nvn_format = 113;  // RGBX16F: alpha reads one
    f.kind = 1;
    TexViewPlan p = tex_view_plan(f);
    EXPECT_EQ(VK_COMPONENT_SWIZZLE_ONE, p.components[3]) << "all-zero swizzle: identity with alpha one";
    EXPECT_EQ(VK_COMPONENT_SWIZZLE_IDENTITY, p.components[0]);
    const u8 alpha[4] = {5, 5, 5, 5};
    memcpy(f.swizzle, alpha, 4);
    p = tex_view_plan(f);
    for (int i = 0; i < 4; i++) EXPECT_EQ(VK_COMPONENT_SWIZZLE_ONE, p.components[i]);
    NvnViewDesc levels = desc(NVN_VIEW_HAS_LEVELS);
    levels.base_level = 3, levels.level_count = 9;
    f.desc = (const u8*)&levels, f.use_desc = true;
    p = tex_view_plan(f);
    EXPECT_EQ(3u, p.base_level);
    EXPECT_EQ(2u, p.level_count) << "clamped to the image's levels";
    levels.base_level = 7, levels.level_count = 0;
    p = tex_view_plan(f);
    EXPECT_EQ(4u, p.base_level);
    EXPECT_EQ(1u, p.level_count);
}

}  // namespace

// ---- BC6H against the device's own decoder ------------------------------------------------------

struct RawImage {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
};

RawImage raw_image(VkFormat f, u32 w, u32 h, VkImageUsageFlags usage) {
    RawImage r;
    EXPECT_EQ(VK_SUCCESS, copy_make_image(f, w, h, usage, &r.image, &r.mem));
    vk_image_init_layout(vk_cmd(), r.image, VK_IMAGE_ASPECT_COLOR_BIT);
    return r;
}

// Decodes blocks of a w by h BC6H surface with the device: upload, blit to half floats, read back.
std::vector<u16> device_bc6h(const std::vector<u8>& blocks, u32 w, u32 h, bool is_signed) {
    VkFormat f = is_signed ? VK_FORMAT_BC6H_SFLOAT_BLOCK : VK_FORMAT_BC6H_UFLOAT_BLOCK;
    RawImage src = raw_image(f, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    RawImage dst = raw_image(VK_FORMAT_R16G16B16A16_SFLOAT, w, h,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkCommandBuffer cb = vk_cmd();
    TransientAlloc up = vk_transient_copy(blocks.data(), blocks.size(), 16);
    VkBufferImageCopy c{};
    c.bufferOffset = up.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vk_full_barrier(cb);
    rec_vkCmdCopyBufferToImage(cb, up.buffer, src.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    vk_full_barrier(cb);
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = b.dstOffsets[1] = {(i32)w, (i32)h, 1};
    rec_vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_GENERAL, dst.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_NEAREST);
    vk_full_barrier(cb);
    TexBackend r{};
    r.image = dst.image, r.width = w, r.height = h, r.depth = 1, r.view_type = VK_IMAGE_VIEW_TYPE_2D;
    std::vector<u8> bytes = read_back(&r, 0, 0, 8);
    vmaDestroyImage(g_vk.vma, src.image, src.mem);
    vmaDestroyImage(g_vk.vma, dst.image, dst.mem);
    std::vector<u16> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST_F(TexSyncDisplay, Bc6hDecodesEveryModeLikeTheDevice) {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_BC6H_UFLOAT_BLOCK, &p);
    ASSERT_TRUE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) << "lavapipe decodes BC6H in blits";
    // Random blocks, each mode code forced in turn (reserved codes included), over a 64 by 64 surface.
    constexpr u32 W = 64, H = 64, BLOCKS = (W / 4) * (H / 4);
    const u8 codes[] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12, 0x16, 0x1A, 0x1E, 0x03, 0x07, 0x0B, 0x0F, 0x13, 0x1F};
    std::vector<u8> blocks = random_bytes(BLOCKS * 16, 77);
    for (u32 i = 0; i < BLOCKS; i++) {
        u8 code = codes[i % sizeof codes];
        u8 mask = code < 2 ? 0x03 : 0x1F;
        blocks[i * 16] = (u8)((blocks[i * 16] & ~mask) | code);
    }
    for (bool is_signed : {false, true}) {
        SCOPED_TRACE(is_signed ? "signed" : "unsigned");
        std::vector<u16> want = device_bc6h(blocks, W, H, is_signed);
        std::vector<u16> got(W * H * 4);
        bc_decode(is_signed ? BC_KIND_BC6H_SIGNED : BC_KIND_BC6H_UNSIGNED, blocks.data(), W, H, (u8*)got.data());
        u32 coloured = 0;
        for (u32 t = 0; t < W * H; t++) coloured += want[t * 4] || want[t * 4 + 1] || want[t * 4 + 2];
        EXPECT_GT(coloured, W * H / 2) << "the blocks decode to colours, not the reserved black";
        int bad = 0;
        for (u32 i = 0; i < W * H * 4 && bad < 8; i++) {
            if (got[i] == want[i]) continue;
            u32 texel = i / 4, bx = (texel % W) / 4, by = texel / W / 4;
            ADD_FAILURE() << "texel " << texel << " channel " << i % 4 << " of block " << by * (W / 4) + bx << " (mode code "
                          << (int)codes[(by * (W / 4) + bx) % sizeof codes] << "): " << std::hex << got[i] << " want "
                          << want[i];
            bad++;
        }
    }
}
