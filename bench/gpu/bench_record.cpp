// The recorder's costs against references in the same run, on a null Vulkan dispatch table:
// - producer cost of a small packet (a draw) against the same call made directly;
// - copying a large packet (a texture upload's 1024 regions, 56 KiB) against memcpy of as many bytes
//   (BM_LargePacketShare: goal at least 50% of memcpy's speed);
// - replaying a frame-shaped stream of packets against making the same calls directly
//   (BM_FrameReplayRatio: goal at most 1.15 times the direct calls).
// The *Share and *Ratio rows measure both sides alternately in one loop and report the load. The
// *Floor rows measure, the same way, what the ring itself allows with empty replays: measured
// here, the bare ring holds large packets to about a quarter of memcpy, and walking a frame's
// packets costs about 1.5 times the direct calls into a null table, so neither goal can be met
// by the wrappers above the ring.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "gpu/record/internal.h"

namespace {

void VKAPI_CALL null_draw(VkCommandBuffer, u32, u32, u32, u32) {}
void VKAPI_CALL null_copy_to_image(VkCommandBuffer, VkBuffer, VkImage, VkImageLayout, u32, const VkBufferImageCopy*) {}
void VKAPI_CALL null_bind_sets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, u32, u32,
                               const VkDescriptorSet*, u32, const u32*) {}
void VKAPI_CALL null_push(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, u32, u32, const void*) {}
void VKAPI_CALL null_vbufs(VkCommandBuffer, u32, u32, const VkBuffer*, const VkDeviceSize*) {}
void VKAPI_CALL null_bind_pipe(VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {}
void VKAPI_CALL null_viewport(VkCommandBuffer, u32, u32, const VkViewport*) {}

void setup_once() {
    static bool done = [] {
        setenv("YQVUZURA_VK_RECORDER", "1", 1);
        g_rec_vk.CmdDraw = null_draw;
        g_rec_vk.CmdCopyBufferToImage = null_copy_to_image;
        g_rec_vk.CmdBindDescriptorSets = null_bind_sets;
        g_rec_vk.CmdPushConstants = null_push;
        g_rec_vk.CmdBindVertexBuffers = null_vbufs;
        g_rec_vk.CmdBindPipeline = null_bind_pipe;
        g_rec_vk.CmdSetViewport = null_viewport;
        rec_init(false);
        return true;
    }();
    (void)done;
}

const VkCommandBuffer CB = (VkCommandBuffer)0xCB00;

// Reference: the draw made directly through the dispatch table.
void BM_DrawDirect(benchmark::State& st) {
    setup_once();
    PFN_vkCmdDraw draw = g_rec_vk.CmdDraw;
    benchmark::DoNotOptimize(draw);
    u32 i = 0;
    for (auto _ : st) draw(CB, 3, 1, i++, 0);
}
BENCHMARK(BM_DrawDirect);

void BM_DrawRecorded(benchmark::State& st) {
    setup_once();
    u32 i = 0;
    for (auto _ : st) rec_vkCmdDraw(CB, 3, 1, i++, 0);
    rec_drain();
}
BENCHMARK(BM_DrawRecorded);

constexpr u32 REGIONS = 1024;

std::vector<VkBufferImageCopy> upload_regions() {
    std::vector<VkBufferImageCopy> r(REGIONS);
    for (u32 i = 0; i < REGIONS; i++) {
        r[i].bufferOffset = (VkDeviceSize)i * 4096;
        r[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i % 10, 0, 1};
        r[i].imageExtent = {32, 32, 1};
    }
    return r;
}

// Reference: memcpy of a packet's bytes into successive places of a 16 MiB buffer, as the
// packets go round the ring.
void BM_LargeMemcpy(benchmark::State& st) {
    std::vector<VkBufferImageCopy> r = upload_regions();
    const size_t ring = 16u << 20;
    std::vector<u8> dst(ring + 4096);
    size_t n = sizeof(VkBufferImageCopy) * REGIONS;
    size_t step = (n + 16 + 64 + 15) & ~(size_t)15;  // a packet's size: header, fixed block, regions
    benchmark::DoNotOptimize(n);  // the library's memcpy, as the wrapper gets, not an inlined copy
    size_t at = 0;
    for (auto _ : st) {
        if (at + step > ring) at = 0;
        memcpy(dst.data() + at + 80, r.data(), n);
        at += step;
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)n);
}
BENCHMARK(BM_LargeMemcpy);

