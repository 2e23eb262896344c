// SEAM: stands in for the recorder's header (record.h); every call goes to Vulkan directly here.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>

#include "runtime/nvn/vulkan/device.h"
#include "runtime/types.h"

struct RecStats {
    u64 v[24];
};

// The highest timeline value handed to the queue so far.
inline std::atomic<u64> g_rec_seam_submitted{0};

inline VkResult rec_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi) {
    return vkBeginCommandBuffer(cb, bi);
}
inline VkResult rec_vkEndCommandBuffer(VkCommandBuffer cb) { return vkEndCommandBuffer(cb); }
inline VkResult rec_vkResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags) {
    return vkResetCommandBuffer(cb, flags);
}
inline void rec_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* di) {
    vkCmdPipelineBarrier2(cb, di);
}
inline void rec_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                     u32 query) {
    vkCmdWriteTimestamp2(cb, stage, pool, query);
}
inline void rec_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, u32 first, u32 count) {
    vkCmdResetQueryPool(cb, pool, first, count);
}
inline void rec_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, u32 n,
                                const VkBufferCopy* regions) {
    vkCmdCopyBuffer(cb, src, dst, n, regions);
}
inline void rec_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                                u32 data) {
    vkCmdFillBuffer(cb, dst, offset, size, data);
}
inline void rec_vkCmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, u32 first, u32 count,
                                          VkBuffer dst, VkDeviceSize offset, VkDeviceSize stride,
                                          VkQueryResultFlags flags) {
    vkCmdCopyQueryPoolResults(cb, pool, first, count, dst, offset, stride, flags);
}
inline VkResult rec_vkQueueSubmit2(VkQueue queue, u32 n, const VkSubmitInfo2* submits, VkFence fence) {
    VkResult r = vkQueueSubmit2(queue, n, submits, fence);
    if (r != VK_SUCCESS) return r;
    u64 top = g_rec_seam_submitted.load(std::memory_order_relaxed);
    for (u32 i = 0; i < n; i++)
        for (u32 j = 0; j < submits[i].signalSemaphoreInfoCount; j++) {
            const VkSemaphoreSubmitInfo& s = submits[i].pSignalSemaphoreInfos[j];
            if (s.semaphore == g_vk.timeline && s.value > top) top = s.value;
        }
    g_rec_seam_submitted.store(top, std::memory_order_release);
    return r;
}

// The number the recorder has handed to the queue; with direct calls, the last one submitted.
inline u64 rec_submitted() { return g_rec_seam_submitted.load(std::memory_order_acquire); }
// Direct calls are submitted by the time they return: nothing to wait for.
inline void rec_wait_submitted(u64) {}
inline bool rec_on() { return false; }
// Descriptor sets per submission slot belong to the recorder; without it there are none.
inline void rec_reset_pools(int) {}
inline VkDescriptorSet rec_alloc_set(int, VkDescriptorSetLayout) { return VK_NULL_HANDLE; }
inline void rec_stats_take(RecStats* out) { *out = RecStats{}; }
inline bool rec_set_batch() { return false; }
inline bool rec_set_recycle() { return false; }
