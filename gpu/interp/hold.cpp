// Held copies of game images around in-between replays. A held image is re-made only when its
// source's size or format changes, which waits for the device; otherwise saving and restoring are
// two copies between full barriers.
#include "gpu/interp/hold.h"

#include <vk_mem_alloc.h>

#include <cstring>

#include "nvn/interp/interp.h"
#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/present/post.h"
#include "gpu/record/record.h"
#include "gpu/present/seams.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"

// Saving runs ip_hold, save, remake, copy, first for the output image into s_out, then through
// save_history for the other targets found by ip_frame_targets, into s_history. The two restore
// functions reuse copy with source and destination swapped, and rely on the src handle the last
// save left in each slot. A save must therefore come first, and the game images it saw must still
// exist at the restore. The slots outlive the frame, so a steady set of targets costs no
// allocation.
#define LOG_AREA "[interp] "

namespace {

constexpr u32 HISTORY_MAX = 16;

struct Held {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    u32 w = 0, h = 0;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspect = 0;
    VkImage src = VK_NULL_HANDLE;  // the image saved last
};

Held s_out;
Held s_history[HISTORY_MAX];
u32 s_history_count = 0;

// The old image may still be used by recorded or running commands, so recording is drained and the
// device idled before it is destroyed. On failure the slot is left empty, with a null image, so
// the next save tries again.
bool remake(Held& h, const PresentImage* r) {
    if (h.image && h.w == r->width && h.h == r->height && h.fmt == r->format) return true;
    rec_drain();
    vkDeviceWaitIdle(g_vk.dev);
    if (h.image) vmaDestroyImage(g_vk.vma, h.image, h.mem);
    h = Held{};
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = r->format;
    ci.extent = {r->width, r->height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(g_vk.vma, &ci, &ai, &h.image, &h.mem, nullptr) != VK_SUCCESS) {
        h = Held{};
        return false;
    }
    h.w = r->width;
    h.h = r->height;
    h.fmt = r->format;
    h.aspect = r->aspect;
    vk_image_init_layout(vk_cmd(), h.image, h.aspect);
    return true;
}

// Copy commands are not allowed inside a render pass, so an open one is ended first. Both images
// are expected in the general layout and stay there.
void copy(VkImage from, VkImage to, const Held& h) {
    vk_end_pass();
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkImageCopy c{};
    c.srcSubresource = {h.aspect, 0, 0, 1};
    c.dstSubresource = {h.aspect, 0, 0, 1};
    c.extent = {h.w, h.h, 1};
    rec_vkCmdCopyImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    vk_full_barrier(cb);
}

bool save(Held& h, PresentImage* r) {
    if (!r || !r->image || !remake(h, r)) return false;
    // Set only after remake, which clears the whole slot when it builds a new image.
    h.src = r->image;
    copy(r->image, h.image, h);
    return true;
}

bool save_history(NvnTexture* out_tex) {
    const u8* records = nullptr;
    u64 bytes = interp_commands(&records);
    NvnTexture* targets[HISTORY_MAX];
    u32 n = 0;
    if (!ip_frame_targets(records, bytes, out_tex, targets, HISTORY_MAX, &n)) return false;
    s_history_count = 0;
    for (u32 i = 0; i < n; i++) {
        // Only one level of one layer and sample is held: a target with more is not restored whole,
        // so the frame goes without in-betweens.
        if (!ip_hold_fits(targets[i])) return false;
        PresentImage img;
        // A target without an image record takes no slot, so slots stay dense: if the second of
        // three is skipped, the third lands in slot 1.
        if (!tex_image_record(targets[i], 0, &img)) continue;
        if (!save(s_history[s_history_count], &img)) return false;
        s_history_count++;
    }
    return true;
}

}  // namespace

bool ip_hold_fits(const NvnTexture* tex) { return tex && tex->depth <= 1 && tex->levels <= 1 && tex->samples <= 1; }

bool ip_frame_targets(const u8* records, u64 bytes, const NvnTexture* skip, NvnTexture** out, u32 cap, u32* count) {
    *count = 0;
    // False means only that the list is full; null, skipped and repeated targets count as success.
    // With cap 16, a 17th distinct target fails the whole call.
    auto add = [&](NvnTexture* t) {
        if (!t || t == skip) return true;
        for (u32 i = 0; i < *count; i++)
            if (out[i] == t) return true;
        if (*count == cap) return false;
        out[(*count)++] = t;
        return true;
    };
    for (u64 at = 0; at + NVN_CMD_HEADER_SIZE <= bytes;) {
        const u8* r = records + at;
        u32 size = nvn_cmd_size(r);
        // A record that is malformed or runs past the end stops the walk, and the targets found up
        // to there still count as a result.
        if (!nvn_cmd_size_ok(size) || size > bytes - at) break;
        if (nvn_cmd_op(r) == NVN_OP_RENDER_TARGETS && size >= NVN_CMD_SIZE_TARGETS) {
            NvnCmdTargets t;
            memcpy(&t, r + NVN_CMD_PAYLOAD_AT, sizeof t);
            for (u32 i = 0; i < NVN_MAX_COLOR_TARGETS; i++)
                if (!add(t.color[i])) return false;
            if (!add(t.depth)) return false;
        }
        at += size;
    }
    return true;
}

bool ip_hold(PresentImage* r, NvnTexture* tex, bool restore) {
    if (restore) {
        // Refuses when another image was saved last, so one image's contents never land in
        // another.
        if (!s_out.image || !r || s_out.src != r->image) return false;
        copy(s_out.image, r->image, s_out);
        return true;
    }
    return save(s_out, r) && save_history(tex);
}

void ip_hold_restore_history() {
    for (u32 i = 0; i < s_history_count; i++) {
        Held& h = s_history[i];
        if (h.src) copy(h.image, h.src, h);
    }
}
