// The recorded Vulkan calls: each wrapper calls Vulkan at once with the recorder off, or copies the
// call and everything it points to into a packet whose replay routine makes the call later.
#include <new>
#include <tuple>
#include <type_traits>

#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/record/internal.h"
#include "gpu/present/frames.h"
#include "nvn/rq.h"

// Has to stay a macro holding a plain string literal, since the log and fatal calls join it to
// their format by placing the two literals side by side.
#define LOG_AREA "[vk] "

namespace {

// Both limits are in nanoseconds (50 ms and 250 ms) and are compared with the time spent inside
// the one driver call, not with how long the packet waited for its replay.
constexpr u64 SLOW_SUBMIT_NS = 50'000'000;
constexpr u64 SLOW_PRESENT_NS = 250'000'000;

// Set while the last graphics bind had no pipeline. Touched only by whoever replays (the recorder
// thread, or the recording thread with the recorder off), in recording order.
bool s_unbound = false;

// Finds where a packet's arrays start: the fixed block F rounded up to 16 bytes, so a 56-byte
// block has its arrays at offset 64. The recording side and the replay must name the same F, or
// the replay reads from the wrong offset.
template <typename F>
u8* var_block(void* fixed) {
    return (u8*)fixed + rec_align16(sizeof(F));
}

// Copies n elements at p and moves p past them to the next 16-byte boundary; returns the copy.
template <typename T>
T* put(u8** p, const T* src, u64 n) {
    // The bytes are copied as they are, so T must be plain data, and a pointer inside an element
    // still points at the caller's memory. Three 8-byte handles write 24 bytes and move p by 32.
    // With n 0 neither src nor p is touched, so src may be null.
    T* d = (T*)*p;
    if (n) memcpy(d, src, n * sizeof(T));
    *p += rec_align16(n * sizeof(T));
    return d;
}

// The reading half of put: the replay must take the arrays in the order they were put, with the
// same types and counts, since nothing in the packet marks where one ends. An empty array comes
// back as null rather than as a pointer to whatever follows.
template <typename T>
T* take(u8** p, u64 n) {
    T* d = (T*)*p;
    *p += rec_align16(n * sizeof(T));
    return n ? d : nullptr;
}

// ---- Calls that only carry scalars and handles ----

template <auto M, typename F>
struct SimpleImpl;
// M names a function pointer in the table g_rec_vk, and matching its type against R (*)(A...)
// yields the argument list, so the packet is a tuple of exactly those types. A pointer argument
// would be stored as the bare address and could dangle by the time of the replay; calls that take
// arrays need a wrapper of their own.
template <auto M, typename R, typename... A>
struct SimpleImpl<M, R (*)(A...)> {
    using Args = std::tuple<A...>;
    static void run(void* p) { std::apply(g_rec_vk.*M, *(Args*)p); }
    static void call(A... a) {
        // With the recorder off the call is made here and now, and a return value is dropped, as
        // it is in the replay.
        if (!rec_on_fast()) return (void)(g_rec_vk.*M)(a...);
        RecProf prof;
        // The tuple is built in place in the packet and no destructor is run on it, which is fine
        // for scalars and handles. Publishing comes last, after the packet is complete; the other
        // recording paths keep the same order.
        new (rec_push(run, sizeof(Args), 0)) Args(a...);
        rec_publish();
    }
};
// decltype of the member expression is a reference to the function pointer, which the
// specialization above would not match, so the reference is stripped first.
template <auto M>
using Simple = SimpleImpl<M, std::remove_reference_t<decltype(g_rec_vk.*M)>>;

// ---- Transfers: copies, blits, resolves and clears share one fixed block ----

struct Xfer {
    VkCommandBuffer cb;
    // Buffer and image handles are both kept as plain 64-bit values. The replay routine casts them
    // back, so the routine chosen at recording time decides what they are.
    u64 src;  // the image or buffer read, or the image cleared
    u64 dst;
    VkImageLayout src_layout, dst_layout;
    u32 count;
    VkFilter filter;
    // Holds the raw bytes of either a VkClearColorValue, which fills all 16, or a
    // VkClearDepthStencilValue, which takes the first 8.
    u8 clear[16];
};
// 8 + 8 + 8 for the handles, 8 for the layouts, 4 + 4 for count and filter and 16 for the clear
// value. The regions therefore start at offset 64.
static_assert(sizeof(Xfer) == 56);

}  // namespace

// ---- Scalars and handles ----

