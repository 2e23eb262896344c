// The final image: SMAA 1x, FSR 1 (EASU and RCAS) and the present pass with the screen filters.
#include "gpu/present/post.h"

#include <vk_mem_alloc.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/pipelines/fullscreen.h"
#include "gpu/present/post_sets.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/seams.h"
#include "gpu/submit/upload.h"
#include "core/settings.h"

// Turns the game image into the picture in the window. vk_present_draw asks post_plan which steps
// apply, suspends the window rendering, runs SMAA and then FSR through post_pass_ex into slot
// images, resumes, and samples the last result into the window. Pipelines, views, images and the
// sampler are made on first use and kept in globals without a lock, so calls have to stay on the
// presenting thread. Post images stay in the general layout and are separated by barriers alone. A
// replaced image and its views wait in the dead lists until the GPU has finished the submission
// that may still use them.
#define LOG_AREA "[post] "

namespace {

// Bounds the output size when a small crop enlarges it: a 1920 wide window showing a tenth of the
// picture asks for 19200 and gets 16384.
constexpr u32 MAX_SIDE = 16384;
// FSR 1's recommended sharpness: 0.2 stops below the strongest.
constexpr float RCAS_SHARPNESS = 0.8705506f;
// Pixels past the drawn part that the SMAA passes still process. With 1280 x 720 drawn in a 1920 x
// 1080 image, they cover 1344 x 784.
constexpr u32 SMAA_MARGIN = 64;

// An image and the memory behind it. A null img.image marks the slot as empty; both members are
// set and cleared together.
struct PostSlot {
    PresentImage img;
    VmaAllocation mem;
};

// A cached pipeline of post_pass_ex under its three keys. frag is compared as a pointer, not as
// text, so the same name at another address gets a pipeline of its own.
struct PostPipe {
    const char* frag;
    int stencil_mode;
    VkFormat stencil_format;
    VkPipeline pipe;
};

struct PresentPipe {
    VkFormat format;
    bool rcas;
    VkPipeline pipe;
};

// A cached view, found again by image and view format. The entry has to go before the image does,
// since Vulkan may give a later image the same handle value.
struct ViewEntry {
    VkImage image;
    VkFormat format;
    VkImageView view;
};

// A view out of use, destroyed once the completed submission number has reached seq.
struct DeadView {
    VkImageView view;
    u64 seq;
};

struct DeadImage {
    VkImage image;
    VmaAllocation mem;
    u64 seq;
};

PostSlot g_post[POST_SLOTS];
PostSlot g_lut[2];
PostSlot g_stencil;
// Limit of the area that post_pass_ex renders, 0 for none. run_smaa sets it around its three
// passes only.
u32 g_area_w, g_area_h;
VkSampler g_sampler;
VkDescriptorSetLayout g_post_set_layout, g_present_set_layout;
VkPipelineLayout g_post_layout, g_present_layout;
// Grown on demand: a new pass or window format never overflows a fixed table.
std::vector<PostPipe> g_post_pipes;
std::vector<PresentPipe> g_present_pipes;
std::vector<ViewEntry> g_views;
std::vector<DeadView> g_dead_views;
std::vector<DeadImage> g_dead_images;
// Negative until vk_present_draw has read the environment; then non-zero gives RCAS a pass of its
// own.
int g_rcas_pass = -1;
struct LastConfig {
    u32 w, h, out_w, out_h;
    bool smaa, fsr;
} g_last;

// Destroys what the GPU has finished with. The last entry is moved into the freed place, so the
// index stays put and that entry is tested next. Views go first: those of a released slot carry
// the same number as its image and so never outlive it.
void collect_dead() {
    post_sets_collect();
    if (g_dead_views.empty() && g_dead_images.empty()) return;
    u64 done = vk_completed_seq();
    for (size_t i = 0; i < g_dead_views.size();) {
        if (g_dead_views[i].seq <= done) {
            vkDestroyImageView(g_vk.dev, g_dead_views[i].view, nullptr);
            g_dead_views[i] = g_dead_views.back();
            g_dead_views.pop_back();
        } else {
            i++;
        }
    }
    for (size_t i = 0; i < g_dead_images.size();) {
        if (g_dead_images[i].seq <= done) {
            vmaDestroyImage(g_vk.vma, g_dead_images[i].image, g_dead_images[i].mem);
            g_dead_images[i] = g_dead_images.back();
            g_dead_images.pop_back();
        } else {
            i++;
        }
    }
}

VkSampler linear_sampler() {
    if (g_sampler) return g_sampler;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Filters that reach past the border read the border texels again instead of wrapping to the
    // far side.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With the nearest mip level chosen, a level of at most 0.25 rounds to 0, so only the base
    // level is read.
    si.maxLod = 0.25f;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, nullptr, &g_sampler));
    return g_sampler;
}

