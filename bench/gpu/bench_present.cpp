// The present path on a real device in a 1920x1080 window, each against a reference in the same run:
// - CPU time of backend_present_now per present with SMAA and FSR on (a 1280x720 game image
//   upscaled to 1080p) and with no post passes (goals: at most 0.3 ms and 0.15 ms of CPU per
//   present, no allocation per present), against two references: our own empty window frame
//   (acquire, clear, present through the recorder) and a raw frame that makes the same Vulkan
//   calls on one thread without any of our code, which is what the driver costs by itself.
//   Reported apart: the CPU spent inside the driver's acquire on the presenting thread, and the
//   CPU of the recorder thread (which replays our commands and makes the driver's submit and
//   present calls), both threads together against the raw frame;
// - GPU time of the 1:1 present pass against vkCmdBlitImage of the same size (goal: at most 1.2x).
// Run under a display: scripts/with-display.sh build/bench/bench_present
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/present/post.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"
#include "core/settings.h"

// The benchmark's images are the textures the game presents.
PresentImage* tex_present_image(NvnTexture* tex) {
    PresentImage* r = (PresentImage*)tex;
    if (r) r->presented = 1;
    return r;
}

// ---- Instruments: allocations and driver acquire time of the presenting thread --------------------

namespace {
__attribute__((tls_model("initial-exec"))) thread_local bool t_count_allocs;
__attribute__((tls_model("initial-exec"))) thread_local u64 t_allocs;
__attribute__((tls_model("initial-exec"))) thread_local u64 t_acquire_cpu_ns;
// Timing the acquire costs two clock reads a frame, so it is on only in rounds measured for it.
__attribute__((tls_model("initial-exec"))) thread_local bool t_time_acquire;
PFN_vkAcquireNextImageKHR g_real_acquire;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t k);
extern "C" void* __libc_realloc(void* p, size_t n);
extern "C" void* malloc(size_t n) {
    if (t_count_allocs) t_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t k) {
    if (t_count_allocs) t_allocs++;
    return __libc_calloc(n, k);
}
extern "C" void* realloc(void* p, size_t n) {
    if (t_count_allocs) t_allocs++;
    return __libc_realloc(p, n);
}
#endif

// The program's acquire goes through here, so the driver's share of the presenting thread's CPU can
// be told apart from ours, and the allocations of the window system's reply are not counted as ours.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice dev, VkSwapchainKHR chain, uint64_t timeout,
                                                                VkSemaphore sem, VkFence fence, uint32_t* index) {
    if (!g_real_acquire)
        g_real_acquire = (PFN_vkAcquireNextImageKHR)vkGetDeviceProcAddr(dev, "vkAcquireNextImageKHR");
    bool counting = t_count_allocs;
    t_count_allocs = false;
    u64 t0 = t_time_acquire ? plat_thread_cpu_ns() : 0;
    VkResult r = g_real_acquire(dev, chain, timeout, sem, fence, index);
    if (t_time_acquire) t_acquire_cpu_ns += plat_thread_cpu_ns() - t0;
    t_count_allocs = counting;
    return r;
}

