// The present path end to end on a real device (lavapipe under validation, Xvfb): synthetic game
// images presented into a 640x360 window, read back from window screenshots and recorder captures,
// and compared with CPU references of the screen filters, FSR 1 and SMAA's edge detection.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "media/recorder_link.h"
#include "gpu/device/device.h"
#include "guest/code/cpu.h"
#include "guest/hle/hle.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/present/post.h"
#include "gpu/present/present.h"
#include "gpu/present/capture.h"
#include "gpu/present/seams.h"
#include "core/settings.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"

using zvp::Rgba;
using zvp::TestImage;

namespace {

// ---- A fake render queue and a slow fake video recorder ---------------------------------------

struct FakeQueue {
    // Guards items and stop. The one condition variable wakes both the producer waiting for an
    // empty queue and the worker waiting for an item or the stop, which is why notify_all is used.
    std::mutex lock;
    std::condition_variable cv;
    struct Item {
        NvnTexture* tex;
        u64 frame;
        bool repeat;
    };
    // Holds at most one entry. The worker leaves it at the front while presenting, so the producer
    // keeps waiting until that present has finished.
    std::deque<Item> items;
    bool on = false, stop = false, running_repeat = false;
    std::thread thread;
} g_rq;

// What is kept of each recorded frame: its middle pixel as RGBA, enough to tell which picture it
// shows, and its timestamp.
struct Captured {
    u8 centre[4];
    u64 t_ns;
};
// Guards g_captured and g_last_capture, which the recorder callback fills and the tests read.
std::mutex g_rec_lock;
std::atomic<bool> g_rec_on{false};
std::atomic<int> g_rec_sleep_us{0};
std::vector<Captured> g_captured;
Rgba g_last_capture;

}  // namespace

// The test's images are the "textures" the game presents.
PresentImage* tex_present_image(NvnTexture* tex) {
    // Undoes the cast the tests make when they pass a PresentImage as an NvnTexture pointer. Null
    // stays null, and a real image is marked as presented, which the first test checks.
    PresentImage* r = (PresentImage*)tex;
    if (r) r->presented = 1;
    return r;
}
namespace {
// The game's NVN window origin mode: 0 lower-left (flipped on the way to the window), 1 upper-left.
void set_origin(u32 mode) {
    // Static storage starts out zeroed, so only x[1], the register of the second argument, needs a
    // value before the call.
    static GuestCpu cpu;
    cpu.x[1] = mode;
    // Looks the function up by its NVN name, so the mode is changed by the same handler a game's
    // call would reach.
    GuestFn set = hle_lookup_impl("nvnDeviceSetWindowOriginMode");
    ASSERT_NE(set, nullptr);
    set(&cpu);
}
}  // namespace

bool rq_on() { return g_rq.on; }
bool rq_present_is_repeat() { return g_rq.running_repeat; }
// Returns once the item is queued, not once it is shown. Since the worker removes an item only
// after presenting it, a second call blocks until the first picture is done.
u64 rq_present(NvnTexture* tex, u64 frame, bool new_frame) {
    std::unique_lock<std::mutex> g(g_rq.lock);
    // A producer waits while the previous present is still queued.
    g_rq.cv.wait(g, [] { return g_rq.items.empty(); });
    g_rq.items.push_back({tex, frame, !new_frame});
    g_rq.cv.notify_all();
    return frame;
}

// The menu: when asked, draws two overlays into the frame, each a clear of a window rectangle.
std::atomic<int> g_menu_rects{0};
void fake_menu_render(VkCommandBuffer cmd, int, int) {
    // Rectangle 0 is red and covers x 10 to 60, rectangle 1 is green and covers x 110 to 160, both
    // at y 10 to 50. The overlay test samples (30, 30) and (130, 30), one inside each.
    for (int i = 0; i < g_menu_rects; i++) {
        // May give back cmd itself or a separate command buffer. The clear below picks its
        // recording path by comparing the two.
        VkCommandBuffer cb = vk_overlay_begin(cmd);
        VkClearAttachment a{};
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        a.clearValue.color.float32[0] = i == 0 ? 1.0f : 0.0f;
        a.clearValue.color.float32[1] = i == 0 ? 0.0f : 1.0f;
        a.clearValue.color.float32[3] = 1.0f;
        VkClearRect r{};
        vk_sc_rect(&r.rect, 10 + 100 * i, 10, 50, 40);
        r.layerCount = 1;
        if (cb == cmd) rec_vkCmdClearAttachments(cb, 1, &a, 1, &r);
        else vkCmdClearAttachments(cb, 1, &a, 1, &r);  // a secondary buffer is recorded directly
        vk_overlay_end(cmd, cb);
    }
}

// The initialisers are positional. Apart from ui_window_requests_apply and fake_menu_render the
// callbacks do nothing, and the event callback returns false.
const VkMenu k_fake_menu = {
    [](const SDL_Event*) { return false; }, ui_window_requests_apply, [](int*, int*) {}, [](SDL_Window*) {},
    [](SDL_Window*) {}, fake_menu_render, [] {},
};
// The comma expression registers the menu during static initialisation, before main and so before
// ui_window_init runs.
const bool g_fake_menu_set = (vk_set_menu(&k_fake_menu), true);

