// Window frames: acquire, dynamic rendering into the window image, the menu overlay buffer, and
// the submission, present and optional screenshot at the end.
#include "gpu/present/frames.h"

#include <SDL3/SDL.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "gpu/imgui/imgui_vk.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/seams.h"
#include "gpu/record/record.h"
#include "nvn/rq.h"
#include "gpu/present/seams.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"

// Runs a window frame from acquire to present. vk_frame_begin readies the swapchain, waits for the
// slot's earlier submission, acquires an image and opens rendering into it. Suspend and resume
// break that rendering for copies, and the overlay calls add the menu, where possible as a
// secondary command buffer. vk_frame_end submits with the frame's semaphores and queues the
// present. Commands go through a recorder that may run them later, so tearing down semaphores or
// the swapchain drains it first. g_cur describes the open frame and g_slots holds what rotates
// between frames.
#define LOG_AREA "[vk] "

// Running totals in nanoseconds: index 0 is time spent waiting for a slot's submission, index 1
// time spent acquiring.
std::atomic<u64> g_vk_frame_waits[4];
VkImageView g_vk_scene_view;
float g_vk_scene_uv[4];

namespace {

constexpr int FRAME_SLOTS = 3;
// The acquire waits in steps this long so a stopping render thread is noticed.
constexpr u64 ACQUIRE_STEP_NS = 100'000'000;

// What one of the rotating frames owns; a part may be reused only when the submission that last
// used it has completed.
struct FrameSlot {
    VkSemaphore acquire_sem;
    // Submission that waits on acquire_sem.
    u64 slot_seq;
    VkCommandPool ov_pool;
    VkCommandBuffer ov_cb;
    // Latest submission that executes ov_cb, repeats included.
    u64 ov_seq;
    // Value of g_cur.count when ov_cb was last recorded. Counting starts at 1 for the first open
    // frame, so the initial 0 matches none.
    u64 ov_frame;
};

struct CurFrame {
    u32 image;
    VkSemaphore wait;
    bool open;
    bool overlay_executed;
    u64 count;
};

FrameSlot g_slots[FRAME_SLOTS];
int g_slot;
// One per swapchain image, not per slot: a finished submission does not prove that the present has
// consumed its semaphore, but getting the same image back from an acquire does.
VkSemaphore g_done_sem[VK_MAX_SWAPCHAIN_IMAGES];
// The swapchain the semaphores were made for: a re-created swapchain gets fresh ones, so no
// semaphore signalled for an image of the old chain is ever waited on again.
VkSwapchainKHR g_sem_chain;
CurFrame g_cur;
VkCommandBuffer g_ov_open;
// The overlay ended last, which vk_overlay_repeat may execute again while it is intact: its pool
// not reset and the swapchain it was recorded for still the one in use.
struct LastOverlay {
    VkCommandBuffer cb;
    int slot;
    // Goes up at each vk_overlay_end, inline overlays included, so an older number no longer
    // matches.
    u64 number;
};
LastOverlay g_ov_last;
u64 g_ov_count;
// -1 until the first overlay decides; then fixed for the run.
int g_ov_direct = -1;
int g_trace = -1;

VkSemaphore make_semaphore() {
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &s));
    return s;
}

// Caller drained the recorder and waited for the device: no semaphore is in use.
void drop_semaphores() {
    for (FrameSlot& s : g_slots) {
        if (s.acquire_sem) vkDestroySemaphore(g_vk.dev, s.acquire_sem, nullptr);
        s.acquire_sem = VK_NULL_HANDLE;
    }
    for (VkSemaphore& s : g_done_sem) {
        if (s) vkDestroySemaphore(g_vk.dev, s, nullptr);
        s = VK_NULL_HANDLE;
    }
}

// The order matters: the last overlay was recorded for the old chain and is forgotten, then queued
// commands are drained and the device goes idle, and only then are the chain and its semaphores
// replaced. The semaphores come back lazily at their next use.
void recreate_swapchain() {
    g_ov_last.cb = VK_NULL_HANDLE;
    rec_drain();
    vkDeviceWaitIdle(g_vk.dev);
    create_swapchain();
    drop_semaphores();
    g_sem_chain = g_vk.swapchain;
}

