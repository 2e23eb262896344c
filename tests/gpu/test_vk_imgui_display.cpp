// The Dear ImGui Vulkan back end on a real device (lavapipe under validation, Xvfb): ImGui frames
// drawn into a 256x256 window and read back from window screenshots, texture requests and pictures
// uploaded through the recorder, and nothing left behind when a context's back end goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"

using zvp::Rgba;

// Queue submissions made on the test's own thread (the UI thread): with the recorder on, every
// submission belongs to the recorder thread. The program's references resolve to these.
static std::atomic<int> g_ui_submits{0};
// Until the suite's setup stores an id here it equals the id of no running thread, so submissions
// made while the window comes up are not counted.
static std::thread::id g_ui_thread;

// The device's own entry is fetched with vkGetDeviceProcAddr, because calling vkQueueSubmit by
// name would come back into this wrapper without end. The wrappers below reach the real calls the
// same way.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                       VkFence fence) {
    if (std::this_thread::get_id() == g_ui_thread) g_ui_submits++;
    auto real = (PFN_vkQueueSubmit)vkGetDeviceProcAddr(g_vk.dev, "vkQueueSubmit");
    return real(queue, count, submits, fence);
}

// Waiting on a queue counts as a submission too: like vkQueueSubmit it needs the queue to itself,
// so a wait on the UI thread would break the rule that the recorder thread alone touches the
// queue.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue) {
    if (std::this_thread::get_id() == g_ui_thread) g_ui_submits++;
    auto real = (PFN_vkQueueWaitIdle)vkGetDeviceProcAddr(g_vk.dev, "vkQueueWaitIdle");
    return real(queue);
}

// Images alive, counted at the Vulkan calls themselves (the allocator's own count also moves with
// the transient ring, which grows under load).
static std::atomic<int> g_live_images{0};

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateImage(VkDevice dev, const VkImageCreateInfo* info,
                                                       const VkAllocationCallbacks* cb, VkImage* out) {
    auto real = (PFN_vkCreateImage)vkGetDeviceProcAddr(dev, "vkCreateImage");
    VkResult r = real(dev, info, cb, out);
    // A failed creation leaves nothing to destroy later, so counting it would keep the total one
    // too high for good.
    if (r == VK_SUCCESS) g_live_images++;
    return r;
}

extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroyImage(VkDevice dev, VkImage image, const VkAllocationCallbacks* cb) {
    // Vulkan allows destroying a null handle, which frees nothing, so it must not lower the count.
    if (image) g_live_images--;
    auto real = (PFN_vkDestroyImage)vkGetDeviceProcAddr(dev, "vkDestroyImage");
    real(dev, image, cb);
}

namespace {

zvt::TempDir* g_dir;
// Numbers the screenshots across the whole suite, so a frame never reads back the file of an
// earlier one.
int g_shot;

// Has to match the size given in YQVUZURA_WINDOW: the tests take ImGui coordinates as screenshot
// pixels, which holds only while the two are equal.
constexpr int WIN = 256;

int live_images() { return g_live_images.load(); }

// One ImGui context with the default font, sized to the window.
struct Context {
    ImGuiContext* ctx;
    Context() {
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2((float)WIN, (float)WIN);
        io.DeltaTime = 1.0f / 60;
        // Without a file name ImGui neither loads nor saves window settings, so one context cannot
        // influence the next.
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
    }
    // The back end goes first because its state hangs from the context's ImGuiIO. Tests that never
    // initialised it, or shut it down themselves, still pass through here, so the shutdown has to
    // accept a context without a back end.
    ~Context() {
        vk_imgui_backend_shutdown();
        ImGui::DestroyContext(ctx);
    }
};

// Draws one frame whose background list gets `draw` and returns the window's pixels; the back end
// renders under `turn` quarter turns.
template <typename F>
Rgba frame(F draw, int turn = 0) {
    ImGui::NewFrame();
    // The background list needs no ImGui window. The callback runs before the draw data is
    // recorded, so a texture it frees is still named by commands that vk_imgui_render has yet to
    // go through.
    draw(ImGui::GetBackgroundDrawList());
    ImGui::Render();
    const float black[4] = {0, 0, 0, 1};
    EXPECT_TRUE(vk_frame_begin(black));
    // Set for every frame, 0 included, so a turned frame does not leave its turn to the next one.
    vk_imgui_prerotation(turn);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    std::string path = (*g_dir) / ("shot" + std::to_string(g_shot++) + ".png");
    // The screenshot is read straight after this call, so the file has to be complete when it
    // returns.
    vk_frame_end(path.c_str());
    Rgba out;
    EXPECT_TRUE(zvp::read_png(path, &out)) << path;
    return out;
}

// Largest difference over red, green and blue; alpha is left out. {40, 100, 205} against {42, 99,
// 205} gives 2.
int diff(const u8* a, const u8* b) {
    int m = 0;
    for (int i = 0; i < 3; i++) m = std::max(m, std::abs((int)a[i] - (int)b[i]));
    return m;
}

// A 4x4 picture of distinct opaque colours.
Rgba picture4() {
    Rgba p;
    p.w = p.h = 4;
    p.px.resize(64);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            u8* t = p.at(x, y);
            // Red and green alone tell the texels apart: they move in steps of 60, far more than
            // the tolerance of 4 used on the screenshots. Texel (1, 2) is {100, 160, 105}.
            t[0] = (u8)(40 + 60 * x);
            t[1] = (u8)(40 + 60 * y);
            t[2] = (u8)(255 - 50 * (x + y));
            t[3] = 255;
        }
    return p;
}

class VkImguiDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder and the window are made once and shared by every test of the suite; what a
        // test sets up for itself is its own ImGui context and back end.
        g_dir = new zvt::TempDir(nullptr, "zv_vkimgui_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        setenv("YQVUZURA_WINDOW", "256x256", 1);
        ui_window_init();
        // The test bodies run on this same thread, so whatever they submit directly is what the
        // wrappers count.
        g_ui_thread = std::this_thread::get_id();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        delete g_dir;
    }
    // Runs after the test body's locals are destroyed, so messages caused by shutting the back end
    // down are caught as well as those from drawing.
    void TearDown() override {
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
};

TEST_F(VkImguiDisplay, AFrameWithAPictureIsDrawnWithAndWithoutDynamicVertexInput) {
    ASSERT_TRUE(g_vk.dyn_vertex) << "lavapipe offers dynamic vertex input";
    const u8 saved = g_vk.dyn_vertex;
    // Each round has its own Context, whose destructor shuts the back end down. With a back end
    // still alive the second init would return true without taking up the new setting.
    for (u8 dyn : {(u8)1, (u8)0}) {
        SCOPED_TRACE(dyn);
        // Has to be set before the init, which takes the choice over into yqs_imgui_dyn_vertex.
        g_vk.dyn_vertex = dyn;
        Context c;
        ASSERT_TRUE(vk_imgui_backend_init());
        EXPECT_EQ(yqs_imgui_dyn_vertex, (int)dyn);
        Rgba src = picture4();
        ImTextureID tex = vk_imgui_texture_rgba(src.px.data(), 4, 4);
        ASSERT_NE(tex, (ImTextureID)0);
        Rgba shot = frame([&](ImDrawList* dl) {
            // Four texels across 128 pixels make cells of 32 pixels, so texel (1, 2) is checked at
            // pixel (48, 80).
            dl->AddImage(tex, ImVec2(0, 0), ImVec2(128, 128));
            dl->AddRectFilled(ImVec2(160, 160), ImVec2(200, 200), IM_COL32(255, 128, 0, 255));
            dl->AddText(ImVec2(140, 20), IM_COL32_WHITE, "MMMM");
        });
        ASSERT_EQ(shot.w, (u32)WIN);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
                // The centre of each 32x32 cell samples its texel alone.
                EXPECT_LE(diff(shot.at(32 * x + 16, 32 * y + 16), src.at(x, y)), 4);
            }
        const u8 orange[3] = {255, 128, 0};
        EXPECT_LE(diff(shot.at(180, 180), orange), 1) << "a flat rectangle in its vertex colour";
        const u8 black[3] = {0, 0, 0};
        EXPECT_LE(diff(shot.at(220, 220), black), 0) << "nothing beyond the rectangle";
        int lit = 0;
        // The box starts at the text's left edge and two pixels above it, 40 wide and 18 high.
        // Asking for more than 20 bright pixels out of 720 proves glyphs are there without fixing
        // their shapes.
        for (int y = 18; y < 36; y++)
            for (int x = 140; x < 180; x++) lit += shot.at(x, y)[0] > 128;
        EXPECT_GT(lit, 20) << "the font atlas, made through texture requests, draws text";
        vk_imgui_texture_free(tex);
    }
    // g_vk is shared by the whole suite, so the device's real setting goes back for the later
    // tests.
    g_vk.dyn_vertex = saved;
}

