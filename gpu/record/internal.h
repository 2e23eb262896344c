// Inside the recorder: the ring, the packet push and publication, the Vulkan dispatch table the
// replays call through, and the statistics counters. Shared by record.cpp (ring and thread),
// record_calls.cpp (the wrappers) and record_sets.cpp (descriptor sets); tests reach the dispatch
// table to watch what reaches Vulkan.
#pragma once
#include <atomic>
#include <cstring>

#include "gpu/record/record.h"
#include "plat/plat.h"

// Every Vulkan entry the replays use. Filled at rec_init from the device (skipping the loader's
// trampolines); until then the loader's exported functions.
#define REC_VK_FUNCS(X)                                                                             \
    X(CmdBindDescriptorSets) X(UpdateDescriptorSets) X(BeginCommandBuffer) X(ResetCommandBuffer)    \
    X(EndCommandBuffer) X(QueueSubmit2) X(QueuePresentKHR) X(ResetQueryPool) X(CmdDispatch)         \
    X(CmdBindIndexBuffer) X(CmdEndRendering) X(CmdSetDepthBias) X(CmdSetDepthBiasEnable)            \
    X(CmdSetDepthTestEnable) X(CmdSetDepthWriteEnable) X(CmdSetStencilTestEnable)                   \
    X(CmdSetPrimitiveRestartEnable) X(CmdSetDepthCompareOp) X(CmdSetCullMode) X(CmdSetFrontFace)    \
    X(CmdSetPrimitiveTopology) X(CmdSetStencilCompareMask) X(CmdSetStencilWriteMask)                \
    X(CmdSetStencilReference) X(CmdSetStencilOp) X(CmdResetQueryPool) X(CmdWriteTimestamp2)         \
    X(CmdCopyQueryPoolResults) X(CmdFillBuffer)                                                     \
    X(CmdSetBlendConstants) X(CmdBindPipeline) X(CmdDraw) X(CmdDrawIndexed) X(CmdBindVertexBuffers) \
    X(CmdPushConstants) X(CmdExecuteCommands) X(CmdSetViewport) X(CmdSetScissor)                    \
    X(CmdClearAttachments) X(CmdCopyBuffer) X(CmdCopyImage) X(CmdBlitImage) X(CmdResolveImage)      \
    X(CmdCopyBufferToImage) X(CmdCopyImageToBuffer) X(CmdClearColorImage)                           \
    X(CmdClearDepthStencilImage) X(CmdPipelineBarrier2) X(CmdBeginRendering)                        \
    X(CreateDescriptorPool) X(ResetDescriptorPool) X(AllocateDescriptorSets)

struct RecVk {
#define REC_VK_MEMBER(name) PFN_vk##name name;
    REC_VK_FUNCS(REC_VK_MEMBER)
#undef REC_VK_MEMBER
    PFN_vkCmdSetVertexInputEXT CmdSetVertexInputEXT;
};
extern RecVk g_rec_vk;

// The replay routine of a packet; receives the packet's fixed block.
typedef void (*RecReplay)(void* fixed);

enum RecCounter {
    REC_PACKETS, REC_BYTES, REC_PRODUCER_NS, REC_BUSY_NS, REC_WAKEUPS, REC_SUBMIT_NS, REC_DRAINS,
    REC_DRAIN_NS, REC_SUBMIT_WAITS, REC_SUBMIT_WAIT_NS, REC_PRESENT_WAITS, REC_PRESENT_WAIT_NS,
    REC_RING_FULL_WAITS, REC_RING_FULL_NS, REC_SET_REQUESTS, REC_SET_ALLOC_CALLS, REC_SETS_ALLOCATED,
    REC_POOL_RESETS, REC_POOL_RESET_NS, REC_PIPE_WAITS, REC_PIPE_WAIT_NS, REC_DROPPED_DRAWS,
};

// The ring. Positions are running byte counts; position p lies at ring offset p & (cap - 1).
struct RecRing {
    u8* ring;
    u64 cap;
    u64 wpos;       // producer only: end of the last packet written
    u64 published;  // producer only: the wpos last published
    u64 tail_seen;  // producer only: the last tail it read, so the hot path does not touch tail's line
    // The thread between rec_push and the publication step of its packet (rec_producer_tag), else
    // 0: a second thread that pushes meanwhile breaks the one-producer rule.
    std::atomic<u64> producer{0};
    std::atomic<int> on{-1};
    u8 prof;
    alignas(64) std::atomic<u64> head{0};  // written by the producer, read by the thread
    std::atomic<int> asleep{0};
    alignas(64) std::atomic<u64> tail{0};  // written by the thread after each packet
    std::atomic<u8> quitting{0};
    // Cumulative counters; rec_stats_take reports the change since its last call. Counters of the
    // producer are single-writer (load and store), the others are added to atomically. One cache
    // line each, so the producer's counting never fights the thread's.
    struct alignas(64) Counter {
        std::atomic<u64> v{0};
    };
    Counter counters[REC_STAT_COUNT];
};
extern RecRing g_rec;

