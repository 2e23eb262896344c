// The texture saver: the picture drawn through the present pass into an RGBA8 image, read back and
// written as a PNG under "build/".
#include "gpu/textures/save_texture.h"

#include <vk_mem_alloc.h>

#include <cstring>

#include "plat/log.h"
#include "gpu/copy/depth.h"
#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "gpu/exec/exec.h"
#include "gpu/present/frames.h"
#include "gpu/pipelines/fullscreen.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/submit/upload.h"
#include "core/settings.h"

// A save checks the path and the texture, works out the visible size, draws that region into a
// temporary image, copies it to a readback buffer, flushes the renderer and encodes the PNG from
// mapped memory. The pipeline and its layouts are built once and shared by later saves, while the
// output image and view last for one save and are then handed to deferred destruction. The work
// goes into the renderer's current command buffer, so any open pass has to be ended first.
#define LOG_AREA "[vk] "

namespace {

constexpr VkFormat OUT_FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
constexpr u32 IDENTITY[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                             VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
// Twelve floats of 4 bytes: must match the push array that renderer_save_texture_tex fills and
// draw hands on.
constexpr u32 PUSH_BYTES = 48;

VkDescriptorSetLayout g_set_layout;
VkPipelineLayout g_layout;
VkPipeline g_pipe;

// sRGB images are read as UNORM: the PNG receives the stored values.
VkFormat unorm_of(VkFormat f) {
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    return f;
}

// Builds the pipeline on first use. After a failure the layout is kept, so a later save retries
// only the pipeline.
bool pipeline() {
    if (g_pipe) return true;
    if (!g_layout)
        g_layout = vk_fullscreen_layout(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_BYTES,
                                        &g_set_layout);
    VkFullscreenDesc d{"present.vert", "present.frag", g_layout, OUT_FORMAT, VK_FORMAT_UNDEFINED,
                       VK_FORMAT_UNDEFINED, nullptr};
    return vk_fullscreen_pipeline(d, &g_pipe) == VK_SUCCESS;
}

// The caller sets w and h before make_output, which fills in the handles.
struct Output {
    VkImage img;
    VmaAllocation mem;
    VkImageView view;
    u32 w, h;
};

void make_output(Output* o) {
    VkImage img;
    VmaAllocation mem;
    VkResult r = copy_make_image(OUT_FORMAT, o->w, o->h,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &img, &mem);
    if (r != VK_SUCCESS) vk_fail("vmaCreateImage(g_vk.vma, &ci, &ai, &img, &mem, NULL)", r, __FILE__, __LINE__);
    VkImageViewCreateInfo vci{};
    vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = OUT_FORMAT;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView tv;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vci, NULL, &tv));
    o->img = img, o->mem = mem, o->view = tv;
}

// The output stays in the GENERAL layout throughout, which the later copy to the readback buffer
// also names. The closing barrier makes the drawn pixels visible to that copy.
void draw(VkCommandBuffer cb, const Output& o, VkImageView src, const float push[12]) {
    vk_image_init_layout(cb, o.img, VK_IMAGE_ASPECT_COLOR_BIT);
    vk_full_barrier(cb);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = o.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {o.w, o.h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rec_vkCmdBeginRendering(cb, &ri);
    // The draw sets dynamic state behind the executor's filter.
    vk_dyn_state_forget();
    vk_fullscreen_draw(cb, {g_pipe, g_layout, g_set_layout, src, vk_default_sampler(1), ri.renderArea,
                            VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, PUSH_BYTES, push});
    rec_vkCmdEndRendering(cb);
    // Forgotten again because this draw has left its own state in the command buffer, and the
    // executor must not take its earlier values as still set.
    vk_dyn_state_forget();
    vk_full_barrier(cb);
}

}  // namespace

bool save_path_ok(const char* path) {
    if (!path || strncmp(path, "build/", 6) != 0) return false;
    // Checks one component per turn. "build/a/../b.png" passes "a" and fails at ".."; "build/",
    // "build//x" and a trailing slash fail on an empty component; "build/..x" passes, being three
    // characters long.
    for (const char* p = path + 6;;) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
        if (!end) return true;
        p = end + 1;
    }
}

bool renderer_save_texture_tex(NvnTexture* tex, const char* path, u32 flags) {
    if (!save_path_ok(path)) {
        rt_log(LOG_AREA "texture not saved: %s is not a file under build/\n", path ? path : "(null)");
        return false;
    }
    TexBackend* b = tex ? tex_backend(tex) : nullptr;
    if (!b || !b->image || b->aspect != VK_IMAGE_ASPECT_COLOR_BIT) return false;
    float fx, fy;
    renderer_texture_fraction(tex, &fx, &fy);
    float crop[4] = {0, 0, 1, 1};
    if (flags & SAVE_SHOT_CROP) memcpy(crop, vk_shot_crop(), sizeof crop);
    Output o{};
    // The drawn fraction and the crop multiply: a 1920-wide image with fx 0.5 and a crop width of
    // 0.5 gives 480 pixels. The result is truncated, so a tiny region can reach 0, which is
    // refused below.
    o.w = (u32)((float)b->width * fx * crop[2]);
    o.h = (u32)((float)b->height * fy * crop[3]);
    if (!o.w || !o.h || !pipeline()) return false;
    // Neither a new rendering pass nor an image-to-buffer copy may be recorded inside an open
    // pass.
    vk_end_pass_at(__LINE__);
    VkImageView src = vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, vk_view_format(b, unorm_of(b->format)), 0, 1, 0, 1,
                                    IDENTITY, VK_IMAGE_ASPECT_COLOR_BIT);
    if (!src) return false;
    // Comes after the last early return, so no failed check leaves an image to release.
    make_output(&o);
    bool flip = !(flags & SAVE_UPRIGHT) && renderer_origin_lower_left();
    float filter = flags & SAVE_SCREEN_FILTER ? (float)g_settings.screen_filter : 0.0f;
    // The crop is relative to the drawn part, so scaling by fx and fy makes it relative to the
    // whole image: crop x 0.25 and width 0.5 with fx 0.5 become 0.125 and 0.25.
    const float push[12] = {flip ? 1.0f : 0.0f, 0, 0, 0, crop[0] * fx, crop[1] * fy, crop[2] * fx, crop[3] * fy,
                            filter, 0, 0, 0};
    VkCommandBuffer cb = vk_cmd();
    draw(cb, o, src, push);
    // Four bytes per RGBA8 pixel, with rows tightly packed because the copy leaves its row length
    // at 0.
    TransientAlloc rb = vk_readback((u64)o.w * o.h * 4);
    VkBufferImageCopy r{};
    r.bufferOffset = rb.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {o.w, o.h, 1};
    rec_vkCmdCopyImageToBuffer(cb, o.img, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    vk_full_barrier(cb);
    vk_wait_why("texture save");
    // The mapped bytes hold the picture only once the GPU has run the copy, so this must come
    // before the PNG is written.
    renderer_flush();
    bool ok = vk_save_png(path, static_cast<const u8*>(rb.mapped), o.w, o.h);
    // Reached whether or not the PNG was written, so a failed write does not leak the output.
    vk_defer_view(o.view);
    vk_defer_image(o.img, o.mem);
    return ok;
}