void rec_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
    Simple<&RecVk::CmdDispatch>::call(cb, x, y, z);
}
void rec_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    Simple<&RecVk::CmdBindIndexBuffer>::call(cb, buffer, offset, type);
}
void rec_vkCmdEndRendering(VkCommandBuffer cb) { Simple<&RecVk::CmdEndRendering>::call(cb); }
void rec_vkCmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope) {
    Simple<&RecVk::CmdSetDepthBias>::call(cb, constant, clamp, slope);
}
void rec_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 enable) {
    Simple<&RecVk::CmdSetDepthBiasEnable>::call(cb, enable);
}
void rec_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable) {
    Simple<&RecVk::CmdSetDepthTestEnable>::call(cb, enable);
}
void rec_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable) {
    Simple<&RecVk::CmdSetDepthWriteEnable>::call(cb, enable);
}
void rec_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable) {
    Simple<&RecVk::CmdSetStencilTestEnable>::call(cb, enable);
}
void rec_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 enable) {
    Simple<&RecVk::CmdSetPrimitiveRestartEnable>::call(cb, enable);
}
void rec_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op) {
    Simple<&RecVk::CmdSetDepthCompareOp>::call(cb, op);
}
void rec_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode) { Simple<&RecVk::CmdSetCullMode>::call(cb, mode); }
void rec_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face) { Simple<&RecVk::CmdSetFrontFace>::call(cb, face); }
void rec_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology) {
    Simple<&RecVk::CmdSetPrimitiveTopology>::call(cb, topology);
}
void rec_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask) {
    Simple<&RecVk::CmdSetStencilCompareMask>::call(cb, faces, mask);
}
void rec_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask) {
    Simple<&RecVk::CmdSetStencilWriteMask>::call(cb, faces, mask);
}
void rec_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference) {
    Simple<&RecVk::CmdSetStencilReference>::call(cb, faces, reference);
}
void rec_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                           VkStencilOp depth_fail, VkCompareOp compare) {
    Simple<&RecVk::CmdSetStencilOp>::call(cb, faces, fail, pass, depth_fail, compare);
}
void rec_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count) {
    Simple<&RecVk::CmdResetQueryPool>::call(cb, pool, first, count);
}
void rec_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query) {
    Simple<&RecVk::CmdWriteTimestamp2>::call(cb, stage, pool, query);
}
void rec_vkCmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count, VkBuffer dst,
                                   VkDeviceSize offset, VkDeviceSize stride, VkQueryResultFlags flags) {
    Simple<&RecVk::CmdCopyQueryPoolResults>::call(cb, pool, first, count, dst, offset, stride, flags);
}
void rec_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size, uint32_t data) {
    Simple<&RecVk::CmdFillBuffer>::call(cb, dst, offset, size, data);
}
// Plain Vulkan resets the pool from the host at once. Here the reset takes its place in recording
// order, so with the recorder on the queries may not be reset yet when this returns.
void rec_vkResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count) {
    Simple<&RecVk::ResetQueryPool>::call(device, pool, first, count);
}

// The array parameter is really a pointer, so the scalar path would keep only its address. The
// four floats are copied into the packet instead, and the caller may reuse its array at once.
void rec_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]) {
    struct B {
        VkCommandBuffer cb;
        float c[4];
    };
    if (!rec_on_fast()) return g_rec_vk.CmdSetBlendConstants(cb, constants);
    RecProf prof;
    B* b = (B*)rec_push([](void* p) { g_rec_vk.CmdSetBlendConstants(((B*)p)->cb, ((B*)p)->c); }, sizeof(B), 0);
    b->cb = cb;
    memcpy(b->c, constants, sizeof b->c);
    rec_publish();
}

// ---- Command buffers ----

namespace {

void begin_cb_run(void* p) {
    VkCommandBuffer cb = *(VkCommandBuffer*)p;
    // Beginning a command buffer resets it implicitly but doesn't ask for its memory back. The
    // explicit reset with the release flag does, and it has to come before the begin.
    if (g_vk.cb_release) {
        VkResult r = g_rec_vk.ResetCommandBuffer(cb, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
        if (r != VK_SUCCESS)
            rec_vk_fail("vkResetCommandBuffer(cb, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT)", r, false,
                        __FILE__, __LINE__);
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = g_rec_vk.BeginCommandBuffer(cb, &bi);
    if (r != VK_SUCCESS) rec_vk_fail("vkBeginCommandBuffer(cb, &bi)", r, false, __FILE__, __LINE__);
}

struct ResetCb {
    VkCommandBuffer cb;
    VkCommandBufferResetFlags flags;
};

void reset_cb_run(void* p) {
    ResetCb* a = (ResetCb*)p;
    VkResult r = g_rec_vk.ResetCommandBuffer(a->cb, a->flags);
    if (r != VK_SUCCESS)
        rec_vk_fail("vkResetCommandBuffer(*(const VkCommandBuffer *)p, 0)", r, false, __FILE__, __LINE__);
}

void end_cb_run(void* p) {
    VkResult r = g_rec_vk.EndCommandBuffer(*(VkCommandBuffer*)p);
    if (r != VK_SUCCESS) rec_vk_fail("vkEndCommandBuffer(*(const VkCommandBuffer *)p)", r, false, __FILE__, __LINE__);
}

// Runs the replay at once with the recorder off, else records it with the fixed block.
template <typename T>
void run_or_record(RecReplay run, const T& fixed) {
    // The replay takes a writable void pointer while fixed is const, so the immediate path hands
    // it a local copy. Both modes then run the same routine, error handling included.
    if (!rec_on_fast()) {
        T copy = fixed;
        return run(&copy);
    }
    RecProf prof;
    new (rec_push(run, sizeof(T), 0)) T(fixed);
    rec_publish();
}

}  // namespace

// The caller's begin info is not read: the replay builds its own, with one-time submit and no
// inheritance info. Success is returned whatever happens, because the real call may not have been
// made yet; a failure goes to rec_vk_fail from the replay.
VkResult rec_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo*) {
    run_or_record(begin_cb_run, cb);
    return VK_SUCCESS;
}

// As with begin and end, the returned success only means that the call was accepted; the driver's
// own result is looked at in reset_cb_run.
VkResult rec_vkResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags) {
    run_or_record(reset_cb_run, ResetCb{cb, flags});
    return VK_SUCCESS;
}

