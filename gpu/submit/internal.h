// Shared between the files of the submission layer, the upload ring, counter reports and the
// statistics; not for other modules.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// YQVUZURA_VK_PROF: profiling counters and lines.
bool vk_profiling();

// The GPU-overlap sync wait: with t the fence's (submitted) number, v the timeline value and
// *deferred the fence whose wait was put off (0 none), whether to wait and for which number;
// updates *deferred. Caller holds seq_lock.
struct OverlapWait {
    bool wait;
    u64 seq;
};
OverlapWait overlap_wait_decide(u64 t, u64 v, u64* deferred);
u64 submit_deferred_seq();

// The overlap decision: gmir (shader global memory as copies), the switches (null: unset) and
// whether the write tracking probe worked (only asked for without gmir). line gets the log text.
struct OverlapFacts {
    bool gmir;
    const char* env_overlap;  // YQVUZURA_GPU_OVERLAP
    const char* env_watch;    // YQVUZURA_OVERLAP_WATCH
    bool tracking;            // pt_init and the probe succeeded
};
bool overlap_decide(const OverlapFacts& f, char* line, int size);
// The tracking may be tried: YQVUZURA_OVERLAP_WATCH is not a zero value.
bool overlap_watch_allowed(const char* env_watch);

// One global memory barrier, and recording barriers into cb.
VkMemoryBarrier2 vk_mem_barrier(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
                                VkAccessFlags2 dst_access);
void vk_record_barriers(VkCommandBuffer cb, const VkMemoryBarrier2* barriers, u32 count);