namespace {

// CPU ns of the recorder thread, which replays our commands and makes the driver's submit and
// present calls (0 with the recorder off).
u64 recorder_cpu_ns() {
    u64 sum = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = "";
        if (FILE* f = fopen((task + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
            fclose(f);
        }
        if (strncmp(comm, REC_THREAD_NAME, strlen(REC_THREAD_NAME)) != 0) continue;
        unsigned long long ns = 0;
        if (FILE* f = fopen((task + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &ns) != 1) ns = 0;
            fclose(f);
        }
        sum += ns;
    }
    closedir(d);
    return sum;
}

// What one way of making frames cost per frame: CPU of the presenting thread, of the recorder
// thread, inside the driver's acquire, and allocations on the presenting thread (apart from those
// inside the driver's acquire).
struct Cost {
    u64 thread_ns, recorder_ns, acquire_ns, allocs, frames;
    void add(const Cost& o) {
        thread_ns += o.thread_ns;
        recorder_ns += o.recorder_ns;
        acquire_ns += o.acquire_ns;
        allocs += o.allocs;
        frames += o.frames;
    }
    double ms(u64 v) const { return frames ? (double)v / (double)frames / 1e6 : 0; }
};

template <typename Frame>
Cost measure(int frames, bool time_acquire, Frame frame) {
    Cost c{};
    t_time_acquire = time_acquire;
    u64 acq0 = t_acquire_cpu_ns;
    t_allocs = 0;
    u64 r0 = recorder_cpu_ns();
    u64 t0 = plat_thread_cpu_ns();
    t_count_allocs = true;
    for (int i = 0; i < frames; i++) frame();
    t_count_allocs = false;
    c.thread_ns = plat_thread_cpu_ns() - t0;
    c.recorder_ns = recorder_cpu_ns() - r0;
    c.acquire_ns = t_acquire_cpu_ns - acq0;
    c.allocs = t_allocs;
    c.frames = (u64)frames;
    t_time_acquire = false;
    return c;
}

// The same window frame as vk_frame_begin/vk_frame_end (acquire, clear, present, three frames in
// flight) in plain Vulkan calls on this thread: the driver's own cost of a frame.
struct RawFrames {
    static constexpr int SLOTS = 3;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb[SLOTS]{};
    VkFence fence[SLOTS]{};
    VkSemaphore acquired[SLOTS]{};
    VkSemaphore done[VK_MAX_SWAPCHAIN_IMAGES]{};
    int slot = 0;

    RawFrames() {
        renderer_flush();
        rec_drain();
        vkDeviceWaitIdle(g_vk.dev);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = g_vk.qfamily;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool));
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = SLOTS;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        for (int i = 0; i < SLOTS; i++) {
            VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &fence[i]));
            VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquired[i]));
        }
        for (VkSemaphore& d : done) VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &d));
    }
    ~RawFrames() {
        vkDeviceWaitIdle(g_vk.dev);
        for (int i = 0; i < SLOTS; i++) {
            vkDestroyFence(g_vk.dev, fence[i], nullptr);
            vkDestroySemaphore(g_vk.dev, acquired[i], nullptr);
        }
        for (VkSemaphore d : done) vkDestroySemaphore(g_vk.dev, d, nullptr);
        vkDestroyCommandPool(g_vk.dev, pool, nullptr);
    }

    // The program's barrier, made here without the recorder (which would replay it later).
    static void barrier(VkCommandBuffer c, VkImage img, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b = vk_layout_barrier(img, VK_IMAGE_ASPECT_COLOR_BIT, from, to);
        VkDependencyInfo d{};
        d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d.imageMemoryBarrierCount = 1;
        d.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(c, &d);
    }

    void frame() {
        slot = (slot + 1) % SLOTS;
        VK_CHECK(vkWaitForFences(g_vk.dev, 1, &fence[slot], VK_TRUE, UINT64_MAX));
        u32 image = 0;
        VkResult r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquired[slot], VK_NULL_HANDLE,
                                           &image);
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) abort();
        VK_CHECK(vkResetFences(g_vk.dev, 1, &fence[slot]));
        VkCommandBuffer c = cb[slot];
        VK_CHECK(vkResetCommandBuffer(c, 0));
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK_CHECK(vkBeginCommandBuffer(c, &bi));
        VkImage img = g_vk.sc_images[image];
        barrier(c, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkRenderingAttachmentInfo a{};
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        a.imageView = g_vk.sc_views[image];
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.clearValue.color.float32[3] = 1;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &a;
        vkCmdBeginRendering(c, &ri);
        vkCmdEndRendering(c);
        barrier(c, img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        VK_CHECK(vkEndCommandBuffer(c));
        VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, acquired[slot], 0,
                                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, done[image], 0,
                                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, c, 0};
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.waitSemaphoreInfoCount = 1;
        si.pWaitSemaphoreInfos = &wait;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &ci;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &signal;
        VK_CHECK(vkQueueSubmit2(g_vk.queue, 1, &si, fence[slot]));
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done[image];
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_vk.swapchain;
        pi.pImageIndices = &image;
        vkQueuePresentKHR(g_vk.queue, &pi);
    }
};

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

// One round: presents of the image through backend_present_now, then as many of our empty window
// frames, then as many raw frames; then both kinds of frame again with the driver's acquire timed.
void present_round(Img& img, u64* frame, Cost* ours, Cost* bare, Cost* raw, Cost* bare_acq, Cost* raw_acq) {
    static const float black[4] = {0, 0, 0, 1};
    auto our_frame = [] {
        if (vk_frame_begin(black)) vk_frame_end(nullptr);
    };
    // Past every submission slot once, so their one-time set-up is not counted as the frame's.
    for (int i = 0; i < VK_SUBMIT_SLOTS + 2; i++) backend_present_now((NvnTexture*)&img.img, (*frame)++);
    ours->add(measure(PRESENTS, false, [&] { backend_present_now((NvnTexture*)&img.img, (*frame)++); }));
    bare->add(measure(PRESENTS, false, our_frame));
    bare_acq->add(measure(PRESENTS, true, our_frame));
    RawFrames rf;
    raw->add(measure(PRESENTS, false, [&rf] { rf.frame(); }));
    raw_acq->add(measure(PRESENTS, true, [&rf] { rf.frame(); }));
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
    Cost ours{}, bare{}, raw{}, bare_acq{}, raw_acq{};
    u64 frame = 0;
    for (auto _ : state) present_round(img, &frame, &ours, &bare, &raw, &bare_acq, &raw_acq);
    // goal: ours_ms <= 0.3 with post, 0.15 without; allocs_per_present 0
    state.counters["ours_ms"] = ours.ms(ours.thread_ns);
    // The driver's acquire, the part of the presenting thread's time that is the driver's own: our
    // CPU apart from it is ours_ms - acquire_ms.
    state.counters["acquire_ms"] = bare_acq.ms(bare_acq.acquire_ns);
    state.counters["bare_frame_ms"] = bare.ms(bare.thread_ns);
    state.counters["raw_frame_ms"] = raw.ms(raw.thread_ns);
    state.counters["raw_acquire_ms"] = raw_acq.ms(raw_acq.acquire_ns);
    state.counters["ours_vs_raw"] = raw.thread_ns ? (double)ours.thread_ns / (double)raw.thread_ns : 0;
    state.counters["ours_vs_bare"] = bare.thread_ns ? (double)ours.thread_ns / (double)bare.thread_ns : 0;
    // Both threads together against the raw frame, which makes every driver call on one thread.
    state.counters["recorder_ms"] = ours.ms(ours.recorder_ns);
    state.counters["total_vs_raw"] =
        raw.thread_ns ? (double)(ours.thread_ns + ours.recorder_ns) / (double)raw.thread_ns : 0;
    state.counters["allocs_per_present"] = ours.frames ? (double)ours.allocs / (double)ours.frames : 0;
    state.counters["allocs_bare"] = bare.frames ? (double)bare.allocs / (double)bare.frames : 0;
    state.counters["allocs_raw"] = raw.frames ? (double)raw.allocs / (double)raw.frames : 0;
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