VkResult rec_vkEndCommandBuffer(VkCommandBuffer cb) {
    run_or_record(end_cb_run, cb);
    return VK_SUCCESS;
}

void rec_vkCmdExecuteCommands(VkCommandBuffer cb, uint32_t count, const VkCommandBuffer* secondaries) {
    struct E {
        VkCommandBuffer cb;
        u32 count;
    };
    if (!rec_on_fast()) return g_rec_vk.CmdExecuteCommands(cb, count, secondaries);
    RecProf prof;
    // A lambda without captures turns into the plain function pointer that rec_push takes. It can
    // see nothing of this call's locals, so whatever the replay needs must be in the packet.
    E* e = (E*)rec_push(
        [](void* p) {
            E* e = (E*)p;
            g_rec_vk.CmdExecuteCommands(e->cb, e->count, (const VkCommandBuffer*)var_block<E>(p));
        },
        sizeof(E), (u64)count * sizeof(VkCommandBuffer));
    *e = {cb, count};
    u8* v = var_block<E>(e);
    put(&v, secondaries, count);
    rec_publish();
}

// ---- Submission and present ----

namespace {

// Everything a submission points to, held by value so that the caller's structures can go away.
// The array sizes are the limits submit_shape_ok checks; change them together. number is the
// timeline value the submission signals, or 0 when it doesn't signal the device timeline.
struct SubmitBlock {
    VkCommandBufferSubmitInfo cbs[2];
    VkSemaphoreSubmitInfo wait[1];
    VkSemaphoreSubmitInfo signal[2];
    u32 ncb, nwait, nsignal;
    VkQueue queue;
    u64 number;
};

// Decides whether a submission fits SubmitBlock. The count is tested first, so s is only read when
// there is exactly one submission. A fence or an extension chain is refused because the block has
// no place for either.
bool submit_shape_ok(uint32_t n, const VkSubmitInfo2* s, VkFence fence) {
    return n == 1 && !fence && !s->pNext && s->commandBufferInfoCount <= 2 && s->waitSemaphoreInfoCount <= 1 &&
           s->signalSemaphoreInfoCount <= 2;
}

void submit_run(void* p) {
    SubmitBlock* b = (SubmitBlock*)p;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    // The pointers are set here and not at recording time, because they must refer to the arrays
    // of this copy of the block.
    si.commandBufferInfoCount = b->ncb;
    si.pCommandBufferInfos = b->cbs;
    si.waitSemaphoreInfoCount = b->nwait;
    si.pWaitSemaphoreInfos = b->wait;
    si.signalSemaphoreInfoCount = b->nsignal;
    si.pSignalSemaphoreInfos = b->signal;
    // The watch is set just before the driver call and cleared right after it, so it covers only
    // the time spent in the driver.
    rq_watch("vkQueueSubmit2", b->number);
    u64 t0 = plat_now_ns();
    VkResult r = g_rec_vk.QueueSubmit2(b->queue, 1, &si, VK_NULL_HANDLE);
    u64 ns = plat_now_ns() - t0;
    rq_watch(nullptr, 0);
    if (g_rec.prof) rec_count(REC_SUBMIT_NS, ns);
    if (ns > SLOW_SUBMIT_NS)
        RT_LOG_CAPPED(20, LOG_AREA "vkQueueSubmit2 of submission %llu took %llu ms\n", (unsigned long long)b->number,
                      (unsigned long long)(ns / 1000000));
    if (r != VK_SUCCESS) rec_vk_fail("r", r, true, __FILE__, __LINE__);
    // Comes after the result check, so a submission is marked as submitted only once the driver
    // has been given it. A number of 0 means there is no timeline value to announce.
    if (b->number) rec_set_submitted(b->number);
    // With the recorder off the submitting thread has just run this itself, and no notice is sent.
    if (rec_on_fast()) rec_notify_done();
}

struct PresentBlock {
    VkQueue queue;
    VkSemaphore wait;
    VkSwapchainKHR swapchain;
    u32 image;
};

void present_run(void* p) {
    PresentBlock* b = (PresentBlock*)p;
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    // A present without a semaphore has a null handle in the block. The count of 0 keeps Vulkan
    // from reading it, although the pointer is still set.
    pi.waitSemaphoreCount = b->wait ? 1 : 0;
    pi.pWaitSemaphores = &b->wait;
    pi.swapchainCount = 1;
    pi.pSwapchains = &b->swapchain;
    pi.pImageIndices = &b->image;
    rq_watch("vkQueuePresentKHR", b->image);
    u64 t0 = plat_now_ns();
    VkResult r = g_rec_vk.QueuePresentKHR(b->queue, &pi);
    u64 ns = plat_now_ns() - t0;
    rq_watch(nullptr, 0);
    // Slot 2 sums the nanoseconds spent presenting and slot 3 counts the presents, so their
    // quotient is the average. Relaxed order is enough for adding up totals, but a reader may see
    // one updated before the other.
    g_vk_frame_waits[2].fetch_add(ns, std::memory_order_relaxed);
    g_vk_frame_waits[3].fetch_add(1, std::memory_order_relaxed);
    if (ns > SLOW_PRESENT_NS) RT_LOG_CAPPED(20, LOG_AREA "vkQueuePresentKHR took %llu ms\n", (unsigned long long)(ns / 1000000));
    // Suboptimal still shows the image and out of date doesn't, but both mean the swapchain no
    // longer fits the window. Neither is treated as an error: a new swapchain is requested and the
    // program goes on.
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
        rec_request_recreate();
    } else if (r == VK_ERROR_DEVICE_LOST) {
        // The fault report is made before rec_fatal, while the program is still running.
        vk_device_fault_report();
        rec_fatal("vkQueuePresentKHR: device lost\n");
    } else if (r != VK_SUCCESS) {
        RT_LOG_CAPPED(10, LOG_AREA "present failed: %d\n", (int)r);
    }
    // Reached after a failed present too, so that the count of finished presents catches up with
    // the one rec_vkQueuePresentKHR raised. Returning early on an error would leave the two apart.
    rec_add_present_done();
}

}  // namespace