void full_viewport(VkCommandBuffer cb) {
    VkViewport vp{0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0, 1};
    VkRect2D sc{{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    rec_vkCmdSetViewport(cb, 0, 1, &vp);
    rec_vkCmdSetScissor(cb, 0, 1, &sc);
}

// With secondary set, the rendering accepts only executed command buffers, not inline draws. clear
// may be null when load does not clear.
void begin_rendering(VkCommandBuffer cb, VkAttachmentLoadOp load, const float* clear, bool secondary) {
    VkRenderingAttachmentInfo a{};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = g_vk.sc_views[g_cur.image];
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (clear) memcpy(a.clearValue.color.float32, clear, 4 * sizeof(float));
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.flags = secondary ? VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT : 0;
    ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    rec_vkCmdBeginRendering(cb, &ri);
}

// Steps 2-4 of a frame begin: no present outstanding, and a swapchain that fits the window.
bool swapchain_ready(int pw, int ph) {
    rq_watch("rec_wait_presents(rec_presents_queued())", 0);
    u64 t0 = plat_now_ns();
    // Present and acquire both need sole use of the swapchain, so the queued presents have to be
    // through before the chain is replaced or acquired from.
    rec_wait_presents(rec_presents_queued());
    vk_wait_book("rec_wait_presents(rec_presents_queued())", plat_now_ns() - t0);
    rq_watch(nullptr, 0);
    // A change of interpolation alone is not enough; the chain is remade only if the present mode
    // differs as well.
    bool interp_changed = vk_sc_interp() != (interp_wanted() == 2) && present_mode() != vk_sc_mode();
    if (rec_present_recreate() || !g_vk.swapchain || (u32)pw != g_vk.sc_width ||
        (u32)ph != g_vk.sc_height || interp_changed)
        recreate_swapchain();
    if (g_vk.swapchain != g_sem_chain) {
        // Made elsewhere (start-up, the launcher): the old semaphores belong to the old chain.
        g_ov_last.cb = VK_NULL_HANDLE;
        rec_drain();
        vkDeviceWaitIdle(g_vk.dev);
        drop_semaphores();
        g_sem_chain = g_vk.swapchain;
    }
    // Creation may have left no swapchain; the frame is then skipped.
    return g_vk.swapchain != VK_NULL_HANDLE;
}

struct AcquireTarget {
    VkSemaphore sem;
    u32* image;
};

VkResult acquire_step(void* ctx) {
    auto* t = static_cast<AcquireTarget*>(ctx);
    return vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, ACQUIRE_STEP_NS, t->sem, VK_NULL_HANDLE, t->image);
}

// Acquires in bounded steps; VK_NOT_READY when the render queue began stopping meanwhile.
VkResult acquire(VkSemaphore sem, u32* image) {
    rq_watch("r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquire_sem[slot], "
             "VK_NULL_HANDLE, &cur_frame.image)", 0);
    AcquireTarget t{sem, image};
    VkResult r = vk_acquire_steps(acquire_step, &t, rq_stopping);
    rq_watch(nullptr, 0);
    return r;
}

}  // namespace

// stopping is asked only after a timeout, so an acquired image is not thrown away. Two timeouts
// and a success return the success; a timeout while stopping becomes VK_NOT_READY, which
// vk_frame_begin does not log.
VkResult vk_acquire_steps(VkAcquireStep step, void* ctx, bool (*stopping)()) {
    VkResult r;
    do {
        r = step(ctx);
    } while (r == VK_TIMEOUT && !stopping());
    return r == VK_TIMEOUT ? VK_NOT_READY : r;
}

// Waits for all earlier commands and holds back all later ones, so callers need not name stages,
// at the price of a full stall. Covers mip 0 and layer 0 alone. A from of
// VK_IMAGE_LAYOUT_UNDEFINED lets the old contents go.
VkImageMemoryBarrier2 vk_layout_barrier(VkImage img, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    return b;
}

void vk_image_barrier(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect, VkImageLayout from,
                      VkImageLayout to) {
    VkImageMemoryBarrier2 b = vk_layout_barrier(img, aspect, from, to);
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(cb, &d);
}

bool vk_frame_open() { return g_cur.open; }
VkImage vk_frame_image() { return g_cur.open ? g_vk.sc_images[g_cur.image] : VK_NULL_HANDLE; }
int vk_sc_rotation() { return 0; }

