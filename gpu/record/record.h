// The Vulkan command recorder: every command-buffer command, descriptor update, pool reset, queue
// submission and present of the renderer goes through the rec_ wrappers below.
//
// With the recorder on, a wrapper deep-copies the call into a packet of a single-producer,
// single-consumer byte ring and returns at once; one recorder thread replays the packets in order
// and makes the real Vulkan calls, so it is the only user of the queue and of command buffers.
// With it off (YQVUZURA_VK_RECORDER=0), every wrapper calls Vulkan at once on the calling thread.
//
// Exactly one thread records (the renderer's recording thread); the waits may be called from any
// thread. The recorder's mutex is the innermost lock of the renderer: callers may hold any other
// lock while they record, publish or wait.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// ---- The recorder ---------------------------------------------------------------------------------

// Statistics since the previous rec_stats_take (times only with profiling on).
struct RecStats {
    u64 packets;          // packets written
    u64 bytes;            // bytes written (packet sizes)
    u64 producer_ns;      // time spent by the recording thread inside the wrappers
    u64 busy_ns;          // time the recorder thread spent replaying
    u64 wakeups;          // wake-ups of the recorder thread after sleeping
    u64 submit_ns;        // time inside vkQueueSubmit2
    u64 drains;           // drains that had to wait
    u64 drain_ns;
    u64 submit_waits;     // rec_wait_submitted calls that had to wait
    u64 submit_wait_ns;
    u64 present_waits;    // rec_wait_presents calls that had to wait
    u64 present_wait_ns;
    u64 ring_full_waits;  // producer waits for room in the ring
    u64 ring_full_ns;
    u64 set_requests;     // descriptor sets requested
    u64 set_alloc_calls;  // vkAllocateDescriptorSets calls
    u64 sets_allocated;   // descriptor sets allocated from pools
    u64 pool_resets;      // descriptor pools reset
    u64 pool_reset_ns;
    u64 pipe_waits;       // binds that waited for a pipeline to finish building
    u64 pipe_wait_ns;
    u64 dropped_draws;    // draws dropped because no pipeline was bound
};
constexpr int REC_STAT_COUNT = 22;
static_assert(sizeof(RecStats) == REC_STAT_COUNT * sizeof(u64));

// Returns the pipeline of a pipeline object, or null. With wait false it returns at once (null while
// the pipeline is still building or when its build failed); with wait true it blocks until the build
// has ended.
typedef VkPipeline (*RecPipeResolver)(const void* pipeline_object, bool wait);

// Decides on or off once per process (YQVUZURA_VK_RECORDER, YQVUZURA_VK_RECORDER_MB), allocates the
// ring, starts the thread and logs the outcome. Later calls do nothing. Call after the device is up
// and the resolver is installed.
void rec_init(bool profile);
// The recorder thread's name.
constexpr const char* REC_THREAD_NAME = "zv-recorder";
bool rec_on();
// YQVUZURA_VK_RECORDER_WAIT_PIPES: a bind of a pipeline still building waits for it at replay.
bool rec_wait_pipes();
void rec_set_pipe_resolver(RecPipeResolver resolver);
// Submission number of the last batch handed to vkQueueSubmit2.
u64 rec_submitted();
u64 rec_presents_queued();
// Return once the replay reached the condition; at once with the recorder off.
void rec_wait_submitted(u64 n);
void rec_wait_presents(u64 n);
// Publishes everything recorded and waits until the thread has replayed it.
void rec_drain();
// Waits at most 5 s until everything already published is replayed; at once on the recorder thread.
void rec_drain_published();
// From here on nothing recorded reaches Vulkan; waits for what was published.
void rec_quit();
void rec_stats_take(RecStats* out);
// Whether a present asked for the swapchain to be re-created since the last call (clears it).
bool rec_present_recreate();

// ---- Descriptor sets ------------------------------------------------------------------------------

constexpr u32 REC_POOL_SLOTS = 24;  // one pool slot per submission slot
constexpr u64 REC_SET_PLACEHOLDER = 0xD5ED000000000000ull;
inline bool rec_is_placeholder(VkDescriptorSet s) { return ((u64)s >> 48) == (REC_SET_PLACEHOLDER >> 48); }

// One set of the layout from pool slot `slot`, living until the slot is reset. With the recorder on
// the handle is a placeholder: pass it only to rec_vkUpdateDescriptorSets and
// rec_vkCmdBindDescriptorSets (within the next 262144 requests), never to Vulkan.
VkDescriptorSet rec_alloc_set(u32 slot, VkDescriptorSetLayout layout);
// Makes the slot's sets available again; the GPU must have finished the slot's submission.
void rec_reset_pools(u32 slot);
// Destroys a set layout after every set request made so far, and never hands out a recycled set of
// it again (a later layout may get the same handle). Use instead of vkDestroyDescriptorSetLayout
// for any layout given to rec_alloc_set.
void rec_destroy_set_layout(VkDescriptorSetLayout layout);
// Tests: the recycled sets held for the layout over all slots. Recorder thread stopped or drained.
u32 rec_sets_held(VkDescriptorSetLayout layout);
bool rec_set_batch();
bool rec_set_recycle();

