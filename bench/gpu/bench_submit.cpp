// The submission layer's hot paths on a real device, each against a reference in the same run:
// - upload-ring bump allocation against a bare inline bump allocator (goal: at most 10 ns each);
// - copies into the ring against memcpy into host memory, pieces of 4 KiB and more (goal: at
//   least 90% of memcpy's speed);
// - the CPU cost of one submission (no guest pages to copy) against recording and submitting the
//   same work with bare Vulkan calls (goal: at most 20 us).
// Run under a display: scripts/with-display.sh build/bench/bench_submit
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/gpu/bench_device.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"

namespace {

// Piece sizes and alignments shaped like a frame's: vertex ranges, constant blocks, small index
// runs.
struct Piece {
    u64 len, align;
};
constexpr Piece k_pieces[] = {{64, 16}, {256, 256}, {48, 4}, {1024, 16}, {16, 16}, {384, 256}, {96, 4}, {4096, 16}};
constexpr int PIECES = sizeof k_pieces / sizeof k_pieces[0];
constexpr int BATCH = 100'000;

void device_once() { bench_device_once("zv_bench_submit_"); }

// Hands the ring's pieces to a submission so its chunks come free again.
void retire_pieces() {
    vk_upload_cmd();
    renderer_flush();
}

struct BareBump {
    u8* base;
    u64 head, size;
    u8* take(u64 len, u64 align) {
        u64 a = align > 16 ? align : 16;
        u64 off = (head + a - 1) & ~(a - 1);
        if (off + len > size) off = 0;
        head = off + len;
        return base + off;
    }
};

void BM_TransientBump(benchmark::State& state) {
    device_once();
    std::vector<u8> host(64 << 20);
    BareBump bare{host.data(), 0, host.size()};
    u64 ring_ns = 0, bare_ns = 0, n = 0;
    for (auto _ : state) {
        retire_pieces();
        u64 t0 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) {
            const Piece& p = k_pieces[i % PIECES];
            benchmark::DoNotOptimize(vk_transient(p.len, p.align).mapped);
        }
        u64 t1 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) {
            const Piece& p = k_pieces[i % PIECES];
            benchmark::DoNotOptimize(bare.take(p.len, p.align));
        }
        u64 t2 = plat_now_ns();
        ring_ns += t1 - t0;
        bare_ns += t2 - t1;
        n += BATCH;
    }
    state.counters["ring_ns"] = (double)ring_ns / (double)n;  // goal: <= 10
    state.counters["bare_ns"] = (double)bare_ns / (double)n;
    state.counters["ratio"] = bare_ns ? (double)ring_ns / (double)bare_ns : 0;
}
BENCHMARK(BM_TransientBump)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_TransientCopy(benchmark::State& state) {
    device_once();
    const u64 len = (u64)state.range(0);
    // Each pass writes 32 MiB, more than the caches hold, like a frame's uploads.
    const u64 count = (32ull << 20) / len;
    std::vector<u8> src(len, 0x5A);
    std::vector<u8> host(32ull << 20);
    u64 ring_ns = 0, memcpy_ns = 0;
    // Touch every chunk the passes will rotate through first: fresh pages fault on first write.
    for (int warm = 0; warm < 8; warm++) {
        retire_pieces();
        for (u64 i = 0; i < count; i++) vk_transient_copy(src.data(), len, 16);
    }
    for (auto _ : state) {
        retire_pieces();
        u64 t0 = plat_now_ns();
        for (u64 i = 0; i < count; i++) benchmark::DoNotOptimize(vk_transient_copy(src.data(), len, 16).mapped);
        u64 t1 = plat_now_ns();
        for (u64 i = 0; i < count; i++) {
            memcpy(host.data() + i * len, src.data(), len);
            benchmark::ClobberMemory();
        }
        u64 t2 = plat_now_ns();
        ring_ns += t1 - t0;
        memcpy_ns += t2 - t1;
    }
    state.counters["ring_GBps"] = (double)(count * len * state.iterations()) / (double)ring_ns;
    state.counters["memcpy_GBps"] = (double)(count * len * state.iterations()) / (double)memcpy_ns;
    state.counters["ratio"] = ring_ns ? (double)memcpy_ns / (double)ring_ns : 0;  // goal: >= 0.9
}
BENCHMARK(BM_TransientCopy)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Iterations(20)->Unit(benchmark::kMillisecond);

