// One synthetic settings page drawn in a window on a real device (lavapipe under validation, Xvfb)
// and compared with a reference image: the rows' pills, arrows, chevron, ring, values, labels and
// the description pane as the program draws them.
//
// Tolerance: a pixel differs when one of its channels differs by more than 24; at most 0.02 % of
// the pixels (46 of 640 x 360) may differ, room for text edges and the pieces' soft shading to
// move a little between Mesa versions while a row's arrows (about 240 pixels) may not go missing.
// ZV_UPDATE_REFERENCE=1 writes the shot over the reference in the source tree instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"
#include "ui/opt_rows.h"
#include "ui/plastic.h"
#include "ui/preview.h"

namespace {

constexpr int W = 640, H = 360;
constexpr int CHANNEL_TOLERANCE = 24;
constexpr double DIFFERING_PIXELS = 0.0002;
const char* const k_reference = ZV_SOURCE_DIR "/tests/fixtures/ui/widgets_page.png";
const char* const k_strip_reference = ZV_SOURCE_DIR "/tests/fixtures/ui/widgets_preview.png";

zvt::TempDir* g_dir;

const char* const k_quality[] = {"Low", "Medium", "High"};

struct Page {
    bool vsync = true, hdr = false;
    int quality = 2, limit = 30;
    float volume = 80;
    bool previewed = false;  // the quality row opens the live preview
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2((float)W, (float)H));
        ImGui::Begin("##shot", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                            ImGuiWindowFlags_NoBackground);
        rows();
        ImGui::End();
    }
    // The page itself, in the current window.
    void rows() {
        opt_begin("shot", 0.5f);
        opt_section("Display");
        opt_toggle("Vertical sync", &vsync, false, "Waits for the screen between frames.");
        opt_preview("Shadow quality", &quality, k_quality, 3, 1, "How soft the shadows are.", true, previewed);
        opt_slider("Volume", &volume, 0, 100, 5, 100, "%.0f%%", nullptr);
        opt_needs_next("Vertical sync", "Off");
        opt_disable_next();
        opt_toggle("HDR", &hdr, false, nullptr);
        opt_int("Frame limit", &limit, 0, 240, 10, 60, "%d fps", nullptr, "Off");
        opt_link("Controls", "Pad 1", nullptr);
        opt_radio("Windowed", true, nullptr);
        opt_button("Reset to defaults", nullptr);
        opt_end();
    }
};

// Draws one frame of body; saves the window at shot when given.
void frame(const std::function<void()>& body, const char* shot) {
    ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    ImGui::NewFrame();
    body();
    ImGui::Render();
    const float clear[4] = {0.12f, 0.10f, 0.08f, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    const float uv[4] = {0, 0, 1, 1};
    plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)W, (float)H, ImVec2(-1, -1), 0.5f);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    ASSERT_TRUE(vk_frame_end(shot));
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

class WidgetsDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_widgets_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        setenv("YQVUZURA_WINDOW", "640x360", 1);
        ui_window_init();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        delete g_dir;
    }
    void TearDown() override {
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
};

// Draws frames of body in a fresh context and compares the last with reference.
void shoot_and_compare(const std::function<void()>& body, const char* name, const char* reference) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)W, (float)H);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    ASSERT_TRUE(vk_imgui_backend_init());
    plastic_widgets(true);
    for (int i = 0; i < 3; i++) frame(body, nullptr);  // glyphs uploaded, layout settled
    std::string shot = (*g_dir) / name;
    frame(body, shot.c_str());
    plastic_widgets(false);
    vk_imgui_backend_shutdown();
    ImGui::DestroyContext(ctx);

    if (const char* u = getenv("ZV_UPDATE_REFERENCE"); u && *u && *u != '0') {
        ASSERT_TRUE(copy_file(shot, reference)) << reference;
        GTEST_SKIP() << "reference written: " << reference;
    }
    zvp::Rgba got, want;
    ASSERT_TRUE(zvp::read_png(shot, &got));
    ASSERT_TRUE(zvp::read_png(reference, &want)) << reference;
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    size_t differ = 0;
    for (u32 y = 0; y < got.h; y++)
        for (u32 x = 0; x < got.w; x++) {
            int d = 0;
            for (int c = 0; c < 3; c++) d = std::max(d, std::abs((int)got.at(x, y)[c] - (int)want.at(x, y)[c]));
            differ += d > CHANNEL_TOLERANCE;
        }
    EXPECT_LE((double)differ, DIFFERING_PIXELS * got.w * got.h)
        << differ << " pixels differ; the shot is " << shot << " (kept only while the test runs)";
}

}  // namespace

TEST_F(WidgetsDisplay, ASettingsPageLooksLikeItsReference) {
    Page page;
    shoot_and_compare([&] { page.draw(); }, "page.png", k_reference);
}

TEST_F(WidgetsDisplay, ThePreviewStripLooksLikeItsReference) {
    Page page;
    page.quality = 0;  // not the default: reset is on
    page.previewed = true;
    preview_open("Shadow quality", -1);
    shoot_and_compare([&] { preview_draw(0.5f, nullptr, nullptr, [&] { page.rows(); }); }, "strip.png",
                      k_strip_reference);
    preview_reset();
}