bool recorder_wants_frame() { return g_rec_on; }
void recorder_video_frame(const void* pixels, int w, int h, int stride, bool bgra, u64 t_ns) {
    // Sleeps before taking the lock, so a slow recorder delays its caller without blocking a test
    // that reads the captures.
    if (int us = g_rec_sleep_us) usleep((useconds_t)us);
    std::lock_guard<std::mutex> g(g_rec_lock);
    Rgba f;
    f.w = (u32)w;
    f.h = (u32)h;
    f.px.resize((size_t)w * h * 4);
    // Copies row by row because stride may be larger than the w * 4 bytes of a row; the stored
    // frame is tightly packed.
    for (int y = 0; y < h; y++) memcpy(f.at(0, y), (const u8*)pixels + (size_t)y * stride, (size_t)w * 4);
    // Brings both channel orders to RGBA, so the tests can compare captures with their source
    // images directly.
    ASSERT_TRUE(frame_pixels_to_rgba(f.px.data(), (u64)w * h,
                                     bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM));
    Captured c;
    memcpy(c.centre, f.at(w / 2, h / 2), 4);
    c.t_ns = t_ns;
    g_captured.push_back(c);
    // Moved last, since the centre pixel is taken from f just above.
    g_last_capture = std::move(f);
}

// The recorder the present path reaches through its registration is the one above.
void recorder_no_call() {}
void recorder_no_audio(int, const void*, u64, int, int, u32) {}
const RecorderLink k_test_recorder = {recorder_no_call, recorder_no_call, recorder_wants_frame, recorder_video_frame,
                                      recorder_no_audio};
[[maybe_unused]] const bool k_test_recorder_set = (recorder_link_set(&k_test_recorder), true);

namespace {

zvt::TempDir* g_dir;
int g_shot_n;

void fake_queue_start() {
    g_rq.on = true;
    // Cleared before the thread starts, so a stop left over from an earlier run cannot end the new
    // worker at once.
    g_rq.stop = false;
    g_rq.thread = std::thread([] {
        for (;;) {
            FakeQueue::Item it;
            {
                std::unique_lock<std::mutex> g(g_rq.lock);
                g_rq.cv.wait(g, [] { return g_rq.stop || !g_rq.items.empty(); });
                // Ends only when the queue is empty. An item still queued at the stop is presented
                // first, so no frame is lost.
                if (g_rq.items.empty()) return;
                // Copies the item and leaves it in the queue, which is what keeps the next
                // producer waiting.
                it = g_rq.items.front();
            }
            // Set before the present so that rq_present_is_repeat answers for the item being
            // handled.
            g_rq.running_repeat = it.repeat;
            // Runs with the lock released, so the present does not hold up a producer that wants
            // to look at the queue.
            backend_present_now(it.tex, it.frame);
            std::lock_guard<std::mutex> g(g_rq.lock);
            g_rq.items.pop_front();
            g_rq.cv.notify_all();
        }
    });
}

void fake_queue_stop() {
    {
        std::lock_guard<std::mutex> g(g_rq.lock);
        g_rq.stop = true;
        g_rq.cv.notify_all();
    }
    // Waits until the worker has handled what was queued; only then does rq_on stop reporting a
    // queue.
    g_rq.thread.join();
    g_rq.on = false;
}

// Smooth colour ramps with hard-edged discs: both flat areas and edges for the filters and FSR.
Rgba pattern(u32 w, u32 h, u32 seed) {
    Rgba s;
    s.w = w;
    s.h = h;
    s.px.resize((size_t)w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u8* p = s.at((int)x, (int)y);
            // Runs from 0 at the left to exactly 255 at the right, for example 639 * 255 / 639 at
            // width 640. Both sizes must be above 1, or the divisions would be by zero.
            p[0] = (u8)((x * 255) / (w - 1));
            p[1] = (u8)((y * 255) / (h - 1));
            // Jumps by 37 modulo 256 from one pixel to the next, which adds fine detail to the
            // smooth ramps.
            p[2] = (u8)(((x + y + seed) * 37) & 0xFF);
            double dx = (double)x - w * 0.4, dy = (double)y - h * 0.5;
            // A disc centred at 0.4 of the width and 0.5 of the height. At 640x360 that is (256,
            // 180) with a radius of 108. The grey is at most 249, so it fits a byte.
            if (dx * dx + dy * dy < (h * 0.3) * (h * 0.3)) p[0] = p[1] = p[2] = (u8)(200 + seed % 50);
            p[3] = 255;
        }
    return s;
}

// Repeatable for a given seed. Alpha is random as well, so results have to be compared with
// opaque(src) and not with src.
Rgba noise(u32 w, u32 h, u32 seed) {
    Rgba s;
    s.w = w;
    s.h = h;
    s.px.resize((size_t)w * h * 4);
    u32 v = seed * 2654435761u + 1;
    for (size_t i = 0; i < s.px.size(); i++) {
        // A linear congruential step that relies on unsigned wrap-around. The byte is taken from
        // the top bits, because the low bits of such a generator repeat after short periods.
        v = v * 1664525u + 1013904223u;
        s.px[i] = (u8)(v >> 24);
    }
    return s;
}

// Each request gets a new name, so a screenshot that was never written shows up as a failed read
// and not as an older picture.
std::string next_shot() { return *g_dir / ("shot_" + std::to_string(g_shot_n++) + ".png"); }

// Presents img through backend_present and returns the window screenshot.
Rgba present_shot(PresentImage* img) {
    std::string path = next_shot();
    // The request has to be in place before the present, which is the call that writes the
    // screenshot read back below.
    snprintf(g_window_shot_request, sizeof g_window_shot_request, "%s", path.c_str());
    backend_present((NvnTexture*)img);
    Rgba out;
    // EXPECT and not ASSERT, because a gtest ASSERT cannot return from a function that has a
    // result. If the read fails, the caller still gets a value.
    EXPECT_TRUE(zvp::read_png(path, &out)) << path;
    return out;
}

int max_diff(const Rgba& a, const Rgba& b) {
    // Two byte values differ by at most 255, so 999 marks a size mismatch and fails the tolerance
    // checks.
    if (a.w != b.w || a.h != b.h) return 999;
    int m = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        if (i % 4 != 3) m = std::max(m, std::abs((int)a.px[i] - (int)b.px[i]));
    return m;
}

// Takes a copy and leaves the source alone. The expected window and capture pixels have alpha 255
// whatever the source's alpha was.
Rgba opaque(Rgba s) {
    for (size_t i = 3; i < s.px.size(); i += 4) s.px[i] = 255;
    return s;
}

class PresentDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_present_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        // Set before the window is created. Most tests depend on this size, since a 640x360
        // picture then maps one to one and its bytes can be compared exactly.
        setenv("YQVUZURA_WINDOW", "640x360", 1);
        ui_window_init();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        delete g_dir;
    }
    void SetUp() override {
        // Settings are global, so each test starts with the filters, scaling, menu and recorder
        // off and changes just what it needs.
        g_settings.resolution = 0;
        g_settings.dynamic_resolution = false;
        g_settings.antialias = 0;
        g_settings.upscaler = 0;
        g_settings.screen_filter = 0;
        g_rec_on = false;
        g_menu_rects = 0;
        // Upper-left origin, so pictures are expected unflipped; the flip test changes it and the
        // next SetUp puts it back.
        set_origin(1);
        std::lock_guard<std::mutex> g(g_rec_lock);
        g_captured.clear();
    }
    void TearDown() override {
        // Ends the pending work first, so that validation messages it raises are part of the
        // count.
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
};