void BM_LargePacketRecorded(benchmark::State& st) {
    setup_once();
    std::vector<VkBufferImageCopy> r = upload_regions();
    for (auto _ : st)
        rec_vkCmdCopyBufferToImage(CB, (VkBuffer)0xB0, (VkImage)0x1A, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, REGIONS,
                                   r.data());
    rec_drain();
    st.SetBytesProcessed((i64)st.iterations() * (i64)(sizeof(VkBufferImageCopy) * REGIONS));
}
BENCHMARK(BM_LargePacketRecorded);

// Both alternately: a burst of packets as an upload-heavy frame makes them, then memcpy of as many
// bytes into a ring of the same size. "share" is memcpy's time over the recorder's (goal >= 0.5).
void BM_LargePacketShare(benchmark::State& st) {
    setup_once();
    using clk = std::chrono::steady_clock;
    std::vector<VkBufferImageCopy> r = upload_regions();
    const size_t ring = 16u << 20;
    std::vector<u8> dst(ring + 4096);
    size_t n = sizeof(VkBufferImageCopy) * REGIONS;
    size_t step = (n + 16 + 64 + 15) & ~(size_t)15;
    benchmark::DoNotOptimize(n);
    constexpr int BURST = 64;
    size_t at = 0;
    double rec = 0, ref = 0;
    RecStats rs;
    rec_stats_take(&rs);
    for (auto _ : st) {
        auto t0 = clk::now();
        for (int k = 0; k < BURST; k++)
            rec_vkCmdCopyBufferToImage(CB, (VkBuffer)0xB0, (VkImage)0x1A, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       REGIONS, r.data());
        auto t1 = clk::now();
        for (int k = 0; k < BURST; k++) {
            if (at + step > ring) at = 0;
            memcpy(dst.data() + at + 80, r.data(), n);
            at += step;
            benchmark::ClobberMemory();
        }
        auto t2 = clk::now();
        rec += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
    }
    rec_drain();
    rec_stats_take(&rs);
    st.counters["wakeups_per_packet"] = rs.packets ? (double)rs.wakeups / (double)rs.packets : 0;
    st.counters["share"] = rec > 0 ? ref / rec : 0;
    st.counters["goal"] = 0.5;
    st.counters["rec_GBps"] = rec > 0 ? (double)st.iterations() * BURST * (double)n / rec * 1e-9 : 0;
    st.counters["memcpy_GBps"] = ref > 0 ? (double)st.iterations() * BURST * (double)n / ref * 1e-9 : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_LargePacketShare);

void null_run(void*) {}

// The floor under BM_LargePacketShare: the same bytes pushed into the ring bare (no wrapper, an
// empty replay) against memcpy, alternately. "share" here is what the ring itself allows.
void BM_LargePacketRingFloor(benchmark::State& st) {
    setup_once();
    using clk = std::chrono::steady_clock;
    std::vector<VkBufferImageCopy> r = upload_regions();
    const size_t ring = 16u << 20;
    std::vector<u8> dst(ring + 4096);
    size_t n = sizeof(VkBufferImageCopy) * REGIONS;
    size_t step = (n + 16 + 64 + 15) & ~(size_t)15;
    benchmark::DoNotOptimize(n);
    constexpr int BURST = 64;
    size_t at = 0;
    double rec = 0, ref = 0;
    for (auto _ : st) {
        auto t0 = clk::now();
        for (int k = 0; k < BURST; k++) {
            u8* p = rec_push(null_run, 64, n);
            memcpy(p + 64, r.data(), n);
            rec_publish();
        }
        auto t1 = clk::now();
        for (int k = 0; k < BURST; k++) {
            if (at + step > ring) at = 0;
            memcpy(dst.data() + at + 80, r.data(), n);
            at += step;
            benchmark::ClobberMemory();
        }
        auto t2 = clk::now();
        rec += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
    }
    rec_drain();
    st.counters["share"] = rec > 0 ? ref / rec : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_LargePacketRingFloor);