VkResult rec_vkQueueSubmit2(VkQueue queue, uint32_t submit_count, const VkSubmitInfo2* submits, VkFence fence) {
    // Must come before the copies below: they trust the counts, and a third command buffer would
    // write past the end of cbs.
    if (!submit_shape_ok(submit_count, submits, fence)) rec_fatal(LOG_AREA "recorder: a submission it can't carry\n");
    const VkSubmitInfo2& s = submits[0];
    SubmitBlock b{};
    b.ncb = s.commandBufferInfoCount;
    b.nwait = s.waitSemaphoreInfoCount;
    b.nsignal = s.signalSemaphoreInfoCount;
    b.queue = queue;
    // A count of 0 may come with a null pointer, which memcpy must not be given even for no bytes,
    // hence the test on each array.
    if (b.ncb) memcpy(b.cbs, s.pCommandBufferInfos, b.ncb * sizeof b.cbs[0]);
    if (b.nwait) memcpy(b.wait, s.pWaitSemaphoreInfos, b.nwait * sizeof b.wait[0]);
    if (b.nsignal) memcpy(b.signal, s.pSignalSemaphoreInfos, b.nsignal * sizeof b.signal[0]);
    // Looks for the device timeline among the signals. If signal 0 is another semaphore and signal
    // 1 is the timeline with value 812, number becomes 812. The test on g_vk.timeline keeps a null
    // timeline from matching a null semaphore.
    for (u32 i = 0; i < b.nsignal; i++)
        if (g_vk.timeline && b.signal[i].semaphore == g_vk.timeline) b.number = b.signal[i].value;
    if (!rec_on_fast()) {
        submit_run(&b);
        return VK_SUCCESS;
    }
    RecProf prof;
    new (rec_push(submit_run, sizeof b, 0)) SubmitBlock(b);
    rec_publish_now();
    return VK_SUCCESS;
}

VkResult rec_vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
    // A recorded present has no result yet when this function returns, so pResults could not be
    // filled in, and the block has room for one swapchain and one semaphore.
    if (info->pNext || info->swapchainCount != 1 || info->waitSemaphoreCount > 1 || info->pResults)
        rec_fatal(LOG_AREA "recorder: a present it can't carry\n");
    PresentBlock b{queue, info->waitSemaphoreCount ? info->pWaitSemaphores[0] : VK_NULL_HANDLE,
                   info->pSwapchains[0], info->pImageIndices[0]};
    // Counted before the packet is pushed or run, so the count of finished presents can't get
    // ahead of the queued one.
    rec_count_present_queued();
    if (!rec_on_fast()) {
        // Only here does the present hold up the calling thread, so only here is its time added to
        // g_blocked_ns. With the recorder on, the driver call is made in the replay.
        u64 t0 = plat_now_ns();
        present_run(&b);
        g_blocked_ns += plat_now_ns() - t0;
        return VK_SUCCESS;
    }
    RecProf prof;
    new (rec_push(present_run, sizeof b, 0)) PresentBlock(b);
    rec_publish_now();
    return VK_SUCCESS;
}