TEST_F(PresentDisplay, OneToOneIsBitExactInTheWindowAndTheRecording) {
    // The sRGB case shows that no transfer curve is applied on the way: a stored byte must come
    // out the same as with UNORM.
    for (VkFormat f : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB}) {
        SCOPED_TRACE((int)f);
        Rgba src = noise(640, 360, 7);
        TestImage img = zvp::make_image(src, f);
        g_rec_on = true;
        Rgba shot = present_shot(&img.img);
        g_rec_on = false;
        // Bit equality holds only without scaling, so a window of another size ends the test here.
        ASSERT_EQ(g_vk.sc_width, 640u);
        ASSERT_EQ(g_vk.sc_height, 360u);
        EXPECT_EQ(shot.px, opaque(src).px) << "stored values reach the window unchanged";
        EXPECT_EQ(img.img.presented, 1);
        // The capture reaches recorder_video_frame after the GPU work is done. Both the flush and
        // rec_collect come before the capture is read.
        renderer_flush();
        rec_collect();
        {
            std::lock_guard<std::mutex> g(g_rec_lock);
            ASSERT_FALSE(g_captured.empty());
            EXPECT_EQ(g_last_capture.px, opaque(src).px);
        }
        zvp::free_image(img);
    }
}

TEST_F(PresentDisplay, TwoMenuOverlaysInOneFrameBothReachTheWindowButNotTheRecording) {
    Rgba src = noise(640, 360, 13);
    TestImage img = zvp::make_image(src);
    g_menu_rects = 2;
    g_rec_on = true;
    Rgba shot = present_shot(&img.img);
    g_rec_on = false;
    renderer_flush();
    rec_collect();
    const u8* a = shot.at(30, 30);
    const u8* b = shot.at(130, 30);
    EXPECT_TRUE(a[0] == 255 && a[1] == 0 && a[2] == 0) << (int)a[0] << "," << (int)a[1] << "," << (int)a[2];
    EXPECT_TRUE(b[0] == 0 && b[1] == 255 && b[2] == 0) << (int)b[0] << "," << (int)b[1] << "," << (int)b[2];
    // The point (300, 200) is outside both overlay rectangles.
    EXPECT_EQ(memcmp(shot.at(300, 200), opaque(src).at(300, 200), 4), 0) << "the game image around them";
    std::lock_guard<std::mutex> g(g_rec_lock);
    EXPECT_EQ(g_last_capture.px, opaque(src).px) << "recordings never show the menu";
    zvp::free_image(img);
}

