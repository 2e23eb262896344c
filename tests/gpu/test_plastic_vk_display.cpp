// The plastic pieces on a real device (lavapipe under validation, Xvfb): each kind of piece drawn
// into a 256x256 image and compared with a CPU port of the shading, the small copy of the game
// image, its order before the pieces of its frame, and the piece pipeline across a format change.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"
#include "tests/gpu/plastic_port.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"
#include "ui/plastic.h"

// Pipelines alive, counted at the Vulkan calls.
static std::atomic<int> g_live_pipes{0};

// Calls that bind to this symbol are counted here and then passed to the function that
// vkGetDeviceProcAddr returns for the device. Calling vkCreateGraphicsPipelines by name instead
// would enter this wrapper again without end.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice dev, VkPipelineCache cache, uint32_t n,
                                                                   const VkGraphicsPipelineCreateInfo* info,
                                                                   const VkAllocationCallbacks* cb, VkPipeline* out) {
    auto real = (PFN_vkCreateGraphicsPipelines)vkGetDeviceProcAddr(dev, "vkCreateGraphicsPipelines");
    VkResult r = real(dev, cache, n, info, cb, out);
    // One call can create n pipelines, so n is added; a call that does not return VK_SUCCESS adds
    // nothing.
    if (r == VK_SUCCESS) g_live_pipes += (int)n;
    return r;
}

extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroyPipeline(VkDevice dev, VkPipeline p, const VkAllocationCallbacks* cb) {
    // Vulkan allows a null handle here, and none was counted at creation, so skipping it keeps the
    // count balanced.
    if (p) g_live_pipes--;
    auto real = (PFN_vkDestroyPipeline)vkGetDeviceProcAddr(dev, "vkDestroyPipeline");
    real(dev, p, cb);
}

namespace {

using pport::V2;
using pport::V4;

// Side of the targets, and the viewport size given to the pieces. The rectangles and sample points
// in the tests are written for 256, and so is the window size string in SetUpTestSuite.
constexpr u32 SIZE = 256;
zvt::TempDir* g_dir;

// Owned by the caller of make_target, half_image or flat_image, who hands it back to free_target;
// there is no destructor.
struct Target {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

Target make_target(VkFormat format) {
    Target t;
    t.format = format;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {SIZE, SIZE, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    // One usage set serves each role a target plays: drawn into, copied out by read_rgba, sampled
    // as the game image, and written by the upload in half_image or the clear in flat_image.
    ci.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.image, &t.mem, nullptr));
    vk_image_init_layout(vk_upload_cmd(), t.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &t.view));
    // Submits the initial layout change, so the image is ready for the uses that follow, which
    // name VK_IMAGE_LAYOUT_GENERAL.
    renderer_flush();
    return t;
}

// Flushes first because recorded commands may still use the view or the image, destroys the view
// before the image it refers to, then resets the handles to null.
void free_target(Target& t) {
    renderer_flush();
    vkDestroyImageView(g_vk.dev, t.view, nullptr);
    vmaDestroyImage(g_vk.vma, t.image, t.mem);
    t = Target{};
}

// The image's pixels as RGBA bytes (w x h, 4 bytes each), after everything recorded so far.
std::vector<u8> read_rgba(VkImage image, VkFormat format, u32 w, u32 h) {
    VkCommandBuffer cb = vk_cmd();
    // Makes the writes of earlier draws and clears visible to the copy; without it the buffer
    // could receive stale pixels.
    vk_full_barrier(cb);
    // Widening w to u64 first keeps the product from overflowing 32 bits. A 256x256 image needs
    // 262144 bytes.
    TransientAlloc rb = vk_readback((u64)w * h * 4);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    rec_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    // The copy has only been recorded so far. The mapped memory holds the pixels once the flush
    // has run it, so the memcpy must stay below this line.
    renderer_flush();
    std::vector<u8> px((size_t)w * h * 4);
    memcpy(px.data(), rb.mapped, px.size());
    // Swaps bytes 0 and 2 of each pixel, so that images of either channel order compare byte for
    // byte.
    if (format == VK_FORMAT_B8G8R8A8_UNORM)
        for (size_t i = 0; i < px.size(); i += 4) std::swap(px[i], px[i + 2]);
    return px;
}