// Views use the plain format so that shaders get the stored sRGB-encoded bytes, without a
// conversion to linear on reading. An sRGB image must have been created to allow views of another
// format.
VkFormat unorm_of(VkFormat f) {
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    return f;
}

// Hands the slot's image to deferred destruction; the slot is empty afterwards.
void slot_release(PostSlot& s) {
    if (!s.img.image) return;
    // The views have to be queued while the handle is still in the slot; the slot is wiped two
    // lines on.
    present_image_forget(s.img.image);
    g_dead_images.push_back({s.img.image, s.mem, vk_pending_seq()});
    s = PostSlot{};
}

// Fills an empty slot. A slot in use has to go through slot_release first, or its old image would
// be lost. On failure the slot is left as it was. The layout change is recorded into the current
// submission, so no rendering may be open here.
bool slot_make(PostSlot& s, u32 w, u32 h, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &img, &mem, nullptr);
    if (r != VK_SUCCESS) {
        RT_LOG_CAPPED(20, LOG_AREA "a %ux%u post image could not be made (%d): the pass is off this frame\n",
                      w, h, (int)r);
        return false;
    }
    s.img = PresentImage{img, format, w, h, aspect, 0, 1, 1, 1, 1, 0};
    s.mem = mem;
    vk_image_barrier(vk_cmd(), img, aspect, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    return true;
}

// n is at most 3, the size of the binding array; the bindings are numbered from 0.
VkDescriptorSetLayout sampler_set_layout(int n) {
    VkDescriptorSetLayoutBinding b[3] = {};
    for (int i = 0; i < n; i++) {
        b[i].binding = (u32)i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = (u32)n;
    li.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &l));
    return l;
}

// One descriptor set and one push constant range starting at byte 0. Every later push has to name
// the same stages and fit within the given bytes.
VkPipelineLayout pipeline_layout(VkDescriptorSetLayout set, VkShaderStageFlags stages, u32 push) {
    VkPushConstantRange pr{stages, 0, push};
    VkPipelineLayoutCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &set;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &pr;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pi, nullptr, &l));
    return l;
}

void post_layout_init() {
    if (g_post_layout) return;
    g_post_set_layout = sampler_set_layout(3);
    // 32 bytes are the eight floats that post_pass_ex pushes.
    g_post_layout = pipeline_layout(g_post_set_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 32);
}

void present_layout_init() {
    if (g_present_layout) return;
    g_present_set_layout = sampler_set_layout(1);
    // 48 bytes are the twelve floats that vk_present_draw pushes, visible to both stages.
    g_present_layout = pipeline_layout(g_present_set_layout,
                                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 48);
}

struct PipeDesc {
    const char* vert;
    const char* frag;
    VkPipelineLayout layout;
    VkFormat color;
    VkFormat stencil;
    int stencil_mode;
};

