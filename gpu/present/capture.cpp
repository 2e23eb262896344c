// Recorder readbacks of the window image, and the placement of the last real frame.
#include "gpu/present/capture.h"

#include <vk_mem_alloc.h>

#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/present/post.h"
#include "gpu/record/record.h"
#include "gpu/present/seams.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// Copies the window image into host-readable buffers for a video recorder and keeps the placement
// of the last frame. present_capture picks a slot, records the copy into the open frame and marks
// the slot busy with the pending submission's sequence. rec_collect later hands over the slots
// whose sequence has completed and frees them. Between those two calls the slot's buffer belongs
// to the device and must not be destroyed or reused.
#define LOG_AREA "[vk] "

namespace {

// Must stay equal to the array length of 4 that present_capture_slot takes.
constexpr int REC_SLOTS = 4;

struct RecorderReadback {
    VkBuffer buffer;
    VmaAllocation mem;
    void* mapped;
    u64 capacity;
    // Submission that carries the copy; mapped holds the frame once vk_completed_seq reaches it.
    u64 seq;
    u64 t_ns;
    u32 width, height;
    u8 busy;
};

RecorderReadback rec_buf[REC_SLOTS];

struct Place {
    bool valid;
    float rect[4];
    PresentPush push;
} g_place;

// Call only on a slot that is not in flight, as a buffer that is too small is destroyed at once. A
// larger one is kept when the window shrinks. Failure leaves capacity 0, so the next capture tries
// again.
bool grow(RecorderReadback& s, u64 bytes) {
    if (s.capacity >= bytes) return true;
    if (s.buffer) vmaDestroyBuffer(g_vk.vma, s.buffer, s.mem);
    s.buffer = VK_NULL_HANDLE;
    s.mem = nullptr;
    s.mapped = nullptr;
    s.capacity = 0;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &s.buffer, &s.mem, &info) != VK_SUCCESS) {
        RT_LOG_CAPPED(10, LOG_AREA "recorder readback of %llu bytes could not be made: frame skipped\n",
                      (unsigned long long)bytes);
        s.buffer = VK_NULL_HANDLE;
        s.mem = nullptr;
        return false;
    }
    s.mapped = info.pMappedData;
    s.capacity = bytes;
    return true;
}

}  // namespace

int present_capture_slot(const u8 busy[4], const u64 seq[4], bool* must_wait) {
    *must_wait = false;
    for (int i = 0; i < REC_SLOTS; i++)
        if (!busy[i]) return i;
    // With all busy and sequences 12, 9, 10, 11, slot 1 is chosen: its copy finishes first.
    int best = 0;
    for (int i = 1; i < REC_SLOTS; i++)
        if (seq[i] < seq[best]) best = i;
    *must_wait = true;
    return best;
}

void rec_collect() {
    bool any = false;
    for (const RecorderReadback& s : rec_buf) any |= s.busy != 0;
    // Without a copy in flight (no recording) a frame asks the device nothing.
    if (!any) return;
    bool bgra = g_vk.sc_format == VK_FORMAT_B8G8R8A8_UNORM || g_vk.sc_format == VK_FORMAT_B8G8R8A8_SRGB;
    u64 done = vk_completed_seq();
    for (RecorderReadback& s : rec_buf) {
        if (!s.busy || done < s.seq) continue;
        s.busy = 0;
        // The memory may not be host-coherent, so the CPU's view is refreshed before the pixels
        // are read.
        vmaInvalidateAllocation(g_vk.vma, s.mem, 0, VK_WHOLE_SIZE);
        // Rows are packed: a width of 1280 gives a stride of 5120 bytes. Size and time are those
        // stored at capture, since the window may have changed.
        recorder_video_frame(s.mapped, (int)s.width, (int)s.height, (int)(s.width * 4), bgra, s.t_ns);
    }
}

void present_capture() {
    VkImage img = vk_frame_image();
    if (!img) return;
    u8 busy[REC_SLOTS];
    u64 seq[REC_SLOTS];
    for (int i = 0; i < REC_SLOTS; i++) {
        busy[i] = rec_buf[i].busy;
        seq[i] = rec_buf[i].seq;
    }
    bool wait = false;
    int i = present_capture_slot(busy, seq, &wait);
    if (wait) {
        vk_wait_why("recorder readback");
        // Once this sequence is done, rec_collect delivers the old frame and frees the slot;
        // without it the new copy would overwrite an undelivered frame.
        vk_wait_seq(rec_buf[i].seq);
        rec_collect();
    }
    RecorderReadback& s = rec_buf[i];
    u32 w = g_vk.sc_width, h = g_vk.sc_height;
    if (!grow(s, (u64)w * h * 4)) return;
    VkCommandBuffer cb = vk_cmd();
    // Vulkan allows no image copy inside dynamic rendering, so the rendering is ended around it.
    // The image must be back in the attachment layout before vk_frame_resume loads it.
    vk_frame_suspend();
    vk_image_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    rec_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buffer, 1, &c);
    vk_image_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vk_frame_resume();
    s.seq = vk_pending_seq();
    s.t_ns = plat_now_ns();
    s.width = w;
    s.height = h;
    // Set last, so a capture that returned early leaves the slot free.
    s.busy = 1;
}

void present_remember_place(float x, float y, float w, float h, const PresentPush* push) {
    g_place.valid = true;
    g_place.rect[0] = x;
    g_place.rect[1] = y;
    g_place.rect[2] = w;
    g_place.rect[3] = h;
    g_place.push = *push;
}

// Returns false and leaves both outputs untouched until a place has been remembered.
bool present_place(float out_rect[4], PresentPush* out_push) {
    if (!g_place.valid) return false;
    memcpy(out_rect, g_place.rect, sizeof g_place.rect);
    *out_push = g_place.push;
    return true;
}