TEST_F(PresentDisplay, ADynamicPictureInALargerAllocationShowsOnlyThePicture) {
    // A 0.625 picture: the top-left 640x360 of a 1024x576 allocation, the rest never drawn.
    Rgba big = noise(1024, 576, 17);
    Rgba picture;
    picture.w = 640;
    picture.h = 360;
    picture.px.resize(640 * 360 * 4);
    // Takes the first 2560 bytes of each 4096-byte row, which is the top-left 640 columns.
    for (int y = 0; y < 360; y++) memcpy(picture.at(0, y), big.at(0, y), 640 * 4);
    TestImage img = zvp::make_image(big);
    img.img.scaled = 1;
    // 0.625 of 1024 is 640 and 0.625 of 576 is 360, so the drawn part fills the window one to one
    // and the comparison can be exact.
    img.img.drawn_x = img.img.drawn_y = 0.625f;
    img.img.alloc_x = img.img.alloc_y = 1.0f;
    Rgba shot = present_shot(&img.img);
    EXPECT_EQ(shot.px, opaque(picture).px);
    zvp::free_image(img);
}

TEST_F(PresentDisplay, ALowerLeftOriginIsFlipped) {
    Rgba src = noise(640, 360, 21);
    TestImage img = zvp::make_image(src);
    set_origin(0);
    Rgba shot = present_shot(&img.img);
    Rgba want = opaque(src);
    // Row 0 of the expected image is row 359 of the source; columns keep their place, since only
    // the vertical axis is mirrored.
    for (int y = 0; y < 360; y++) memcpy(want.at(0, y), opaque(src).at(0, 359 - y), 640 * 4);
    EXPECT_EQ(shot.px, want.px);
    zvp::free_image(img);
}

TEST_F(PresentDisplay, ScreenFiltersMatchTheirPalettes) {
    Rgba src = pattern(640, 360, 3);
    TestImage img = zvp::make_image(src);
    for (int f = 1; f <= 3; f++) {
        SCOPED_TRACE(f);
        g_settings.screen_filter = f;
        Rgba shot = present_shot(&img.img);
        ASSERT_EQ(shot.w, 640u);
        size_t off = 0;
        for (int y = 0; y < 360; y++)
            for (int x = 0; x < 640; x++) {
                const u8* p = shot.at(x, y);
                // The picture is shown at its own size, so the reference can be computed from the
                // source texel at the same position.
                zvp::V3 want = zvp::screen_filter(zvp::texel(src, x, y), f);
                int d = std::max({std::abs(p[0] - (int)std::lround(want.r * 255)),
                                  std::abs(p[1] - (int)std::lround(want.g * 255)),
                                  std::abs(p[2] - (int)std::lround(want.b * 255))});
                // Counted and not failed at once. Fewer than 640 * 360 / 200 = 1152 pixels, half a
                // percent, may be off by more than one level.
                if (d > 1) off++;
                if (f == 3) {
                    ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
                }
                if (f == 2) {
                    for (int c = 0; c < 3; c++) {
                        // Filter 2 leaves six levels per channel, the multiples of 51. The
                        // expression finds the nearest: 101 gives 126 / 51 = 2 and so 102, which
                        // passes, while 100 also gives 102 and fails by 2.
                        ASSERT_LE(std::abs(p[c] - 51 * ((p[c] + 25) / 51)), 1) << x << "," << y;
                    }
                }
                if (f == 1) {
                    static const int pal[4][3] = {{15, 56, 15}, {48, 98, 48}, {139, 172, 15}, {155, 188, 15}};
                    bool any = false;
                    for (auto& q : pal)
                        any |= std::abs(p[0] - q[0]) <= 1 && std::abs(p[1] - q[1]) <= 1 && std::abs(p[2] - q[2]) <= 1;
                    ASSERT_TRUE(any) << x << "," << y;
                }
            }
        // Pixels right on a quantisation step may round the other way on the GPU.
        EXPECT_LT(off, 640u * 360 / 200) << "pixels off the CPU reference";
    }
    zvp::free_image(img);
}