// The stencil test of a stencil mode: 0 none, 1 writes the reference, 2 passes where it was written.
VkPipelineDepthStencilStateCreateInfo stencil_state(int stencil_mode) {
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    if (stencil_mode) {
        ds.stencilTestEnable = VK_TRUE;
        VkStencilOpState& s = ds.front;
        s.reference = 1;
        s.compareMask = 255;
        if (stencil_mode == 1) {
            s.compareOp = VK_COMPARE_OP_ALWAYS;
            s.passOp = VK_STENCIL_OP_REPLACE;
            s.writeMask = 255;
        } else {
            // The operations left at zero mean keep and the write mask is 0, so this pass tests
            // the stencil without changing it.
            s.compareOp = VK_COMPARE_OP_EQUAL;
        }
        // Both faces get the same state, so the winding of the triangle does not matter.
        ds.back = s;
    }
    return ds;
}

VkPipeline build_pipeline(const PipeDesc& d) {
    VkPipelineDepthStencilStateCreateInfo ds = stencil_state(d.stencil_mode);
    VkFullscreenDesc f{d.vert, d.frag, d.layout, d.color, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, &ds};
    if (d.stencil_mode) f.stencil = d.stencil;
    // A combined format is named as the depth format too, because post_pass_ex then attaches the
    // image as depth as well, and dynamic rendering requires the pipeline's formats to match the
    // attachments.
    if (d.stencil_mode && d.stencil != VK_FORMAT_S8_UINT) f.depth = d.stencil;
    VkPipeline p = VK_NULL_HANDLE;
    VK_CHECK(vk_fullscreen_pipeline(f, &p));
    return p;
}

// Binds only; the caller sets viewport, scissor and push constants and records the draw itself.
void bind_and_draw(VkCommandBuffer cb, VkPipeline pipe, VkPipelineLayout layout, VkDescriptorSet set) {
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // Where vertex input is dynamic state it must be set before a draw even when there are no
    // vertex buffers. The tracked state no longer matches the command buffer after that, so it is
    // dropped.
    if (g_vk.dyn_vertex) {
        rec_vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
        vk_dyn_state_forget();
    }
}

// The stencil image at the game image's size; null when the device has none or it failed.
PresentImage* smaa_stencil(u32 w, u32 h) {
    // Null does not stop SMAA: post_pass_ex then runs the same passes without a stencil test, over
    // the whole area.
    if (!g_vk.smaa_stencil) return nullptr;
    VkFormat f = post_stencil_format();
    if (!f) return nullptr;
    if (g_stencil.img.image && g_stencil.img.width == w && g_stencil.img.height == h) return &g_stencil.img;
    slot_release(g_stencil);
    VkImageAspectFlags aspect = f == VK_FORMAT_S8_UINT ? VK_IMAGE_ASPECT_STENCIL_BIT
                                                       : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (!slot_make(g_stencil, w, h, f, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, aspect)) return nullptr;
    post_stencil_image_note(w, h, f);
    return &g_stencil.img;
}

VkImageView make_view(VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &v));
    return v;
}

// The SMAA passes into slots 0-2; returns the output view, or null when an image is missing.
VkImageView run_smaa(VkCommandBuffer cmd, const PresentImage* r, VkImageView src, u32 sw, u32 sh) {
    // Texel size and size of the whole allocated image, not of the drawn part, because the passes
    // work in the coordinates of that image.
    float push[8] = {1.0f / r->width, 1.0f / r->height, (float)r->width, (float)r->height, 0, 0, 0, 0};
    // Everything SMAA cannot do without is fetched before the first pass, so a null return means
    // that none was recorded and the caller can go on with src.
    PresentImage* edges = post_image(POST_SMAA_EDGES, r->width, r->height);
    PresentImage* weights = post_image(POST_SMAA_WEIGHTS, r->width, r->height);
    PresentImage* out = post_image(POST_SMAA_OUT, r->width, r->height);
    if (!edges || !weights || !out) return VK_NULL_HANDLE;
    VkImageView area = smaa_lut(SMAA_LUT_AREA), search = smaa_lut(SMAA_LUT_SEARCH);
    if (!area || !search) return VK_NULL_HANDLE;
    PresentImage* stencil = smaa_stencil(r->width, r->height);
    g_area_w = sw + SMAA_MARGIN;
    g_area_h = sh + SMAA_MARGIN;
    // The edge pass marks the stencil, and the weight pass runs only where it was marked. Both
    // targets are cleared, since pixels skipped by the test would otherwise hold weights of an
    // earlier frame that the blend pass reads. The blend pass writes its whole area and needs no
    // clear.
    post_pass_ex(cmd, "smaa_edge.frag", &src, 1, edges, push, true, stencil, 1);
    VkImageView wv[3] = {post_view(edges), area, search};
    post_pass_ex(cmd, "smaa_weight.frag", wv, 3, weights, push, true, stencil, 2);
    VkImageView bv[2] = {src, post_view(weights)};
    post_pass_ex(cmd, "smaa_blend.frag", bv, 2, out, push, false, nullptr, 0);
    // Left set, the limit would also cut the FSR passes, whose targets have the output size.
    g_area_w = g_area_h = 0;
    return post_view(out);
}

