// Backend textures on a real device (lavapipe under validation): images for every target and
// class, scaled allocation, deferred destruction by submission number and the reboot release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/output_scale.h"
#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/textures/decode.h"
#include "gpu/device/device.h"
#include "gpu/textures/nv12.h"
#include "gpu/present/post.h"
#include "gpu/record/record.h"
#include "gpu/submit/upload.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "tests/test_util.h"

namespace {

// Runs the texture backend on a live device and checks the records, views, samplers and converted
// video frames it produces. A test describes an NvnTexture, tex_backend attaches a record with an
// image to it, and the record is compared with expected values. Lifetimes are followed through
// shared state: a live list that points at the textures, a dead list of objects waiting for their
// submission, and a generation counter for views. Tests count the dead list, then call settle,
// which submits, waits and collects, and expect it to be empty.
constexpr u32 COMPRESSIBLE = 0x8;
// Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
zvt::TempDir* g_dir;
int settle();

// The tests share one window and device, so SetUp puts back the scales an earlier test may have
// changed, and TearDown releases what the test left alive.
class TexBackendDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_texb_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        // Set before ui_window_init, so that the variable is in place when the window is made.
        setenv("YQVUZURA_HIDDEN", "1", 1);
        ui_window_init();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        // The process has moved to another directory by now, so this one is no longer its working
        // directory when the owner goes.
        delete g_dir;
    }
    void SetUp() override {
        renderer_set_alloc_scale(1, 1), renderer_set_scale(1, 1);
        // Tests expect exact dead counts such as 1, 5 or 500, which hold only if nothing is left
        // over from before.
        ASSERT_EQ(0, settle());
    }
    void TearDown() override {
        vk_textures_reset();
        // Validation messages are counted after this, so those raised while objects are being
        // destroyed are included.
        EXPECT_EQ(0, settle());
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

// Records a little work, so the pending submission really reaches the GPU, and waits for it; then
// collects. Returns what is left on the dead list.
int settle() {
    vk_full_barrier(vk_cmd());
    // The wait has to come before the collection, because an object whose submission has not
    // completed stays on the dead list.
    renderer_flush();
    return vk_collect_dead();
}

// Sets the description and leaves the rest zero, so backend starts null and no guest storage is
// attached. Once the texture has a record it must stay at one address, because the live list
// points at it.
NvnTexture texture(u32 target, u32 format, u32 w, u32 h, u32 depth = 1, u32 levels = 1, u32 samples = 0, u32 flags = 0) {
    NvnTexture t{};
    t.target = target, t.format = format, t.width = w, t.height = h, t.depth = depth;
    t.levels = levels, t.samples = samples, t.flags = flags;
    return t;
}

TEST_F(TexBackendDisplay, EveryTargetAndClassGetsAnImageOfItsShape) {
    // t is the input, the rest the expected record. A 64 x 32 texture asking for 20 levels gets 7,
    // since 64 halves to 1 in six steps. A multisample array asking for 3 levels gets 1, a cube
    // array of depth 0 still gets 6 layers, and a size of 0 becomes 1.
    struct Case {
        const char* what;
        NvnTexture t;
        VkImageViewType view;
        u32 w, h, d, layers, levels, samples;
        // Vulkan's aspect bits: 1 is colour, 2 depth, 4 stencil and 6 depth with stencil.
        VkImageAspectFlags aspect;
        VkFormat format;
    };
    const Case cases[] = {
        {"1D", texture(NVN_TARGET_1D, 37, 64, 1, 1, 4), VK_IMAGE_VIEW_TYPE_1D, 64, 1, 1, 1, 4, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"2D full chain capped by levels", texture(NVN_TARGET_2D, 37, 64, 32, 1, 20), VK_IMAGE_VIEW_TYPE_2D, 64, 32, 1, 1, 7, 1, 1,
         VK_FORMAT_R8G8B8A8_UNORM},
        {"3D", texture(NVN_TARGET_3D, 41, 16, 16, 8, 1), VK_IMAGE_VIEW_TYPE_3D, 16, 16, 8, 1, 1, 1, 1, VK_FORMAT_R16G16B16A16_SFLOAT},
        {"1D array of one layer", texture(NVN_TARGET_1D_ARRAY, 37, 32, 1), VK_IMAGE_VIEW_TYPE_1D, 32, 1, 1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"1D array", texture(NVN_TARGET_1D_ARRAY, 37, 32, 5), VK_IMAGE_VIEW_TYPE_1D_ARRAY, 32, 1, 1, 5, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"2D array of one layer", texture(NVN_TARGET_2D_ARRAY, 37, 8, 8, 1), VK_IMAGE_VIEW_TYPE_2D_ARRAY, 8, 8, 1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"multisample array", texture(NVN_TARGET_2D_MULTISAMPLE_ARRAY, 37, 8, 8, 2, 3, 4), VK_IMAGE_VIEW_TYPE_2D_ARRAY, 8, 8, 1, 2, 1, 4, 1,
         VK_FORMAT_R8G8B8A8_UNORM},
        {"cube", texture(NVN_TARGET_CUBEMAP, 37, 16, 16), VK_IMAGE_VIEW_TYPE_CUBE, 16, 16, 1, 6, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"cube array of depth 0", texture(NVN_TARGET_CUBEMAP_ARRAY, 37, 16, 16, 0), VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 16, 16, 1, 6, 1, 1, 1,
         VK_FORMAT_R8G8B8A8_UNORM},
        {"depth", texture(NVN_TARGET_2D, 51, 32, 32), VK_IMAGE_VIEW_TYPE_2D, 32, 32, 1, 1, 1, 1, 2, VK_FORMAT_D32_SFLOAT},
        {"stencil", texture(NVN_TARGET_2D, 49, 32, 32), VK_IMAGE_VIEW_TYPE_2D, 32, 32, 1, 1, 1, 1, 4, VK_FORMAT_S8_UINT},
        {"depth stencil", texture(NVN_TARGET_2D, 54, 32, 32), VK_IMAGE_VIEW_TYPE_2D, 32, 32, 1, 1, 1, 1, 6, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {"native BC1", texture(NVN_TARGET_2D, 65, 30, 30, 1, 5), VK_IMAGE_VIEW_TYPE_2D, 30, 30, 1, 1, 5, 1, 1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
        {"ASTC decoded on the CPU", texture(NVN_TARGET_2D, 135, 30, 20), VK_IMAGE_VIEW_TYPE_2D, 30, 20, 1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_SRGB},
        {"buffer target", texture(NVN_TARGET_BUFFER, 37, 16, 1), VK_IMAGE_VIEW_TYPE_2D, 16, 1, 1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"zero size", texture(NVN_TARGET_2D, 37, 0, 0), VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM},
        {"main target scaled", texture(NVN_TARGET_2D, 37, 1280, 720, 1, 1, 0, COMPRESSIBLE), VK_IMAGE_VIEW_TYPE_2D, 1280, 720, 1, 1, 1, 1, 1,
         VK_FORMAT_R8G8B8A8_UNORM},
    };
    // tex_backend writes to the texture, so the const cases are copied. The vector is filled
    // before the first record is made, because growing it later would move textures the live list
    // points at.
    std::vector<NvnTexture> ts;
    for (const Case& c : cases) ts.push_back(c.t);
    for (size_t i = 0; i < ts.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        TexBackend* b = tex_backend(&ts[i]);
        ASSERT_NE(nullptr, b);
        EXPECT_NE(VK_NULL_HANDLE, b->image);
        EXPECT_EQ(b, ts[i].backend);
        EXPECT_EQ(b, tex_backend(&ts[i])) << "a second use keeps the record";
        EXPECT_EQ(c.view, b->view_type);
        EXPECT_EQ(c.w, b->width);
        EXPECT_EQ(c.h, b->height);
        EXPECT_EQ(c.d, b->depth);
        EXPECT_EQ(c.layers, b->layers);
        EXPECT_EQ(c.levels, b->levels);
        EXPECT_EQ(c.samples, b->samples);
        EXPECT_EQ(c.aspect, b->aspect);
        EXPECT_EQ(c.format, b->format);
        // Slots count from 1 in order of creation, which relies on the live list being empty when
        // the test starts.
        EXPECT_EQ((i32)i + 1, b->live_slot);
    }
    EXPECT_EQ(ts.size(), tex_live_count());
    EXPECT_EQ((int)ts.size(), vk_tex_live());
    EXPECT_GT(vk_tex_live_bytes(), 0u);
    // Row 13 is the ASTC case, so a row added above it shifts this index. The left side is
    // constant true: the record must be marked sRGB.
    EXPECT_EQ(135 >= 135, ts[13].backend->astc_srgb);
    // A 4 x 4 block gives 4 + 4 - 2 = 6.
    EXPECT_EQ(6, ts[13].backend->astc_w + ts[13].backend->astc_h - 2);
    // Every texture viewed as every kind a shader declares, and as a target: views or placeholders,
    // never a view Vulkan refuses.
    constexpr int KINDS = 7;
    for (size_t i = 0; i < ts.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // Kinds that do not suit the texture are asked for on purpose; the answer then must be a
        // placeholder and not null.
        for (int kind = 0; kind < KINDS; kind++) EXPECT_NE(VK_NULL_HANDLE, vk_view(&ts[i], nullptr, false, 0, kind)) << kind;
        // With 1 as the fourth argument, the 3D texture gets a null view while the other rows get
        // a handle, so callers of that form must be ready for null.
        bool three_d = cases[i].view == VK_IMAGE_VIEW_TYPE_3D;
        EXPECT_EQ(three_d, vk_view(&ts[i], nullptr, false, 1, 0) == VK_NULL_HANDLE);
    }
    renderer_flush();
    vk_textures_reset();  // while the textures live: the fixture's reset would reach them out of scope
}

TEST_F(TexBackendDisplay, AChangeOfAllocationScaleRecreatesScaledTargetsAtTheirNewSize) {
    // The flag is the one difference between the two textures, so it is what makes main scaled and
    // leaves plain at full size.
    NvnTexture main = texture(NVN_TARGET_2D, 37, 1280, 720, 1, 1, 0, COMPRESSIBLE);
    NvnTexture plain = texture(NVN_TARGET_2D, 37, 1280, 720);
    TexBackend* m = tex_backend(&main);
    TexBackend* p = tex_backend(&plain);
    ASSERT_TRUE(m->scaled);
    ASSERT_FALSE(p->scaled);
    VkImage before = m->image, plain_before = p->image;
    u32 gen = vk_view_gen();
    // The allocation scale differs per axis, so swapped axes would show: 1280 * 0.5 = 640 wide and
    // 720 * 0.75 = 540 high.
    renderer_set_alloc_scale(0.5f, 0.75f);
    renderer_set_scale(0.5f, 0.5f);
    // The record stays and its image is replaced, so a pointer to the record remains good while a
    // saved image handle or size does not.
    EXPECT_EQ(m, tex_backend(&main));
    EXPECT_NE(before, m->image);
    EXPECT_GT(vk_view_gen(), gen) << "views of the old image must not be reused";
    EXPECT_EQ(640u, m->width);
    EXPECT_EQ(540u, m->height);
    tex_backend(&plain);
    EXPECT_EQ(plain_before, p->image);
    EXPECT_EQ(1280u, p->width);
    float x, y;
    renderer_texture_fraction(&main, &x, &y);
    EXPECT_FLOAT_EQ(1.0f, x);  // drawn at 0.5 of an allocation of 0.5
    // The fraction is the drawing scale over the allocation scale, here about 0.667 of the image's
    // height.
    EXPECT_FLOAT_EQ(0.5f / 0.75f, y);
    // A texture that does not scale reports 1 whatever the global scale is, and so does a null
    // one.
    renderer_texture_scale(&plain, &x, &y);
    EXPECT_FLOAT_EQ(1.0f, x);
    renderer_texture_scale(nullptr, &x, &y);
    EXPECT_FLOAT_EQ(1.0f, y);
    EXPECT_EQ(1, vk_collect_dead()) << "the old image waits for the submission being recorded";
    EXPECT_EQ(0, settle());
    vk_textures_reset();  // while the textures live: the fixture's reset would reach them out of scope
}

TEST_F(TexBackendDisplay, DeadObjectsGoOnlyOnceTheirSubmissionCompleted) {
    NvnTexture a = texture(NVN_TARGET_2D, 37, 8, 8), b = texture(NVN_TARGET_2D, 37, 8, 8);
    tex_backend(&a);
    tex_backend(&b);
    // The number of the submission now being recorded, which decides when an object destroyed at
    // this point may go.
    u64 stamp_a = vk_pending_seq();
    backend_texture_destroyed(&a);
    EXPECT_EQ(nullptr, a.backend);
    // Destroying does not start a new submission, so the image waits for the same one as the
    // commands recorded so far.
    EXPECT_EQ(stamp_a, vk_pending_seq());
    EXPECT_EQ(1, vk_collect_dead()) << "nothing submitted since: the image stays";
    // Moves on to the next number, so that a and b wait for different submissions and can be told
    // apart below.
    renderer_submit();
    u64 stamp_b = vk_pending_seq();
    EXPECT_GT(stamp_b, stamp_a);
    backend_texture_destroyed(&b);
    // Waits for the first number alone; the submission b belongs to is still being recorded and
    // cannot have completed.
    vk_wait_seq(stamp_a);
    EXPECT_EQ(1, vk_collect_dead()) << "the first went with its submission, the second waits for the next";
    EXPECT_EQ(0, settle());
    // Destroying a texture that never got a record is accepted and leaves its pointer null.
    NvnTexture never = texture(NVN_TARGET_2D, 37, 8, 8);
    backend_texture_destroyed(&never);
    EXPECT_EQ(nullptr, never.backend);
}

TEST_F(TexBackendDisplay, FinalizingKeepsTheLiveListDenseAndARebootReleasesEverything) {
    std::vector<NvnTexture> ts(500, texture(NVN_TARGET_2D, 37, 4, 4));
    for (NvnTexture& t : ts) tex_backend(&t);
    ASSERT_EQ(500u, tex_live_count());
    // Removing the last entry leaves no gap and removing index 10 does, so both ways of shrinking
    // the list are covered.
    backend_texture_destroyed(&ts[499]);  // the last
    backend_texture_destroyed(&ts[10]);   // one in the middle
    ASSERT_EQ(498u, tex_live_count());
    // The list position and the number in the record must agree. An entry moved into the gap with
    // its old live_slot would fail here, and a later removal would then take out the wrong
    // texture.
    for (u32 i = 0; i < tex_live_count(); i++) ASSERT_EQ((i32)i + 1, tex_live_at(i)->backend->live_slot) << i;
    vk_textures_reset();
    EXPECT_EQ(0u, tex_live_count());
    EXPECT_EQ(0, vk_tex_live());
    EXPECT_EQ(0u, vk_tex_live_bytes());
    for (const NvnTexture& t : ts) ASSERT_EQ(nullptr, t.backend);
    // The count is 498 images from the reset plus the 2 destroyed above, with no submission in
    // between.
    EXPECT_EQ(500, vk_collect_dead()) << "objects the GPU may still use stay listed";
    EXPECT_EQ(0, settle());
}

TEST_F(TexBackendDisplay, TheViewCacheAnswersTheSameRequestWithTheSameViewUntilTheImageGoes) {
    // Several layers and levels, so that views can differ in both ranges.
    NvnTexture t = texture(NVN_TARGET_2D_ARRAY, 37, 16, 16, 4, 3);
    TexBackend* b = tex_backend(&t);
    // Zero is Vulkan's identity swizzle.
    const u32 id[4] = {0, 0, 0, 0};
    const u32 rgba1[4] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_ONE};
    VkImageView v = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D_ARRAY, b->format, 0, 3, 0, 4, id, VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_NE(VK_NULL_HANDLE, v);
    EXPECT_EQ(v, vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D_ARRAY, b->format, 0, 3, 0, 4, id, VK_IMAGE_ASPECT_COLOR_BIT));
    // srgb and opaque below each change one thing against this view, the format or the alpha
    // swizzle. Both must be part of the cache key, or one request would be answered with the
    // other's view.
    VkImageView layer = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 1, 1, 2, 1, id, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageView srgb = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_SRGB, 1, 1, 2, 1, id, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageView opaque = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 1, 1, 2, 1, rgba1, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_NE(v, layer);
    EXPECT_NE(layer, srgb);
    EXPECT_NE(layer, opaque);
    // Asked again after other views were made, so the cache has to hold several views per image
    // and not just the latest.
    EXPECT_EQ(layer, vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 1, 1, 2, 1, id, VK_IMAGE_ASPECT_COLOR_BIT));
    u32 gen = vk_view_gen();
    backend_texture_destroyed(&t);
    EXPECT_GT(vk_view_gen(), gen);
    // The repeated requests for v and layer must have created nothing, or the count would be
    // higher than 5.
    EXPECT_EQ(5, vk_collect_dead()) << "four views and the image wait for the submission being recorded";
    EXPECT_EQ(0, settle());
}

