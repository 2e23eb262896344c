// A fake Vulkan dispatch table for the recorder's tests: every call is written into one capture
// string as its name and the bytes of its arguments, following pointers (so two captures compare
// equal exactly when Vulkan would have seen equal calls). Padding and pointer values are left out.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu/record/internal.h"

namespace rect {

// Written by whoever replays; read by the test after rec_drain.
inline std::string g_cap;
// Each entry is the name given to call(), so f_CmdDraw appears as CmdDraw, without the vk prefix.
// Tests can check order here without decoding g_cap.
inline std::vector<std::string> g_calls;  // call names in order
inline u32 g_alloc_calls = 0, g_pool_resets = 0, g_pool_creates = 0;
// Pools and sets draw from this one counter, and each handle is the counter shifted left by 8, so
// the first is 0x100000. reset_capture leaves it alone, so a handle does not come back after a
// reset, and captures that contain allocated handles differ between two otherwise equal runs.
inline u64 g_next_handle = 0x1000;
// What the fake present returns. It survives reset_capture, so a test that sets an error must put
// VK_SUCCESS back itself.
inline VkResult g_present_result = VK_SUCCESS;
// The null default matches no pool made by the fake, because those handles start at 0x100000.
// reset_capture does not clear it.
inline VkDescriptorPool g_fail_pool = VK_NULL_HANDLE;  // allocations from this pool fail
inline std::vector<VkDescriptorPool> g_created_pools;
inline std::vector<VkDescriptorPool> g_reset_pools;
inline std::vector<VkDescriptorSet> g_allocated;      // every set handed out, in order
inline std::vector<VkDescriptorSet> g_written;        // destination of every descriptor write
inline std::vector<VkDescriptorSet> g_bound;          // sets of the last bind
inline bool g_bound_dyn_null = false;                 // the last bind passed null dynamic offsets
inline std::vector<VkCopyDescriptorSet> g_copies;     // every descriptor copy

// Appends the value's bytes exactly as they lie in memory. Use it only for types without padding,
// such as integers, handles and VkRect2D; a pointer passed here would be recorded as an address,
// not followed.
template <typename T>
void raw(const T& v) {
    g_cap.append((const char*)&v, sizeof v);
}

// Detects the Vulkan structures that begin with sType and pNext, so that obj can blank that
// header's padding and pointer. Plain structures, handles and integers fail the test and keep
// their leading bytes.
template <typename T>
concept HasSType = requires(T t) { t.sType; };

// A structure's bytes without its padding after sType, its pNext and its tail padding.
template <typename T>
void obj(const T& v) {
    // The blanking below works on a copy, since the caller's structure is const and may still be
    // in use.
    T c;
    memcpy(&c, &v, sizeof c);
    u8* b = (u8*)&c;
    // With 64-bit pointers sType fills bytes 0 to 3, padding 4 to 7 and pNext 8 to 15, so 12 bytes
    // from offset 4 clear both. Nothing follows pNext, so a chained structure leaves no trace in
    // the capture.
    if constexpr (HasSType<T>) memset(b + 4, 0, 12);
    // The subresource range starts at byte 72 and takes 20 bytes, which leaves 92 to 95 as tail
    // padding in a 96-byte structure.
    if constexpr (std::is_same_v<T, VkImageMemoryBarrier2>) memset(b + 92, 0, 4);
    // The 16-byte clear value starts at byte 52 and ends at 68; the last 4 of the 72 bytes are
    // padding.
    if constexpr (std::is_same_v<T, VkRenderingAttachmentInfo>) memset(b + 68, 0, 4);
    // Two 8-byte handles and a 4-byte layout end at byte 20, and the size is rounded up to 24.
    if constexpr (std::is_same_v<T, VkDescriptorImageInfo>) memset(b + 20, 0, 4);
    g_cap.append((const char*)b, sizeof c);
}

// Writes the count as 8 bytes, one byte telling whether the pointer is set, then the elements
// through obj. The count keeps neighbouring arrays apart: two elements followed by one cannot look
// like one followed by two.
template <typename T>
void arr(const T* p, u64 n) {
    raw(n);
    // Separates a null pointer from a valid pointer with the same count. A null array with count 3
    // records 3 and 0 and no elements.
    raw((u8)(p != nullptr));
    for (u64 i = 0; p && i < n; i++) obj(p[i]);
}

// Records one call: the name goes to both g_calls and g_cap, then the comma fold appends the
// scalar arguments from left to right. Array arguments must not be passed here; the fakes hand
// them to arr afterwards, which also records their counts.
template <typename... A>
void call(const char* name, const A&... a) {
    g_calls.push_back(name);
    g_cap += name;
    (raw(a), ...);
}

// ---- The fakes ----

inline void VKAPI_CALL f_CmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, u32 first,
                                               u32 n, const VkDescriptorSet* s, u32 nd, const u32* d) {
    call("CmdBindDescriptorSets", cb, bp, l, first);
    // Replaces the previous contents, so only the latest bind can be inspected here; g_cap keeps
    // the earlier ones.
    g_bound.assign(s, s + n);
    // Looks at the pointer and not at the count, so a non-null pointer with zero offsets gives
    // false.
    g_bound_dyn_null = d == nullptr;
    arr(s, n);
    arr(d, nd);
}
inline void VKAPI_CALL f_UpdateDescriptorSets(VkDevice dev, u32 n, const VkWriteDescriptorSet* w, u32 nc,
                                              const VkCopyDescriptorSet* c) {
    call("UpdateDescriptorSets", dev, n, nc);
    for (u32 i = 0; i < n; i++) g_written.push_back(w[i].dstSet);
    // Stored by value, because the caller's array need not outlive the call.
    for (u32 i = 0; i < nc; i++) g_copies.push_back(c[i]);
    for (u32 i = 0; i < n; i++) {
        // The three array pointers are cleared in a copy, as their addresses could differ between
        // two equal calls. What they point to is recorded right after the structure.
        VkWriteDescriptorSet x = w[i];
        x.pImageInfo = nullptr;
        x.pBufferInfo = nullptr;
        x.pTexelBufferView = nullptr;
        obj(x);
        // A null array is recorded with count 0, whatever descriptorCount says. The descriptor
        // type is not consulted, so each non-null pointer must lead to descriptorCount readable
        // elements, even one that Vulkan would ignore for that type.
        arr(w[i].pImageInfo, w[i].pImageInfo ? w[i].descriptorCount : 0);
        arr(w[i].pBufferInfo, w[i].pBufferInfo ? w[i].descriptorCount : 0);
        arr(w[i].pTexelBufferView, w[i].pTexelBufferView ? w[i].descriptorCount : 0);
    }
    arr(c, nc);
}
inline VkResult VKAPI_CALL f_BeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi) {
    // Inheritance info is recorded only as present or absent; its contents do not affect the
    // comparison.
    call("BeginCommandBuffer", cb, bi->flags, (u8)(bi->pInheritanceInfo != nullptr));
    return VK_SUCCESS;
}
inline VkResult VKAPI_CALL f_ResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags f) {
    call("ResetCommandBuffer", cb, f);
    return VK_SUCCESS;
}
inline VkResult VKAPI_CALL f_EndCommandBuffer(VkCommandBuffer cb) {
    call("EndCommandBuffer", cb);
    return VK_SUCCESS;
}
inline VkResult VKAPI_CALL f_QueueSubmit2(VkQueue q, u32 n, const VkSubmitInfo2* s, VkFence f) {
    call("QueueSubmit2", q, n, f);
    // Each submit contributes its flags and then its waits, command buffers and signals, each with
    // its own count, so moving a semaphore from waits to signals changes the capture.
    for (u32 i = 0; i < n; i++) {
        raw(s[i].flags);
        arr(s[i].pWaitSemaphoreInfos, s[i].waitSemaphoreInfoCount);
        arr(s[i].pCommandBufferInfos, s[i].commandBufferInfoCount);
        arr(s[i].pSignalSemaphoreInfos, s[i].signalSemaphoreInfoCount);
    }
    return VK_SUCCESS;
}
inline VkResult VKAPI_CALL f_QueuePresentKHR(VkQueue q, const VkPresentInfoKHR* p) {
    call("QueuePresentKHR", q);
    arr(p->pWaitSemaphores, p->waitSemaphoreCount);
    arr(p->pSwapchains, p->swapchainCount);
    // Image indices have no count of their own in Vulkan; there is one per swapchain.
    arr(p->pImageIndices, p->swapchainCount);
    // Only the presence of pResults is recorded. The fake writes nothing through it, so the
    // caller's per-swapchain results keep their old values even when g_present_result is an error.
    raw((u8)(p->pResults != nullptr));
    return g_present_result;
}