// ---- Pipelines and draws ----

namespace {

// Carries either a finished pipeline or an object that still has to be resolved. A non-null object
// wins and pipeline is then ignored. Only the object's address is stored, so the object must live
// until the replay.
struct BindPipe {
    VkCommandBuffer cb;
    VkPipelineBindPoint point;
    VkPipeline pipeline;
    const void* object;
};

// Turns a pipeline object into a handle at replay time. It asks once without waiting; if there is
// no handle yet and rec_wait_pipes allows it, it asks again and waits. A null result is normal and
// means there is nothing to bind, as when no resolver is set.
VkPipeline resolve(const void* object) {
    RecPipeResolver resolve = rec_pipe_resolver();
    if (!resolve) return VK_NULL_HANDLE;
    VkPipeline p = resolve(object, false);
    if (p || !rec_wait_pipes()) return p;
    u64 t0 = plat_now_ns();
    p = resolve(object, true);
    // Only the waiting path is counted, so these two statistics show stalls and not the number of
    // binds.
    rec_count(REC_PIPE_WAITS, 1);
    rec_count(REC_PIPE_WAIT_NS, plat_now_ns() - t0);
    return p;
}

void CmdBindPipeline_run(void* p) {
    BindPipe* b = (BindPipe*)p;
    VkPipeline pipe = b->object ? resolve(b->object) : b->pipeline;
    // Without this flag, the draws after a missing pipeline would run with whatever graphics
    // pipeline was bound before. Compute binds leave it alone, because only draws look at it.
    if (b->point == VK_PIPELINE_BIND_POINT_GRAPHICS) s_unbound = pipe == VK_NULL_HANDLE;
    if (pipe) g_rec_vk.CmdBindPipeline(b->cb, b->point, pipe);
}

// True when the draw goes ahead; a dropped draw is counted, and the first since the last
// statistics take is logged.
bool draw_allowed() {
    if (!s_unbound) return true;
    if (rec_count_dropped_draw())
        rt_log(LOG_AREA "recorder: a pipeline failed to build: its draws are dropped\n");
    return false;
}

struct Draw {
    VkCommandBuffer cb;
    u32 vertices, instances, first_vertex, first_instance;
};
struct DrawIndexed {
    VkCommandBuffer cb;
    u32 indices, instances, first_index;
    // Signed, unlike its neighbours: Vulkan adds it to each index read from the index buffer, and
    // it may be negative.
    i32 vertex_offset;
    u32 first_instance;
};

void CmdDraw_run(void* p) {
    Draw* d = (Draw*)p;
    // The check has to be made here and not when the draw is recorded, because whether the
    // pipeline exists is only known once the bind before it has been replayed.
    if (draw_allowed()) g_rec_vk.CmdDraw(d->cb, d->vertices, d->instances, d->first_vertex, d->first_instance);
}

void CmdDrawIndexed_run(void* p) {
    DrawIndexed* d = (DrawIndexed*)p;
    if (draw_allowed())
        g_rec_vk.CmdDrawIndexed(d->cb, d->indices, d->instances, d->first_index, d->vertex_offset, d->first_instance);
}

}  // namespace

void rec_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline pipeline) {
    run_or_record(CmdBindPipeline_run, BindPipe{cb, point, pipeline, nullptr});
}

// Takes a pipeline that may still be building. Its handle is looked up in the replay, which gives
// the build until then to finish. A null object acts like a null pipeline: for graphics, the draws
// after it are dropped until a bind succeeds.
void rec_CmdBindPipelineObj(VkCommandBuffer cb, VkPipelineBindPoint point, const void* pipeline_object) {
    run_or_record(CmdBindPipeline_run, BindPipe{cb, point, VK_NULL_HANDLE, pipeline_object});
}

void rec_vkCmdDraw(VkCommandBuffer cb, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
                   uint32_t first_instance) {
    run_or_record(CmdDraw_run, Draw{cb, vertices, instances, first_vertex, first_instance});
}

void rec_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indices, uint32_t instances, uint32_t first_index,
                          int32_t vertex_offset, uint32_t first_instance) {
    run_or_record(CmdDrawIndexed_run, DrawIndexed{cb, indices, instances, first_index, vertex_offset, first_instance});
}

// ---- Arrays ----

