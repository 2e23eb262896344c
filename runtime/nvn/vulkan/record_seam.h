// SEAM: stands in for the recorder's header (record.h); every call goes to Vulkan directly here.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>
#include <vector>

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
inline void rec_vkUpdateDescriptorSets(VkDevice device, u32 write_count, const VkWriteDescriptorSet* writes,
                                       u32 copy_count, const VkCopyDescriptorSet* copies) {
    vkUpdateDescriptorSets(device, write_count, writes, copy_count, copies);
}
inline void rec_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout,
                                        u32 first, u32 n, const VkDescriptorSet* sets, u32 ndyn,
                                        const u32* dyn) {
    vkCmdBindDescriptorSets(cb, bp, layout, first, n, sets, ndyn, dyn);
}
inline void rec_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                                   u32 offset, u32 size, const void* values) {
    vkCmdPushConstants(cb, layout, stages, offset, size, values);
}
inline void rec_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) {
    vkCmdBindPipeline(cb, bp, p);
}
inline void rec_vkCmdDispatch(VkCommandBuffer cb, u32 x, u32 y, u32 z) { vkCmdDispatch(cb, x, y, z); }
inline void rec_vkCmdDraw(VkCommandBuffer cb, u32 vertices, u32 instances, u32 first_vertex,
                          u32 first_instance) {
    vkCmdDraw(cb, vertices, instances, first_vertex, first_instance);
}
inline void rec_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* ri) { vkCmdBeginRendering(cb, ri); }
inline void rec_vkCmdEndRendering(VkCommandBuffer cb) { vkCmdEndRendering(cb); }
inline void rec_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage image, VkImageLayout layout, VkBuffer dst, u32 n,
                                       const VkBufferImageCopy* regions) {
    vkCmdCopyImageToBuffer(cb, image, layout, dst, n, regions);
}
inline void rec_vkCmdSetViewport(VkCommandBuffer cb, u32 first, u32 n, const VkViewport* v) {
    vkCmdSetViewport(cb, first, n, v);
}
inline void rec_vkCmdSetScissor(VkCommandBuffer cb, u32 first, u32 n, const VkRect2D* r) {
    vkCmdSetScissor(cb, first, n, r);
}

// Descriptor sets per submission slot: pools of the slot, reset when the slot is claimed again.
inline std::vector<VkDescriptorPool> g_rec_seam_pools[64];
inline size_t g_rec_seam_pool_at[64];
inline void rec_reset_pools(int slot) {
    for (VkDescriptorPool p : g_rec_seam_pools[slot]) vkResetDescriptorPool(g_vk.dev, p, 0);
    g_rec_seam_pool_at[slot] = 0;
}
inline VkDescriptorSet rec_alloc_set(int slot, VkDescriptorSetLayout layout) {
    std::vector<VkDescriptorPool>& pools = g_rec_seam_pools[slot];
    for (;;) {
        if (g_rec_seam_pool_at[slot] == pools.size()) {
            const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2048},
                                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},
                                                  {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2048},
                                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 256}};
            VkDescriptorPoolCreateInfo pi{};
            pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            pi.maxSets = 512;
            pi.poolSizeCount = 4;
            pi.pPoolSizes = sizes;
            VkDescriptorPool p = VK_NULL_HANDLE;
            VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &p));
            pools.push_back(p);
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pools[g_rec_seam_pool_at[slot]];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = vkAllocateDescriptorSets(g_vk.dev, &ai, &set);
        if (r == VK_SUCCESS) return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) VK_CHECK(r);
        g_rec_seam_pool_at[slot]++;
    }
}
inline void rec_stats_take(RecStats* out) { *out = RecStats{}; }
inline bool rec_set_batch() { return false; }
inline bool rec_set_recycle() { return false; }
