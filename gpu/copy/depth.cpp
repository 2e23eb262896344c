// Scaled depth copies: the up-sampling draw and the colour route.
#include "gpu/copy/depth.h"

#include <vk_mem_alloc.h>

#include <algorithm>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "gpu/pipelines/fullscreen.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

// Moves depth between rectangles of different sizes, either with a draw that writes interpolated
// depth through an attachment or with a chain of copies that scales the raw bits in integer colour
// images. The draw takes its pipeline from a small table keyed by destination format; the chain
// passes through one staging buffer and a pair of scratch images. These objects, like the blit
// answers, live in unlocked globals and are reused from call to call. Both ways record on the
// caller's command buffer, which must be outside a rendering pass.
#define LOG_AREA "[vk] "

namespace {

constexpr int UPSAMPLE_PIPES = 4;
constexpr int BLIT_CACHE = 8;
constexpr u32 IDENTITY[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                             VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

struct UpPipe {
    VkPipeline pipe;
    VkFormat format;
};
UpPipe g_up[UPSAMPLE_PIPES];
VkDescriptorSetLayout g_up_set_layout;
VkPipelineLayout g_up_layout;

struct BlitAnswer {
    VkFormat format;
    bool ok;
};
BlitAnswer g_blit[BLIT_CACHE];
// Entries below this count are filled. Once the table is full, a further format still gets its
// answer, but the device is asked again on each call.
int g_nblit;

// A colour scratch image of the colour route; grown, never shrunk.
struct Scratch {
    VkImage image;
    VmaAllocation allocation;
    // The allocated size, which may exceed the rectangle in use; copies work from the corner at
    // 0,0.
    u32 width, height;
};
Scratch g_scratch[2][2];  // [16-bit, 32-bit][source, destination]
// One buffer serves both legs of the colour route: first the source's depth bits, then the scaled
// ones.
VkBuffer g_stage;
VkDeviceMemory g_stage_mem;
u64 g_stage_size;

void layout_init() {
    // The 32 matches the eight floats that record_upsample pushes to the fragment stage; change
    // both together. All the pipelines share this layout.
    if (!g_up_layout) g_up_layout = vk_fullscreen_layout(VK_SHADER_STAGE_FRAGMENT_BIT, 32, &g_up_set_layout);
}

// The up-sampling pipeline of a destination format; null when none can be had.
VkPipeline upsample_pipe(VkFormat f, bool stencil) {
    int free_slot = -1;
    for (int i = 0; i < UPSAMPLE_PIPES; i++) {
        if (g_up[i].pipe && g_up[i].format == f) return g_up[i].pipe;
        if (!g_up[i].pipe && free_slot < 0) free_slot = i;
    }
    // Slots are never given back, so a format that finds the table full is refused before anything
    // is created.
    if (free_slot < 0) return VK_NULL_HANDLE;
    layout_init();
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Vulkan writes depth only while the depth test is enabled, so the test stays on and ALWAYS
    // lets each fragment through.
    ds.depthTestEnable = ds.depthWriteEnable = VK_TRUE;
    ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    VkFullscreenDesc d{"post.vert", "depthup.frag", g_up_layout, VK_FORMAT_UNDEFINED, f,
                       stencil ? f : VK_FORMAT_UNDEFINED, &ds};
    VkPipeline p;
    // A failure leaves the slot free, so the next copy to this format tries again.
    if (vk_fullscreen_pipeline(d, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
    g_up[free_slot] = {p, f};
    rt_log(LOG_AREA "upsampling depth copies interpolate (format %d)\n", (int)f);
    return p;
}

VkImageView view_of(const TexBackend* b, const CopyRect& r, VkImageAspectFlags aspect) {
    return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, r.level, 1, r.layer, 1, IDENTITY, aspect);
}

void record_upsample(VkCommandBuffer cb, VkPipeline pipe, VkImageView sv, VkImageView dv, bool stencil,
                     const CopyRect& s, const CopyRect& d) {
    vk_full_barrier(cb);
    VkRenderingAttachmentInfo da{};
    da.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    da.imageView = dv;
    da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // LOAD matters for stencil: the draw leaves the stencil test off and writes none, so the old
    // values have to survive the pass.
    da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{d.x, d.y}, {d.w, d.h}};
    ri.layerCount = 1;
    ri.pDepthAttachment = &da;
    if (stencil) ri.pStencilAttachment = &da;
    rec_vkCmdBeginRendering(cb, &ri);
    // Destination origin, source texels per destination texel, source origin and last source
    // texel. Going from 640x360 at 0,0 to 1280x720 gives steps of 0.5 and a last texel of 639,359.
    const float push[8] = {(float)d.x, (float)d.y, (float)s.w / (float)d.w, (float)s.h / (float)d.h,
                           (float)s.x, (float)s.y, (float)(s.x + (i32)s.w - 1), (float)(s.y + (i32)s.h - 1)};
    // The draw sets dynamic state behind the executor's filter.
    vk_dyn_state_forget();
    vk_fullscreen_draw(cb, {pipe, g_up_layout, g_up_set_layout, sv, vk_default_sampler(0), ri.renderArea,
                            VK_SHADER_STAGE_FRAGMENT_BIT, sizeof push, push});
    rec_vkCmdEndRendering(cb);
    vk_dyn_state_forget();
    vk_full_barrier(cb);
}

// ---- Colour route ----------------------------------------------------------------------------------

bool scratch_image(Scratch* s, u32 w, u32 h, VkFormat f) {
    if (s->image && s->width >= w && s->height >= h) return true;
    // Each dimension grows on its own: with 800x600 held, a request for 1024x500 makes 1024x600.
    // The old image stays in use if creation fails; once replaced, its destruction is deferred
    // because recorded commands may still name it.
    u32 nw = std::max(w, s->width), nh = std::max(h, s->height);
    VkImage image;
    VmaAllocation mem;
    if (copy_make_image(f, nw, nh, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &image, &mem) !=
        VK_SUCCESS)
        return false;
    if (s->image) vk_defer_image(s->image, s->allocation);
    // The transition goes onto vk_cmd(), so the command buffer given to the colour route has to be
    // that same one.
    vk_image_init_layout(vk_cmd(), image, VK_IMAGE_ASPECT_COLOR_BIT);
    *s = {image, mem, nw, nh};
    return true;
}

// The staging buffer holds at least need bytes. A replaced buffer goes to deferred destruction, so
// none is lost however many are retired before the GPU finishes with them.
bool staging(u64 need) {
    if (g_stage && g_stage_size >= need) return true;
    // Doubling keeps slowly rising requests from replacing the buffer each time: with 3 MB held, a
    // need of 4 MB makes 6 MB and a need of 10 MB makes 10 MB. Old contents are not carried over,
    // so this must run before the copies are recorded.
    u64 size = std::max(need, 2 * g_stage_size);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    if (vkCreateBuffer(g_vk.dev, &bi, nullptr, &buf) != VK_SUCCESS) return false;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    u32 type;
    VkMemoryRequirements mr;
    vkGetBufferMemoryRequirements(g_vk.dev, buf, &mr);
    VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size, 0};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // The chain stops at the first failure, and the comma stores the memory type found before the
    // allocation reads it. mem starts null, so the cleanup can tell whether there is memory to
    // free.
    if (vmaFindMemoryTypeIndexForBufferInfo(g_vk.vma, &bi, &ai, &type) != VK_SUCCESS ||
        (mi.memoryTypeIndex = type, vkAllocateMemory(g_vk.dev, &mi, nullptr, &mem)) != VK_SUCCESS ||
        vkBindBufferMemory(g_vk.dev, buf, mem, 0) != VK_SUCCESS) {
        vkDestroyBuffer(g_vk.dev, buf, nullptr);
        if (mem) vkFreeMemory(g_vk.dev, mem, nullptr);
        return false;
    }
    if (g_stage) vk_defer_buffer(g_stage, g_stage_mem);
    g_stage = buf, g_stage_mem = mem, g_stage_size = size;
    return true;
}

// Level 2 of a 1280x720 image has 320x180 = 57600 texels. The lower bound of 1 keeps the last
// levels of a long, narrow image from counting as empty.
u32 level_texels(const TexBackend* b, u32 level) {
    return std::max(1u, b->width >> level) * std::max(1u, b->height >> level);
}

// Buffer offset, row length and image height stay 0, which Vulkan reads as rows packed to the
// extent from the buffer's start.
VkBufferImageCopy region(VkImageAspectFlags aspect, u32 level, u32 layer, i32 x, i32 y, u32 w, u32 h) {
    VkBufferImageCopy r{};
    r.imageSubresource = {aspect, level, layer, 1};
    r.imageOffset = {x, y, 0};
    r.imageExtent = {w, h, 1};
    return r;
}

}  // namespace