struct BareSubmit {
    VkCommandBuffer cbs[VK_SUBMIT_SLOTS];
    u64 seq[VK_SUBMIT_SLOTS] = {};
    int cur = 0;
    VkSemaphore timeline;  // a timeline of its own, so the renderer's numbers stay its own
    u64 next = 0;
};

// The same work as one renderer submission, with bare calls: wait for the slot, begin, fill, end,
// submit signalling the timeline.
void bare_submit(BareSubmit& b, VkBuffer buf) {
    if (b.seq[b.cur]) {
        VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &b.timeline, &b.seq[b.cur]};
        vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX);
    }
    VkCommandBuffer cb = b.cbs[b.cur];
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(cb, &bi);
    vkCmdFillBuffer(cb, buf, 0, 256, 1);
    vkEndCommandBuffer(cb);
    u64 n = ++b.next;
    VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSemaphoreSubmitInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, b.timeline, n,
                             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 1, &si};
    vkQueueSubmit2(g_vk.queue, 1, &s, VK_NULL_HANDLE);
    b.seq[b.cur] = n;
    b.cur = (b.cur + 1) % VK_SUBMIT_SLOTS;
}

void BM_SubmitCpuCost(benchmark::State& state) {
    device_once();
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = 4096;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer buf;
    VmaAllocation mem;
    if (vmaCreateBuffer(g_vk.vma, &bci, &ai, &buf, &mem, nullptr) != VK_SUCCESS) abort();
    BareSubmit bare;
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, VK_SUBMIT_SLOTS};
    vkAllocateCommandBuffers(g_vk.dev, &cai, bare.cbs);
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE, 0};
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti, 0};
    vkCreateSemaphore(g_vk.dev, &sci, nullptr, &bare.timeline);
    // Bursts shorter than the slot ring, with the GPU drained between them outside the timing:
    // lavapipe's waits spin, so a wait for the GPU inside the timing would count its work as ours.
    constexpr int BURST = VK_SUBMIT_SLOTS - 4;
    constexpr int BURSTS = 100;
    u64 ours_cpu = 0, bare_cpu = 0, n = 0;
    for (auto _ : state) {
        for (int b = 0; b < BURSTS; b++) {
            renderer_flush();
            u64 t0 = plat_thread_cpu_ns();
            for (int i = 0; i < BURST; i++) {
                rec_vkCmdFillBuffer(vk_cmd(), buf, 0, 256, 1);
                renderer_submit();
            }
            u64 t1 = plat_thread_cpu_ns();
            renderer_flush();
            u64 t2 = plat_thread_cpu_ns();
            for (int i = 0; i < BURST; i++) bare_submit(bare, buf);
            u64 t3 = plat_thread_cpu_ns();
            ours_cpu += t1 - t0;
            bare_cpu += t3 - t2;
            n += BURST;
        }
        vkQueueWaitIdle(g_vk.queue);
    }
        state.counters["ours_us"] = (double)ours_cpu / (double)n / 1000.0;  // goal: <= 20
    state.counters["bare_us"] = (double)bare_cpu / (double)n / 1000.0;
    state.counters["ratio"] = bare_cpu ? (double)ours_cpu / (double)bare_cpu : 0;
    vkQueueWaitIdle(g_vk.queue);
    vkDestroySemaphore(g_vk.dev, bare.timeline, nullptr);
    vmaDestroyBuffer(g_vk.vma, buf, mem);
}
BENCHMARK(BM_SubmitCpuCost)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