TEST_F(PresentDisplay, FsrFoldedIntoThePresentMatchesTheCpuReference) {
    g_settings.upscaler = 2;
    // Half the window's size in each direction, so the present has to scale by two.
    Rgba src = pattern(320, 180, 11);
    TestImage img = zvp::make_image(src);
    Rgba shot = present_shot(&img.img);
    // The reference runs in two steps like FSR itself: EASU scales the whole picture up, then RCAS
    // sharpens each pixel of that result.
    Rgba e = zvp::easu(src, 320, 180, 640, 360);
    Rgba want = e;
    for (int y = 0; y < 360; y++)
        for (int x = 0; x < 640; x++) {
            zvp::V3 c = zvp::rcas_at(e, x, y, 0.8705506);
            u8* p = want.at(x, y);
            // Sharpening can push a value outside 0 to 1, so it is clamped before it is turned
            // into a byte.
            p[0] = (u8)std::lround(std::clamp(c.r, 0.0, 1.0) * 255);
            p[1] = (u8)std::lround(std::clamp(c.g, 0.0, 1.0) * 255);
            p[2] = (u8)std::lround(std::clamp(c.b, 0.0, 1.0) * 255);
        }
    EXPECT_LE(max_diff(shot, want), 2);
    // Upscaled, not just stretched: the result differs from a plain bilinear present somewhere.
    EXPECT_GT(max_diff(shot, e), 0);
    zvp::free_image(img);
}

TEST_F(PresentDisplay, FsrWithACropRunsRcasAsItsOwnPassAndMatchesTheCpuReference) {
    g_settings.upscaler = 2;
    Rgba src = pattern(320, 180, 5);
    TestImage img = zvp::make_image(src);
    static const float black[4] = {0, 0, 0, 1};
    // The frame is driven by hand here, because the crop is given in the push data passed to
    // vk_present_draw.
    ASSERT_TRUE(vk_frame_begin(black));
    // The second group selects the picture's middle: it starts at a quarter in each direction and
    // is half as wide and high.
    PresentPush push{{0, 0, 0, 0}, {0.25f, 0.25f, 0.5f, 0.5f}};
    vk_present_draw(vk_cmd(), &img.img, 0, 0, 640, 360, &push);
    std::string path = next_shot();
    ASSERT_TRUE(vk_frame_end(path.c_str()));
    Rgba shot;
    ASSERT_TRUE(zvp::read_png(path, &shot));
    // Half the picture fills 640x360, so the whole one is scaled to 1280x720.
    Rgba e = zvp::easu(src, 320, 180, 1280, 720);
    Rgba want;
    want.w = 640;
    want.h = 360;
    want.px.assign(640 * 360 * 4, 255);
    for (int y = 0; y < 360; y++)
        for (int x = 0; x < 640; x++) {
            // The crop starts at 0.25 * 1280 = 320 and 0.25 * 720 = 180 in the scaled picture.
            // Sharpening reads neighbours from the full picture, including those just outside the
            // crop.
            zvp::V3 c = zvp::rcas_at(e, x + 320, y + 180, 0.8705506);
            u8* p = want.at(x, y);
            p[0] = (u8)std::lround(std::clamp(c.r, 0.0, 1.0) * 255);
            p[1] = (u8)std::lround(std::clamp(c.g, 0.0, 1.0) * 255);
            p[2] = (u8)std::lround(std::clamp(c.b, 0.0, 1.0) * 255);
        }
    EXPECT_LE(max_diff(shot, want), 2);
    zvp::free_image(img);
}

// A silhouette rasterised without anti-aliasing, and its exact per-pixel coverage.
struct EdgeScene {
    Rgba aliased, coverage;
};
using Inside = bool (*)(double x, double y);
// A shallow and a steep line, found by SMAA's orthogonal searches.
bool shallow_and_steep(double x, double y) { return y > 0.27 * x + 60 || x > 0.4 * y + 420; }
EdgeScene edge_scene(u32 w, u32 h, Inside inside = shallow_and_steep) {
    EdgeScene s;
    s.aliased.w = s.coverage.w = w;
    s.aliased.h = s.coverage.h = h;
    s.aliased.px.resize((size_t)w * h * 4);
    s.coverage.px.resize((size_t)w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            int n = 0;
            // Tests 16x16 points, each at the centre of its cell in the pixel; n out of 256 is the
            // covered share.
            for (int sy = 0; sy < 16; sy++)
                for (int sx = 0; sx < 16; sx++) n += inside(x + (sx + 0.5) / 16, y + (sy + 0.5) / 16);
            // The aliased image looks at the pixel's centre alone, which is what produces the hard
            // steps.
            u8 a = inside(x + 0.5, y + 0.5) ? 230 : 20;
            // Blends the same two greys by coverage: n = 0 gives 20, n = 128 gives 125 and n = 256
            // gives 230.
            u8 c = (u8)std::lround(20 + 210.0 * n / 256);
            u8* p = s.aliased.at((int)x, (int)y);
            p[0] = p[1] = p[2] = a;
            p[3] = 255;
            u8* q = s.coverage.at((int)x, (int)y);
            q[0] = q[1] = q[2] = c;
            q[3] = 255;
        }
    return s;
}

// Mean difference per pixel of the red channel, which is enough because the scenes are grey. Both
// images must have the same size, as the loop runs over the first one's.
double mean_error(const Rgba& a, const Rgba& b) {
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) sum += std::abs((int)a.px[i] - (int)b.px[i]);
    return sum / (a.px.size() / 4);
}