struct Draw {
    // Floats in the order piece() fills them: 0-3 rectangle, 4-7 and 8-11 colours, 12-15 radius,
    // depth, gloss and kind, 16-17 w and q2, 20-21 viewport size, 22-23 mouse, 24 scale, 25 glare,
    // 26 has_bg. The tests read the mouse and glare back by index.
    float push[PLASTIC_PUSH_BYTES / 4];
    int sx, sy, sw, sh;  // scissor
};

// Records the pieces directly into the submission's command buffer, inside a rendering of the
// target cleared to transparent black, as the ImGui back end would.
void draw_into(const Target& t, const std::vector<Draw>& draws) {
    VkCommandBuffer cb = vk_cmd();
    VkRenderingAttachmentInfo at{};
    at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    at.imageView = t.view;
    at.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // The clear lets one target serve several draws in a row: nothing of the previous piece is
    // left to be counted or compared.
    at.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {SIZE, SIZE}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &at;
    rec_vkCmdBeginRendering(cb, &ri);
    // The pieces are recorded directly, so the queued begin has to be drained into the command
    // buffer first; otherwise they would land outside the rendering.
    rec_drain();
    for (const Draw& d : draws)
        vk_plastic_draw(cb, d.push, PLASTIC_PUSH_BYTES, d.sx, d.sy, d.sw, d.sh, (float)SIZE, (float)SIZE, 1);
    rec_vkCmdEndRendering(cb);
}

// Rebuilds the CPU port's input from the same push floats the GPU receives, so both sides shade
// identical numbers. Only floats 0 to 19 belong to the piece; mouse, scale and glare are passed to
// pport::shade separately.
pport::Piece piece_of(const Draw& d) {
    const float* p = d.push;
    return {{p[0], p[1], p[2], p[3]}, {p[4], p[5], p[6], p[7]}, {p[8], p[9], p[10], p[11]},
            {p[12], p[13], p[14], p[15]}, {p[16], p[17], p[18], p[19]}};
}

// A piece with the frame state: 256x256, the mouse, design scale 1, the theme's glare, no copy.
Draw piece(V4 rect, V4 col, V4 col2, float radius, float depth, float gloss, int kind, float w, float q2,
           V2 mouse = {-1, -1}, float has_bg = 0) {
    // The order here is the push layout itself, and the last four values are the scissor, which
    // starts as the full target.
    Draw d{{rect.x, rect.y, rect.z, rect.w, col.x, col.y, col.z, col.w, col2.x, col2.y, col2.z, col2.w, radius, depth,
            gloss, (float)kind, w, q2, 0, 0, (float)SIZE, (float)SIZE, mouse.x, mouse.y, 1, plastic_theme()->glare,
            has_bg, 0},
           0,
           0,
           (int)SIZE,
           (int)SIZE};
    return d;
}

V4 v4(const ImVec4& c) { return {c.x, c.y, c.z, c.w}; }

// Clamps and rounds as a store to an 8-bit UNORM target does: 0.5 becomes 127.5 and then 128, and
// 1.2 becomes 255.
u8 to8(float v) { return (u8)std::lround(pport::clampf(v, 0, 1) * 255.0f); }