void rec_vkCmdBindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                const VkDeviceSize* offsets) {
    struct V {
        VkCommandBuffer cb;
        u32 first, count;
    };
    if (!rec_on_fast()) return g_rec_vk.CmdBindVertexBuffers(cb, first, count, buffers, offsets);
    RecProf prof;
    // Two arrays follow the fixed block, both of 8-byte elements. The first is rounded up so that
    // the second starts on a 16-byte boundary, just as put and take step: three buffers need 32 +
    // 24 = 56 bytes. The last array needs no rounding, as nothing is written after it.
    V* f = (V*)rec_push(
        [](void* p) {
            V* f = (V*)p;
            u8* v = var_block<V>(p);
            VkBuffer* b = take<VkBuffer>(&v, f->count);
            VkDeviceSize* o = take<VkDeviceSize>(&v, f->count);
            g_rec_vk.CmdBindVertexBuffers(f->cb, f->first, f->count, b, o);
        },
        sizeof(V), rec_align16((u64)count * 8) + (u64)count * 8);
    *f = {cb, first, count};
    u8* v = var_block<V>(f);
    put(&v, buffers, count);
    put(&v, offsets, count);
    rec_publish();
}

namespace {

struct BindSets {
    VkCommandBuffer cb;
    VkPipelineBindPoint point;
    VkPipelineLayout layout;
    u32 first, count, dynamic_count;
};

// Runs in both modes, on a packet or on the stack copy made by rec_vkCmdBindDescriptorSets. Either
// way it owns the array of sets it changes.
void CmdBindDescriptorSets_run(void* p) {
    BindSets* b = (BindSets*)p;
    u8* v = var_block<BindSets>(p);
    VkDescriptorSet* sets = take<VkDescriptorSet>(&v, b->count);
    u32* dyn = take<u32>(&v, b->dynamic_count);
    // Each recorded handle is translated only now, at replay, and the result overwrites it in
    // place. A packet must therefore be replayed just once, or the translated handles would be
    // translated again.
    for (u32 i = 0; i < b->count; i++) sets[i] = rec_sets_for_bind(rec_real_set(sets[i]));
    g_rec_vk.CmdBindDescriptorSets(b->cb, b->point, b->layout, b->first, b->count, sets, b->dynamic_count, dyn);
}

}  // namespace

void rec_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout layout,
                                 uint32_t first, uint32_t count, const VkDescriptorSet* sets, uint32_t dynamic_count,
                                 const uint32_t* dynamic_offsets) {
    // Size of the two arrays: 8 bytes a set, rounded up to 16, then 4 bytes an offset. Three sets
    // and five offsets take 32 + 20 = 52 bytes.
    u64 var = rec_align16((u64)count * 8) + (u64)dynamic_count * 4;
    if (!rec_on_fast()) {
        // The same replay on a copy, so recycled sets get the same care in both modes.
        u8* buf = (u8*)alloca(rec_align16(sizeof(BindSets)) + rec_align16(var));
        // Lays the stack buffer out exactly like a packet. The copy is needed because the replay
        // writes to the sets, while the caller's array is const. The buffer lasts until this
        // function returns, which is enough as the replay runs before that.
        new (buf) BindSets{cb, point, layout, first, count, dynamic_count};
        u8* v = var_block<BindSets>(buf);
        put(&v, sets, count);
        put(&v, dynamic_offsets, dynamic_count);
        return CmdBindDescriptorSets_run(buf);
    }
    RecProf prof;
    BindSets* b = (BindSets*)rec_push(CmdBindDescriptorSets_run, sizeof(BindSets), var);
    *b = {cb, point, layout, first, count, dynamic_count};
    u8* v = var_block<BindSets>(b);
    put(&v, sets, count);
    put(&v, dynamic_offsets, dynamic_count);
    rec_publish();
}

void rec_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                            uint32_t size, const void* values) {
    struct P {
        VkCommandBuffer cb;
        VkPipelineLayout layout;
        VkShaderStageFlags stages;
        u32 offset, size;
    };
    if (!rec_on_fast()) return g_rec_vk.CmdPushConstants(cb, layout, stages, offset, size, values);
    RecProf prof;
    // The values are plain bytes and the only variable part, so size is the whole variable length
    // and the replay can pass the address behind the fixed block directly.
    P* f = (P*)rec_push(
        [](void* p) {
            P* f = (P*)p;
            g_rec_vk.CmdPushConstants(f->cb, f->layout, f->stages, f->offset, f->size, var_block<P>(p));
        },
        sizeof(P), size);
    *f = {cb, layout, stages, offset, size};
    memcpy(var_block<P>(f), values, size);
    rec_publish();
}