// EASU (and RCAS unless folded) into slots 3-4; returns the output view, or null.
VkImageView run_fsr(VkCommandBuffer cmd, VkImageView src, const PostPlan& p) {
    PresentImage* easu = post_image(POST_EASU_OUT, p.out_w, p.out_h);
    if (!easu) return VK_NULL_HANDLE;
    // Output pixel i maps to source position i * sx + 0.5 * sx - 0.5, which keeps pixel centres
    // aligned. From 1280 to 1920, sx is 0.667 and the offset -0.167, so output pixel 1 lies at
    // source position 0.5.
    float sx = (float)p.sw / p.out_w, sy = (float)p.sh / p.out_h;
    float push[8] = {sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f, (float)p.sw, (float)p.sh, 0, 0};
    post_pass_ex(cmd, "easu.frag", &src, 1, easu, push, false, nullptr, 0);
    VkImageView v = post_view(easu);
    // When folded, the present pass sharpens with present_rcas.frag while it draws, which saves a
    // pass and an image.
    if (p.fold) return v;
    PresentImage* rcas = post_image(POST_RCAS_OUT, p.out_w, p.out_h);
    if (!rcas) return VK_NULL_HANDLE;
    float rp[8] = {RCAS_SHARPNESS, 0, 0, 0, (float)p.out_w, (float)p.out_h, 0, 0};
    post_pass_ex(cmd, "rcas.frag", &v, 1, rcas, rp, false, nullptr, 0);
    return post_view(rcas);
}

// Writes a line only when the sizes or passes differ from the last one logged, not on every frame.
void log_config(const PresentImage* r, const PostPlan& p) {
    LastConfig now{r->width, r->height, p.out_w, p.out_h, p.smaa, p.fsr};
    if (memcmp(&now, &g_last, sizeof now) == 0) return;
    g_last = now;
    rt_log(LOG_AREA "%ux%u%s%s -> %ux%u\n", r->width, r->height, p.smaa ? " smaa" : "", p.fsr ? " fsr1" : "",
           p.out_w, p.out_h);
}

}  // namespace

// Decides sizes and passes without touching the device. fx and fy are the shares of the image that
// were drawn. A 1920 x 1080 image with fx = fy = 2/3 gives a 1280 x 720 source; in a 1920 x 1080
// window without crop the output is 1920 x 1080 and FSR runs if it is set.
PostPlan post_plan(u32 width, u32 height, float fx, float fy, float w, float h, const float crop[4],
                   bool smaa_setting, bool fsr_setting, bool rcas_pass_switch) {
    PostPlan p{};
    bool full = crop[0] == 0 && crop[1] == 0 && crop[2] == 1 && crop[3] == 1;
    // w shows only the crop[2] share of the picture, so the whole picture is wider: 1440 / 0.75 =
    // 1920. A crop size of zero or less leaves w as it is.
    long ow = crop[2] > 0 ? lround(w / crop[2]) : lround(w);
    long oh = crop[3] > 0 ? lround(h / crop[3]) : lround(h);
    p.out_w = (u32)std::min<long>(std::max<long>(ow, 1), MAX_SIDE);
    p.out_h = (u32)std::min<long>(std::max<long>(oh, 1), MAX_SIDE);
    p.sw = (u32)std::max(lroundf(fx * width), 1l);
    p.sh = (u32)std::max(lroundf(fy * height), 1l);
    p.smaa = smaa_setting;
    // One pixel of difference may be mere rounding and does not start the upscaler: 1281 over 1280
    // stays off, 1282 turns it on. One axis is enough.
    p.fsr = fsr_setting && (p.out_w > p.sw + 1 || p.out_h > p.sh + 1);
    p.fold = full && p.fsr && !rcas_pass_switch;
    for (int i = 0; i < 4; i++) p.crop[i] = crop[i];
    // Without FSR the last image keeps the allocated size and the picture fills only fx by fy of
    // it, so the crop shrinks with it: a width of 1 becomes 0.667 at fx = 2/3. FSR output is
    // filled completely and takes the crop unchanged.
    if (!p.fsr) {
        p.crop[0] *= fx;
        p.crop[1] *= fy;
        p.crop[2] *= fx;
        p.crop[3] *= fy;
    }
    return p;
}