// ---- Recorded Vulkan calls ------------------------------------------------------------------------
// Each takes the Vulkan call's own parameters and copies whatever they point to. Call shapes the
// packets cannot carry are fatal: descriptor writes of other than one descriptor or with an extension
// chain, descriptor copies, submissions of more than one batch, 2 command buffers, 1 wait or 2 signal
// semaphores or with a fence, chained dependency, barrier, rendering or attachment structures, and
// presents of other than one swapchain and at most one wait semaphore.

void rec_vkUpdateDescriptorSets(VkDevice device, uint32_t write_count, const VkWriteDescriptorSet* writes,
                                uint32_t copy_count, const VkCopyDescriptorSet* copies);
// Always begins for one-time submission without inheritance; the begin info is not read.
VkResult rec_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info);
VkResult rec_vkResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags);
VkResult rec_vkEndCommandBuffer(VkCommandBuffer cb);
// The submission number is the value signalled on g_vk.timeline (0: not numbered); rec_submitted
// and rec_wait_submitted go by it. Failures are fatal, so the result is VK_SUCCESS.
VkResult rec_vkQueueSubmit2(VkQueue queue, uint32_t submit_count, const VkSubmitInfo2* submits, VkFence fence);
// Results come back through rec_present_recreate (and the log), so the result is VK_SUCCESS.
VkResult rec_vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info);
void rec_vkResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count);

void rec_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rec_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
void rec_vkCmdEndRendering(VkCommandBuffer cb);
void rec_vkCmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope);
void rec_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 enable);
void rec_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op);
void rec_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode);
void rec_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face);
void rec_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology);
void rec_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rec_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rec_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference);
void rec_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                           VkStencilOp depth_fail, VkCompareOp compare);
void rec_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count);
void rec_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query);
void rec_vkCmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count, VkBuffer dst,
                                   VkDeviceSize offset, VkDeviceSize stride, VkQueryResultFlags flags);
void rec_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size, uint32_t data);
void rec_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]);
void rec_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline pipeline);
// Binds the pipeline of a pipeline object, resolved at replay through the resolver. A graphics bind
// without a pipeline drops the following draws until the next graphics bind.
void rec_CmdBindPipelineObj(VkCommandBuffer cb, VkPipelineBindPoint point, const void* pipeline_object);
void rec_vkCmdDraw(VkCommandBuffer cb, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
                   uint32_t first_instance);
void rec_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indices, uint32_t instances, uint32_t first_index,
                          int32_t vertex_offset, uint32_t first_instance);
void rec_vkCmdBindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                const VkDeviceSize* offsets);
// Sets may be placeholders from rec_alloc_set.
void rec_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout layout,
                                 uint32_t first, uint32_t count, const VkDescriptorSet* sets,
                                 uint32_t dynamic_count, const uint32_t* dynamic_offsets);
void rec_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                            uint32_t offset, uint32_t size, const void* values);
void rec_vkCmdExecuteCommands(VkCommandBuffer cb, uint32_t count, const VkCommandBuffer* secondaries);
void rec_vkCmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* viewports);
void rec_vkCmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D* scissors);
// Through the device's entry point (g_vk.set_vertex_input).
void rec_vkCmdSetVertexInputEXT(VkCommandBuffer cb, uint32_t binding_count,
                                const VkVertexInputBindingDescription2EXT* bindings, uint32_t attribute_count,
                                const VkVertexInputAttributeDescription2EXT* attributes);
void rec_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t attachment_count, const VkClearAttachment* attachments,
                               uint32_t rect_count, const VkClearRect* rects);
void rec_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy* regions);
void rec_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                        VkImageLayout dst_layout, uint32_t count, const VkImageCopy* regions);
void rec_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                        VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions, VkFilter filter);
void rec_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                           VkImageLayout dst_layout, uint32_t count, const VkImageResolve* regions);
void rec_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dst_layout,
                                uint32_t count, const VkBufferImageCopy* regions);
void rec_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkBuffer dst,
                                uint32_t count, const VkBufferImageCopy* regions);
void rec_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                              const VkClearColorValue* color, uint32_t count, const VkImageSubresourceRange* ranges);
void rec_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                     const VkClearDepthStencilValue* value, uint32_t count,
                                     const VkImageSubresourceRange* ranges);
void rec_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dependency);
void rec_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info);
