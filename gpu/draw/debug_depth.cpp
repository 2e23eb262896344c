// Depth images saved as greyscale pictures for debug frames.
#include <cstdio>
#include <cstring>

#include "plat/log.h"
#include "gpu/draw/debug.h"
#include "gpu/exec/exec.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

#define LOG_AREA "[vk] "

namespace {

constexpr u32 GREY_MAX = 255;

void write_pgm(const char* path, const float* depth, u32 w, u32 h) {
    u64 n = (u64)w * h;
    float lo = depth[0], hi = depth[0];
    for (u64 i = 1; i < n; i++) lo = depth[i] < lo ? depth[i] : lo, hi = depth[i] > hi ? depth[i] : hi;
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P5 %u %u %u\n", w, h, GREY_MAX);
    for (u64 i = 0; i < n; i++) {
        u8 v = hi > lo ? (u8)((depth[i] - lo) / (hi - lo) * GREY_MAX) : 0;
        fputc(v, f);
    }
    fclose(f);
    rt_log(LOG_AREA "saved %s (%ux%u depth %.6f..%.6f)\n", path, w, h, lo, hi);
}

}  // namespace

void debug_save_depth(const TexBackend* b, const char* path) {
    if (!b || !b->image || !(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) || b->format != VK_FORMAT_D32_SFLOAT_S8_UINT) return;
    if (!b->width || !b->height) return;
    u64 len = (u64)b->width * b->height * 4;
    vk_end_pass_at(0);
    TransientAlloc rb = vk_readback(len);
    VkCommandBuffer cmd = vk_cmd();
    vk_barrier_ex(cmd, 0);
    VkBufferImageCopy region{};
    region.bufferOffset = rb.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    region.imageExtent = {b->width, b->height, 1};
    rec_vkCmdCopyImageToBuffer(cmd, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
    vk_wait_why("depth dump");
    renderer_flush();
    write_pgm(path, static_cast<const float*>(rb.mapped), b->width, b->height);
}