TEST_F(PresentDisplay, SmaaFindsTheReferenceEdgesAndMovesTowardsTrueCoverage) {
    g_settings.antialias = 1;
    EdgeScene sc = edge_scene(640, 360);
    TestImage img = zvp::make_image(sc.aliased);
    Rgba shot = present_shot(&img.img);
    // Fetched after the present, when it holds the edges found for the picture just shown.
    PresentImage* edges = post_image(POST_SMAA_EDGES, 640, 360);
    ASSERT_NE(edges, nullptr);
    Rgba got = zvp::read_image(*edges);
    auto want = zvp::smaa_edges(sc.aliased);
    int wrong = 0, found = 0;
    for (int y = 0; y < 360; y++)
        for (int x = 0; x < 640; x++) {
            // Red marks an edge on the pixel's left side and green one on its top, matching the
            // first and second member of the reference pair.
            bool l = got.at(x, y)[0] > 127, t = got.at(x, y)[1] > 127;
            auto w = want[(size_t)y * 640 + x];
            wrong += (l != w.first) + (t != w.second);
            found += l + t;
        }
    EXPECT_EQ(wrong, 0);
    // Makes sure the scene really has edges, since two empty results would also agree.
    EXPECT_GT(found, 600);
    // Both errors are measured against the exact coverage, so the image must get closer to the
    // true shape and not merely change.
    double before = mean_error(sc.aliased, sc.coverage), after = mean_error(shot, sc.coverage);
    RecordProperty("smaa_error_before", std::to_string(before));
    RecordProperty("smaa_error_after", std::to_string(after));
    // Measured on lavapipe: 0.162 -> 0.037 levels per pixel on average.
    EXPECT_LT(after, before * 0.5) << "before " << before << " after " << after;
    zvp::free_image(img);
}

TEST_F(PresentDisplay, SmaaSmoothsNearDiagonalLinesThroughItsDiagonalSearch) {
    g_settings.antialias = 1;
    // Lines close to 45 degrees: staircases of one-pixel steps that the orthogonal searches alone
    // treat as a row of tiny corners.
    EdgeScene sc = edge_scene(640, 360, [](double x, double y) { return y > 1.04 * x - 100 && y < 0.96 * x + 60; });
    TestImage img = zvp::make_image(sc.aliased);
    Rgba shot = present_shot(&img.img);
    // The limit of 0.6 lies between the measured ratio with the diagonal search, about 0.50, and
    // 0.71 without it, so the test fails if that search stops working.
    double before = mean_error(sc.aliased, sc.coverage), after = mean_error(shot, sc.coverage);
    RecordProperty("smaa_diag_error_before", std::to_string(before));
    RecordProperty("smaa_diag_error_after", std::to_string(after));
    // Measured on lavapipe: 0.199 -> 0.099; without the diagonal search 0.142 (0.71 of before).
    EXPECT_LT(after, before * 0.6) << "before " << before << " after " << after;
    zvp::free_image(img);
}

TEST_F(PresentDisplay, SmaaGivesTheSameImageWithAndWithoutTheStencil) {
    g_settings.antialias = 1;
    EdgeScene sc = edge_scene(640, 360);
    TestImage img = zvp::make_image(sc.aliased);
    // The flag is part of the shared device state, so the value found here is put back for the
    // tests that follow.
    u8 saved = g_vk.smaa_stencil;
    g_vk.smaa_stencil = 1;
    Rgba with = present_shot(&img.img);
    g_vk.smaa_stencil = 0;
    Rgba without = present_shot(&img.img);
    g_vk.smaa_stencil = saved;
    EXPECT_EQ(with.px, without.px);
    zvp::free_image(img);
}

// Staircases of 26-pixel steps, one pixel apart: every step is a Z whose ends are one crossing edge
// up and one down, with no corner next to it. A pixel at distances (l, r) from the step's ends
// takes its two weights from the area table's texel at (sqrt(l), sqrt(r)); where both are whole
// numbers the bilinear fetch lands on the texel's centre and the weights are its bytes exactly.
constexpr int STEP = 26, STEP_X0 = 100, STEP_Y0 = 150, STEPS = 8;
// The edge drops by one row every 26 columns: columns 100 to 125 start at row 150, 126 to 151 at
// row 151, and from 308 on it stays at 158. The clamp makes both ends plain horizontal lines.
bool shallow_steps(double x, double y) {
    return y >= STEP_Y0 + std::clamp(std::floor((x - STEP_X0) / STEP), 0.0, (double)STEPS);
}
// Swapping the coordinates mirrors the staircase on the diagonal, so the same distances apply to
// left edges instead of top edges.
bool steep_steps(double x, double y) { return shallow_steps(y, x); }