// Returns false with no frame open when stopping, without a window, at zero size or when the
// acquire fails; suspend, resume and vk_frame_end then do nothing.
bool vk_frame_begin(const float rgba[4]) {
    g_cur.open = false;
    g_vk_scene_view = VK_NULL_HANDLE;
    int pw = 0, ph = 0;
    if (rq_stopping() || !g_vk.dev || !ui_window()) return false;
    SDL_GetWindowSizeInPixels(ui_window(), &pw, &ph);
    // A minimised window can report 0 by 0, for which no swapchain can be made.
    if (pw <= 0 || ph <= 0) return false;
    if (!swapchain_ready(pw, ph)) return false;
    if (rt_env_flag(&g_trace, "YQVUZURA_VK_TRACE"))
        rt_log(LOG_AREA "frame begin %dx%d (swapchain %ux%u)\n", pw, ph, g_vk.sc_width, g_vk.sc_height);
    g_slot = (g_slot + 1) % FRAME_SLOTS;
    FrameSlot& s = g_slots[g_slot];
    if (!s.acquire_sem) s.acquire_sem = make_semaphore();

    u64 t0 = plat_now_ns();
    rq_watch("vk_wait_seq(slot_seq[slot])", s.slot_seq);
    // An acquire needs a semaphore with no signal or wait pending, so the submission that last
    // waited on this slot's semaphore must be complete.
    vk_wait_seq(s.slot_seq);
    rq_watch(nullptr, 0);
    u64 t1 = plat_now_ns();
    g_vk_frame_waits[0].fetch_add(t1 - t0, std::memory_order_relaxed);
    VkResult r = acquire(s.acquire_sem, &g_cur.image);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
        recreate_swapchain();
        // recreate_swapchain destroyed every semaphore, this slot's too, so a new one is needed.
        // The acquire is retried once; a second failure drops the frame.
        s.acquire_sem = make_semaphore();
        r = g_vk.swapchain ? acquire(s.acquire_sem, &g_cur.image) : r;
    }
    g_vk_frame_waits[1].fetch_add(plat_now_ns() - t1, std::memory_order_relaxed);
    // A suboptimal acquire still delivers an image and signals the semaphore, so the frame goes
    // on.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        if (r != VK_NOT_READY) rt_log(LOG_AREA "acquire failed: %d\n", (int)r);
        return false;
    }
    g_cur.wait = s.acquire_sem;
    g_cur.count++;
    g_cur.overlay_executed = false;
    // Set only after a successful acquire, as only then will the pending submission wait on the
    // semaphore.
    s.slot_seq = vk_pending_seq();

    VkCommandBuffer cb = vk_cmd();
    // The old contents may be discarded, because the rendering below starts with a clear.
    vk_image_barrier(cb, g_vk.sc_images[g_cur.image], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vk_gpu_timer_window_start();
    begin_rendering(cb, VK_ATTACHMENT_LOAD_OP_CLEAR, rgba, false);
    full_viewport(cb);
    vk_imgui_prerotation(vk_sc_rotation());
    g_cur.open = true;
    return true;
}

// The frame stays open, so vk_frame_resume has to follow before anything more is drawn or the
// frame ends.
void vk_frame_suspend() {
    if (g_cur.open) rec_vkCmdEndRendering(vk_cmd());
}

void vk_frame_resume() {
    if (!g_cur.open) return;
    // The new rendering takes inline commands again, even if the one before was opened for an
    // overlay.
    g_cur.overlay_executed = false;
    VkCommandBuffer cb = vk_cmd();
    begin_rendering(cb, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr, false);
    // Executing a secondary buffer leaves the primary's dynamic state undefined, so viewport and
    // scissor are set again.
    full_viewport(cb);
}