TEST_F(VkImguiDisplay, UploadsOfTexturesAndPicturesNeverSubmitFromTheUiThread) {
    // With the recorder off, submissions would come from the calling thread and the count below
    // would mean nothing.
    ASSERT_TRUE(rec_on()) << "the recorder thread runs in this test";
    Context c;
    ASSERT_TRUE(vk_imgui_backend_init());
    // Cleared after the init, so the zero checked below covers the picture's upload, the atlas,
    // the frame itself and its screenshot.
    g_ui_submits = 0;
    Rgba src = picture4();
    ImTextureID tex = vk_imgui_texture_rgba(src.px.data(), 4, 4);
    frame([&](ImDrawList* dl) {
        dl->AddImage(tex, ImVec2(0, 0), ImVec2(64, 64));
        dl->AddText(ImVec2(100, 100), IM_COL32_WHITE, "upload the glyphs");
    });
    EXPECT_EQ(g_ui_submits.load(), 0) << "the font atlas and the picture went through the recorder";
    vk_imgui_texture_free(tex);
}

TEST_F(VkImguiDisplay, APictureFreedWhileAFrameUsesItGoesOnlyOnceTheGpuIsDone) {
    Context c;
    ASSERT_TRUE(vk_imgui_backend_init());
    Rgba src = picture4();
    // Makes the atlas image now, so that the counts below move only with the picture.
    frame([&](ImDrawList*) {});  // the font atlas
    int before = 0;
    // The first round lets the transient ring and the readback buffer settle.
    for (int round = 0; round < 2; round++) {
        // The flush comes before the collection: images wait for the GPU to finish, and the
        // baseline must not include leftovers of the previous round.
        renderer_flush();
        vk_collect_dead();
        before = live_images();
        ImTextureID tex = vk_imgui_texture_rgba(src.px.data(), 4, 4);
        // Two counts are followed here: the live pictures drop as soon as the picture is freed,
        // while the live images drop only once the GPU is done with it.
        EXPECT_EQ(vk_imgui_pictures_live(), 1);
        Rgba shot = frame([&](ImDrawList* dl) {
            // The picture has to be in the draw list before it is freed; this is the case where
            // the list names a picture already given up.
            dl->AddImage(tex, ImVec2(0, 0), ImVec2(64, 64));
            // Freed after being drawn into the frame being recorded, before it is submitted.
            vk_imgui_texture_free(tex);
            EXPECT_EQ(live_images(), before + 1) << "kept while the frame that draws it may run";
        });
        // The picture is 64 pixels wide here, so its first texel covers 16 and has its centre at
        // (8, 8).
        EXPECT_LE(diff(shot.at(8, 8), src.at(0, 0)), 4) << "the frame still drew it";
        EXPECT_EQ(vk_imgui_pictures_live(), 0);
    }
    renderer_flush();
    vk_collect_dead();
    EXPECT_EQ(live_images(), before) << "its image went once the GPU was done";
}

TEST_F(VkImguiDisplay, ShuttingTheBackEndDownLeavesNothingBehind) {
    Rgba src = picture4();
    auto cycle = [&] {
        Context c;
        EXPECT_TRUE(vk_imgui_backend_init());
        // Never freed by the test: the shutdown in Context's destructor has to release the picture
        // along with the atlas and the back end's other objects.
        ImTextureID tex = vk_imgui_texture_rgba(src.px.data(), 4, 4);
        frame([&](ImDrawList* dl) {
            dl->AddImage(tex, ImVec2(0, 0), ImVec2(64, 64));
            dl->AddText(ImVec2(100, 100), IM_COL32_WHITE, "a launcher run");
        });
    };
    cycle();  // the transient ring and the readback buffer settle
    renderer_flush();
    vk_collect_dead();
    // Taken after one whole cycle, so a second cycle that leaves even one image behind shows as a
    // difference.
    const int before = live_images();
    cycle();
    renderer_flush();
    vk_collect_dead();
    EXPECT_EQ(live_images(), before);
    EXPECT_EQ(vk_imgui_pictures_live(), 0);
}