namespace {

// Calls of the shape (cb, first, count, array).
template <auto M, typename T>
void record_ranged(VkCommandBuffer cb, u32 first, u32 count, const T* items) {
    // The fixed part is the same for each instantiation; only M and T differ. M is a template
    // argument and not a function parameter because the lambda below captures nothing and still
    // has to know which call to make.
    struct R {
        VkCommandBuffer cb;
        u32 first, count;
    };
    if (!rec_on_fast()) return (g_rec_vk.*M)(cb, first, count, items);
    RecProf prof;
    R* f = (R*)rec_push(
        [](void* p) {
            R* f = (R*)p;
            (g_rec_vk.*M)(f->cb, f->first, f->count, (const T*)var_block<R>(p));
        },
        sizeof(R), (u64)count * sizeof(T));
    *f = {cb, first, count};
    u8* v = var_block<R>(f);
    put(&v, items, count);
    rec_publish();
}

// Calls of the shape (cb, count a, array a, count b, array b).
template <auto M, typename A, typename B>
void record_pair(VkCommandBuffer cb, u32 na, const A* a, u32 nb, const B* b) {
    // na and nb are stored since the replay needs them both for the call and to find the second
    // array. One clear attachment and one rectangle, 24 bytes each, take 32 + 24 = 56 bytes.
    struct R {
        VkCommandBuffer cb;
        u32 na, nb;
    };
    if (!rec_on_fast()) return (g_rec_vk.*M)(cb, na, a, nb, b);
    RecProf prof;
    // Sizes are worked out in 64 bits, so a large count can't wrap around in 32. The padding after
    // the first array must match what put adds, or the second array would run past the reserved
    // space.
    R* f = (R*)rec_push(
        [](void* p) {
            R* f = (R*)p;
            u8* v = var_block<R>(p);
            const A* ca = take<A>(&v, f->na);
            const B* cb2 = take<B>(&v, f->nb);
            (g_rec_vk.*M)(f->cb, f->na, ca, f->nb, cb2);
        },
        sizeof(R), rec_align16((u64)na * sizeof(A)) + (u64)nb * sizeof(B));
    *f = {cb, na, nb};
    u8* v = var_block<R>(f);
    put(&v, a, na);
    put(&v, b, nb);
    rec_publish();
}

}  // namespace

void rec_vkCmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* viewports) {
    record_ranged<&RecVk::CmdSetViewport>(cb, first, count, viewports);
}

void rec_vkCmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D* scissors) {
    record_ranged<&RecVk::CmdSetScissor>(cb, first, count, scissors);
}

// The copy is shallow: a pNext inside a description would be kept as an address only. Vulkan wants
// it null for these structures, so nothing is lost.
void rec_vkCmdSetVertexInputEXT(VkCommandBuffer cb, uint32_t binding_count,
                                const VkVertexInputBindingDescription2EXT* bindings, uint32_t attribute_count,
                                const VkVertexInputAttributeDescription2EXT* attributes) {
    record_pair<&RecVk::CmdSetVertexInputEXT>(cb, binding_count, bindings, attribute_count, attributes);
}

void rec_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t attachment_count, const VkClearAttachment* attachments,
                               uint32_t rect_count, const VkClearRect* rects) {
    record_pair<&RecVk::CmdClearAttachments>(cb, attachment_count, attachments, rect_count, rects);
}

// ---- Transfers ----

namespace {

// Region must be the type that was given to xfer, as the packet doesn't record it. With no regions
// the result is null, because the address behind the block then belongs to no array of this
// packet.
template <typename Region>
const Region* regions_of(void* p) {
    return ((Xfer*)p)->count ? (const Region*)var_block<Xfer>(p) : nullptr;
}

void copy_buffer_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdCopyBuffer(x->cb, (VkBuffer)x->src, (VkBuffer)x->dst, x->count, regions_of<VkBufferCopy>(p));
}
void copy_image_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdCopyImage(x->cb, (VkImage)x->src, x->src_layout, (VkImage)x->dst, x->dst_layout, x->count,
                          regions_of<VkImageCopy>(p));
}
void blit_image_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdBlitImage(x->cb, (VkImage)x->src, x->src_layout, (VkImage)x->dst, x->dst_layout, x->count,
                          regions_of<VkImageBlit>(p), x->filter);
}
void resolve_image_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdResolveImage(x->cb, (VkImage)x->src, x->src_layout, (VkImage)x->dst, x->dst_layout, x->count,
                             regions_of<VkImageResolve>(p));
}
void copy_buffer_to_image_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdCopyBufferToImage(x->cb, (VkBuffer)x->src, (VkImage)x->dst, x->dst_layout, x->count,
                                  regions_of<VkBufferImageCopy>(p));
}
void copy_image_to_buffer_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdCopyImageToBuffer(x->cb, (VkImage)x->src, x->src_layout, (VkBuffer)x->dst, x->count,
                                  regions_of<VkBufferImageCopy>(p));
}
// A clear has a single image, kept in src with its layout in src_layout; dst stays 0 and is not
// read.
void clear_color_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdClearColorImage(x->cb, (VkImage)x->src, x->src_layout, (const VkClearColorValue*)x->clear, x->count,
                                regions_of<VkImageSubresourceRange>(p));
}
void clear_depth_run(void* p) {
    Xfer* x = (Xfer*)p;
    g_rec_vk.CmdClearDepthStencilImage(x->cb, (VkImage)x->src, x->src_layout, (const VkClearDepthStencilValue*)x->clear,
                                       x->count, regions_of<VkImageSubresourceRange>(p));
}

