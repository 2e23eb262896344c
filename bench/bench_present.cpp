// The present path on a real device in a 1920x1080 window, each against a reference in the same run:
// - CPU time of backend_present_now per present with SMAA and FSR on (a 1280x720 game image
//   upscaled to 1080p) and with no post passes, against a bare window frame (acquire, clear,
//   present) (goals: at most 0.3 ms and 0.15 ms of CPU per present);
// - GPU time of the 1:1 present pass against vkCmdBlitImage of the same size (goal: at most 1.2x).
// Run under a display: scripts/with-display.sh build/bench/bench_present
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/frames.h"
#include "runtime/nvn/vulkan/post.h"
#include "runtime/nvn/vulkan/present.h"
#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/submit.h"
#include "runtime/nvn/vulkan/upload.h"
#include "runtime/plat.h"
#include "runtime/settings.h"

// The benchmark's images are the textures the game presents.
PresentImage* tex_present_image(NvnTexture* tex) {
    PresentImage* r = (PresentImage*)tex;
    if (r) r->presented = 1;
    return r;
}

namespace {

struct Img {
    PresentImage img{};
    VmaAllocation mem = nullptr;
};

void device_once() {
    static bool up = [] {
        char tmpl[] = "/tmp/zv_bench_present_XXXXXX";
        if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
        setenv("YQVUZURA_SETTINGS", (std::string(tmpl) + "/zorvrecomp.ini").c_str(), 1);
        setenv("YQVUZURA_WINDOW", "1920x1080", 1);
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        setenv("YQVUZURA_FPS_INTERVAL", "1000000", 1);
        // Validation would measure the layer, not us.
        unsetenv("YQVUZURA_VK_VALIDATION");
        ui_window_init();
        return true;
    }();
    (void)up;
}

// A game-shaped image: colour ramps with a few hard edges, in general layout.
Img make_image(u32 w, u32 h) {
    Img t;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.img.image, &t.mem, nullptr));
    t.img = PresentImage{t.img.image, ci.format, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 1, 1, 1, 0};
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u8* p = &px[((size_t)y * w + x) * 4];
            bool in = (x / 97 + y / 61) % 2;
            p[0] = (u8)(x * 255 / w);
            p[1] = in ? 220 : (u8)(y * 255 / h);
            p[2] = in ? 40 : 160;
            p[3] = 255;
        }
    VkCommandBuffer cb = vk_cmd();
    vk_image_barrier(cb, t.img.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_GENERAL);
    TransientAlloc up = vk_transient_copy(px.data(), px.size(), 16);
    VkBufferImageCopy c{};
    c.bufferOffset = up.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    rec_vkCmdCopyBufferToImage(cb, up.buffer, t.img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    renderer_flush();
    return t;
}

constexpr int PRESENTS = 60;

// CPU ns per present of backend_present_now, and of a bare window frame; waits: the wall time
// the presents spent waiting for a frame slot and in the acquire (a driver may spin there).
void cpu_per_present(Img& img, u64* ours, u64* bare, u64* waits) {
    static const float black[4] = {0, 0, 0, 1};
    u64 frame = 0;
    for (int i = 0; i < 5; i++) backend_present_now((NvnTexture*)&img.img, frame++);
    u64 w0[4], w1[4];
    vk_frame_waits(w0);
    u64 t0 = plat_thread_cpu_ns();
    for (int i = 0; i < PRESENTS; i++) backend_present_now((NvnTexture*)&img.img, frame++);
    *ours += plat_thread_cpu_ns() - t0;
    vk_frame_waits(w1);
    *waits += (w1[0] - w0[0]) + (w1[1] - w0[1]);
    t0 = plat_thread_cpu_ns();
    for (int i = 0; i < PRESENTS; i++)
        if (vk_frame_begin(black)) vk_frame_end(nullptr);
    *bare += plat_thread_cpu_ns() - t0;
}

void BM_PresentCpu(benchmark::State& state) {
    device_once();
    bool post = state.range(0) != 0;
    g_settings.resolution = 0;
    g_settings.dynamic_resolution = false;
    g_settings.screen_filter = 0;
    g_settings.antialias = post ? 1 : 0;
    g_settings.upscaler = post ? 2 : 0;
    Img img = post ? make_image(1280, 720) : make_image(1920, 1080);
    u64 ours = 0, bare = 0, waits = 0, n = 0;
    for (auto _ : state) {
        cpu_per_present(img, &ours, &bare, &waits);
        n += PRESENTS;
    }
    state.counters["ours_ms"] = (double)ours / (double)n / 1e6;  // goal: <= 0.3 with post, 0.15 without
    state.counters["waits_ms"] = (double)waits / (double)n / 1e6;
    state.counters["bare_frame_ms"] = (double)bare / (double)n / 1e6;
    state.counters["ratio"] = bare ? (double)ours / (double)bare : 0;
    renderer_flush();
    present_image_forget(img.img.image);
    vmaDestroyImage(g_vk.vma, img.img.image, img.mem);
}
BENCHMARK(BM_PresentCpu)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int PASSES = 20;

void BM_PresentPassVsBlit(benchmark::State& state) {
    device_once();
    g_settings.antialias = 0;
    g_settings.upscaler = 0;
    g_settings.screen_filter = 0;
    Img src = make_image(1920, 1080);
    Img dst = make_image(1920, 1080);
    static const float black[4] = {0, 0, 0, 1};
    PresentPush push{{0, 0, 0, 0}, {0, 0, 1, 1}};
    u64 pass_ns = 0, blit_ns = 0;
    for (auto _ : state) {
        // Both include one empty window frame, so only the extra GPU work differs.
        if (!vk_frame_begin(black)) continue;
        for (int i = 0; i < PASSES; i++) vk_present_draw(vk_cmd(), &src.img, 0, 0, 1920, 1080, &push);
        u64 t0 = plat_now_ns();
        vk_frame_end(nullptr);
        renderer_flush();
        pass_ns += plat_now_ns() - t0;
        if (!vk_frame_begin(black)) continue;
        vk_frame_suspend();
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = b.dstOffsets[1] = {1920, 1080, 1};
        for (int i = 0; i < PASSES; i++) {
            rec_vkCmdBlitImage(vk_cmd(), src.img.image, VK_IMAGE_LAYOUT_GENERAL, dst.img.image,
                               VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_LINEAR);
            vk_full_barrier(vk_cmd());
        }
        vk_frame_resume();
        t0 = plat_now_ns();
        vk_frame_end(nullptr);
        renderer_flush();
        blit_ns += plat_now_ns() - t0;
    }
    state.counters["pass_ms"] = (double)pass_ns / (double)state.iterations() / PASSES / 1e6;
    state.counters["blit_ms"] = (double)blit_ns / (double)state.iterations() / PASSES / 1e6;
    state.counters["ratio"] = blit_ns ? (double)pass_ns / (double)blit_ns : 0;  // goal: <= 1.2
    renderer_flush();
    for (Img* t : {&src, &dst}) {
        present_image_forget(t->img.image);
        vmaDestroyImage(g_vk.vma, t->img.image, t->mem);
    }
}
BENCHMARK(BM_PresentPassVsBlit)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