// Returns the cached view of the image, making it on first use. The cache holds it until
// present_image_forget is called for that image.
VkImageView post_view(const PresentImage* r) {
    VkFormat f = unorm_of(r->format);
    for (const ViewEntry& e : g_views)
        if (e.image == r->image && e.format == f) return e.view;
    // A depth-stencil attachment's view covers every aspect of its format.
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    VkImageAspectFlags aspect = r->aspect & ds ? r->aspect : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageView v = make_view(r->image, f, aspect);
    g_views.push_back({r->image, f, v});
    return v;
}

// Has to be called before an image with cached views is destroyed. The views leave the cache at
// once but are destroyed later, as the commands being recorded may still use them.
void present_image_forget(VkImage image) {
    for (size_t i = 0; i < g_views.size();) {
        if (g_views[i].image == image) {
            // The menu backdrop would otherwise sample a view that is about to be destroyed.
            if (g_vk_scene_view == g_views[i].view) g_vk_scene_view = VK_NULL_HANDLE;
            post_sets_forget_view(g_views[i].view);
            g_dead_views.push_back({g_views[i].view, vk_pending_seq()});
            g_views[i] = g_views.back();
            g_views.pop_back();
        } else {
            i++;
        }
    }
}

bool post_view_cached(VkImage image) {
    for (const ViewEntry& e : g_views)
        if (e.image == image) return true;
    return false;
}

// Makes and uploads the table on the first call, inside the current submission; later calls only
// return its view. A failed creation leaves the slot empty, so the next call tries again.
VkImageView smaa_lut(int which) {
    PostSlot& s = g_lut[which];
    if (s.img.image) return post_view(&s.img);
    struct Table {
        const unsigned char* texels;
        u32 w, h, bytes_per_texel;
        VkFormat format;
    };
    static const Table k_tables[2] = {
        {smaa_area_tex, SMAA_AREA_W, SMAA_AREA_H, 2, VK_FORMAT_R8G8_UNORM},
        {smaa_search_tex, SMAA_SEARCH_W, SMAA_SEARCH_H, 1, VK_FORMAT_R8_UNORM},
    };
    const Table& t = k_tables[which];
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (!slot_make(s, t.w, t.h, t.format, usage, VK_IMAGE_ASPECT_COLOR_BIT)) return VK_NULL_HANDLE;
    // The row data is tightly packed: 160 x 560 x 2 = 179200 bytes for the area table, 64 x 16 =
    // 1024 for the search table.
    TransientAlloc up = vk_transient_copy(t.texels, (u64)t.w * t.h * t.bytes_per_texel, 16);
    VkBufferImageCopy region{};
    region.bufferOffset = up.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t.w, t.h, 1};
    VkCommandBuffer cb = vk_cmd();
    // The copy has to wait for the layout change that slot_make has just recorded. The barrier at
    // the start of post_pass_ex then orders the copy before the first read.
    vk_full_barrier(cb);
    rec_vkCmdCopyBufferToImage(cb, up.buffer, s.img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    return post_view(&s.img);
}