// The image starts in the undefined layout, so the caller must give it one before use; the caller
// also owns the image and its allocation.
VkResult copy_make_image(VkFormat f, u32 w, u32 h, VkImageUsageFlags usage, VkImage* image, VmaAllocation* mem) {
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return vmaCreateImage(g_vk.vma, &ci, &ai, image, mem, nullptr);
}

// All checks come before the first recorded command, so after false the caller can record another
// route on the same command buffer. The test for empty rectangles also protects the divisions by
// the destination size.
bool depth_upsample_draw(VkCommandBuffer cb, const TexBackend* src, const CopyRect& s, const TexBackend* dst,
                         const CopyRect& d) {
    if (src->samples > 1 || dst->samples > 1 || !s.w || !s.h || !d.w || !d.h) return false;
    bool stencil = dst->aspect & VK_IMAGE_ASPECT_STENCIL_BIT;
    VkPipeline pipe = upsample_pipe(dst->format, stencil);
    if (!pipe) return false;
    // A sampled view of a depth-stencil image may name only one aspect, whereas the attachment
    // view takes all the destination has.
    VkImageView sv = view_of(src, s, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkImageView dv = view_of(dst, d, dst->aspect);
    if (!sv || !dv) return false;
    record_upsample(cb, pipe, sv, dv, stencil, s, d);
    return true;
}

bool depth_blit_ok(VkFormat f) {
    for (int i = 0; i < g_nblit; i++)
        if (g_blit[i].format == f) return g_blit[i].ok;
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    bool ok = (tex_optimal_features(f) & need) == need;
    if (g_nblit < BLIT_CACHE) g_blit[g_nblit++] = {f, ok};
    if (!ok)
        rt_log(LOG_AREA "depth format %d can't be blitted here: scaled depth copies go through a colour image\n",
               (int)f);
    return ok;
}

// Goes from depth image to buffer to colour image, blits there, and returns the same way, because
// core Vulkan image copies don't cross between depth and colour aspects. Texel size follows the
// source format alone, so the destination's depth must have the same width in a buffer.
void depth_blit_via_color(VkCommandBuffer cb, const TexBackend* src, const CopyRect& s, const TexBackend* dst,
                          const CopyRect& d) {
    if (src->samples > 1 || dst->samples > 1) return;
    bool narrow = src->format == VK_FORMAT_D16_UNORM || src->format == VK_FORMAT_D16_UNORM_S8_UINT;
    u32 texel = narrow ? 2 : 4;
    VkFormat f = narrow ? VK_FORMAT_R16_UINT : VK_FORMAT_R32_UINT;
    // Sized for the larger of the two whole levels, so either rectangle fits. Levels of 640x360
    // and 1280x720 at 4 bytes need 921600 * 4 = 3686400 bytes.
    u64 need = (u64)std::max(level_texels(src, s.level), level_texels(dst, d.level)) * texel;
    if (!staging(need)) return;
    Scratch* sc = g_scratch[narrow ? 0 : 1];
    if (!scratch_image(&sc[0], s.w, s.h, f) || !scratch_image(&sc[1], d.w, d.h, f)) return;
    const VkImageAspectFlags DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT, COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    VkBufferImageCopy r = region(DEPTH, s.level, s.layer, s.x, s.y, s.w, s.h);
    vk_full_barrier(cb);
    rec_vkCmdCopyImageToBuffer(cb, src->image, VK_IMAGE_LAYOUT_GENERAL, g_stage, 1, &r);
    vk_full_barrier(cb);
    r = region(COLOR, 0, 0, 0, 0, s.w, s.h);
    rec_vkCmdCopyBufferToImage(cb, g_stage, sc[0].image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_full_barrier(cb);
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {COLOR, 0, 0, 1};
    b.srcOffsets[1] = {(i32)s.w, (i32)s.h, 1};
    b.dstOffsets[1] = {(i32)d.w, (i32)d.h, 1};
    // Integer formats allow only nearest filtering, which also carries each depth value over bit
    // for bit.
    rec_vkCmdBlitImage(cb, sc[0].image, VK_IMAGE_LAYOUT_GENERAL, sc[1].image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                       VK_FILTER_NEAREST);
    vk_full_barrier(cb);
    r = region(COLOR, 0, 0, 0, 0, d.w, d.h);
    // Overwrites the bits of the first leg; the barriers since then make sure the upload to the
    // first scratch image has finished reading them.
    rec_vkCmdCopyImageToBuffer(cb, sc[1].image, VK_IMAGE_LAYOUT_GENERAL, g_stage, 1, &r);
    vk_full_barrier(cb);
    r = region(DEPTH, d.level, d.layer, d.x, d.y, d.w, d.h);
    // Only the depth aspect is written, so a destination's stencil keeps its values.
    rec_vkCmdCopyBufferToImage(cb, g_stage, dst->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}
