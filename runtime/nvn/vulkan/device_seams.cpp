// SEAM: weak stand-ins for what the window, device and event loop need from parts of the program
// that are built separately (see device_seams.h). Each owner's own definition replaces the one
// here at link time; until then these keep the program and the tests running. Nothing here is the
// finished behaviour of its owner.
#include "runtime/nvn/vulkan/device_seams.h"
#include "runtime/nvn/vulkan/record.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/boot.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/submit.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (boot loop): no reboot is ever pending.
ZV_SEAM int rt_reboot_requested() { return 0; }

// SEAM (input): events are ignored, nothing is polled.
ZV_SEAM void input_apply_background() {}
ZV_SEAM void input_load_user_mappings() {}
ZV_SEAM void input_rumble_poll() {}
ZV_SEAM void input_rumble_stop() {}
ZV_SEAM void input_led_poll() {}
ZV_SEAM void input_led_stop() {}
ZV_SEAM void input_pad_poll() {}
ZV_SEAM bool input_user_blocked(const SDL_Event*) { return false; }
ZV_SEAM void input_cursor_event(const SDL_Event*) {}
ZV_SEAM void input_handle_event(const SDL_Event*) {}

// SEAM (menu): consumes nothing, remembers no window size.
ZV_SEAM bool menu_handle_event(const SDL_Event*) { return false; }
ZV_SEAM void menu_apply_window_requests(SDL_Window*) {}
ZV_SEAM void rt_window_remember(SDL_Window*) {}
ZV_SEAM void rt_window_size(int*, int*) {}

// SEAM (present path): no frame interpolation.
ZV_SEAM int interp_wanted() { return 0; }

namespace {
// SEAM (present path): the frame being cleared by the stand-in vk_frame_begin.
struct SeamFrame {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE, done = VK_NULL_HANDLE;
    u32 image = 0;
    bool open = false;
};
SeamFrame g_seam_frame;

void seam_frame_objects() {
    if (g_seam_frame.cb) return;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_vk.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &g_seam_frame.cb));
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &g_seam_frame.fence));
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &g_seam_frame.acquired));
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &g_seam_frame.done));
}

void seam_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = to == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR ? 0 : VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}
}  // namespace

// SEAM (present path): acquires an image (re-creating the swapchain when the window's size changed
// or the image is out of date) and clears it; no recorder, no frame slots.
ZV_SEAM bool vk_frame_begin(const float rgba[4]) {
    if (!g_vk.dev || !ui_window()) return false;
    seam_frame_objects();
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(ui_window(), &pw, &ph);
    if (pw <= 0 || ph <= 0) return false;
    if ((u32)pw != g_vk.sc_width || (u32)ph != g_vk.sc_height) {
        vkDeviceWaitIdle(g_vk.dev);
        create_swapchain();
    }
    VkResult r = VK_ERROR_OUT_OF_DATE_KHR;
    for (int attempt = 0; attempt < 2 && r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR; attempt++) {
        r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, g_seam_frame.acquired,
                                  VK_NULL_HANDLE, &g_seam_frame.image);
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            vkDeviceWaitIdle(g_vk.dev);
            create_swapchain();
        }
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
    VkCommandBuffer cb = g_seam_frame.cb;
    VK_CHECK(vkResetCommandBuffer(cb, 0));
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(cb, &bi));
    VkImage img = g_vk.sc_images[g_seam_frame.image];
    seam_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue c{};
    memcpy(c.float32, rgba, sizeof c.float32);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
    g_seam_frame.open = true;
    return true;
}

// SEAM (present path): submits the cleared image and presents it, waiting for the GPU.
ZV_SEAM void vk_frame_end(const char*) {
    if (!g_seam_frame.open) return;
    g_seam_frame.open = false;
    VkCommandBuffer cb = g_seam_frame.cb;
    VkImage img = g_vk.sc_images[g_seam_frame.image];
    seam_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    VK_CHECK(vkEndCommandBuffer(cb));
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &g_seam_frame.acquired;
    si.pWaitDstStageMask = &stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &g_seam_frame.done;
    VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &si, g_seam_frame.fence));
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &g_seam_frame.done;
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_vk.swapchain;
    pi.pImageIndices = &g_seam_frame.image;
    vkQueuePresentKHR(g_vk.queue, &pi);
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &g_seam_frame.fence, VK_TRUE, UINT64_MAX));
    VK_CHECK(vkResetFences(g_vk.dev, 1, &g_seam_frame.fence));
    // The present engine is done with the semaphores once the queue is idle.
    vkQueueWaitIdle(g_vk.queue);
}

// SEAM (render queue and executor): no render thread runs.
namespace {
std::atomic<bool> g_seam_rq_stopping{false};
int g_seam_prof = -1;
}
ZV_SEAM void rq_drain() {}
ZV_SEAM void rq_stop() { g_seam_rq_stopping = true; }
ZV_SEAM bool rq_stopping() { return g_seam_rq_stopping; }
ZV_SEAM void vk_exec_init() {
    vk_submit_init();
    rec_init(rt_env_flag(&g_seam_prof, "YQVUZURA_VK_PROF"));
    gmem_chunk_decide();
}
ZV_SEAM void vk_exec_reset() { gmem_reset(); }