// Returns the slot's image at exactly this size. Another size replaces the image and loses its
// contents, so a result must be used before its slot is asked for in a new size.
PresentImage* post_image(int slot, u32 w, u32 h) {
    PostSlot& s = g_post[slot];
    if (s.img.image && s.img.width == w && s.img.height == h) return &s.img;
    slot_release(s);
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (!slot_make(s, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT)) return nullptr;
    return &s.img;
}

// Records one fullscreen pass into target. It begins a rendering of its own, so none may be open,
// and views needs at least one entry. stencil_mode 1 marks pixels and 2 draws only on marked ones,
// which makes a mode 2 pass depend on a mode 1 pass before it with the same stencil.
void post_pass_ex(VkCommandBuffer cmd, const char* frag, const VkImageView* views, int count,
                  PresentImage* target, const float push[8], bool clear, PresentImage* stencil,
                  int stencil_mode) {
    if (!stencil) stencil_mode = 0;
    VkFormat sf = stencil_mode ? stencil->format : VK_FORMAT_UNDEFINED;
    u32 aw = target->width, ah = target->height;
    if (g_area_w && g_area_w < aw) aw = g_area_w;
    if (g_area_h && g_area_h < ah) ah = g_area_h;
    VkPipeline pipe = VK_NULL_HANDLE;
    for (const PostPipe& p : g_post_pipes)
        if (p.frag == frag && p.stencil_mode == stencil_mode && p.stencil_format == sf) pipe = p.pipe;
    if (!pipe) {
        post_layout_init();
        pipe = build_pipeline({"post.vert", frag, g_post_layout, VK_FORMAT_R8G8B8A8_UNORM, sf, stencil_mode});
        g_post_pipes.push_back({frag, stencil_mode, sf, pipe});
    }
    // Makes the writes of the previous pass visible to this one; as all images stay in the general
    // layout, no change of layout is needed.
    vk_full_barrier(cmd);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = post_view(target);
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // The clear value is left at zero. Without a clear the old contents are undefined, so the draw
    // has to cover the area.
    ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo sa{};
    sa.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {aw, ah}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    if (stencil_mode) {
        VkImageView sv = post_view(stencil);
        sa.imageView = sv;
        sa.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // The marking pass starts from a stencil of 0 and stores it for the testing pass, which
        // loads it and need not keep it afterwards.
        sa.loadOp = stencil_mode == 1 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        sa.storeOp = stencil_mode == 1 ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        ri.pStencilAttachment = &sa;
        if (sf != VK_FORMAT_S8_UINT) ri.pDepthAttachment = &sa;
    }
    rec_vkCmdBeginRendering(cmd, &ri);
    post_layout_init();
    // Every binding of the layout gets a view: some drivers read all of a set's bindings.
    VkImageView all[3] = {views[0], views[count > 1 ? 1 : 0], views[count > 2 ? 2 : 0]};
    VkDescriptorSet set = post_set(g_post_set_layout, linear_sampler(), all, 3);
    bind_and_draw(cmd, pipe, g_post_layout, set);
    // The viewport spans the whole target even when the area is limited, so texture coordinates
    // keep their scale; the scissor does the cutting.
    VkViewport vp{0, 0, (float)target->width, (float)target->height, 0, 1};
    VkRect2D sc{{0, 0}, {aw, ah}};
    rec_vkCmdSetViewport(cmd, 0, 1, &vp);
    rec_vkCmdSetScissor(cmd, 0, 1, &sc);
    rec_vkCmdPushConstants(cmd, g_post_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
    // Three vertices without a buffer: the vertex shader has to place them itself.
    rec_vkCmdDraw(cmd, 3, 1, 0, 0);
    rec_vkCmdEndRendering(cmd);
}

// The window format is part of the key, so a swapchain that changes format gets a new pipeline
// while the old one stays cached.
VkPipeline present_pipeline_ex(VkFormat format, bool rcas) {
    for (const PresentPipe& p : g_present_pipes)
        if (p.format == format && p.rcas == rcas) return p.pipe;
    present_layout_init();
    VkPipeline pipe = build_pipeline({"present.vert", rcas ? "present_rcas.frag" : "present.frag",
                                      g_present_layout, format, VK_FORMAT_UNDEFINED, 0});
    g_present_pipes.push_back({format, rcas, pipe});
    return pipe;
}

int post_pipeline_count() { return (int)(g_post_pipes.size() + g_present_pipes.size()); }

// Needs an open frame, with cmd as its command buffer. A post step that fails is dropped for this
// frame and the picture is still drawn from the last good view.
void vk_present_draw(VkCommandBuffer cmd, PresentImage* r, float x, float y, float w, float h,
                     const PresentPush* push) {
    // The colour bit is the lowest aspect bit, so the comparison turns away depth and stencil
    // images.
    if (!r || !r->image || r->aspect > VK_IMAGE_ASPECT_COLOR_BIT) return;
    collect_dead();
    float fx = 1, fy = 1;
    // The drawn share of a scaled image, for example 1280 / 1920 = 0.667. An allocation size of
    // zero counts as fully drawn.
    if (r->scaled) {
        fx = r->alloc_x > 0 ? r->drawn_x / r->alloc_x : 1;
        fy = r->alloc_y > 0 ? r->drawn_y / r->alloc_y : 1;
    }
    if (g_rcas_pass < 0) {
        const char* e = getenv("YQVUZURA_VK_RCAS_PASS");
        g_rcas_pass = e ? atoi(e) : 0;
    }
    PostPlan p = post_plan(r->width, r->height, fx, fy, w, h, push->crop, g_settings.antialias == 1,
                           g_settings.upscaler == 2, g_rcas_pass != 0);
    VkImageView src = post_view(r);
    if (p.smaa || p.fsr) {
        // Renderings cannot nest, so the one into the window is closed while the passes open
        // theirs.
        vk_frame_suspend();
        if (p.smaa) {
            VkImageView v = run_smaa(cmd, r, src, p.sw, p.sh);
            if (v) src = v;
            else p.smaa = false;
        }
        if (p.fsr) {
            VkImageView v = run_fsr(cmd, src, p);
            if (v) {
                src = v;
            } else {
                // Without the upscaled image the picture is sampled as if FSR were off.
                p = post_plan(r->width, r->height, fx, fy, w, h, push->crop, p.smaa, false, false);
            }
        }
        // The present draw samples what the last pass wrote; the barrier belongs before the window
        // rendering opens again.
        vk_barrier_ex(cmd, 0);
        vk_frame_resume();
        log_config(r, p);
    }
    // View and rectangle belong together and are set only after the fallbacks above, so the menu
    // gets the pair that is really drawn.
    g_vk_scene_view = src;
    memcpy(g_vk_scene_uv, p.crop, sizeof g_vk_scene_uv);

    VkPipeline pipe = present_pipeline_ex(g_vk.sc_format, p.fold);
    present_layout_init();
    VkDescriptorSet set = post_set(g_present_set_layout, linear_sampler(), &src, 1);
    bind_and_draw(cmd, pipe, g_present_layout, set);
    VkViewport vp;
    vk_sc_viewport(&vp, x, y, w, h);
    rec_vkCmdSetViewport(cmd, 0, 1, &vp);
    // The second value is the surface rotation, not push->a[1], which is not passed on. Twelve
    // floats fill the 48 bytes of the layout.
    float pc[12] = {push->a[0], (float)vk_sc_rotation(), push->a[2], push->a[3],
                    p.crop[0], p.crop[1], p.crop[2], p.crop[3],
                    (float)g_settings.screen_filter, 0, 0, 0};
    rec_vkCmdPushConstants(cmd, g_present_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                           0, sizeof pc, pc);
    rec_vkCmdDraw(cmd, 3, 1, 0, 0);
    // Later draws of the frame, such as the overlay, find the full viewport again, as
    // vk_frame_resume leaves it.
    VkViewport full{0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0, 1};
    rec_vkCmdSetViewport(cmd, 0, 1, &full);
}