// Opens a void function named f_ plus the Vulkan name; the body follows at the place of use. Fakes
// that return a VkResult are written out in full because the return type is fixed here.
#define RECT_SCALAR_FAKE(name, ...) \
    inline void VKAPI_CALL f_##name(__VA_ARGS__)
RECT_SCALAR_FAKE(ResetQueryPool, VkDevice d, VkQueryPool p, u32 a, u32 b) { call("ResetQueryPool", d, p, a, b); }
RECT_SCALAR_FAKE(CmdDispatch, VkCommandBuffer cb, u32 x, u32 y, u32 z) { call("CmdDispatch", cb, x, y, z); }
RECT_SCALAR_FAKE(CmdBindIndexBuffer, VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t) {
    call("CmdBindIndexBuffer", cb, b, o, t);
}
RECT_SCALAR_FAKE(CmdEndRendering, VkCommandBuffer cb) { call("CmdEndRendering", cb); }
// Floats are compared by their bits, so 0.0 and -0.0 count as different calls.
RECT_SCALAR_FAKE(CmdSetDepthBias, VkCommandBuffer cb, float a, float b, float c) { call("CmdSetDepthBias", cb, a, b, c); }
RECT_SCALAR_FAKE(CmdSetDepthBiasEnable, VkCommandBuffer cb, VkBool32 e) { call("CmdSetDepthBiasEnable", cb, e); }
RECT_SCALAR_FAKE(CmdSetDepthTestEnable, VkCommandBuffer cb, VkBool32 e) { call("CmdSetDepthTestEnable", cb, e); }
RECT_SCALAR_FAKE(CmdSetDepthWriteEnable, VkCommandBuffer cb, VkBool32 e) { call("CmdSetDepthWriteEnable", cb, e); }
RECT_SCALAR_FAKE(CmdSetStencilTestEnable, VkCommandBuffer cb, VkBool32 e) { call("CmdSetStencilTestEnable", cb, e); }
RECT_SCALAR_FAKE(CmdSetPrimitiveRestartEnable, VkCommandBuffer cb, VkBool32 e) {
    call("CmdSetPrimitiveRestartEnable", cb, e);
}
RECT_SCALAR_FAKE(CmdSetDepthCompareOp, VkCommandBuffer cb, VkCompareOp o) { call("CmdSetDepthCompareOp", cb, o); }
RECT_SCALAR_FAKE(CmdSetCullMode, VkCommandBuffer cb, VkCullModeFlags m) { call("CmdSetCullMode", cb, m); }
RECT_SCALAR_FAKE(CmdSetFrontFace, VkCommandBuffer cb, VkFrontFace f) { call("CmdSetFrontFace", cb, f); }
RECT_SCALAR_FAKE(CmdSetPrimitiveTopology, VkCommandBuffer cb, VkPrimitiveTopology t) {
    call("CmdSetPrimitiveTopology", cb, t);
}
RECT_SCALAR_FAKE(CmdSetStencilCompareMask, VkCommandBuffer cb, VkStencilFaceFlags f, u32 v) {
    call("CmdSetStencilCompareMask", cb, f, v);
}
RECT_SCALAR_FAKE(CmdSetStencilWriteMask, VkCommandBuffer cb, VkStencilFaceFlags f, u32 v) {
    call("CmdSetStencilWriteMask", cb, f, v);
}
RECT_SCALAR_FAKE(CmdSetStencilReference, VkCommandBuffer cb, VkStencilFaceFlags f, u32 v) {
    call("CmdSetStencilReference", cb, f, v);
}
// The three stencil operations share one type, so the compiler would not notice two of them
// swapped; the capture does, because their values are written in argument order.
RECT_SCALAR_FAKE(CmdSetStencilOp, VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp a, VkStencilOp b, VkStencilOp c,
                 VkCompareOp d) {
    call("CmdSetStencilOp", cb, f, a, b, c, d);
}
RECT_SCALAR_FAKE(CmdResetQueryPool, VkCommandBuffer cb, VkQueryPool p, u32 a, u32 b) {
    call("CmdResetQueryPool", cb, p, a, b);
}
RECT_SCALAR_FAKE(CmdWriteTimestamp2, VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, u32 q) {
    call("CmdWriteTimestamp2", cb, s, p, q);
}
RECT_SCALAR_FAKE(CmdCopyQueryPoolResults, VkCommandBuffer cb, VkQueryPool p, u32 a, u32 b, VkBuffer d, VkDeviceSize o,
                 VkDeviceSize st, VkQueryResultFlags f) {
    call("CmdCopyQueryPoolResults", cb, p, a, b, d, o, st, f);
}
RECT_SCALAR_FAKE(CmdFillBuffer, VkCommandBuffer cb, VkBuffer d, VkDeviceSize o, VkDeviceSize n, u32 v) {
    call("CmdFillBuffer", cb, d, o, n, v);
}
// Despite the [4], the parameter is a pointer, so its length is given to arr by hand; raw would
// have stored the address.
RECT_SCALAR_FAKE(CmdSetBlendConstants, VkCommandBuffer cb, const float c[4]) {
    call("CmdSetBlendConstants", cb);
    arr(c, 4);
}
RECT_SCALAR_FAKE(CmdBindPipeline, VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) {
    call("CmdBindPipeline", cb, bp, p);
}
RECT_SCALAR_FAKE(CmdDraw, VkCommandBuffer cb, u32 a, u32 b, u32 c, u32 d) { call("CmdDraw", cb, a, b, c, d); }
RECT_SCALAR_FAKE(CmdDrawIndexed, VkCommandBuffer cb, u32 a, u32 b, u32 c, i32 d, u32 e) {
    call("CmdDrawIndexed", cb, a, b, c, d, e);
}
RECT_SCALAR_FAKE(CmdBindVertexBuffers, VkCommandBuffer cb, u32 f, u32 n, const VkBuffer* b, const VkDeviceSize* o) {
    call("CmdBindVertexBuffers", cb, f);
    arr(b, n);
    arr(o, n);
}
// The size is in bytes and the data has no type, so it is recorded as an array of single bytes.
// The size appears as the array's count.
RECT_SCALAR_FAKE(CmdPushConstants, VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, u32 o, u32 n,
                 const void* v) {
    call("CmdPushConstants", cb, l, s, o);
    arr((const u8*)v, n);
}
// Records which command buffers are executed, not the commands inside them.
RECT_SCALAR_FAKE(CmdExecuteCommands, VkCommandBuffer cb, u32 n, const VkCommandBuffer* c) {
    call("CmdExecuteCommands", cb);
    arr(c, n);
}
RECT_SCALAR_FAKE(CmdSetViewport, VkCommandBuffer cb, u32 f, u32 n, const VkViewport* v) {
    call("CmdSetViewport", cb, f);
    arr(v, n);
}
RECT_SCALAR_FAKE(CmdSetScissor, VkCommandBuffer cb, u32 f, u32 n, const VkRect2D* v) {
    call("CmdSetScissor", cb, f);
    arr(v, n);
}
// install_fakes sets this entry with an assignment of its own, after the ones generated from
// REC_VK_FUNCS.
RECT_SCALAR_FAKE(CmdSetVertexInputEXT, VkCommandBuffer cb, u32 nb, const VkVertexInputBindingDescription2EXT* b, u32 na,
                 const VkVertexInputAttributeDescription2EXT* a) {
    call("CmdSetVertexInputEXT", cb);
    arr(b, nb);
    arr(a, na);
}
// The clear value is a union and is compared over its full 16 bytes. A depth clear uses only the
// first 8, so the rest must match as well for two captures to be equal.
RECT_SCALAR_FAKE(CmdClearAttachments, VkCommandBuffer cb, u32 na, const VkClearAttachment* a, u32 nr,
                 const VkClearRect* r) {
    call("CmdClearAttachments", cb);
    arr(a, na);
    arr(r, nr);
}
RECT_SCALAR_FAKE(CmdCopyBuffer, VkCommandBuffer cb, VkBuffer s, VkBuffer d, u32 n, const VkBufferCopy* r) {
    call("CmdCopyBuffer", cb, s, d);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdCopyImage, VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, u32 n,
                 const VkImageCopy* r) {
    call("CmdCopyImage", cb, s, sl, d, dl);
    arr(r, n);
}
// The filter is recorded with the scalars, ahead of the regions, although it is the last
// parameter. The order only has to be the same in each capture.
RECT_SCALAR_FAKE(CmdBlitImage, VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, u32 n,
                 const VkImageBlit* r, VkFilter f) {
    call("CmdBlitImage", cb, s, sl, d, dl, f);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdResolveImage, VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, u32 n,
                 const VkImageResolve* r) {
    call("CmdResolveImage", cb, s, sl, d, dl);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdCopyBufferToImage, VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout dl, u32 n,
                 const VkBufferImageCopy* r) {
    call("CmdCopyBufferToImage", cb, s, d, dl);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdCopyImageToBuffer, VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkBuffer d, u32 n,
                 const VkBufferImageCopy* r) {
    call("CmdCopyImageToBuffer", cb, s, sl, d);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdClearColorImage, VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* c, u32 n,
                 const VkImageSubresourceRange* r) {
    call("CmdClearColorImage", cb, i, l);
    arr(c, 1);
    arr(r, n);
}
RECT_SCALAR_FAKE(CmdClearDepthStencilImage, VkCommandBuffer cb, VkImage i, VkImageLayout l,
                 const VkClearDepthStencilValue* c, u32 n, const VkImageSubresourceRange* r) {
    call("CmdClearDepthStencilImage", cb, i, l);
    arr(c, 1);
    arr(r, n);
}
// The three barrier kinds are recorded as separate counted arrays, so empty groups show up too.
RECT_SCALAR_FAKE(CmdPipelineBarrier2, VkCommandBuffer cb, const VkDependencyInfo* d) {
    call("CmdPipelineBarrier2", cb, d->dependencyFlags);
    arr(d->pMemoryBarriers, d->memoryBarrierCount);
    arr(d->pBufferMemoryBarriers, d->bufferMemoryBarrierCount);
    arr(d->pImageMemoryBarriers, d->imageMemoryBarrierCount);
}
RECT_SCALAR_FAKE(CmdBeginRendering, VkCommandBuffer cb, const VkRenderingInfo* r) {
    call("CmdBeginRendering", cb, r->flags, r->renderArea, r->layerCount, r->viewMask);
    arr(r->pColorAttachments, r->colorAttachmentCount);
    // Depth and stencil are single optional structures. Passing them as arrays of one makes a
    // missing attachment record count 1 with presence 0, and nothing is read through the null
    // pointer.
    arr(r->pDepthAttachment, 1);
    arr(r->pStencilAttachment, 1);
}
// The new handle is not part of this call's record; it enters the capture when a later call uses
// it.
inline VkResult VKAPI_CALL f_CreateDescriptorPool(VkDevice, const VkDescriptorPoolCreateInfo* ci,
                                                  const VkAllocationCallbacks*, VkDescriptorPool* out) {
    call("CreateDescriptorPool", ci->flags, ci->maxSets);
    arr(ci->pPoolSizes, ci->poolSizeCount);
    g_pool_creates++;
    *out = (VkDescriptorPool)(g_next_handle++ << 8);
    g_created_pools.push_back(*out);
    return VK_SUCCESS;
}
// Only notes the reset. Sets taken from the pool stay in g_allocated, so the list remains a full
// history since the last reset_capture.
inline VkResult VKAPI_CALL f_ResetDescriptorPool(VkDevice, VkDescriptorPool p, VkDescriptorPoolResetFlags) {
    call("ResetDescriptorPool", p);
    g_pool_resets++;
    g_reset_pools.push_back(p);
    return VK_SUCCESS;
}
inline VkResult VKAPI_CALL f_AllocateDescriptorSets(VkDevice, const VkDescriptorSetAllocateInfo* ai,
                                                    VkDescriptorSet* out) {
    call("AllocateDescriptorSets", ai->descriptorPool, ai->descriptorSetCount);
    // Counted before the failure check, so refused attempts are included.
    g_alloc_calls++;
    // Returns before writing to out or g_allocated. This is the only way an allocation fails here:
    // the fake does not track pool capacity, so maxSets is not enforced.
    if (ai->descriptorPool == g_fail_pool) return VK_ERROR_OUT_OF_POOL_MEMORY;
    for (u32 i = 0; i < ai->descriptorSetCount; i++) {
        out[i] = (VkDescriptorSet)(g_next_handle++ << 8);
        g_allocated.push_back(out[i]);
    }
    return VK_SUCCESS;
}
#undef RECT_SCALAR_FAKE