// Appends a transfer packet; the caller adds a filter or clear value and publishes.
template <typename Region>
Xfer* xfer(RecReplay run, VkCommandBuffer cb, u64 src, u64 dst, VkImageLayout sl, VkImageLayout dl, u32 count,
           const Region* regions) {
    // The caller must already have checked that the recorder is on, since this always pushes a
    // packet. The block is cleared before it is filled, so a filter or clear value the caller
    // doesn't set is zero and not left over.
    Xfer* x = (Xfer*)rec_push(run, sizeof(Xfer), (u64)count * sizeof(Region));
    *x = Xfer{};
    x->cb = cb;
    x->src = src;
    x->dst = dst;
    x->src_layout = sl;
    x->dst_layout = dl;
    x->count = count;
    u8* v = var_block<Xfer>(x);
    put(&v, regions, count);
    // The pointer is for filling in the rest of the packet and must not be written through after
    // rec_publish, when the replay may already be reading it.
    return x;
}

}  // namespace

void rec_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy* regions) {
    if (!rec_on_fast()) return g_rec_vk.CmdCopyBuffer(cb, src, dst, count, regions);
    RecProf prof;
    // Buffers have no layout, so undefined is passed as a filler; copy_buffer_run reads neither
    // layout.
    xfer(copy_buffer_run, cb, (u64)src, (u64)dst, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED, count, regions);
    rec_publish();
}

void rec_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                        VkImageLayout dst_layout, uint32_t count, const VkImageCopy* regions) {
    if (!rec_on_fast()) return g_rec_vk.CmdCopyImage(cb, src, src_layout, dst, dst_layout, count, regions);
    RecProf prof;
    xfer(copy_image_run, cb, (u64)src, (u64)dst, src_layout, dst_layout, count, regions);
    rec_publish();
}

void rec_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                        VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions, VkFilter filter) {
    if (!rec_on_fast()) return g_rec_vk.CmdBlitImage(cb, src, src_layout, dst, dst_layout, count, regions, filter);
    RecProf prof;
    // The filter isn't a parameter of xfer, so it is written into the packet here, before the
    // publish.
    xfer(blit_image_run, cb, (u64)src, (u64)dst, src_layout, dst_layout, count, regions)->filter = filter;
    rec_publish();
}

void rec_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                           VkImageLayout dst_layout, uint32_t count, const VkImageResolve* regions) {
    if (!rec_on_fast()) return g_rec_vk.CmdResolveImage(cb, src, src_layout, dst, dst_layout, count, regions);
    RecProf prof;
    xfer(resolve_image_run, cb, (u64)src, (u64)dst, src_layout, dst_layout, count, regions);
    rec_publish();
}

void rec_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dst_layout,
                                uint32_t count, const VkBufferImageCopy* regions) {
    if (!rec_on_fast()) return g_rec_vk.CmdCopyBufferToImage(cb, src, dst, dst_layout, count, regions);
    RecProf prof;
    // Only the image side has a layout. The source is a buffer, and its filler layout is not read
    // by the replay.
    xfer(copy_buffer_to_image_run, cb, (u64)src, (u64)dst, VK_IMAGE_LAYOUT_UNDEFINED, dst_layout, count, regions);
    rec_publish();
}

void rec_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkBuffer dst,
                                uint32_t count, const VkBufferImageCopy* regions) {
    if (!rec_on_fast()) return g_rec_vk.CmdCopyImageToBuffer(cb, src, src_layout, dst, count, regions);
    RecProf prof;
    xfer(copy_image_to_buffer_run, cb, (u64)src, (u64)dst, src_layout, VK_IMAGE_LAYOUT_UNDEFINED, count, regions);
    rec_publish();
}

void rec_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue* color,
                              uint32_t count, const VkImageSubresourceRange* ranges) {
    if (!rec_on_fast()) return g_rec_vk.CmdClearColorImage(cb, image, layout, color, count, ranges);
    RecProf prof;
    Xfer* x = xfer(clear_color_run, cb, (u64)image, 0, layout, VK_IMAGE_LAYOUT_UNDEFINED, count, ranges);
    // Copies the whole union as raw bytes, so it doesn't matter whether the caller set floats or
    // integers. The image's format decides how Vulkan reads them.
    memcpy(x->clear, color, sizeof *color);
    rec_publish();
}

void rec_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                     const VkClearDepthStencilValue* value, uint32_t count,
                                     const VkImageSubresourceRange* ranges) {
    if (!rec_on_fast()) return g_rec_vk.CmdClearDepthStencilImage(cb, image, layout, value, count, ranges);
    RecProf prof;
    Xfer* x = xfer(clear_depth_run, cb, (u64)image, 0, layout, VK_IMAGE_LAYOUT_UNDEFINED, count, ranges);
    // Fills 8 of the 16 bytes, depth and then stencil; the rest stays zero from xfer and
    // clear_depth_run doesn't read it.
    memcpy(x->clear, value, sizeof *value);
    rec_publish();
}