TEST_F(VkImguiDisplay, InitTwiceInitialisesOnceAndCallsWithoutABackEndDoNothing) {
    Context c;
    // Both calls come before any init and must neither crash nor register a back end.
    vk_imgui_fonts_rebuild();
    vk_imgui_backend_shutdown();
    EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, nullptr);
    ASSERT_TRUE(vk_imgui_backend_init());
    void* bd = ImGui::GetIO().BackendRendererUserData;
    ASSERT_NE(bd, nullptr);
    // The second call still reports success, and the unchanged pointer below shows that it kept
    // the first back end's state instead of replacing it.
    EXPECT_TRUE(vk_imgui_backend_init());
    EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, bd);
    EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasTextures);
}

TEST_F(VkImguiDisplay, AFontRebuildRecreatesTheAtlasTextureThroughTheNextFrame) {
    Context c;
    ASSERT_TRUE(vk_imgui_backend_init());
    auto text = [](ImDrawList* dl) { dl->AddText(ImVec2(10, 10), IM_COL32_WHITE, "MMMM"); };
    // Gives the rebuild an existing atlas to replace; without this frame the second one would only
    // show a first upload.
    frame(text);
    vk_imgui_fonts_rebuild();
    Rgba shot = frame(text);
    int lit = 0;
    for (int y = 8; y < 26; y++)
        for (int x = 8; x < 50; x++) lit += shot.at(x, y)[0] > 128;
    EXPECT_GT(lit, 20);
}

// The library's vertex stage with the turn's cosine and sine at push offset 16.
const char* const k_turning_vert = R"GLSL(#version 450
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUV;
layout(location = 2) in vec4 aColor;
layout(push_constant) uniform P { vec2 uScale; vec2 uTranslate; vec2 uTurn; } pc;
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out struct { vec4 Color; vec2 UV; } Out;
void main() {
    Out.Color = aColor;
    Out.UV = aUV;
    vec2 p = aPos * pc.uScale + pc.uTranslate;
    gl_Position = vec4(p.x * pc.uTurn.x - p.y * pc.uTurn.y, p.x * pc.uTurn.y + p.y * pc.uTurn.x, 0.0, 1.0);
}
)GLSL";

TEST_F(VkImguiDisplay, AReplacementVertexShaderTurnsTheVerticesWithTheViewport) {
    u32 n = 0;
    u32* words = vk_glsl_to_spirv(k_turning_vert, 0, "turning.vert", &n);
    ASSERT_NE(words, nullptr);
    // The size is in bytes, hence four per SPIR-V word. The shader is handed over before the back
    // end's init, so the pipeline is built with it.
    ImGui_ImplVulkan_SetVertexShader(words, (size_t)n * 4);
    auto rect = [](ImDrawList* dl) {
        dl->AddRectFilled(ImVec2(160, 160), ImVec2(200, 200), IM_COL32(255, 128, 0, 255));
    };
    const u8 orange[3] = {255, 128, 0}, black[3] = {0, 0, 0};
    {
        Context c;
        ASSERT_TRUE(vk_imgui_backend_init());
        Rgba plain = frame(rect, 0);
        EXPECT_LE(diff(plain.at(180, 180), orange), 1) << "unturned where ImGui put it";
        // A quarter turn in a square window: (x, y) in clip space goes to (-y, x).
        Rgba turned = frame(rect, 1);
        // The rectangle's x range 160 to 200 becomes 256 - 200 = 56 to 256 - 160 = 96, while y
        // stays 160 to 200; (76, 180) is its new centre.
        EXPECT_LE(diff(turned.at(76, 180), orange), 1) << "turned a quarter";
        // The old place is black again, so the rectangle moved and was not drawn twice.
        EXPECT_LE(diff(turned.at(180, 180), black), 0);
    }
    // The replacement is global, so it is cleared for the later tests, and before the words it
    // points at are freed.
    ImGui_ImplVulkan_SetVertexShader(nullptr, 0);
    free(words);
}