// Expands the function list into one assignment per name, for example g_rec_vk.CmdDraw =
// f_CmdDraw. A function added to REC_VK_FUNCS therefore needs a fake here, or this header no
// longer compiles.
inline void install_fakes() {
#define RECT_INSTALL(name) g_rec_vk.name = f_##name;
    REC_VK_FUNCS(RECT_INSTALL)
#undef RECT_INSTALL
    g_rec_vk.CmdSetVertexInputEXT = f_CmdSetVertexInputEXT;
}

// Starts the recorder once per process on the fake table; mib 0 keeps the default ring.
inline void start_recorder(bool on, int mib = 0) {
    // The environment and the table are both set before rec_init runs, so it starts with them in
    // place. Off is passed as an explicit 0, which overrides a value inherited from the shell.
    setenv("YQVUZURA_VK_RECORDER", on ? "1" : "0", 1);
    if (mib) setenv("YQVUZURA_VK_RECORDER_MB", std::to_string(mib).c_str(), 1);
    install_fakes();
    rec_init(false);
}

// Call it only when no replay is running, for instance after rec_drain, since nothing here takes a
// lock. The handle counter, the present result, the failing pool and g_bound_dyn_null keep their
// values.
inline void reset_capture() {
    g_cap.clear();
    g_calls.clear();
    g_alloc_calls = g_pool_resets = g_pool_creates = 0;
    g_allocated.clear();
    g_created_pools.clear();
    g_reset_pools.clear();
    g_written.clear();
    g_bound.clear();
    g_copies.clear();
}

}  // namespace rect