// The window and device are set up once for the suite. Each test starts with an RGBA swapchain
// format set in g_vk, because the piece pipeline follows that format; tests that draw into the
// real window put saved_format back first.
class PlasticVkDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_plasticvk_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        // Has to be set before the window is created. With a window of SIZE by SIZE, a screenshot
        // pixel has the same coordinates as the piece drawn there.
        setenv("YQVUZURA_WINDOW", "256x256", 1);
        ui_window_init();
        const float uv[4] = {0, 0, 1, 1};
        // Begins a plastic frame without a game image, before any test draws pieces directly
        // through draw_into.
        plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)SIZE, (float)SIZE, ImVec2(-1, -1), 1);
        renderer_flush();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        // The process has already moved to the root folder, so it is not standing in the run
        // folder when the owner of that folder goes.
        delete g_dir;
    }
    void SetUp() override {
        saved_format = g_vk.sc_format;
        // The comparison reads bytes as they are stored: an 8-bit UNORM target.
        g_vk.sc_format = VK_FORMAT_R8G8B8A8_UNORM;
    }
    void TearDown() override {
        // Flushed before the count is read, so that messages raised by the last submission are
        // included.
        renderer_flush();
        g_vk.sc_format = saved_format;
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
    VkFormat saved_format;
};

struct KindCase {
    const char* what;
    Draw d;
    // Brightness behind the piece, as the CPU port takes it: 0 for black and 1 for white. These
    // pieces have has_bg 0, for which the port is given 1.
    float lum;
};

// Rectangles are left, top, right, bottom. The pill spans 100 to 150, so its radius of 25 is half
// its height and its ends are full half circles; its mouse position (120, 110) lies inside it.
std::vector<KindCase> kind_cases() {
    const PlasticTheme* t = plastic_theme();
    return {
        {"slab", piece({48, 48, 208, 176}, v4(t->panel), v4(t->panel_patch), 26, 14, 0.3f, PLASTIC_SLAB, 0, 0), 1},
        {"slab with patches",
         piece({48, 48, 208, 176}, v4(t->panel), v4(t->panel_patch), 26, 14, 0.3f, PLASTIC_SLAB, 0, 40), 1},
        {"inset", piece({40, 60, 216, 150}, v4(t->well), {0, 0, 0, 0}, 16, 8, 0, PLASTIC_INSET, 0, 0), 1},
        {"pill", piece({40, 100, 216, 150}, v4(t->row_hot), v4(t->rim_hot), 25, 6, 0.18f, PLASTIC_PILL, 4, 0.08f,
                       {120, 110}),
         1},
        {"ring", piece({30, 30, 226, 226}, v4(t->moulding), v4(t->moulding_stripe), 20, 7, 1, PLASTIC_RING, 13, 0),
         1},
    };
}

TEST_F(PlasticVkDisplay, EachKindMatchesTheCpuPortAndStaysInsideItsMargin) {
    Target t = make_target(VK_FORMAT_R8G8B8A8_UNORM);
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.what);
        draw_into(t, {c.d});
        std::vector<u8> px = read_rgba(t.image, t.format, SIZE, SIZE);
        pport::Piece p = piece_of(c.d);
        // The margin grows with the depth. For the slab, depth 14 gives 2.6 * 14 + 3 = 39.4, so
        // its left edge at 48 reaches out to 8.6, and columns 0 to 7 must stay blank.
        const float m = 2.6f * p.p.y + 3;
        int worst = 0, compared = 0, premul_bad = 0, outside = 0;
        for (u32 y = 0; y < SIZE; y++)
            for (u32 x = 0; x < SIZE; x++) {
                const u8* g = &px[((size_t)y * SIZE + x) * 4];
                // In premultiplied colour no channel exceeds alpha; the 1 allows for each channel
                // being rounded on its own.
                if (g[0] > g[3] + 1 || g[1] > g[3] + 1 || g[2] > g[3] + 1) premul_bad++;
                // A pixel counts as beyond only when its whole square is outside the grown
                // rectangle, hence x + 1 on the near sides and x on the far sides.
                bool beyond = x + 1 <= p.rect.x - m || x >= p.rect.z + m || y + 1 <= p.rect.y - m || y >= p.rect.w + m;
                if (beyond && (g[0] | g[1] | g[2] | g[3])) outside++;
                // The CPU port runs on every third column and row, 86 * 86 = 7396 pixels, to save
                // time. The two checks above still cover all pixels.
                if (x % 3 || y % 3) continue;
                // The half pixel moves the sample to the pixel's centre, where the GPU evaluates
                // the fragment.
                V4 e = pport::shade({x + 0.5f, y + 0.5f}, p, {c.d.push[22], c.d.push[23]}, 1, c.d.push[25], c.lum);
                const u8 want[4] = {to8(e.x), to8(e.y), to8(e.z), to8(e.w)};
                for (int k = 0; k < 4; k++) worst = std::max(worst, std::abs((int)g[k] - (int)want[k]));
                compared++;
            }
        EXPECT_LE(worst, 2) << "within 2/255 of the CPU port over " << compared << " pixels";
        EXPECT_EQ(premul_bad, 0) << "premultiplied: no channel above alpha";
        EXPECT_EQ(outside, 0) << "nothing beyond the rectangle grown by its margin";
    }
    free_target(t);
}