TEST_F(VkImguiDisplay, WithoutAReplacementShaderATurnMovesTheScissorsButNotTheVertices) {
    Context c;
    ASSERT_TRUE(vk_imgui_backend_init());
    const u8 orange[3] = {255, 128, 0}, black[3] = {0, 0, 0};
    // Clipped to the top-left quarter: turned once, that clip lands in the top-right quarter, away
    // from the unturned rectangle.
    auto clipped = [](ImDrawList* dl) {
        dl->PushClipRect(ImVec2(0, 0), ImVec2(128, 128));
        dl->AddRectFilled(ImVec2(20, 20), ImVec2(100, 100), IM_COL32(255, 128, 0, 255));
        dl->PopClipRect();
    };
    // Shows that the rectangle is visible inside its clip, so the black pixel below can only come
    // from the turn.
    Rgba plain = frame(clipped, 0);
    EXPECT_LE(diff(plain.at(60, 60), orange), 1);
    // The turned clip starts at x = 256 - 0 - 128 = 128, so it covers x 128 to 255 and y 0 to 127,
    // while the vertices stay at x 20 to 100.
    Rgba turned = frame(clipped, 1);
    EXPECT_LE(diff(turned.at(60, 60), black), 0) << "the turned scissor no longer covers it";
}

}  // namespace

TEST(VkImgui, ImageCountIsFourBelowFourImagesElseOneMore) {
    struct Case {
        // The result is one more than the images but at least four: 2 gives 4 and not 3, and from
        // 3 upward adding one is enough.
        u32 images, count;
    } const cases[] = {{2, 4}, {3, 4}, {4, 5}, {5, 6}, {8, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.images);
        EXPECT_EQ(vk_imgui_image_count(c.images), c.count);
    }
}

TEST(VkImgui, ScissorsAndViewportsTurnWithThePreRotation) {
    // A 320 x 200 framebuffer; the rectangle (10, 20, 30, 40).
    struct Case {
        // Quarter turns of the output. The odd ones swap width and height, which is why the
        // expected offsets are written out: one turn gives x = 200 - 20 - 40 = 140 and y = 10,
        // three give x = 20 and y = 320 - 10 - 30 = 280.
        int quarter;
        VkRect2D scissor, whole;
        float vw, vh;
    } const cases[] = {
        {0, {{10, 20}, {30, 40}}, {{0, 0}, {320, 200}}, 320, 200},
        {1, {{200 - 20 - 40, 10}, {40, 30}}, {{0, 0}, {200, 320}}, 200, 320},
        {3, {{20, 320 - 10 - 30}, {40, 30}}, {{0, 0}, {200, 320}}, 200, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quarter);
        VkRect2D s = ImGui_ImplVulkan_YqsTurnScissor(c.quarter, 10, 20, 30, 40, 320, 200);
        EXPECT_EQ(s.offset.x, c.scissor.offset.x);
        EXPECT_EQ(s.offset.y, c.scissor.offset.y);
        EXPECT_EQ(s.extent.width, c.scissor.extent.width);
        EXPECT_EQ(s.extent.height, c.scissor.extent.height);
        // A rectangle over the whole framebuffer must still start at the origin after a turn, for
        // one quarter 200 - 0 - 200 = 0; otherwise part of the picture would be cut off.
        VkRect2D w = ImGui_ImplVulkan_YqsTurnScissor(c.quarter, 0, 0, 320, 200, 320, 200);
        EXPECT_EQ(w.offset.x, 0);
        EXPECT_EQ(w.offset.y, 0);
        EXPECT_EQ(w.extent.width, c.whole.extent.width);
        EXPECT_EQ(w.extent.height, c.whole.extent.height);
        VkViewport v = ImGui_ImplVulkan_YqsTurnViewport(c.quarter, 320, 200);
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.width, c.vw);
        EXPECT_EQ(v.height, c.vh);
        EXPECT_EQ(v.minDepth, 0.0f);
        EXPECT_EQ(v.maxDepth, 1.0f);
    }
}