constexpr u32 REC_HEADER = 16;
constexpr u64 REC_PUBLISH_BYTES = 4096;

inline u64 rec_align16(u64 n) { return (n + 15) & ~(u64)15; }

inline void rec_count_producer(RecCounter c, u64 v) {
    std::atomic<u64>& a = g_rec.counters[c].v;
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void rec_count(RecCounter c, u64 v) { g_rec.counters[c].v.fetch_add(v, std::memory_order_relaxed); }

// Writes a packet header at p; fn null marks a filler.
inline void rec_write_header(u8* p, RecReplay fn, u64 size) {
    u32 size32 = (u32)size;
    memcpy(p, &fn, sizeof fn);
    memcpy(p + 8, &size32, sizeof size32);
}

// Slow path of rec_push: the packet is too large, crosses the end of the ring or needs room.
u8* rec_push_slow(RecReplay fn, u64 size);

// The calling thread's tag for the one-producer check (the address of a per-thread byte).
extern __thread u8 t_rec_producer_tag;
inline u64 rec_producer_tag() { return (u64)(uintptr_t)&t_rec_producer_tag; }
// Fatal: thread `other` was writing a packet when this one began another.
[[noreturn]] void rec_producer_clash(u64 other);
// The ring has one producer at a time. Relaxed loads and stores, so the check costs next to
// nothing; it sees two threads whose packets overlap (a race that would corrupt the ring), not
// every interleaving.
inline void rec_producer_enter() {
    u64 me = rec_producer_tag(), other = g_rec.producer.load(std::memory_order_relaxed);
    if (other == me) return;
    if (other) rec_producer_clash(other);
    g_rec.producer.store(me, std::memory_order_relaxed);
}
inline void rec_producer_leave() { g_rec.producer.store(0, std::memory_order_relaxed); }

// Appends a packet and returns its fixed block; the variable block starts at
// fixed + rec_align16(fixed_size). The caller fills both and then publishes.
inline u8* rec_push(RecReplay fn, u64 fixed_size, u64 var_size) {
    RecRing& r = g_rec;
    rec_producer_enter();
    u64 size = REC_HEADER + rec_align16(fixed_size) + rec_align16(var_size);
    u64 off = r.wpos & (r.cap - 1);
    if (size > r.cap / 4 || off + size > r.cap || r.wpos + size - r.tail_seen > r.cap)
        return rec_push_slow(fn, size);
    u8* p = r.ring + off;
    rec_write_header(p, fn, size);
    r.wpos += size;
    rec_count_producer(REC_PACKETS, 1);
    rec_count_producer(REC_BYTES, size);
    return p + REC_HEADER;
}

// Hands everything written so far to the thread.
void rec_publish_now();
// Ordinary packets are handed over in batches of 4096 bytes.
inline void rec_publish() {
    if (g_rec.wpos - g_rec.published >= REC_PUBLISH_BYTES) rec_publish_now();
    rec_producer_leave();
}

inline bool rec_on_fast() { return g_rec.on.load(std::memory_order_relaxed) > 0; }

// Producer time inside a wrapper, gathered only with profiling on.
struct RecProf {
    u64 t0;
    RecProf() : t0(g_rec.prof ? plat_now_ns() : 0) {}
    ~RecProf() {
        if (t0) rec_count_producer(REC_PRODUCER_NS, plat_now_ns() - t0);
    }
};

// Wakes the waiters after a submission replay.
void rec_notify_done();
// The submit replay's result.
void rec_set_submitted(u64 n);
// Counts a replayed present and wakes the present waiters.
void rec_add_present_done();
bool rec_on_recorder_thread();
RecPipeResolver rec_pipe_resolver();
void rec_count_present_queued();
// A present reported that the swapchain must be re-created.
void rec_request_recreate();
// Counts a dropped draw; true for the first one since the last statistics take.
bool rec_count_dropped_draw();

// Descriptor sets: the real set of a placeholder (other handles unchanged), and the bookkeeping that
// keeps a recycled set from carrying bindings of its earlier use into a draw.
VkDescriptorSet rec_real_set(VkDescriptorSet s);
void rec_sets_note_writes(VkWriteDescriptorSet* writes, u32 count);
VkDescriptorSet rec_sets_for_bind(VkDescriptorSet real);
// Whether any recycled set is being watched (else writes need no care).
bool rec_sets_tracked();

// YQVUZURA_VK_RECORDER (null when unset) on a GPU of the vendor: whether the recorder runs;
// arm_default tells that it is off only because of the Arm default.
bool rec_decide_on(const char* value, u32 vendor, bool* arm_default);
// The ring size for YQVUZURA_VK_RECORDER_MB (null when unset): a power of two.
u64 rec_decide_ring_bytes(const char* value);

// Fatal with a formatted message (no Vulkan result).
[[noreturn]] void rec_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A failed Vulkan call of the recorder; a lost device first dumps the device-loss trace when asked.
[[noreturn]] void rec_vk_fail(const char* call, VkResult r, bool devlost_dump, const char* file, int line);
