// Texture-to-texture copies: image copies, resolves, blits (mirrored, filtered or not) and the
// scaled depth paths, with copy aliases standing in for whole depth copies.
#include <cmath>
#include <cstdlib>

#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/exec/alias.h"
#include "gpu/copy/copy.h"
#include "gpu/copy/depth.h"
#include "gpu/copy/trace.h"
#include "gpu/draw/debug.h"
#include "gpu/exec/exec.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/shaders/keys.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"

// Carries out a copy from one texture to another, either by letting an alias stand in for it or by
// recording a transfer. copy_texture pairs each texture with its image, has the regions planned
// into image texels, and tries the alias first. Otherwise it settles which image the source is
// really read from and hands both ends to transfer, which gathers the facts, asks for a route and
// calls the matching recorder. The recorders trust the planned rectangles and issue no barrier of
// their own, so planning and the full barrier must come first.
#define LOG_AREA "[copytex] "

namespace {

constexpr VkImageAspectFlags DEPTH_STENCIL = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
// Other bits of the flags reach only the trace.
enum : u32 { COPY_FILTER = 1u << 0, COPY_MIRROR_Y = 1u << 3 };

// One end of the copy. The rectangle is in image texels and is valid only after copy_tex_plan
// succeeds; the source's texture and image may later be swapped for those of an alias.
struct Ends {
    NvnTexture* tex;
    TexBackend* b;
    CopyRect r;
};

// The region's z and depth are not read: a copy handles one layer, chosen by the view. Width or
// height 0 is passed on as "not given".
CopySide side_of(const NvnCmdTexRef* ref, const TexBackend* b) {
    CopySide c{};
    const i32* rg = ref->region;
    c.x = rg[0], c.y = rg[1], c.w = rg[3], c.h = rg[4];
    copy_view_level_layer(ref->view, ref->has_view, &c.level, &c.layer);
    c.image_w = b->width, c.image_h = b->height, c.levels = b->levels, c.layers = b->layers;
    renderer_texture_scale(ref->tex, &c.sx, &c.sy);
    renderer_texture_fraction(ref->tex, &c.fx, &c.fy);
    return c;
}

// True only for a value that starts with a nonzero integer; unset, "0" and plain words give false.
bool env_int(const char* name) {
    const char* e = getenv(name);
    return e && atoi(e) != 0;
}

RouteFacts facts_of(const Ends& s, const Ends& d, bool mirror) {
    RouteFacts f{};
    f.src_samples = s.b->samples, f.dst_samples = d.b->samples;
    f.mirror = mirror;
    f.same_size = s.r.w == d.r.w && s.r.h == d.r.h;
    f.same_format = s.b->format == d.b->format;
    f.src_depth = s.b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT, f.dst_depth = d.b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT;
    f.src_ds = s.b->aspect & DEPTH_STENCIL, f.dst_ds = d.b->aspect & DEPTH_STENCIL;
    f.enlarges = d.r.w > s.r.w || d.r.h > s.r.h;
    float ax, ay, bx, by;
    // The texture in s is the one actually read, which can be an alias's rather than the one the
    // command named.
    renderer_texture_scale(s.tex, &ax, &ay);
    renderer_texture_scale(d.tex, &bx, &by);
    f.scales_differ = ax != bx || ay != by;
    // 1280x720 to 640x360 leaves no remainder and counts, as do equal sizes; 1280 to 960 leaves
    // 320 and does not. The plan rejects empty sizes, so the divisors are not 0.
    f.whole_reduction = s.r.w % d.r.w == 0 && s.r.h % d.r.h == 0;
    // Mere presence counts here, so even "0" turns it on, unlike the switch below. Both are read
    // once, and later changes to the environment have no effect.
    static const bool up_nearest = getenv("YQVUZURA_DEPTH_UP_NEAREST") != nullptr;
    static const bool via_color = env_int("YQVUZURA_VK_DEPTH_BLIT_VIA_COLOR");
    f.up_nearest = up_nearest, f.via_color = via_color;
    // Formats are looked up only when both ends have depth, which keeps colour formats out of the
    // small answer table.
    f.blit_ok = f.src_depth && f.dst_depth && depth_blit_ok(s.b->format) && depth_blit_ok(d.b->format);
    return f;
}

VkImageSubresourceLayers layers(VkImageAspectFlags aspect, const CopyRect& r) {
    return {aspect, r.level, r.layer, 1};
}

void record_copy(VkCommandBuffer cb, const Ends& s, const Ends& d) {
    VkImageCopy c{};
    // Only aspects both images have are copied: depth with stencil into plain depth moves the
    // depth alone. The extent is the source's, so this recorder can't scale.
    VkImageAspectFlags aspect = s.b->aspect & d.b->aspect;
    c.srcSubresource = layers(aspect, s.r), c.dstSubresource = layers(aspect, d.r);
    c.srcOffset = {s.r.x, s.r.y, 0}, c.dstOffset = {d.r.x, d.r.y, 0};
    c.extent = {s.r.w, s.r.h, 1};
    rec_vkCmdCopyImage(cb, s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
}

void record_resolve(VkCommandBuffer cb, const Ends& s, const Ends& d) {
    VkImageResolve c{};
    c.srcSubresource = layers(VK_IMAGE_ASPECT_COLOR_BIT, s.r), c.dstSubresource = layers(VK_IMAGE_ASPECT_COLOR_BIT, d.r);
    c.srcOffset = {s.r.x, s.r.y, 0}, c.dstOffset = {d.r.x, d.r.y, 0};
    c.extent = {s.r.w, s.r.h, 1};
    rec_vkCmdResolveImage(cb, s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
}

void record_blit(VkCommandBuffer cb, const Ends& s, const Ends& d, bool mirror, bool linear) {
    VkImageBlit b{};
    // For an image with depth and stencil, only the depth is blitted.
    VkImageAspectFlags aspect = s.b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : s.b->aspect;
    b.srcSubresource = layers(aspect, s.r), b.dstSubresource = layers(aspect, d.r);
    i32 y0 = s.r.y, y1 = s.r.y + (i32)s.r.h;
    // Swapping the source's y corners flips the picture: with y 0 and height 720 the offsets run
    // from 720 to 0, so at equal size destination row 0 takes source row 719.
    b.srcOffsets[0] = {s.r.x, mirror ? y1 : y0, 0};
    b.srcOffsets[1] = {s.r.x + (i32)s.r.w, mirror ? y0 : y1, 1};
    b.dstOffsets[0] = {d.r.x, d.r.y, 0};
    b.dstOffsets[1] = {d.r.x + (i32)d.r.w, d.r.y + (i32)d.r.h, 1};
    dl_note("  blit %p lv%u/%u %ux%u (%d,%d %dx%d) -> %p lv%u/%u %ux%u (%d,%d %dx%d) %s", (void*)s.tex, s.r.level,
            s.b->levels, s.b->width, s.b->height, s.r.x, s.r.y, s.r.w, s.r.h, (void*)d.tex, d.r.level, d.b->levels,
            d.b->width, d.b->height, d.r.x, d.r.y, d.r.w, d.r.h, linear ? "linear" : "nearest");
    rec_vkCmdBlitImage(cb, s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                       linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// Logs the regions as the command gave them beside the planned rectangles ("phys"), so scaling and
// cutting can be compared. It runs before the source's alias is looked up.
void trace_copy(const Ends& s, const Ends& d, const NvnCmdTexRef* a, const NvnCmdTexRef* b, u32 flags) {
    if (!ct_on()) return;
    const i32* p = a->region;
    const i32* q = b->region;
    rt_log(LOG_AREA "%p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] -> %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] phys (%d,%d "
                    "%dx%d) -> (%d,%d %dx%d) flags %llx\n",
           (void*)s.tex, s.tex->width, s.tex->height, s.tex->format, s.r.level, p[0], p[1], p[3], p[4], s.b->width,
           s.b->height, (void*)d.tex, d.tex->width, d.tex->height, d.tex->format, d.r.level, q[0], q[1], q[3], q[4],
           d.b->width, d.b->height, s.r.x, s.r.y, s.r.w, s.r.h, d.r.x, d.r.y, d.r.w, d.r.h, (unsigned long long)flags);
}

// Records the transfer the route names; false when nothing was copied.
bool transfer(VkCommandBuffer cb, const Ends& s, const Ends& d, bool mirror, u32 flags) {
    RouteFacts f = facts_of(s, d, mirror);
    CopyRoute route = copy_route(f);
    if (route == ROUTE_UPSAMPLE) {
        if (depth_upsample_draw(cb, s.b, s.r, d.b, d.r)) return true;
        // The refused draw recorded nothing, so a second choice can use the same command buffer;
        // the flag tells copy_route to pass over the draw.
        f.upsample_failed = true;
        route = copy_route(f);
    }
    switch (route) {
    case ROUTE_RESOLVE: record_resolve(cb, s, d); return true;
    case ROUTE_COPY: record_copy(cb, s, d); return true;
    case ROUTE_DEPTH_BLIT: record_blit(cb, s, d, false, false); return true;
    case ROUTE_VIA_COLOR:
        dl_note("  depth blit via colour %p lv%u (%d,%d %dx%d) -> %p lv%u (%d,%d %dx%d)", (void*)s.tex, s.r.level,
                s.r.x, s.r.y, s.r.w, s.r.h, (void*)d.tex, d.r.level, d.r.x, d.r.y, d.r.w, d.r.h);
        depth_blit_via_color(cb, s.b, s.r, d.b, d.r);
        return true;
    case ROUTE_BLIT: {
        // Vulkan forbids linear blits of depth, stencil and integer formats, so the filter flag is
        // ignored for them.
        bool linear = (flags & COPY_FILTER) && !f.src_ds && !f.dst_ds && !shader_format_is_integer(s.tex->format);
        record_blit(cb, s, d, mirror, linear);
        return true;
    }
    default: return false;
    }
}

}  // namespace

void copy_texture(const NvnCmdTexRef* src, const NvnCmdTexRef* dst, u32 flags) {
    snapshots_invalidate(nullptr, "tex2tex");
    if (!src || !dst || !src->tex || !dst->tex) return;
    // Copies, blits and resolves are not allowed inside a rendering pass, so any open one ends
    // before the command buffer is fetched.
    vk_end_pass_at(__LINE__);
    NvnTexture* st_ = src->tex;
    NvnTexture* dt = dst->tex;
    VkCommandBuffer cb = vk_cmd();
    gp_mark(cb, "copy texture %ux%u -> %ux%u", st_->width, st_->height, dt->width, dt->height);
    dl_note("copy texture %ux%u f%#x -> %ux%u f%#x (%p -> %p)", st_->width, st_->height, st_->format, dt->width,
            dt->height, dt->format, (void*)st_, (void*)dt);
    Ends s{st_, tex_backend(st_), {}}, d{dt, tex_backend(dt), {}};
    if (!s.b || !d.b || !s.b->image || !d.b->image) return;
    renderer_mark_gpu_owned(dt);
    if (renderer_texture_presented(dt) && st_->width == dt->width && st_->height == dt->height)
        renderer_texture_mark_presented(st_);
    // Their per-frame answers are used up by this write.
    (void)renderer_texture_first_write(dt);
    (void)renderer_texture_level_fresh(dt);
    bool whole;
    if (!copy_tex_plan(side_of(src, s.b), side_of(dst, d.b), &s.r, &d.r, &whole)) return;
    trace_copy(s, d, src, dst, flags);
    // The mirror flag is dropped for depth and stencil sources, which also leaves the alias path
    // open to them.
    bool mirror = (flags & COPY_MIRROR_Y) && !(s.b->aspect & DEPTH_STENCIL);
    bool at_base = !s.r.level && !s.r.layer && !d.r.level && !d.r.layer;
    // alias_make comes last because it acts: it is tried only for an unmirrored copy of the whole
    // of level 0, layer 0 at both ends. When it succeeds, no transfer is recorded.
    if (!mirror && copy_opt() && whole && at_base && alias_make(st_, dt, s.b, d.b)) {
        ct_alias_made(st_, dt);
        return;
    }
    alias_before_write(dt, 0, "copy dst");
    // The texels may live in another texture's image, so reads are redirected there while the
    // planned rectangles stay. The overlap test has to follow, since the redirected source can
    // turn out to be the destination's own image.
    s.tex = alias_read(st_);
    s.b = s.tex->backend ? s.tex->backend : s.b;
    // A copy onto its own source texels has no defined result, and Vulkan forbids it.
    if (s.b->image == d.b->image && copy_rects_overlap(s.r, d.r)) {
        RT_LOG_CAPPED(5, LOG_AREA "copy of a texture onto its own texels skipped (%ux%u)\n", s.r.w, s.r.h);
        return;
    }
    // Orders the transfer after whatever was recorded earlier on either image.
    vk_full_barrier(cb);
    transfer(cb, s, d, mirror, flags);
}