// Returns the buffer to draw the menu into: the slot's secondary one, or cmd itself as the
// fallback. The caller passes the result to vk_overlay_end, which tells the two apart.
VkCommandBuffer vk_overlay_begin(VkCommandBuffer cmd) {
    if (g_ov_direct < 0) {
        g_ov_direct = !rec_on() || rt_env_on("YQVUZURA_VK_OVERLAY_DIRECT");
        rt_log(LOG_AREA "overlay: %s\n", g_ov_direct ? "recorded into the window image's command buffer"
                                                     : "a secondary command buffer the recorder executes");
    }
    FrameSlot& s = g_slots[g_slot];
    // One secondary overlay per frame: a second would reset the buffer this frame already
    // executes. If the first in frame 7 set ov_frame to 7, the next one finds 7 and goes inline.
    if (!g_ov_direct && g_cur.open && !g_ov_open && s.ov_frame != g_cur.count) {
        bool have = s.ov_pool != VK_NULL_HANDLE;
        if (have) {
            // A pool may not be reset while its buffer is pending. ov_seq also covers later frames
            // that repeated this overlay.
            if (vk_completed_seq() < s.ov_seq) vk_wait_seq(s.ov_seq);
            // The reset wipes the recording, so vk_overlay_repeat must no longer offer it.
            if (g_ov_last.slot == g_slot) g_ov_last.cb = VK_NULL_HANDLE;
            VK_CHECK(vkResetCommandPool(g_vk.dev, s.ov_pool, 0));
        } else {
            VkCommandPoolCreateInfo pi{};
            pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
            pi.queueFamilyIndex = g_vk.qfamily;
            if (vkCreateCommandPool(g_vk.dev, &pi, nullptr, &s.ov_pool) == VK_SUCCESS) {
                VkCommandBufferAllocateInfo ai{};
                ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
                ai.commandPool = s.ov_pool;
                ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
                ai.commandBufferCount = 1;
                have = vkAllocateCommandBuffers(g_vk.dev, &ai, &s.ov_cb) == VK_SUCCESS;
                if (!have) vkDestroyCommandPool(g_vk.dev, s.ov_pool, nullptr);
            }
            // A null pool sends this overlay inline and lets a later frame try again.
            if (!have) s.ov_pool = VK_NULL_HANDLE;
        }
        if (have) {
            // Has to agree with begin_rendering: one colour attachment, in the swapchain's format,
            // with one sample.
            VkCommandBufferInheritanceRenderingInfo ir{};
            ir.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
            ir.colorAttachmentCount = 1;
            ir.pColorAttachmentFormats = &g_vk.sc_format;
            ir.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
            VkCommandBufferInheritanceInfo ii{};
            ii.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
            ii.pNext = &ir;
            VkCommandBufferBeginInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            // Simultaneous: a repeated overlay may still be pending in an earlier frame.
            bi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT |
                       VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
            bi.pInheritanceInfo = &ii;
            VK_CHECK(vkBeginCommandBuffer(s.ov_cb, &bi));
            s.ov_frame = g_cur.count;
            g_ov_open = s.ov_cb;
            return s.ov_cb;
        }
    }
    if (g_cur.open && g_cur.overlay_executed) {
        // A rendering begun for secondary contents cannot take inline commands.
        rec_vkCmdEndRendering(cmd);
        vk_frame_resume();
    }
    // The caller writes into cmd directly, so the commands still queued must reach it first to
    // keep their order.
    rec_drain();
    return cmd;
}

namespace {

// Closes the inline rendering and opens one for secondary contents that keeps what was drawn. That
// rendering is left open; suspend, vk_frame_end or the next overlay closes it.
void execute_overlay(VkCommandBuffer cmd, VkCommandBuffer overlay, int slot) {
    rec_vkCmdEndRendering(cmd);
    begin_rendering(cmd, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr, true);
    rec_vkCmdExecuteCommands(cmd, 1, &overlay);
    g_cur.overlay_executed = true;
    // slot is the one that owns the buffer, which for a repeat may not be the current one. Moving
    // its sequence on keeps the pool from being reset while this frame still runs the buffer.
    g_slots[slot].ov_seq = vk_pending_seq();
}

}  // namespace

void vk_overlay_end(VkCommandBuffer cmd, VkCommandBuffer used) {
    // Voids the earlier overlay first, so after an inline one there is nothing to repeat.
    g_ov_last = {VK_NULL_HANDLE, 0, ++g_ov_count};
    if (!used || used == cmd || used != g_ov_open) return;
    g_ov_open = VK_NULL_HANDLE;
    VK_CHECK(vkEndCommandBuffer(used));
    execute_overlay(cmd, used, g_slot);
    g_ov_last.cb = used;
    g_ov_last.slot = g_slot;
}

u64 vk_overlay_last() { return g_ov_last.number; }

// last is a number from vk_overlay_last. If overlay 5 was recorded in slot 1, the next frame can
// run it again with 5; once another overlay has ended or slot 1's pool was reset, this returns
// false and the menu has to be drawn anew.
bool vk_overlay_repeat(VkCommandBuffer cmd, u64 last) {
    if (!g_cur.open || g_ov_open || !g_ov_last.cb || last != g_ov_last.number) return false;
    execute_overlay(cmd, g_ov_last.cb, g_ov_last.slot);
    return true;
}