TEST_F(PresentDisplay, SmaaWeightsOfAStaircaseAreThePublishedAreaTexelsAtTheRootsOfTheDistances) {
    g_settings.antialias = 1;
    // Bytes of the published area texture (SMAA's AreaTex.h, pattern of crossing edges 1 and 3,
    // subsample 0) at distances whose roots are whole: (left, right) -> (first, second byte).
    struct Texel {
        int left, right;
        u8 first, second;
    };
    // The two distances add up to 25 because a step has 26 pixels: a pixel 9 from one end is 16
    // from the other. Their roots are 0, 3, 4 and 5.
    const Texel k_published[] = {{0, 25, 0x00, 0x7a}, {9, 16, 0x00, 0x22}, {16, 9, 0x22, 0x00}, {25, 0, 0x7a, 0x00}};
    for (const Texel& t : k_published) {
        int sl = (int)std::lround(std::sqrt(t.left)), sr = (int)std::lround(std::sqrt(t.right));
        // Each edge pattern has a block of 16x16 texels, and a texel has two bytes. For (9, 16)
        // the roots are 3 and 4, so this is row 3 * 16 + 4 = 52 and column 16 + 3 = 19.
        size_t i = ((size_t)(3 * 16 + sr) * SMAA_AREA_W + (size_t)(1 * 16 + sl)) * 2;
        // Checks the table in memory first, so that a wrong table is told apart from a shader that
        // reads the wrong place.
        EXPECT_EQ((int)smaa_area_tex[i], (int)t.first) << t.left << "," << t.right;
        EXPECT_EQ((int)smaa_area_tex[i + 1], (int)t.second) << t.left << "," << t.right;
    }
    struct Case {
        const char* what;
        Inside inside;
        bool steep;  // steps run down the screen: the weights of left edges (third and fourth bytes)
    };
    const Case k_cases[] = {{"shallow steps", shallow_steps, false}, {"steep steps", steep_steps, true}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EdgeScene sc = edge_scene(640, 360, c.inside);
        TestImage img = zvp::make_image(sc.aliased);
        // Called for its side effect: it fills the weights image read next. The screenshot itself
        // is not needed.
        present_shot(&img.img);
        PresentImage* weights = post_image(POST_SMAA_WEIGHTS, 640, 360);
        ASSERT_NE(weights, nullptr);
        Rgba got = zvp::read_image(*weights);
        // The steps with a step on either side (the first and last end in plain lines).
        for (int k = 1; k < STEPS; k++)
            for (const Texel& t : k_published) {
                // For step 2 and left 9 this is 100 + 52 + 9 = 161 along and row 152 across, the
                // first row inside the shape there. The steep case swaps the two.
                int along = STEP_X0 + STEP * k + t.left, across = STEP_Y0 + k;
                const u8* p = c.steep ? got.at(across, along) : got.at(along, across);
                int ch = c.steep ? 2 : 0;
                EXPECT_EQ((int)p[ch], (int)t.first) << "step " << k << " at " << t.left << "," << t.right;
                EXPECT_EQ((int)p[ch + 1], (int)t.second) << "step " << k << " at " << t.left << "," << t.right;
            }
        zvp::free_image(img);
    }
}

TEST_F(PresentDisplay, ResizingRecreatesTheSwapchainAndLetterboxes) {
    Rgba src = noise(640, 360, 9);
    TestImage img = zvp::make_image(src);
    SDL_SetWindowSize(ui_window(), 480, 320);
    SDL_SyncWindow(ui_window());
    // The resize has to be complete and its events pumped before the present that is expected to
    // use the new size.
    SDL_PumpEvents();
    Rgba shot = present_shot(&img.img);
    EXPECT_EQ(g_vk.sc_width, 480u);
    EXPECT_EQ(g_vk.sc_height, 320u);
    // The pixel positions read below are valid only at this size.
    ASSERT_EQ(shot.w, 480u);
    // 16:9 in 480x320: 480x270 centred, black bars of 25 rows above and below.
    EXPECT_EQ(shot.at(240, 10)[0] + shot.at(240, 10)[1] + shot.at(240, 10)[2], 0);
    EXPECT_EQ(shot.at(240, 310)[0] + shot.at(240, 310)[1] + shot.at(240, 310)[2], 0);
    // The window is shared by the suite, so its size is restored. The exact comparison then shows
    // that the new swapchain presents one to one again.
    SDL_SetWindowSize(ui_window(), 640, 360);
    SDL_SyncWindow(ui_window());
    SDL_PumpEvents();
    Rgba back = present_shot(&img.img);
    EXPECT_EQ(g_vk.sc_width, 640u);
    EXPECT_EQ(back.px, opaque(src).px);
    zvp::free_image(img);
}

