// CPU frames for textures (movie frames, save-commit pictures): handed over on the player's thread,
// kept as the record's pending frame, and applied by the texture's next vk_tex on the render thread.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fatal.h"
#include "plat/log.h"
#include "nvn/rq.h"
#include "gpu/textures/nv12.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"
#include "gpu/submit/upload.h"

// Carries CPU-made pictures from the thread that produces them to the texture's image. An upload
// call copies the pixels, then either queues the copy through rq_upload or stores it straight away
// as the record's single pending frame, where a newer frame replaces an unapplied older one.
// tex_apply_pending later detaches that frame under the lock, records its upload and frees it.
// Each heap copy has one owner at a time, passed along with the pointer.
#define LOG_AREA "[vk] "

namespace {

constexpr u64 RING_ALIGN = 16;
constexpr u32 RGBA_TEXEL = 4;

// Guards every record's pending-frame fields; a leaf lock.
std::mutex g_pending_lock;

// A plain view of a frame; it does not free its pixels, so whoever holds it last must.
struct Frame {
    void* pixels;
    u32 width, height, pitch;
    u8 nv12;
    u32 chroma_offset;
};

bool nv12_target(VkFormat f) {
    return f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM ||
           f == VK_FORMAT_B8G8R8A8_SRGB;
}

u64 frame_bytes(bool nv12, u32 height, u32 pitch, u32 chroma_offset) {
    // Widened before multiplying, so a large pitch times height cannot wrap at 32 bits.
    return nv12 ? nv12_frame_bytes(height, pitch, chroma_offset) : (u64)pitch * height;
}

void* copy_of(const void* src, u64 n) {
    // malloc(0) may return null, which would be mistaken for running out of memory, so at least
    // one byte is asked for.
    void* p = malloc(std::max<u64>(n, 1));
    if (!p) rt_fatal_msg("out of memory for a texture frame");
    memcpy(p, src, n);
    return p;
}

// Replaces the record's pending frame with f (its pixels now owned by the record).
void store_pending(TexBackend* b, const Frame& f) {
    void* old;
    {
        std::lock_guard<std::mutex> g(g_pending_lock);
        old = b->pending_pixels;
        b->pending_width = f.width, b->pending_height = f.height, b->pending_pitch = f.pitch;
        b->pending_nv12 = f.nv12, b->pending_chroma_offset = f.chroma_offset;
        // Stored after the sizes with release order, so a thread that sees the pointer without the
        // lock also sees the fields written before it.
        __atomic_store_n(&b->pending_pixels, f.pixels, __ATOMIC_RELEASE);
        __atomic_store_n(&b->gpu_owned, (u8)1, __ATOMIC_RELAXED);
    }
    // A frame that was never applied is dropped here, outside the lock, to keep the locked section
    // short.
    free(old);
}

void apply_rgba(TexBackend* b, const Frame& f) {
    u32 w = std::min(f.width, b->width), h = std::min(f.height, b->height);
    // A frame larger than the image is cropped to its top left; an empty one, or one whose rows
    // are shorter than the copied width, is ignored.
    if (w == 0 || h == 0 || f.pitch < (u64)w * RGBA_TEXEL) return;
    TransientAlloc a = vk_transient_copy(f.pixels, (u64)f.pitch * h, RING_ALIGN);
    VkBufferImageCopy r{};
    r.bufferOffset = a.offset;
    // Vulkan counts the row length in texels, not bytes: a pitch of 7680 is 1920 texels.
    r.bufferRowLength = f.pitch / RGBA_TEXEL;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vk_dl_note_upload((const void*)b->image, w, h, 0);
    rec_vkCmdCopyBufferToImage(vk_upload_cmd(), a.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

}  // namespace

void tex_apply_pending(TexBackend* b) {
    // A cheap test without the lock for the usual case of no new frame.
    if (!__atomic_load_n(&b->pending_pixels, __ATOMIC_ACQUIRE)) return;
    Frame f;
    {
        std::lock_guard<std::mutex> g(g_pending_lock);
        f = Frame{b->pending_pixels, b->pending_width, b->pending_height, b->pending_pitch, b->pending_nv12,
                  b->pending_chroma_offset};
        __atomic_store_n(&b->pending_pixels, nullptr, __ATOMIC_RELEASE);
    }
    // The frame may have been taken or dropped between the first test and the lock.
    if (!f.pixels) return;
    if (f.nv12) vk_convert_nv12(b, static_cast<const u8*>(f.pixels), f.width, f.height, f.pitch, f.chroma_offset);
    else apply_rgba(b, f);
    // Freed as soon as the upload is recorded, so neither path may keep a pointer to these pixels.
    free(f.pixels);
}

void tex_drop_pending(TexBackend* b) {
    void* p;
    {
        std::lock_guard<std::mutex> g(g_pending_lock);
        p = b->pending_pixels;
        // Cleared under the lock so that the frame cannot also be taken and freed by
        // tex_apply_pending.
        b->pending_pixels = nullptr;
    }
    free(p);
}

void renderer_upload_rgba(NvnTexture* t, const void* pixels, u32 width, u32 height, u32 pitch) {
    if (!t || !t->backend || !pixels) return;
    // The source must hold pitch * height bytes, including the padding of the last row.
    u64 n = frame_bytes(false, height, pitch, 0);
    void* copy = copy_of(pixels, n);
    if (rq_on()) {
        // The copy now belongs to the queue and must not be touched or freed here.
        rq_upload(t, 0, copy, (i32)width, (i32)height, (i32)pitch, 0);
        return;
    }
    store_pending(t->backend, Frame{copy, width, height, pitch, 0, 0});
}

bool renderer_upload_nv12(NvnTexture* t, const void* frame, u32 width, u32 height, u32 pitch, u32 chroma_offset) {
    // False is kept for a target format NV12 cannot be converted to; a missing texture or frame
    // counts as handled.
    if (!t || !t->backend || !frame) return true;
    u64 n = frame_bytes(true, height, pitch, chroma_offset);
    if (rq_on()) {
        // Tested before copying, so a refusal leaves nothing to free.
        if (!nv12_target((VkFormat)(u32)fmt_of(t->format))) return false;
        rq_upload(t, 1, copy_of(frame, n), (i32)width, (i32)height, (i32)pitch, (i32)chroma_offset);
        return true;
    }
    if (!nv12_target(t->backend->format)) return false;
    store_pending(t->backend, Frame{copy_of(frame, n), width, height, pitch, 1, chroma_offset});
    return true;
}

void backend_upload_now(NvnTexture* t, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch, i32 chroma_offset) {
    TexBackend* b = t ? t->backend : nullptr;
    // Takes ownership of pixels whatever happens: they are stored or freed. The signed sizes are
    // checked before the casts, which would turn a negative into a huge unsigned value.
    bool take = b && pixels && width > 0 && height > 0 && pitch > 0 && chroma_offset >= 0 &&
                (!nv12 || nv12_target(b->format));
    if (take)
        store_pending(b, Frame{pixels, (u32)width, (u32)height, (u32)pitch, (u8)(nv12 != 0), (u32)chroma_offset});
    else
        free(pixels);
}

void backend_pool_written(u64, u64) {}