TEST_F(PlasticVkDisplay, TheRingsHoleIsClearAndTheScissorClips) {
    Target t = make_target(VK_FORMAT_R8G8B8A8_UNORM);
    const PlasticTheme* th = plastic_theme();
    Draw ring = piece({30, 30, 226, 226}, v4(th->moulding), v4(th->moulding_stripe), 20, 7, 1, PLASTIC_RING, 13, 0);
    draw_into(t, {ring});
    std::vector<u8> px = read_rgba(t.image, t.format, SIZE, SIZE);
    EXPECT_EQ(px[((size_t)128 * SIZE + 128) * 4 + 3], 0) << "well inside the hole nothing is drawn";
    // Column 36 is 6 pixels inside the ring's left edge at 30, within its width of 13, while (128,
    // 128) is 98 pixels from each edge.
    EXPECT_GT(px[((size_t)128 * SIZE + 36) * 4 + 3], 200) << "the ring itself";
    Draw clipped = piece({48, 48, 208, 176}, v4(th->row), v4(th->rim), 26, 6, 0.5f, PLASTIC_PILL, 4, 0.08f);
    // The scissor starts at x 0, so a width of 128 cuts the piece, which spans 48 to 208, at its
    // middle.
    clipped.sw = 128;
    draw_into(t, {clipped});
    px = read_rgba(t.image, t.format, SIZE, SIZE);
    int left = 0, right = 0;
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) (x < 128 ? left : right) += px[((size_t)y * SIZE + x) * 4 + 3] != 0;
    // About 80 columns by 128 rows of the piece lie left of the cut. Asking for 1000 pixels keeps
    // an empty image from passing the check on the right half.
    EXPECT_GT(left, 1000);
    EXPECT_EQ(right, 0) << "nothing right of the clip";
    free_target(t);
}

// A game image whose left half is black and right half white.
Target half_image() {
    Target img = make_target(VK_FORMAT_R8G8B8A8_UNORM);
    std::vector<u8> px((size_t)SIZE * SIZE * 4);
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            u8* p = &px[((size_t)y * SIZE + x) * 4];
            p[0] = p[1] = p[2] = x < SIZE / 2 ? 0 : 255;
            p[3] = 255;
        }
    // A 16-byte alignment satisfies the rule that the offset of a buffer-to-image copy is a
    // multiple of the 4-byte texel.
    TransientAlloc up = vk_transient_copy(px.data(), px.size(), 16);
    VkBufferImageCopy c{};
    c.bufferOffset = up.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {SIZE, SIZE, 1};
    rec_vkCmdCopyBufferToImage(vk_upload_cmd(), up.buffer, img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    renderer_flush();
    return img;
}