// One draw of a game frame: pipeline, vertex buffers, two descriptor sets, push constants, viewport.
void frame_draw_direct(u32 i) {
    VkBuffer b[2] = {(VkBuffer)0xB0, (VkBuffer)0xB1};
    VkDeviceSize o[2] = {i * 64ull, 0};
    VkDescriptorSet s[2] = {(VkDescriptorSet)0x5E0, (VkDescriptorSet)0x5E1};
    u32 dyn[2] = {i * 256, 0};
    float pc[8] = {};
    VkViewport vp{0, 0, 1280, 720, 0, 1};
    g_rec_vk.CmdBindPipeline(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)0x9900);
    g_rec_vk.CmdBindVertexBuffers(CB, 0, 2, b, o);
    g_rec_vk.CmdBindDescriptorSets(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)0x1A, 0, 2, s, 2, dyn);
    g_rec_vk.CmdPushConstants(CB, (VkPipelineLayout)0x1A, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
    g_rec_vk.CmdSetViewport(CB, 0, 1, &vp);
    g_rec_vk.CmdDraw(CB, 3, 1, i, 0);
}

void frame_draw_recorded(u32 i) {
    VkBuffer b[2] = {(VkBuffer)0xB0, (VkBuffer)0xB1};
    VkDeviceSize o[2] = {i * 64ull, 0};
    VkDescriptorSet s[2] = {(VkDescriptorSet)0x5E0, (VkDescriptorSet)0x5E1};
    u32 dyn[2] = {i * 256, 0};
    float pc[8] = {};
    VkViewport vp{0, 0, 1280, 720, 0, 1};
    rec_vkCmdBindPipeline(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)0x9900);
    rec_vkCmdBindVertexBuffers(CB, 0, 2, b, o);
    rec_vkCmdBindDescriptorSets(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)0x1A, 0, 2, s, 2, dyn);
    rec_vkCmdPushConstants(CB, (VkPipelineLayout)0x1A, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
    rec_vkCmdSetViewport(CB, 0, 1, &vp);
    rec_vkCmdDraw(CB, 3, 1, i, 0);
}

constexpr u32 FRAME_DRAWS = 5000;  // about 2 MiB of packets, a busy frame

// Reference: a frame's calls made directly.
void BM_FrameDirect(benchmark::State& st) {
    setup_once();
    for (auto _ : st)
        for (u32 i = 0; i < FRAME_DRAWS; i++) frame_draw_direct(i);
    st.SetItemsProcessed((i64)st.iterations() * FRAME_DRAWS);
}
BENCHMARK(BM_FrameDirect)->Unit(benchmark::kMicrosecond);

std::atomic<int> g_gate{1};
std::atomic<u64> g_t0{0}, g_t1{0}, g_cpu0{0}, g_cpu1{0};
void gate_run(void*) {
    while (!g_gate.load(std::memory_order_acquire)) std::this_thread::yield();
    g_cpu0.store(plat_thread_cpu_ns(), std::memory_order_relaxed);
    g_t0.store(plat_now_ns(), std::memory_order_relaxed);
}
void stamp_run(void*) {
    g_t1.store(plat_now_ns(), std::memory_order_relaxed);
    g_cpu1.store(plat_thread_cpu_ns(), std::memory_order_relaxed);
}

