// The transient upload ring and the readback buffer.
//
// Everything the CPU hands to the GPU for one submission is placed in the upload ring: large
// persistently mapped buffers from which pieces are handed out by bumping an offset. A piece
// belongs to the submission being recorded; a buffer is reused only after the last submission
// that took a piece from it finished. The readback buffer receives GPU-to-CPU copies. Both live
// for the whole process. Recording thread only; no lock.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct TransientAlloc {
    VkBuffer buffer;
    u64 offset;
    void* mapped;
};

// len bytes aligned to max(align, 16) (align a power of two), valid for the submission being
// recorded. Never written after that submission was handed to the recorder.
TransientAlloc vk_transient(u64 len, u64 align);
// vk_transient(len, or 16 when len is 0) holding a copy of len bytes of src.
TransientAlloc vk_transient_copy(const void* src, u64 len, u64 align);
// A host-readable region of at least len bytes for copies recorded into the submission being
// recorded; its contents are valid once that submission completed (wait with vk_wait_seq). No two
// requests in flight share bytes. A region is handed out again only when the buffer comes round to
// it after its submission completed. A request that does not fit waits for the GPU and replaces the
// buffer; regions of the old one stay readable until the first request after their submission
// completed. Absurd lengths are fatal.
TransientAlloc vk_readback(u64 len);

// Where a new chunk's memory comes from. Device-local host-visible memory is taken only while its
// heap stays within half its budget; once device-local memory ran out, system memory always.
struct RingFacts {
    bool system_only;   // device-local memory ran out earlier
    bool env_bar;       // YQVUZURA_VK_RING_BAR set
    bool env_sysmem;    // YQVUZURA_VK_RING_SYSMEM set
    bool device_local;  // the allocator's own pick is device-local
    u64 heap_usage, heap_budget, size;
};
enum RingChoice { RING_AUTO, RING_HOST, RING_HOST_OVER_BUDGET };
RingChoice ring_memory_decide(const RingFacts& f);

// Chunks of the ring so far.
int vk_ring_chunks();
// Size of chunk i of the ring.
u64 vk_ring_chunk_size(int i);
// Capacity of the readback buffer (0 before the first request).
u64 vk_readback_capacity();
