// In-between presents on a real device (lavapipe under validation, Xvfb) at a 144 Hz display
// rate: frames recorded through the interpolation hooks are presented through the real present
// path, whose in-between replays here stand in for the game's draws by painting the output and a
// history buffer. After every present both hold the real frame again.
#include <gtest/gtest.h>
#include <unistd.h>

#include "nvn/interp/interp.h"
#include "nvn/objects.h"
#include "gpu/present/frames.h"
#include "gpu/interp/present.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/present/seams.h"
#include "core/settings.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"

using zvp::Rgba;
using zvp::TestImage;

namespace {

std::vector<PresentImage*> g_painted;  // what a replay paints
int g_replays = 0;
// The game's textures and the test's images standing for them.
std::vector<std::pair<NvnTexture*, PresentImage*>> g_images;

void paint(PresentImage* img, float r, float g, float b) {
    vk_end_pass();
    VkClearColorValue c{};
    c.float32[0] = r;
    c.float32[1] = g;
    c.float32[2] = b;
    c.float32[3] = 1;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    rec_vkCmdClearColorImage(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    vk_full_barrier(cb);
}

}  // namespace

// The test's images stand for the textures; no render queue runs.
namespace {
PresentImage* image_of(NvnTexture* tex) {
    for (auto& [t, img] : g_images)
        if (t == tex) return img;
    return nullptr;
}
}  // namespace
PresentImage* tex_present_image(NvnTexture* tex) {
    PresentImage* img = image_of(tex);
    if (img) img->presented = 1;
    return img;
}
bool tex_image_record(NvnTexture* tex, int, PresentImage* out) {
    PresentImage* img = image_of(tex);
    if (img) *out = *img;
    return img != nullptr;
}
bool rq_on() { return false; }
bool rq_present_is_repeat() { return false; }
// An in-between replay that draws into the frame's targets.
void renderer_interp_replay() {
    g_replays++;
    for (PresentImage* img : g_painted) paint(img, 0, 0, 1);
}

namespace {

zvt::TempDir* g_dir;

Rgba solid(u32 w, u32 h, u8 r, u8 g, u8 b) {
    Rgba s;
    s.w = w;
    s.h = h;
    s.px.resize((size_t)w * h * 4);
    for (size_t i = 0; i < s.px.size(); i += 4) {
        s.px[i] = r;
        s.px[i + 1] = g;
        s.px[i + 2] = b;
        s.px[i + 3] = 255;
    }
    return s;
}

class InterpPresentDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("YQVUZURA_WINDOW", "640x360", 1);
        setenv("YQVUZURA_INTERP_HZ", "144", 1);
        // lavapipe on a loaded machine may not afford the in-betweens; the budget has tests of its own.
        setenv("YQVUZURA_INTERP_GPU_BUDGET", "0", 1);
        zvt::exec_display_suite_setup(&g_dir, "zv_interp_present_");
    }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void TearDown() override {
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
};

// A frame whose lists draw into a history buffer next to the output: the replays' paint never
// survives into the next game frame.
TEST_F(InterpPresentDisplay, TheOutputAndAHistoryBufferHoldTheRealFrameAfterTheInBetweens) {
    g_settings.frame_interp = true;
    Rgba out_px = solid(320, 180, 200, 40, 40), hist_px = solid(64, 64, 30, 220, 30);
    TestImage out = zvp::make_image(out_px), hist = zvp::make_image(hist_px);
    NvnTexture out_tex{}, hist_tex{};
    out_tex.depth = hist_tex.depth = out_tex.levels = hist_tex.levels = 1;
    g_images = {{&out_tex, &out.img}, {&hist_tex, &hist.img}};
    g_painted = {&out.img, &hist.img};
    zvt::ListWriter list(0x7180000000ull);
    u8* rt = list.rec(NVN_OP_RENDER_TARGETS, NVN_CMD_SIZE_TARGETS);
    NvnCmdTargets targets{};
    targets.color[0] = &hist_tex;
    memcpy(rt + NVN_CMD_PAYLOAD_AT, &targets, sizeof targets);
    list.rec(NVN_OP_END);

    float block[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const int frames = 8;
    for (int f = 0; f < frames; f++) {
        interp_list_submitted(list.handle());
        interp_draw(7, false);
        block[3] = 0.1f * f;
        interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, block, sizeof block, 0);
        backend_present(&out_tex);
        usleep(16000);
    }
    // The first frame opens recording, the second has nothing to blend with and the third starts
    // the interval: every later frame gets its one in-between at 144 Hz.
    EXPECT_EQ(g_replays, frames - 3);
    EXPECT_EQ(zvp::read_image(hist.img).px, hist_px.px) << "the history buffer was restored";
    EXPECT_EQ(zvp::read_image(out.img).px, out_px.px) << "the output holds the real frame";
    g_painted.clear();
    g_settings.frame_interp = false;
    backend_present(&out_tex);  // interpolation off again: nothing replayed
    EXPECT_EQ(g_replays, frames - 3);
    g_images.clear();
    zvp::free_image(out);
    zvp::free_image(hist);
}

}  // namespace