TEST_F(TexBackendDisplay, APresentedTexturesCachedViewGoesWithItsImage) {
    NvnTexture t = texture(NVN_TARGET_2D, 37, 16, 16);
    // rec holds a copy of the image handle, which still serves as a lookup key after the texture
    // has lost its record.
    PresentImage rec{};
    ASSERT_TRUE(tex_image_record(&t, 0, &rec));
    ASSERT_NE(VK_NULL_HANDLE, post_view(&rec));
    ASSERT_TRUE(post_view_cached(rec.image));
    backend_texture_destroyed(&t);
    // Checked before settle, so the view has to leave the cache when the texture is destroyed and
    // not when the image is finally freed.
    EXPECT_FALSE(post_view_cached(rec.image)) << "a later image with the same handle would get the old view";
    EXPECT_EQ(0, settle());
}

TEST_F(TexBackendDisplay, SamplersFollowTheNvnRecord) {
    struct Case {
        const char* what;
        // Filters 0 and 1 work without mipmaps while 4 and 5 use them, and that decides how the
        // LOD range is formed.
        u32 min_filter, mag_filter, wrap;
        float min_lod, max_lod, aniso;
        float border[4];
        // Without mipmaps the range is the minimum plus 0.25, so 2 to 10 becomes 2 to 2.25, and 0
        // to 0 becomes 0 to 0.25. With mipmaps the given maximum counts, but 5000 is cut to 1000
        // and a range of 3 to 1 becomes 3 to 3, as Vulkan requires the maximum not to lie below
        // the minimum.
        float want_min_lod, want_max_lod;
        VkSamplerAddressMode want_wrap;
        VkBorderColor want_border;
    };
    const Case cases[] = {
        {"linear without mipmaps spans a quarter level", 1, 1, 0, 2, 10, 1, {}, 2, 2.25f, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {"mipmapped max LOD is capped at 1000", 5, 1, 1, 0, 5000, 8, {}, 0, 1000, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {"max below min is raised to min", 4, 0, 6, 3, 1, 1, {}, 3, 3, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {"opaque white border", 0, 0, 4, 0, 0, 1, {1, 1, 1, 1}, 0, 0.25f, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
         VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvnSampler n{};
        n.min_filter = c.min_filter, n.mag_filter = c.mag_filter, n.wrap_s = n.wrap_t = n.wrap_r = c.wrap;
        n.min_lod = c.min_lod, n.max_lod = c.max_lod, n.max_anisotropy = c.aniso;
        memcpy(n.border_color, c.border, sizeof c.border);
        VkSamplerCustomBorderColorCreateInfoEXT border{};
        // Yields the description, where the adjusted values can be read; the sampler object itself
        // comes from vk_sampler below.
        VkSamplerCreateInfo si = vk_sampler_info(&n, 0, false, false, false, &border);
        EXPECT_FLOAT_EQ(c.want_min_lod, si.minLod);
        EXPECT_FLOAT_EQ(c.want_max_lod, si.maxLod);
        EXPECT_EQ(c.want_wrap, si.addressModeU);
        EXPECT_EQ(c.want_border, si.borderColor);
        VkSampler s = vk_sampler(&n);
        EXPECT_NE(VK_NULL_HANDLE, s);
        EXPECT_EQ(s, vk_sampler(&n)) << "made once for its state";
    }
    NvnSampler grey{};
    grey.wrap_s = 5;
    // Grey matches none of Vulkan's fixed float border colours, so it needs a custom one. The
    // fifth argument of vk_sampler_info permits that; without it the result falls back to
    // transparent black.
    const float half[4] = {0.5f, 0.5f, 0.5f, 1};
    memcpy(grey.border_color, half, sizeof half);
    VkSamplerCustomBorderColorCreateInfoEXT border{};
    EXPECT_EQ(VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, vk_sampler_info(&grey, 0, false, false, true, &border).borderColor);
    EXPECT_FLOAT_EQ(0.5f, border.customBorderColor.float32[0]);
    EXPECT_EQ(VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, vk_sampler_info(&grey, 0, false, false, false, &border).borderColor);
    EXPECT_NE(VK_NULL_HANDLE, vk_default_sampler(1));
    EXPECT_EQ(vk_default_sampler(1), vk_default_sampler(1));
    EXPECT_NE(vk_default_sampler(0), vk_default_sampler(1));
}

// A linear sampler without mipmaps whose state differs by its min LOD.
NvnSampler sampler_with_min_lod(float min_lod) {
    NvnSampler n{};
    n.min_filter = n.mag_filter = 1;
    n.wrap_s = n.wrap_t = n.wrap_r = 1;
    n.compare_func = 4;
    n.min_lod = min_lod, n.max_lod = 1000, n.max_anisotropy = 1;
    return n;
}

TEST_F(TexBackendDisplay, IdenticalSamplerStatesShareOneSamplerAndARebootReleasesThem) {
    // Taken as a baseline, so the count below does not depend on how many samplers are alive
    // already.
    const u32 before = vk_samplers_live();
    // c differs from a in the minimum LOD alone, which is enough to need a sampler of its own:
    // three records, two samplers.
    NvnSampler a = sampler_with_min_lod(0), b = a, c = sampler_with_min_lod(1);
    b.vk_sampler = 0x1234;  // a slot copy's handle field is not the state
    VkSampler sa = vk_sampler(&a);
    EXPECT_EQ(sa, vk_sampler(&b)) << "two slots of one state share a sampler";
    EXPECT_NE(sa, vk_sampler(&c));
    EXPECT_EQ(before + 2, vk_samplers_live());
    vk_textures_reset();
    EXPECT_EQ(0, settle());
    // Compared with zero and not with before, because the reset also drops samplers that were
    // alive when the test began.
    EXPECT_EQ(0u, vk_samplers_live()) << "a reboot leaves no sampler behind";
}

TEST_F(TexBackendDisplay, ASamplerSlotReRegisteredForeverStaysUnderTheDeviceLimit) {
    // A slot re-registered with a new state 32768 times (lavapipe's own limit), a submission every
    // 64: the samplers it no longer names go once the GPU is done with them. 4000 is the least a
    // Vulkan device must allow alive at once.
    constexpr u32 RENAMES = 32768, PER_SUBMISSION = 64, DEVICE_MINIMUM = 4000;
    const u32 before = vk_samplers_live();
    u32 most = 0;
    for (u32 i = 0; i < RENAMES; i++) {
        // i / 4096 runs from 0 to just under 8 in steps a float holds exactly, so no two of the
        // 32768 states are equal and none can share a sampler.
        NvnSampler slot = sampler_with_min_lod((float)i / 4096);
        ASSERT_NE(VK_NULL_HANDLE, vk_sampler(&slot));
        // Runs on the last index of each batch, 63, 127 and so on, which makes 512 rounds.
        if (i % PER_SUBMISSION == PER_SUBMISSION - 1) settle();
        // Keeps the highest count seen, since the final count alone would hide a build-up in the
        // middle of the run.
        most = std::max(most, vk_samplers_live() - before);
    }
    EXPECT_LT(most, DEVICE_MINIMUM);
    EXPECT_EQ(0u, vk_validation_messages());
}

// Reads level 0, layer 0 of a colour image back (4 bytes per texel).
std::vector<u8> read_back(const TexBackend* b) {
    // The copy below leaves the row length at 0, which means tightly packed rows, so width *
    // height * 4 bytes are enough.
    TransientAlloc rb = vk_readback((u64)b->width * b->height * 4);
    VkBufferImageCopy r{};
    r.bufferOffset = rb.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {b->width, b->height, 1};
    rec_vkCmdCopyImageToBuffer(vk_cmd(), b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    // Until here the copy is merely recorded; the mapped memory can be read once the flush has
    // submitted it and waited.
    renderer_flush();
    const u8* p = static_cast<const u8*>(rb.mapped);
    return std::vector<u8>(p, p + (size_t)b->width * b->height * 4);
}

// ITU-R BT.601, limited range, as bytes.
void bt601(int y, int u, int v, int rgb[3]) {
    double Y = (y - 16) / 219.0, U = (u - 128) / 224.0, V = (v - 128) / 224.0;
    double c[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
    // Clamping comes before the scaling to keep the result within a byte, and adding 0.5 makes the
    // cast round to nearest.
    for (int i = 0; i < 3; i++) rgb[i] = (int)(std::fmin(std::fmax(c[i], 0.0), 1.0) * 255.0 + 0.5);
}

TEST_F(TexBackendDisplay, Nv12FramesConvertWithinTwoOfBt601) {
    struct Case {
        const char* what;
        // tw and th are the target's size, fw and fh the frame's. They differ in the last case, a
        // 16 x 8 frame in a 32 x 16 target.
        u32 nvn_format, tw, th, fw, fh;
        u8 u, v;
        bool bgra;
    };
    const Case cases[] = {
        {"grey chroma, RGBA target", 37, 32, 16, 32, 16, 128, 128, false},
        {"reddish, RGBA target", 37, 32, 16, 32, 16, 90, 200, false},
        {"blueish, BGRA target", 153, 32, 16, 32, 16, 240, 16, true},
        {"sRGB BGRA target written through its UNORM view", 155, 32, 16, 32, 16, 60, 160, true},
        {"a new frame size replaces the planes; the frame fills the top-left", 37, 32, 16, 16, 8, 128, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvnTexture t = texture(NVN_TARGET_2D, c.nvn_format, c.tw, c.th);
        TexBackend* b = tex_backend(&t);
        // The chroma plane starts right after the luma rows: 32 * 16 = 512, and half as many bytes
        // again make a frame of 768.
        const u32 pitch = c.fw, chroma = pitch * c.fh;
        std::vector<u8> frame(nv12_frame_bytes(c.fh, pitch, chroma));
        ASSERT_EQ((size_t)pitch * c.fh * 3 / 2, frame.size());
        // The modulo keeps luma within 16 to 235, the limited range that bt601 expects.
        for (u32 y = 0; y < c.fh; y++)
            for (u32 x = 0; x < c.fw; x++) frame[y * pitch + x] = (u8)(16 + (x * 7 + y * 13) % 220);
        frame[0] = 16, frame[1] = 235;  // black and white
        // U and V alternate byte by byte. One pair fills the whole plane, so blending between
        // neighbouring chroma samples cannot shift the expected colour.
        for (u32 i = 0; i < pitch * (c.fh / 2); i += 2) frame[chroma + i] = c.u, frame[chroma + i + 1] = c.v;
        vk_convert_nv12(b, frame.data(), c.fw, c.fh, pitch, chroma);
        std::vector<u8> px = read_back(b);
        for (u32 y = 0; y < c.fh; y++)
            for (u32 x = 0; x < c.fw; x++) {
                int want[3];
                bt601(frame[y * pitch + x], c.u, c.v, want);
                // Rows of the image are tw texels apart even when the frame is narrower; stepping
                // by fw would read the wrong texels in the last case.
                const u8* p = &px[(y * c.tw + x) * 4];
                // BGRA targets store blue first, so red and blue are swapped back before the
                // comparison.
                int got[3] = {c.bgra ? p[2] : p[0], p[1], c.bgra ? p[0] : p[2]};
                for (int ch = 0; ch < 3; ch++) ASSERT_NEAR(want[ch], got[ch], 2) << x << "," << y << " ch " << ch;
                ASSERT_EQ(255, p[3]);
            }
        // t ends with this pass of the loop, so its record has to come off the live list here.
        backend_texture_destroyed(&t);
    }
}

TEST_F(TexBackendDisplay, Nv12FramesWhosePlanesDoNotFitAreSkipped) {
    NvnTexture t = texture(NVN_TARGET_2D, 37, 16, 8);
    TexBackend* b = tex_backend(&t);
    // 16 * 8 luma bytes and 64 chroma bytes; the chroma offset of 128 in the first call is
    // therefore the right one.
    std::vector<u8> frame(16 * 8 * 3 / 2, 200);
    vk_convert_nv12(b, frame.data(), 16, 8, 16, 128);
    std::vector<u8> before = read_back(b);
    // The values differ from the first frame's, so if one of the three calls below were accepted,
    // the picture would change.
    std::vector<u8> other(frame.size(), 60);
    vk_convert_nv12(b, other.data(), 16, 8, 8, 128);   // pitch below the width
    // The luma plane takes 16 * 8 = 128 bytes, so an offset of 64 would point into its fifth row.
    vk_convert_nv12(b, other.data(), 16, 8, 16, 64);   // chroma inside the luma rows
    // A chroma texel is a pair of bytes, so the offset has to be even.
    vk_convert_nv12(b, other.data(), 16, 8, 16, 129);  // chroma off a texel boundary
    EXPECT_EQ(before, read_back(b)) << "the target keeps the last good frame";
    vk_textures_reset();  // while the textures live: the fixture's reset would reach them out of scope
}

TEST_F(TexBackendDisplay, ScaledTargetsAreClearedOncePerFrameWhileDrawnBelowTheirAllocation) {
    NvnTexture main = texture(NVN_TARGET_2D, 37, 1280, 720, 1, 1, 0, COMPRESSIBLE);
    NvnTexture plain = texture(NVN_TARGET_2D, 37, 64, 64);
    EXPECT_FALSE(renderer_texture_frame_fresh(nullptr));
    EXPECT_FALSE(renderer_texture_frame_fresh(&main)) << "no record yet";
    // The allocation scale is still 1 from SetUp, so main is drawn into half of its image in each
    // direction.
    renderer_set_scale(0.5f, 0.5f);
    tex_backend(&main);
    tex_backend(&plain);
    // Asking uses up the answer: the first call returns true and later ones in the frame return
    // false, so a caller has to act on it at once.
    EXPECT_TRUE(renderer_texture_frame_fresh(&main));
    EXPECT_FALSE(renderer_texture_frame_fresh(&main)) << "once per frame";
    EXPECT_FALSE(renderer_texture_frame_fresh(&plain));
    EXPECT_FALSE(renderer_texture_level_fresh(&main)) << "first seen: no level change to clear for";
    EXPECT_FALSE(renderer_texture_level_fresh(&main));
    EXPECT_FALSE(renderer_texture_first_write(&main)) << "not presented";
    renderer_texture_mark_presented(&main);
    EXPECT_FALSE(renderer_texture_first_write(&main)) << "drawn at equal scales";
    // Width and height now scale differently, which the refusal above did not have; main is also
    // marked as owned by the GPU before the question is asked again.
    renderer_set_scale(0.5f, 0.75f);
    renderer_mark_gpu_owned(&main);
    EXPECT_TRUE(renderer_texture_first_write(&main));
    EXPECT_FALSE(renderer_texture_first_write(&main)) << "once per frame";
    EXPECT_TRUE(renderer_is_gpu_owned(&main));
    // The ownership mark belongs to one texture and must not spread to others that have a record.
    EXPECT_FALSE(renderer_is_gpu_owned(&plain));
    vk_textures_reset();  // while the textures live: the fixture's reset would reach them out of scope
}

}  // namespace