// The present keeps its descriptor sets across frames: a steady picture requests none, more
// pictures than the kept sets still each show their own colour (the oldest sets make room), and a
// new image that may reuse a destroyed one's handles never shows the old contents.
TEST_F(PresentDisplay, KeptDescriptorSetsFollowThePicture) {
    constexpr int N = 72;
    auto solid = [](int i) {
        Rgba s;
        s.w = s.h = 16;
        s.px.resize(16 * 16 * 4);
        for (size_t k = 0; k < s.px.size(); k += 4) {
            // The largest index used is 74, so red reaches 222 and green falls to 33 without
            // wrapping, which keeps the colours distinct; blue may wrap.
            s.px[k] = (u8)(i * 3);
            s.px[k + 1] = (u8)(255 - i * 3);
            s.px[k + 2] = (u8)(i * 7);
            s.px[k + 3] = 255;
        }
        return s;
    };
    auto centre_is = [&solid](const Rgba& shot, int i) {
        // Compares the three colour bytes at the window's middle. The square picture is
        // letterboxed around that point, and being one colour it is unchanged by scaling.
        Rgba want = solid(i);
        return memcmp(shot.at(320, 180), want.at(0, 0), 3) == 0;
    };
    std::vector<TestImage> imgs;
    for (int i = 0; i < N; i++) imgs.push_back(zvp::make_image(solid(i)));

    backend_present((NvnTexture*)&imgs[0].img);
    backend_present((NvnTexture*)&imgs[0].img);
    renderer_flush();
    RecStats st;
    // Taken once to discard what was counted so far, including the presents that set up the
    // descriptor sets. The second call then covers just the five steady presents.
    rec_stats_take(&st);
    for (int k = 0; k < 5; k++) backend_present((NvnTexture*)&imgs[0].img);
    renderer_flush();
    rec_stats_take(&st);
    EXPECT_EQ(st.set_requests, 0u) << "a steady picture needs no new descriptor set";

    for (int i = 1; i < N; i++) {
        // Takes a screenshot at pictures 12, 24, 36, 48, 60 and 71. The others are presented
        // without reading back, which is enough to use up kept sets.
        if (i % 12 != 0 && i != N - 1) {
            backend_present((NvnTexture*)&imgs[(size_t)i].img);
            continue;
        }
        Rgba shot = present_shot(&imgs[(size_t)i].img);
        EXPECT_TRUE(centre_is(shot, i)) << "picture " << i;
    }
    EXPECT_TRUE(centre_is(present_shot(&imgs[0].img), 0)) << "the first picture after its set made room";

    for (int round = 0; round < 3; round++) {
        zvp::free_image(imgs[0]);
        // Created right after the old image is freed, which gives the driver a chance to hand out
        // the same handles. Colours 72 to 74 were not used before, so old contents would be
        // noticed.
        imgs[0] = zvp::make_image(solid(N + round));
        EXPECT_TRUE(centre_is(present_shot(&imgs[0].img), N + round)) << "replacement " << round;
    }
    for (TestImage& t : imgs) zvp::free_image(t);
}

TEST_F(PresentDisplay, AFakeGameThreadPresents300FramesThroughTheRenderQueueInOrder) {
    TestImage imgs[4];
    u8 shades[4] = {40, 90, 160, 220};
    for (int i = 0; i < 4; i++) {
        Rgba s;
        s.w = 64;
        s.h = 36;
        s.px.assign(64 * 36 * 4, 255);
        // Only red and green take the shade. Blue stays 255 and later shows that the capture holds
        // the picture and not an empty frame.
        for (size_t k = 0; k < s.px.size(); k += 4) s.px[k] = s.px[k + 1] = shades[i];
        imgs[i] = zvp::make_image(s);
    }
    g_rec_on = true;
    // A delay of 1.5 ms per capture makes the consumer slow, so the game thread runs into the
    // waiting queue.
    g_rec_sleep_us = 1500;
    fake_queue_start();
    u64 start = renderer_present_count();
    std::vector<u8> expected;
    std::thread game([&] {
        for (int f = 0; f < 300; f++) {
            backend_present((NvnTexture*)&imgs[f % 4].img);
            expected.push_back(shades[f % 4]);
            // True at frames 49, 99 and so on up to 299, which adds six repeats: 306 captures are
            // expected but 300 new frames.
            if (f % 50 == 49) {
                u64 before = renderer_present_count();
                backend_represent();
                expected.push_back(shades[f % 4]);
                EXPECT_EQ(renderer_present_count(), before) << "a repeat is not a new frame";
            }
        }
    });
    // The order matters: the game thread ends first, the worker then empties the queue, and the
    // flush and rec_collect bring in the last captures. After the join, expected can be read from
    // this thread.
    game.join();
    fake_queue_stop();
    renderer_flush();
    rec_collect();
    g_rec_on = false;
    g_rec_sleep_us = 0;
    EXPECT_EQ(renderer_present_count() - start, 300u);
    std::lock_guard<std::mutex> g(g_rec_lock);
    // Equal sizes are required before the loop indexes both lists; a dropped or doubled frame
    // stops the test here.
    ASSERT_EQ(g_captured.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        ASSERT_EQ(g_captured[i].centre[0], expected[i]) << i;
        ASSERT_EQ(g_captured[i].centre[2], 255) << i;
        if (i) {
            // Equal timestamps are accepted, but a later frame must not carry an earlier time.
            ASSERT_GE(g_captured[i].t_ns, g_captured[i - 1].t_ns) << i;
        }
    }
    for (TestImage& t : imgs) zvp::free_image(t);
}

}  // namespace
