// Dynamic-rendering passes over the current targets, and clears inside them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "gpu/exec/internal.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/textures/seams.h"
#include "gpu/shaders/shaders.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// Opens dynamic-rendering passes over the bound targets and clears parts of them. begin_pass
// closes the previous pass, gathers the colour targets and then the depth target into a local
// Attachments, and leaves the formats, size, scale and sample count in g_pass. That shared state
// shapes what follows: pass_size and scissor_rect scale by it, and the clear pipelines are keyed
// and built from it. A clear therefore calls begin_pass first, then either records
// vkCmdClearAttachments or draws one triangle when a write mask is partial.
#define LOG_AREA "[vk] "

// True when the render thread runs; weak so the device layer links without the render queue.
bool rq_on() __attribute__((weak));

namespace {

// Compared with vk_gpu_vendor() for defaults that an environment variable can override: the Intel
// id turns the placeholder colour attachment on, the Qualcomm id turns chunked submits off.
enum : u32 { VENDOR_INTEL = 0x8086, VENDOR_QUALCOMM = 0x5143 };
enum : int { END_SITE_PASS = 1, END_SITE_DUMMY = 2 };
constexpr u32 DEFAULT_CHUNK_PASSES = 8;
// Side of the render area when nothing is attached, since the area otherwise comes from the
// smallest attachment.
constexpr u32 NO_ATTACHMENT_SIZE = 16;
// Stands in for an edge at infinity in scissor_rect; the later clamp to the target size brings it
// back into range.
constexpr i64 UNBOUNDED = 1000000000;
// A scissor side above this, so 16384 or more, counts as covering everything to the right or
// below.
constexpr i32 UNBOUNDED_SCISSOR_SIDE = 16383;
// Eight 32-bit words: four of colour, one of depth, three left zero. The range in pc_layout and
// the pc array in clear_draw must both keep this size.
constexpr u32 CLEAR_PUSH_BYTES = 32;

// Describes the pass begun last. begin_pass resets it before gathering, so values read before the
// first pass or kept across a begin_pass are not those of the current targets.
PassState g_pass;
VkPipelineLayout g_pc_layout;
// Clear pipelines by key. Distinct keys are bounded by the pass-format combinations a game
// uses, so the table grows instead of evicting a pipeline the GPU may still use.
std::unordered_map<u64, VkPipeline> g_clear_tab;

// Scratch for one begin_pass. The extent in w and h means something only once any is set, and a
// colour entry with a null view is an empty slot.
struct Attachments {
    VkRenderingAttachmentInfo color[NVN_MAX_COLOR_TARGETS];
    VkRenderingAttachmentInfo depth, stencil;
    bool has_depth, has_stencil;
    // Read by the pass log alone; the clear itself is carried by the slot's loadOp and clearValue.
    bool cleared[NVN_MAX_COLOR_TARGETS];
    u32 w, h;  // smallest extent so far
    bool any;
};

// Defaults to keeping what the image holds: load at the start, store at the end. Callers change
// loadOp afterwards where the old contents must not be seen. A null view is valid and gives a slot
// whose writes are discarded.
VkRenderingAttachmentInfo attachment(VkImageView view) {
    VkRenderingAttachmentInfo a{};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return a;
}

u32 view_level(const u8* desc, bool has_view) {
    // The view's flags word at 0 (bit 0: levels set) and its 16-bit base level at 4.
    if (!has_view) return 0;
    u32 flags;
    u16 level;
    memcpy(&flags, desc, 4);
    memcpy(&level, desc + 4, 2);
    return (flags & 1) ? level : 0;
}

// Narrows the area to the smallest extent of the attachments accepted so far, because the render
// area must fit inside each of them. A 1280x720 target followed by a 1024x1024 one gives 1024x720.
// Sides are taken at the view's mip level and stop at 1, so a 5-texel side at level 3 counts as 1
// and not 0.
void grow_area(Attachments& a, const TexBackend* b, u32 level) {
    u32 w = b->width >> level, h = b->height >> level;
    w = w ? w : 1;
    h = h ? h : 1;
    a.w = a.any ? (w < a.w ? w : a.w) : w;
    a.h = a.any ? (h < a.h ? h : a.h) : h;
    a.any = true;
}

// Fills slot i of both the attachments and g_pass. On false the slot keeps the null attachment
// that gather_colors put there, and its format stays as the reset of g_pass left it.
bool color_slot(Attachments& a, u32 i) {
    NvnTexture* t = st.rt.color[i];
    if (!t) return false;
    // One image in two colour slots of a pass: the driver may fail on it and what the slots would
    // hold is undefined anyway, so the later slot stays empty.
    for (u32 k = 0; k < i; k++)
        if (st.rt.color[k] == t) {
            RT_LOG_CAPPED(1, LOG_AREA "colour target %u repeats target %u: left empty\n", i, k);
            return false;
        }
    renderer_mark_gpu_owned(t);
    VkImageView view = vk_view(t, st.rt.color_view[i], st.rt.color_has_view[i], 1, 0);
    TexBackend* b = tex_backend(t);
    if (!view || !b) return false;
    if (!(b->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        RT_LOG_CAPPED(1, LOG_AREA "colour target %u is a depth or stencil texture: left empty\n", i);
        return false;
    }
    // Each answers true once per generation, so all three are asked.
    bool level_fresh = renderer_texture_level_fresh(t);
    bool frame_fresh = renderer_texture_frame_fresh(t);
    bool first = renderer_texture_first_write(t);
    a.color[i] = attachment(view);
    if (level_fresh || frame_fresh || first) {
        a.color[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        // The other three components are already zero from attachment(). A fresh level or frame
        // thus starts as transparent black, while a first write on its own starts as opaque black.
        a.color[i].clearValue.color.float32[3] = (level_fresh || frame_fresh) ? 0.0f : 1.0f;
        a.cleared[i] = true;
    }
    // The pass must declare the format of the view, not of the image. A format override in the
    // view counts only when the image really has the Vulkan format of its NVN format; if it was
    // created with another one, the image's own format stands.
    VkFormat f = b->format;
    if (st.rt.color_has_view[i]) {
        u32 vflags, vfmt;
        memcpy(&vflags, st.rt.color_view[i], 4);
        memcpy(&vfmt, st.rt.color_view[i] + NVN_VIEW_FORMAT_AT, 4);
        if ((vflags & NVN_VIEW_FLAG_FORMAT) && vk_image_format(renderer_texture_nvn_format(t)) == b->format)
            f = vk_format(vfmt);
    }
    g_pass.color[i] = vk_view_format(b, f);
    // The first accepted colour target decides the scale of the whole pass; later slots find any
    // already set by grow_area.
    if (!a.any) {
        renderer_texture_scale(t, &g_pass.sx, &g_pass.sy);
        g_pass.first_color = t;
    }
    grow_area(a, b, view_level(st.rt.color_view[i], st.rt.color_has_view[i]));
    g_pass.samples = b->samples ? b->samples : 1;
    return true;
}

// Runs after gather_colors, because it tests ncolor and any to learn whether a colour target has
// already set the scale and sample count. A combined depth-stencil image fills both attachments
// with the same view and the same format.
void depth_slot(Attachments& a) {
    NvnTexture* t = st.rt.depth;
    if (!t) return;
    renderer_mark_gpu_owned(t);
    VkImageView view = vk_view(t, st.rt.depth_view, st.rt.depth_has_view, 1, 0);
    TexBackend* b = tex_backend(t);
    if (!view || !b || !renderer_format_is_depth(renderer_texture_nvn_format(t))) return;
    if (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
        a.depth = attachment(view);
        a.has_depth = true;
        g_pass.depth = b->format;
    }
    if (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        a.stencil = attachment(view);
        a.has_stencil = true;
        g_pass.stencil = b->format;
    }
    // With no colour target accepted, the depth target supplies the scale and sample count
    // instead.
    if (g_pass.ncolor == 0 || !a.any) {
        renderer_texture_scale(t, &g_pass.sx, &g_pass.sy);
        g_pass.samples = b->samples ? b->samples : 1;
    }
    grow_area(a, b, view_level(st.rt.depth_view, st.rt.depth_has_view));
}

// Sets ncolor to one past the last accepted slot, so empty slots at the end are dropped while gaps
// stay as null views and later targets keep their index. With slots 0 and 2 accepted out of four,
// ncolor is 3 and slot 1 is empty.
void gather_colors(Attachments& a) {
    u32 n = st.rt.ncolor, last = 0;
    for (u32 i = 0; i < n; i++) {
        // Set before color_slot runs, so that a slot it rejects is still a well-formed attachment
        // with no view.
        a.color[i] = attachment(VK_NULL_HANDLE);
        if (color_slot(a, i)) last = i + 1;
    }
    g_pass.ncolor = last;
    for (u32 i = 0; i < last; i++)
        if (!a.color[i].imageView)
            RT_LOG_CAPPED(1, LOG_AREA "pass with an empty color slot %u of %u (texture %s)\n", i, last,
                          st.rt.color[i] ? "without a view" : "none");
}

// The environment variable wins in both directions: 0 turns the placeholder off even on Intel, any
// other number turns it on for every vendor.
bool placeholder_wanted() {
    const char* env = getenv("YQVUZURA_VK_PLACEHOLDER_COLOR");
    if (env) return atoll(env) != 0;
    return vk_gpu_vendor() == VENDOR_INTEL;
}

// The next N passes of YQVUZURA_VK_LOG_PASSES (1 means 300), and every pass of a debug frame.
bool pass_log_wanted() {
    // Below zero means the variable has not been read yet; afterwards it counts down the passes
    // still to be logged.
    static int budget = -1;
    if (budget < 0) {
        const char* env = getenv("YQVUZURA_VK_LOG_PASSES");
        budget = env ? atoi(env) : 0;
        if (budget == 1) budget = 300;
    }
    // Tested before the countdown, so passes of a debug frame do not use up the budget.
    if (exec_debug_frame()) return true;
    if (budget <= 0) return false;
    budget--;
    return true;
}

// Builds one log line piece by piece in a fixed buffer. Text that does not fit is cut off and the
// string stays terminated.
struct LineBuf {
    char text[2048];
    int n = 0;
    template <typename... A>
    void add(const char* fmt, A... args) {
        // snprintf returns the length it wanted, so n may pass the buffer size after a cut. The
        // test then turns later calls into no-ops; without it the size left would wrap to a huge
        // value.
        if (n < (int)sizeof text) n += snprintf(text + n, sizeof text - n, fmt, args...);
    }
};

void log_color_slot(LineBuf& l, const Attachments& a, u32 i) {
    // Only the placeholder gets DONT_CARE as its load op; color_slot uses LOAD or CLEAR. The image
    // details are skipped for it, since a texture bound in slot 0 is not what the pass renders to.
    bool placeholder = a.color[i].loadOp == VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    l.add(" [%u: fmt %d view %s %s", i, (int)g_pass.color[i], a.color[i].imageView ? "yes" : "none",
          placeholder ? "placeholder" : a.cleared[i] ? "clear" : "load");
    NvnTexture* t = i < st.rt.ncolor ? st.rt.color[i] : nullptr;
    TexBackend* b = t && !placeholder ? tex_backend(t) : nullptr;
    if (b) {
        float sx, sy;
        renderer_texture_scale(t, &sx, &sy);
        const NvnViewDesc* v = reinterpret_cast<const NvnViewDesc*>(st.rt.color_view[i]);
        bool hv = st.rt.color_has_view[i];
        l.add(", image %p scale %g %g alloc %g %g", (void*)b->image, sx, sy, b->alloc_x, b->alloc_y);
        l.add(", image fmt %d %ux%u lv %u ly %u s %u, view lv %u ly %u", (int)b->format, b->width, b->height, b->levels,
              b->layers, b->samples, hv && (v->flags & NVN_VIEW_HAS_LEVELS) ? v->base_level : 0u,
              hv && (v->flags & NVN_VIEW_HAS_LAYERS) ? v->base_layer : 0u);
    }
    l.add("]");
}

void log_pass(const Attachments& a) {
    if (!pass_log_wanted()) return;
    LineBuf l;
    l.add(LOG_AREA "pass %ux%u: %u color", g_pass.width, g_pass.height, g_pass.ncolor);
    for (u32 i = 0; i < g_pass.ncolor; i++) log_color_slot(l, a, i);
    if (a.has_depth || a.has_stencil) {
        bool same = a.has_depth && a.has_stencil && a.depth.imageView == a.stencil.imageView;
        const VkRenderingAttachmentInfo& d = a.has_depth ? a.depth : a.stencil;
        l.add(", depth %s fmt %d, stencil %s fmt %d (same view %s, layout %d, load op %d / %d)",
              a.has_depth ? "yes" : "no", (int)g_pass.depth, a.has_stencil ? "yes" : "no", (int)g_pass.stencil,
              same ? "yes" : "no", (int)d.imageLayout, a.has_depth ? (int)a.depth.loadOp : -1,
              a.has_stencil ? (int)a.stencil.loadOp : -1);
    } else {
        l.add(", no depth / stencil");
    }
    rt_log("%s, samples %u\n", l.text, g_pass.samples);
}

// The device-loss trace and the GPU profile name each pass.
void note_pass(VkCommandBuffer cb, const Attachments& a) {
    // Read before begin_pass adds this pass to the counter, so the number is the count of passes
    // begun earlier. The size is also taken before the fallback for empty passes, which therefore
    // appear as 0x0.
    int n = (int)g_rstat.stat_passes.load();
    dl_note("pass %d color %ux%u fmt %#x depth %p", n, a.w, a.h, (unsigned)g_pass.color[0], (void*)st.rt.depth);
    if (g_gpuprof_frame.load(std::memory_order_relaxed))
        gp_mark(cb, "pass: %d color %ux%u (drawn %.0fx%.0f) fmt %#x, depth %s", n, a.w, a.h, a.w * g_pass.sx,
                a.h * g_pass.sy, (unsigned)g_pass.color[0], st.rt.depth ? "yes" : "none");
}

// Submits the recorded work when enough passes have gathered. It counts at the start of a pass,
// before that pass is recorded: with 8 and a counter at 0, the eighth call submits the seven
// earlier passes, and the next submit comes eight calls later with eight passes. It must run
// between passes, as a command buffer cannot be ended inside one.
void chunk_submit() {
    static int n = -1;
    // Decided once and kept for the process. rq_on is weak, so its address is tested before the
    // call.
    if (n < 0) n = (int)exec_chunk_passes_decide(getenv("YQVUZURA_CHUNK_PASSES"), rq_on && rq_on(), vk_gpu_vendor());
    if (n <= 0) return;
    if (++g_rstat.passes_in_sub < (u32)n) return;
    // The submission layer resets the pass count when it submits.
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    g_rstat.passes_in_sub = 0;
    exec_count_pass_submit();
}

// Begins rendering with the size and slot count in g_pass, which must be final by now. An absent
// depth or stencil attachment is passed as a null pointer.
void record_begin(Attachments& a) {
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {g_pass.width, g_pass.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = g_pass.ncolor;
    ri.pColorAttachments = a.color;
    ri.pDepthAttachment = a.has_depth ? &a.depth : nullptr;
    ri.pStencilAttachment = a.has_stencil ? &a.stencil : nullptr;
    rec_vkCmdBeginRendering(vk_cmd(), &ri);
}

}  // namespace

// Returns how many passes make a chunk, 0 meaning no chunked submits. The environment value wins,
// and text that is not a number reads as 0. Otherwise chunking needs the render thread and a
// vendor other than Qualcomm.
u32 exec_chunk_passes_decide(const char* env, bool render_thread, u32 vendor) {
    if (env) return (u32)strtoul(env, nullptr, 10);
    return render_thread && vendor != VENDOR_QUALCOMM ? DEFAULT_CHUNK_PASSES : 0;
}

const PassState& exec_pass() { return g_pass; }

// The scale and offset that scissor_rect applies to guest scissors. They are kept apart from sx
// and sy, which scale the target size, so they can change during a pass without altering its
// extent.
void exec_pass_set_viewport_transform(float sx, float sy, float ox, float oy) {
    g_pass.vp_sx = sx;
    g_pass.vp_sy = sy;
    g_pass.vp_ox = ox;
    g_pass.vp_oy = oy;
}

// Leaves an open pass alone unless pass_restart asks for a new one, so it can be called before
// each draw or clear. The order matters: the old pass ends first, then a chunk may be submitted,
// then the barrier is recorded while no pass is open, and only then are the targets gathered and
// the new pass begun.
void begin_pass() {
    if (exec_in_pass() && !st.pass_restart) return;
    vk_end_pass_at(END_SITE_PASS);
    chunk_submit();
    st.pass_restart = 0;
    exec_debug_pass_saved(true, st.rt.ncolor ? st.rt.color[0] : nullptr);
    // Fetched after chunk_submit, so that the barrier and the pass go into the command buffer that
    // is current after a submit.
    VkCommandBuffer cb = vk_cmd();
    vk_barrier_ex(cb, 1);
    if (gmem_heap_cc() == 1 && gw_inv_count() > 0) gw_inv_drop_done(vk_completed_seq());
    Attachments a{};
    // Cleared before gathering, so no format or slot count of the previous pass survives in a slot
    // the new one leaves empty. The scale starts at 1 because a pass may have no target to set it.
    g_pass = PassState{};
    g_pass.sx = g_pass.sy = 1.0f;
    g_pass.samples = 1;
    gather_colors(a);
    depth_slot(a);
    note_pass(cb, a);
    if (!a.any) {
        a.w = a.h = NO_ATTACHMENT_SIZE;
        g_pass.sx = g_pass.sy = 1.0f;
        RT_LOG_CAPPED(1, LOG_AREA "pass with no attachments (%d color slots bound)\n", (int)st.rt.ncolor);
    }
    // Gives a depth-only pass one colour attachment of the same size and sample count. Its
    // contents are neither loaded nor stored. ncolor and the format are updated too, because
    // pipelines used in the pass must declare the same attachments. If no view can be had, the
    // pass goes ahead without colour.
    if (g_pass.ncolor == 0 && (a.has_depth || a.has_stencil) && placeholder_wanted()) {
        VkImageView dummy = vk_dummy_color_view(a.w, a.h, g_pass.samples);
        if (dummy) {
            a.color[0] = attachment(dummy);
            a.color[0].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.color[0].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            g_pass.color[0] = VK_FORMAT_R8_UNORM;
            g_pass.ncolor = 1;
        }
    }
    g_pass.width = a.w;
    g_pass.height = a.h;
    log_pass(a);
    record_begin(a);
    vk_dyn_state_forget();
    exec_mark_pass_open();
    // Starts the pass with the plain target scale and no offset.
    exec_pass_set_viewport_transform(g_pass.sx, g_pass.sy, 0, 0);
    stat_add(g_rstat.stat_passes, 1);
    exec_count_pass();
}

// Size in rendered pixels of the first bound colour target with a nonzero width, or else of the
// depth target. It multiplies by the scale in g_pass, so begin_pass must have run for these
// targets: 1280x720 at scale 1.5 gives 1920x1080. With no sized target both results are 0, which
// callers test for.
void pass_size(u32* width, u32* height) {
    NvnTexture* t = nullptr;
    u32 w = 0, h = 0;
    for (u32 i = 0; i < st.rt.ncolor && !w; i++) {
        if (!st.rt.color[i]) continue;
        renderer_texture_size(st.rt.color[i], &w, &h);
        if (w) t = st.rt.color[i];
    }
    if (!t && st.rt.depth) renderer_texture_size(st.rt.depth, &w, &h);
    *width = (u32)lroundf((float)w * g_pass.sx);
    *height = (u32)lroundf((float)h * g_pass.sy);
}

// Maps the first guest scissor into the pass and clamps it to the target. At scale 1.5, {100, 50,
// 200, 100} becomes origin 150,75 and size 300x150. An empty result is all zeros, so callers test
// width and height before recording.
ExecRect scissor_rect() {
    u32 bw, bh;
    pass_size(&bw, &bh);
    if (bw == 0) return {0, 0, g_pass.width, g_pass.height};
    const i32* s = st.scissors[0];
    // Edges are held in 64 bits, so adding origin and size cannot overflow.
    i64 x0 = s[0], y0 = s[1], x1 = (i64)s[0] + s[2], y1 = (i64)s[1] + s[3];
    const PassState& p = g_pass;
    if (p.vp_sx != 1.0f || p.vp_sy != 1.0f || p.vp_ox != 0.0f || p.vp_oy != 0.0f) {
        // Lower edges round down and upper edges round up, so a partly covered pixel is kept: x 1
        // with width 1 at scale 1.5 spans 1.5 to 3 and becomes 1 to 3. An unbounded side skips the
        // scaling, otherwise 16384 at scale 0.5 would end at 8192.
        x0 = (i64)floor((double)s[0] * p.vp_sx + p.vp_ox);
        y0 = (i64)floor((double)s[1] * p.vp_sy + p.vp_oy);
        x1 = s[2] > UNBOUNDED_SCISSOR_SIDE ? UNBOUNDED : (i64)ceil(((double)s[0] + s[2]) * p.vp_sx + p.vp_ox);
        y1 = s[3] > UNBOUNDED_SCISSOR_SIDE ? UNBOUNDED : (i64)ceil(((double)s[1] + s[3]) * p.vp_sy + p.vp_oy);
        if (x1 > UNBOUNDED) x1 = UNBOUNDED;
        if (y1 > UNBOUNDED) y1 = UNBOUNDED;
    }
    // The first target may be larger than the pass, whose area is that of the smallest attachment,
    // and drawing must stay inside the render area.
    if (bw > p.width) bw = p.width;
    if (bh > p.height) bh = p.height;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    // Also catches a scissor wholly left of or above the target: edges -50 and -10 become 0 and
    // -10. Without this test the unsigned subtraction below would give a huge size.
    if (x0 >= bw || y0 >= bh || x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
    if (x1 > bw) x1 = bw;
    if (y1 > bh) y1 = bh;
    return {(i32)x0, (i32)y0, (u32)(x1 - x0), (u32)(y1 - y0)};
}

// Created on first use and then shared by the clear pipelines and the push-constant command. It
// has no descriptor sets, just one range seen by both shader stages.
VkPipelineLayout pc_layout() {
    if (g_pc_layout) return g_pc_layout;
    VkPushConstantRange r{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, CLEAR_PUSH_BYTES};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &r;
    VkPipelineLayout l;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
    g_pc_layout = l;
    return l;
}

// Builds a pipeline without a VkRenderPass: the attachment formats come from the description and
// must match those of the pass it is used in. There are no vertex inputs, so the vertex shader has
// to make its own positions. The result is written to out, which is null on failure.
VkResult exec_dynamic_pipeline(const ExecPipeDesc& d, VkPipeline* out) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = d.vert;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = d.frag;
    auto rendering = vk_rec<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = d.ncolor;
    rendering.pColorAttachmentFormats = d.colors;
    rendering.depthAttachmentFormat = d.depth;
    rendering.stencilAttachmentFormat = d.stencil;
    auto vi = vk_rec<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = vk_rec<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = d.topology;
    auto vp = vk_rec<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = vp.scissorCount = 1;
    auto rs = vk_rec<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    // Vulkan requires exactly 1.0 here unless the wide-lines feature is enabled.
    rs.lineWidth = 1.0f;
    auto ms = vk_rec<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // The sample flag bits equal the counts they stand for, so 4 samples is the flag 4 and the
    // cast is enough. Zero counts as one sample.
    ms.rasterizationSamples = (VkSampleCountFlagBits)(d.samples ? d.samples : 1);
    auto ds = vk_rec<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    auto cb = vk_rec<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = d.ncolor;
    cb.pAttachments = d.blend;
    VkDynamicState dyn_states[PIPE_DYNAMIC_STATES];
    auto dyn = vk_rec<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dyn.dynamicStateCount = pipe_dynamic_states(dyn_states);
    dyn.pDynamicStates = dyn_states;
    auto ci = vk_rec<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.pNext = &rendering;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dyn;
    ci.layout = d.layout;
    *out = VK_NULL_HANDLE;
    PlatLeakUnchecked driver_held;
    VkResult r = vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, out);
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

namespace {

// What one drawn clear varies by. A negative index means no colour target, type selects the
// fragment shader's output type, and mask holds the four colour write bits.
struct ClearParams {
    int index;
    u32 type, mask;
    bool depth, stencil;
};

// Folds the eight bytes of v into h by FNV-1a, lowest byte first.
u64 fnv(u64 h, u64 v) {
    for (int i = 0; i < 8; i++) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Hashes the clear's parameters and the formats, slot count and samples of the current pass.
// Whatever make_clear_pipeline reads must be part of this key, or a pipeline built for another
// pass layout would be found and bound.
u64 clear_key(const ClearParams& c) {
    u64 h = 0xCBF29CE484222325ull;
    h = fnv(h, (u64)(i64)c.index);
    // Packs four fields into one word: type from bit 0, mask from bit 8, depth at bit 16, stencil
    // at bit 17. Type 0 with mask 7 and depth gives 0x10700.
    h = fnv(h, c.type | (u64)c.mask << 8 | (u64)c.depth << 16 | (u64)c.stencil << 17);
    h = fnv(h, g_pass.ncolor | (u64)g_pass.samples << 32);
    h = fnv(h, (u64)g_pass.depth | (u64)g_pass.stencil << 32);
    for (u32 i = 0; i < g_pass.ncolor; i++) h = fnv(h, (u64)g_pass.color[i]);
    return h;
}


// Picks the fragment shader by output type and slot, so type 2 and index 3 load clear.frag.u3, as
// the output must match the target's numeric type. Returns null when creation fails.
VkPipeline make_clear_pipeline(const ClearParams& c) {
    char frag[32];
    if (c.index < 0)
        snprintf(frag, sizeof frag, "clear.frag.none");
    else
        snprintf(frag, sizeof frag, "clear.frag.%c%d", c.type == 1 ? 'i' : c.type == 2 ? 'u' : 'f', c.index);
    VkPipelineColorBlendAttachmentState blend[NVN_MAX_COLOR_TARGETS]{};
    // The pipeline has to list all colour slots of the pass, so those not being cleared get a
    // write mask of 0 and keep their contents.
    for (u32 i = 0; i < g_pass.ncolor; i++) blend[i].colorWriteMask = (int)i == c.index ? c.mask : 0;
    ExecPipeDesc d{vk_builtin_shader("clear.vert"), vk_builtin_shader(frag), pc_layout(), g_pass.ncolor, g_pass.color,
                   g_pass.depth, g_pass.stencil, g_pass.samples, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, blend};
    VkPipeline p = VK_NULL_HANDLE;
    if (exec_dynamic_pipeline(d, &p) != VK_SUCCESS) {
        rt_log(LOG_AREA "clear pipeline failed\n");
        p = VK_NULL_HANDLE;
    }
    return p;
}

VkPipeline clear_pipeline(const ClearParams& c) {
    u64 key = clear_key(c);
    auto it = g_clear_tab.find(key);
    if (it != g_clear_tab.end()) return it->second;
    VkPipeline p = make_clear_pipeline(c);
    // A failed pipeline is stored as null too, so it is not built again for each clear; clear_draw
    // then skips the draw.
    g_clear_tab.emplace(key, p);
    return p;
}

// The size clears draw over: the first target times the pass scale, else the pass area.
void clear_extent(u32* w, u32* h) {
    pass_size(w, h);
    if (!*w || !*h) {
        *w = g_pass.width;
        *h = g_pass.height;
    }
}

// Clears by drawing a triangle, which honours the colour and stencil write masks that
// vkCmdClearAttachments ignores. It needs an open pass, and rect limits what it touches.
void clear_draw(const ClearParams& c, const u32* colour, float depth_value, u32 stencil_value, u32 stencil_mask,
                const VkRect2D& rect) {
    VkPipeline p = clear_pipeline(c);
    if (!p) return;
    VkCommandBuffer cb = vk_cmd();
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    vk_dyn_state_forget();
    const float zero[4] = {0, 0, 0, 0};
    rec_vkCmdSetDepthBias(cb, 0, 0, 0);
    rec_vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    rec_vkCmdSetBlendConstants(cb, zero);
    VkStencilFaceFlags both = VK_STENCIL_FACE_FRONT_AND_BACK;
    rec_vkCmdSetStencilCompareMask(cb, both, 255);
    // The write mask leaves the stencil bits outside it untouched, and the reference below is the
    // value that REPLACE writes.
    rec_vkCmdSetStencilWriteMask(cb, both, c.stencil ? stencil_mask : 255);
    rec_vkCmdSetStencilReference(cb, both, c.stencil ? stencil_value : 0);
    rec_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    rec_vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    rec_vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // Vulkan writes no depth while the depth test is off, so the test is enabled together with the
    // write and ALWAYS lets each fragment through.
    rec_vkCmdSetDepthTestEnable(cb, c.depth);
    rec_vkCmdSetDepthWriteEnable(cb, c.depth);
    rec_vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    rec_vkCmdSetStencilTestEnable(cb, c.stencil);
    VkStencilOp pass_op = c.stencil ? VK_STENCIL_OP_REPLACE : VK_STENCIL_OP_KEEP;
    rec_vkCmdSetStencilOp(cb, both, VK_STENCIL_OP_KEEP, pass_op, pass_op, VK_COMPARE_OP_ALWAYS);
    rec_vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
    u32 w, h;
    clear_extent(&w, &h);
    // The viewport spans the whole target; the scissor cuts the triangle down to the cleared
    // rectangle.
    VkViewport v{0, 0, (float)w, (float)h, 0, 1};
    rec_vkCmdSetViewport(cb, 0, 1, &v);
    rec_vkCmdSetScissor(cb, 0, 1, &rect);
    // Colour goes in as raw bits, so float and integer clears share the same words. A null colour
    // leaves them zero.
    u32 pc[8] = {};
    if (colour) memcpy(pc, colour, 16);
    memcpy(&pc[4], &depth_value, 4);
    rec_vkCmdPushConstants(cb, pc_layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           CLEAR_PUSH_BYTES, pc);
    // With dynamic vertex input, the layout of an earlier draw would still apply, so an empty one
    // is set.
    if (g_vk.dyn_vertex) rec_vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
    rec_vkCmdDraw(cb, 3, 1, 0, 0);
    exec_count_clear(true);
}

}  // namespace

// Clears one colour target when index is 0 or more, and depth or stencil where asked. Colour
// values are raw 32-bit words in the target's own type. It returns without recording when the
// scissor is empty or the colour slot is unused.
void clear(int index, u32 type, const u32* colour, u32 mask, bool depth, float depth_value, bool stencil,
           u32 stencil_value, u32 stencil_mask) {
    begin_pass();
    // Earlier draws in the same pass may have left another scale or offset, which would misplace
    // the clear's scissor.
    exec_pass_set_viewport_transform(g_pass.sx, g_pass.sy, 0, 0);
    ExecRect r = scissor_rect();
    if (!r.width || !r.height) return;
    bool is_color = index >= 0;
    if (is_color && ((u32)index >= g_pass.ncolor || g_pass.color[index] == VK_FORMAT_UNDEFINED)) return;
    bool partial_stencil = stencil && (stencil_mask & 0xFF) != 0xFF;
    // Aspects the pass does not have are dropped, since they have no attachment to clear.
    VkImageAspectFlags aspects = 0;
    if (depth && g_pass.depth) aspects |= VK_IMAGE_ASPECT_DEPTH_BIT;
    if (stencil && g_pass.stencil) aspects |= VK_IMAGE_ASPECT_STENCIL_BIT;
    VkRect2D rect{{r.x, r.y}, {r.width, r.height}};
    // vkCmdClearAttachments writes all channels and all stencil bits, so it serves only full
    // masks. A colour mask of 7, which keeps alpha, or a stencil mask of 0x0F goes to clear_draw
    // instead.
    bool fast = is_color ? (mask & 0xF) == 0xF && !partial_stencil : !partial_stencil;
    if (!fast) {
        ClearParams c{index, type, mask & 0xF, (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0,
                      (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0};
        clear_draw(c, colour, depth_value, stencil_value, stencil_mask, rect);
        return;
    }
    VkClearAttachment att[2]{};
    u32 n = 0;
    if (is_color) {
        att[n].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        att[n].colorAttachment = (u32)index;
        if (colour) memcpy(att[n].clearValue.color.uint32, colour, 16);
        n++;
    }
    if (aspects) {
        att[n].aspectMask = aspects;
        att[n].clearValue.depthStencil = {depth_value, stencil_value};
        n++;
    }
    // Nothing is left when depth or stencil was asked for but the pass has neither.
    if (!n) return;
    VkClearRect cr{rect, 0, 1};
    rec_vkCmdClearAttachments(vk_cmd(), n, att, 1, &cr);
    exec_count_clear(false);
}