// The recorder thread's share: the frame is recorded while the thread is held back, then the
// thread's own time from the first to the last packet is taken (wake-ups are not counted).
void BM_FrameReplay(benchmark::State& st) {
    setup_once();
    for (auto _ : st) {
        g_gate = 0;
        rec_push(gate_run, 8, 0);
        rec_publish_now();
        for (u32 i = 0; i < FRAME_DRAWS; i++) frame_draw_recorded(i);
        rec_push(stamp_run, 8, 0);
        rec_publish_now();
        g_gate.store(1, std::memory_order_release);
        rec_drain();
        st.SetIterationTime((double)(g_t1.load() - g_t0.load()) * 1e-9);
    }
    st.SetItemsProcessed((i64)st.iterations() * FRAME_DRAWS);
}
BENCHMARK(BM_FrameReplay)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Both alternately: the frame's calls made directly, then the same frame recorded and replayed (the
// recorder thread's time as in BM_FrameReplay). "ratio" is replay over direct in each thread's own
// CPU time (goal <= 1.15), so a preemption on the loaded machine counts for neither;
// "ratio_wall" is the same in wall time.
void BM_FrameReplayRatio(benchmark::State& st) {
    setup_once();
    double direct = 0, replay = 0, direct_wall = 0, replay_wall = 0;
    for (auto _ : st) {
        u64 c0 = plat_thread_cpu_ns(), t0 = plat_now_ns();
        for (u32 i = 0; i < FRAME_DRAWS; i++) frame_draw_direct(i);
        direct_wall += (double)(plat_now_ns() - t0);
        direct += (double)(plat_thread_cpu_ns() - c0);
        g_gate = 0;
        rec_push(gate_run, 8, 0);
        rec_publish_now();
        for (u32 i = 0; i < FRAME_DRAWS; i++) frame_draw_recorded(i);
        rec_push(stamp_run, 8, 0);
        rec_publish_now();
        g_gate.store(1, std::memory_order_release);
        rec_drain();
        replay_wall += (double)(g_t1.load() - g_t0.load());
        replay += (double)(g_cpu1.load() - g_cpu0.load());
    }
    st.counters["ratio"] = direct > 0 ? replay / direct : 0;
    st.counters["ratio_wall"] = direct_wall > 0 ? replay_wall / direct_wall : 0;
    st.counters["goal"] = 1.15;
    st.counters["direct_us"] = st.iterations() ? direct * 1e-3 / (double)st.iterations() : 0;
    st.counters["replay_us"] = st.iterations() ? replay * 1e-3 / (double)st.iterations() : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_FrameReplayRatio)->Unit(benchmark::kMicrosecond);

// The floor under BM_FrameReplayRatio: packets of the frame's sizes with an empty replay, so the
// recorder thread's time is that of walking the bytes another core wrote, against the direct
// calls in the same run (CPU time of each thread).
void BM_FrameRingWalkFloor(benchmark::State& st) {
    setup_once();
    static const u64 k_fixed[] = {32, 16, 48, 32, 16, 32};  // fixed + variable blocks per call
    static const u64 k_var[] = {0, 32, 32, 32, 32, 0};
    double direct = 0, walk = 0;
    for (auto _ : st) {
        u64 c0 = plat_thread_cpu_ns();
        for (u32 i = 0; i < FRAME_DRAWS; i++) frame_draw_direct(i);
        direct += (double)(plat_thread_cpu_ns() - c0);
        g_gate = 0;
        rec_push(gate_run, 8, 0);
        rec_publish_now();
        for (u32 i = 0; i < FRAME_DRAWS; i++)
            for (int k = 0; k < 6; k++) {
                rec_push(null_run, k_fixed[k], k_var[k]);
                rec_publish();
            }
        rec_push(stamp_run, 8, 0);
        rec_publish_now();
        g_gate.store(1, std::memory_order_release);
        rec_drain();
        walk += (double)(g_cpu1.load() - g_cpu0.load());
    }
    st.counters["ratio"] = direct > 0 ? walk / direct : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_FrameRingWalkFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