// Returns true when no frame is open, and without shot as soon as the present is queued. With shot
// it waits for the device, and the result tells whether the file was saved.
bool vk_frame_end(const char* shot) {
    if (!g_cur.open) return true;
    VkCommandBuffer cb = vk_cmd();
    rec_vkCmdEndRendering(cb);
    VkImage img = g_vk.sc_images[g_cur.image];
    u32 w = g_vk.sc_width, h = g_vk.sc_height;
    TransientAlloc rb{};
    if (shot) {
        rb = vk_readback((u64)w * h * 4);
        vk_image_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy c{};
        c.bufferOffset = rb.offset;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {w, h, 1};
        rec_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &c);
        // Goes back to the attachment layout so that the barrier to the present layout starts from
        // the same state with or without a screenshot.
        vk_image_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    vk_image_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    VkSemaphore& done = g_done_sem[g_cur.image];
    if (!done) done = make_semaphore();
    // Taken before the submit, while the pending sequence still names this frame's submission.
    u64 seq = vk_pending_seq();
    // The submission waits for the acquired image and signals done, on which the present waits in
    // turn.
    vk_submit_extra(g_cur.wait, done);
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &done;
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_vk.swapchain;
    pi.pImageIndices = &g_cur.image;
    rec_vkQueuePresentKHR(g_vk.queue, &pi);
    g_cur.open = false;
    if (!shot) return true;
    vk_wait_why("window screenshot");
    // The copy has landed in rb.mapped only after this; the pixels are then moved out of the
    // transient memory before they are converted.
    vk_wait_seq(seq);
    std::vector<u8> px((u64)w * h * 4);
    memcpy(px.data(), rb.mapped, px.size());
    if (!frame_pixels_to_rgba(px.data(), (u64)w * h, g_vk.sc_format)) {
        rt_log(LOG_AREA "saving %s failed: swapchain format %d cannot be saved\n", shot, (int)g_vk.sc_format);
        return false;
    }
    return vk_save_png(shot, px.data(), w, h);
}

VkCommandBuffer vk_frame_cmd() {
    VkCommandBuffer cb = vk_cmd();
    // Lets the caller record into the buffer directly, behind everything queued so far.
    rec_drain();
    return cb;
}

// Width in the low half, height in the high half: 1280 by 720 gives 0x2D000000500, so one
// comparison notices a change of either.
u64 vk_frame_extent() { return (u64)g_vk.sc_width | ((u64)g_vk.sc_height << 32); }

void renderer_window_size(int* w, int* h) {
    *w = (int)g_vk.sc_width;
    *h = (int)g_vk.sc_height;
}

// At rotation 0 the rectangle passes through as it is.
void vk_sc_rect(VkRect2D* out, int x, int y, int w, int h) {
    int rot = vk_sc_rotation();
    if (rot == 1) *out = {{(int)g_vk.surf_height - y - h, x}, {(u32)h, (u32)w}};
    else if (rot == 3) *out = {{y, (int)g_vk.surf_width - x - w}, {(u32)h, (u32)w}};
    else *out = {{x, y}, {(u32)w, (u32)h}};
}

void vk_sc_viewport(VkViewport* out, float x, float y, float w, float h) {
    int rot = vk_sc_rotation();
    if (rot == 1) *out = {(float)g_vk.surf_height - y - h, x, h, w, 0, 1};
    else if (rot == 3) *out = {y, (float)g_vk.surf_width - x - w, h, w, 0, 1};
    else *out = {x, y, w, h, 0, 1};
}

void vk_frame_waits(u64 out[4]) {
    // Each total is read on its own, so the four need not belong to the same instant.
    for (int i = 0; i < 4; i++) out[i] = g_vk_frame_waits[i].load(std::memory_order_relaxed);
}

// Converts in place; an unlisted format returns false before a pixel is touched. BGRA bytes 10,
// 20, 30, 0 become 30, 20, 10, 255: alpha is forced opaque so the window's leftover alpha does not
// show in the picture.
bool frame_pixels_to_rgba(u8* px, u64 count, VkFormat format) {
    bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    bool rgba = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB ||
                format == VK_FORMAT_A8B8G8R8_UNORM_PACK32 || format == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
    if (!bgra && !rgba) return false;
    for (u64 i = 0; i < count; i++, px += 4) {
        if (bgra) {
            u8 t = px[0];
            px[0] = px[2];
            px[2] = t;
        }
        px[3] = 255;
    }
    return true;
}

bool vk_save_png(const char* path, const u8* rgba, u32 w, u32 h) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    // Written beside the target and renamed into place, so a reader never sees half a file.
    std::string tmp = std::string(path) + ".tmp";
    bool ok = png_image_write_to_file(&img, tmp.c_str(), 0, rgba, (png_int_32)w * 4, nullptr) != 0;
    // Runs only after a complete write, so a failed one leaves an existing target as it was.
    if (ok && rename(tmp.c_str(), path) != 0) ok = false;
    if (ok) {
        rt_log(LOG_AREA "saved %s (%ux%u)\n", path, w, h);
    } else {
        // A failed rename leaves the PNG message empty, so the system error is logged instead.
        rt_log(LOG_AREA "saving %s failed: %s\n", path, img.message[0] ? img.message : strerror(errno));
        remove(tmp.c_str());
    }
    png_image_free(&img);
    return ok;
}