TEST_F(PlasticVkDisplay, TheSmallCopyOfAHalfBlackHalfWhiteImage) {
    Target img = half_image();
    const float uv[4] = {0, 0, 1, 1};
    plastic_frame_begin_vk(img.view, uv, (float)SIZE, (float)SIZE, ImVec2(-1, -1), 1);
    ASSERT_NE(vk_plastic_bg_image(), VK_NULL_HANDLE);
    // The copy is 64x32, so a texel stands for 4x8 image pixels. The edge at x = 128 falls between
    // columns 31 and 32, which lets the test ask for exact black or white.
    std::vector<u8> copy = read_rgba(vk_plastic_bg_image(), VK_FORMAT_R8G8B8A8_UNORM, 64, 32);
    int wrong = 0;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 64; x++) {
            const u8* p = &copy[((size_t)y * 64 + x) * 4];
            u8 want = x < 32 ? 0 : 255;
            wrong += p[0] != want || p[1] != want || p[2] != want || p[3] != 255;
        }
    EXPECT_EQ(wrong, 0);
    free_target(img);
}

// A game image of one grey level.
Target flat_image(u8 level) {
    Target img = make_target(VK_FORMAT_R8G8B8A8_UNORM);
    VkClearColorValue c{};
    // Dividing by 255 makes the UNORM store give back exactly the requested level.
    c.float32[0] = c.float32[1] = c.float32[2] = level / 255.0f;
    c.float32[3] = 1;
    VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rec_vkCmdClearColorImage(vk_cmd(), img.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
    renderer_flush();
    return img;
}

TEST_F(PlasticVkDisplay, TheSmallCopyIsCompleteBeforeThePiecesOfItsFrameSampleIt) {
    Target white = flat_image(255), black = flat_image(0);
    const PlasticTheme* th = plastic_theme();
    const float uv[4] = {0, 0, 1, 1};
    // This test draws into the window, so the piece pipeline must be made for the swapchain's real
    // format.
    g_vk.sc_format = saved_format;
    // The copy holds white from an earlier frame.
    plastic_frame_begin_vk(white.view, uv, (float)SIZE, (float)SIZE, ImVec2(-1, -1), 1);
    // Finishes the white copy before the next frame. If the black copy came too late, the piece
    // would sample white and the result would show it.
    renderer_flush();
    // A window frame whose caller takes its command buffer first (as the launcher does with
    // vk_frame_cmd), then begins the plastic frame over a black scene and draws a light piece
    // directly, as the ImGui back end does.
    const float clear[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    VkCommandBuffer cb = vk_frame_cmd();
    plastic_frame_begin_vk(black.view, uv, (float)SIZE, (float)SIZE, ImVec2(-1, -1), 1);
    Draw d = piece({48, 48, 208, 176}, v4(th->row_hot), v4(th->rim_hot), 20, 6, 0.5f, PLASTIC_PILL, 4, 0.08f,
                   {-1, -1}, 1);
    vk_plastic_draw(cb, d.push, PLASTIC_PUSH_BYTES, 0, 0, SIZE, SIZE, (float)SIZE, (float)SIZE, 1);
    std::string shot = (*g_dir) / "order.png";
    vk_frame_end(shot.c_str());
    renderer_flush();
    zvp::Rgba out;
    ASSERT_TRUE(zvp::read_png(shot, &out));
    pport::Piece p = piece_of(d);
    // The centre of pixel (128, 140), the one read from the screenshot below; it lies well inside
    // the piece.
    const V2 at{128.5f, 140.5f};
    V4 dark = pport::shade(at, p, {-1, -1}, 1, th->glare, 0);
    V4 light = pport::shade(at, p, {-1, -1}, 1, th->glare, 1);
    // The two expected values must differ by more than 10 levels, or the tolerance of 2 below
    // could not tell a black copy from a white one.
    ASSERT_GT(to8(light.x) - to8(dark.x), 10) << "the glare guard shows";
    const u8* g = out.at(128, 140);
    EXPECT_LE(std::abs((int)g[0] - (int)to8(dark.x)), 2) << "the piece saw this frame's black copy";
    free_target(white);
    free_target(black);
}

TEST_F(PlasticVkDisplay, AFormatChangeGivesANewPiecePipelineAndTheOldOneGoesOnceTheGpuIsDone) {
    Target a = make_target(VK_FORMAT_R8G8B8A8_UNORM);
    Target b = make_target(VK_FORMAT_B8G8R8A8_UNORM);
    const PlasticTheme* th = plastic_theme();
    Draw d = piece({48, 48, 208, 176}, v4(th->row), v4(th->rim), 20, 6, 0.5f, PLASTIC_PILL, 4, 0.08f);
    draw_into(a, {d});
    renderer_flush();
    // Removes pipelines retired by earlier tests, so that the live count taken next is a steady
    // baseline.
    vk_collect_dead();
    // The first number counts creations and only grows; the second also falls when a pipeline is
    // destroyed. Together they separate making a new pipeline from dropping the old one.
    const int made = vk_plastic_pipelines_made();
    const int live = g_live_pipes.load();
    g_vk.sc_format = VK_FORMAT_B8G8R8A8_UNORM;
    draw_into(b, {d});
    EXPECT_EQ(vk_plastic_pipelines_made(), made + 1);
    EXPECT_EQ(g_live_pipes.load(), live + 1) << "the old pipeline waits for the GPU";
    std::vector<u8> pa = read_rgba(a.image, a.format, SIZE, SIZE), pb = read_rgba(b.image, b.format, SIZE, SIZE);
    EXPECT_EQ(pa, pb) << "the same piece in either format";
    renderer_flush();
    vk_collect_dead();
    EXPECT_EQ(g_live_pipes.load(), live) << "then it is destroyed";
    free_target(a);
    free_target(b);
}

TEST_F(PlasticVkDisplay, APanelQueuedInAnImGuiFrameIsShadedThroughTheBackEnd) {
    g_vk.sc_format = saved_format;
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)SIZE, (float)SIZE);
    io.DeltaTime = 1.0f / 60;
    // Without a file name ImGui neither loads nor saves its settings, so the result does not
    // depend on a file.
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    ASSERT_TRUE(vk_imgui_backend_init());
    const float uv[4] = {0, 0, 1, 1};
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const ImVec4 col(0.5f, 0.4f, 0.3f, 1.0f), col2(0.9f, 0.8f, 0.6f, 1.0f);
    // The argument order differs from the push layout: radius 20, then colour, kind, depth 6 and
    // gloss 0.5. The expected piece below holds the same values regrouped.
    plastic_add(dl, ImVec2(48, 48), ImVec2(208, 176), 20, col, PLASTIC_PILL, 6, 0.5f, col2, 4, 0.08f);
    ImGui::Render();
    const float clear[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    // Must come before vk_imgui_render, which shades the piece queued in the draw list with this
    // frame's state.
    plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)SIZE, (float)SIZE, ImVec2(-1, -1), 1);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    std::string shot = (*g_dir) / "imgui.png";
    vk_frame_end(shot.c_str());
    renderer_flush();
    zvp::Rgba out;
    ASSERT_TRUE(zvp::read_png(shot, &out));
    pport::Piece p{{48, 48, 208, 176}, {col.x, col.y, col.z, col.w}, {col2.x, col2.y, col2.z, col2.w},
                   {20, 6, 0.5f, PLASTIC_PILL}, {4, 0.08f, 0, 0}};
    int worst = 0;
    // Steps of 9 pixels give 14 rows by 18 columns, 252 samples spread over the piece.
    for (int y = 50; y < 176; y += 9)
        for (int x = 50; x < 208; x += 9) {
            V4 e = pport::shade({x + 0.5f, y + 0.5f}, p, {-1, -1}, 1, plastic_theme()->glare, 1);
            // Over the opaque black clear: the premultiplied colour itself.
            const u8* g = out.at(x, y);
            for (int k = 0; k < 3; k++) worst = std::max(worst, std::abs((int)g[k] - (int)to8((&e.x)[k])));
        }
    EXPECT_LE(worst, 2);
    // The back end goes before the ImGui context it was set up with.
    vk_imgui_backend_shutdown();
    ImGui::DestroyContext(ctx);
}

}  // namespace
