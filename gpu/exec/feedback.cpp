// Feedback snapshots: a draw that samples a texture it also renders to reads a copy taken before
// the draw, since Vulkan leaves such reads undefined inside a pass. Copies stay valid, and are
// bound again without copying, until their source is written.
#include <vk_mem_alloc.h>

#include <cstring>

#include "core/data_root.h"
#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/draw/debug.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"

// resolve_feedback walks the texture slots of the current program's vertex and fragment stages and
// picks the textures that are also bound as targets. For each it lists a snapshot view in
// feedback_tex and feedback_view, and feedback_view_of then looks up the view for a texture slot
// until the next resolve_feedback starts the list again. Two tables live longer than a draw:
// g_slots holds the snapshot images, and the g_snap arrays record whether the last copy still
// equals its source. Writers of a texture must call snapshots_invalidate, or later draws go on
// reading the old copy.
#define LOG_AREA "[ct] "

NvnTexture* feedback_tex[FEEDBACK_MAX];
VkImageView feedback_view[FEEDBACK_MAX];
u32 nfeedback;
// Kept between calls: snapshots_invalidate with a null reason marks copies stale under the last
// reason given.
const char* snap_reason = "?";

namespace {

// There are more images than tracked marks, so a texture that lost its mark can still find its old
// image here and copy into it without a new allocation.
constexpr u32 SNAP_SLOTS = 16;
constexpr u32 SNAP_TRACKED = 8;
constexpr u32 TEX_ID_MASK = 0xFFFFF;
constexpr u32 SNAP_STAGES[2] = {NVN_STAGE_VERTEX, NVN_STAGE_FRAGMENT};
constexpr u32 k_identity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                               VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// A snapshot image, its record laid out like a texture's so that the view cache serves it.
struct SnapSlot {
    NvnTexture* source;
    TexBackend img;
};
SnapSlot g_slots[SNAP_SLOTS];
u32 g_nslots, g_slot_turn;

// Whether the snapshot last taken of a texture still equals it.
NvnTexture* g_snap_tex[SNAP_TRACKED];
u8 g_snap_ok[SNAP_TRACKED];
const char* g_snap_why[SNAP_TRACKED];
u32 g_track_turn;
u32 g_depth_dumps;

int g_no_feedback = -1, g_no_reuse = -1;

}  // namespace

// The texture id is the low 20 bits of the handle: 0x12300045 gives id 0x45, slot 69. A zero
// handle, no bound pool or an id past the pool's slot count gives null.
NvnTexture* draw_handle_texture(u64 handle) {
    const NvnTexturePool* pool = st.texture_pool;
    if (!handle || !pool) return nullptr;
    u32 id = (u32)(handle & TEX_ID_MASK);
    if (pool->slot_count <= 0 || id >= (u32)pool->slot_count || !pool->slots) return nullptr;
    nvn_pool_lock();
    NvnTexture* t = static_cast<const NvnTextureSlot*>(pool->slots)[id].texture;
    nvn_pool_unlock();
    return t;
}

namespace {

// Rule out null before calling: with no depth target bound, null equals st.rt.depth and would
// count as a target.
bool is_target(const NvnTexture* t) {
    if (t == st.rt.depth) return true;
    for (u32 i = 0; i < st.rt.ncolor && i < NVN_MAX_COLOR_TARGETS; i++)
        if (st.rt.color[i] == t) return true;
    return false;
}

int tracked_index(const NvnTexture* t) {
    for (int i = SNAP_TRACKED - 1; i >= 0; i--)
        if (g_snap_tex[i] == t) return i;
    return -1;
}

SnapSlot* slot_with_image(const NvnTexture* t) {
    for (int i = (int)g_nslots - 1; i >= 0; i--)
        if (g_slots[i].source == t && g_slots[i].img.image) return &g_slots[i];
    return nullptr;
}

// The slot for a texture's next copy: its own, a new one, or (all in use) the next in turn.
SnapSlot* snapshot_image(NvnTexture* t) {
    for (int i = (int)g_nslots - 1; i >= 0; i--)
        if (g_slots[i].source == t) return &g_slots[i];
    // Once all 16 slots are taken, the 17th texture takes over slot 0, the 18th slot 1, and so on.
    // The slot keeps its old image, which take_copy then reuses or replaces.
    SnapSlot* s = g_nslots < SNAP_SLOTS ? &g_slots[g_nslots++] : &g_slots[g_slot_turn++ % SNAP_SLOTS];
    s->source = t;
    return s;
}

// Views go before the image they look at. The image itself is handed to vk_defer_image, since
// commands already recorded may still read it, and the cleared record tells take_copy to make a
// new one.
void drop_image(TexBackend* img) {
    vk_views_forget(img);
    vk_defer_image(img->image, img->allocation);
    *img = TexBackend{};
}

void make_image(TexBackend* img, const TexBackend* b) {
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = b->format;
    ci.extent = {b->width, b->height, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    // The sample count has to equal the source's, as vkCmdCopyImage demands; a recorded count of 0
    // means 1.
    ci.samples = (VkSampleCountFlagBits)(b->samples ? b->samples : 1);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Read back too: the depth dump of a debug frame saves the snapshot itself.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    TexBackend* d = img;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->allocation, NULL));
    d->format = b->format;
    d->view_type = VK_IMAGE_VIEW_TYPE_2D;
    d->width = b->width, d->height = b->height;
    d->depth = d->levels = d->layers = 1;
    d->samples = ci.samples;
    d->aspect = b->aspect;
    vk_image_init_layout(vk_cmd(), d->image, d->aspect);
}

// Must run outside a pass, where Vulkan allows image copies; take_copy ends the pass first. Only
// level 0 of layer 0 is copied.
void copy_into(const TexBackend* b, const TexBackend* d) {
    VkCommandBuffer cmd = vk_cmd();
    vk_barrier_ex(cmd, 0);
    gp_mark(cmd, "feedback snapshot %ux%u fmt %d", b->width, b->height, (int)b->format);
    VkImageCopy region{};
    region.srcSubresource = {b->aspect, 0, 0, 1};
    region.dstSubresource = {b->aspect, 0, 0, 1};
    region.extent = {b->width, b->height, 1};
    rec_vkCmdCopyImage(cmd, b->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

void save_depth_pair(const TexBackend* b, const TexBackend* d) {
    if (!g_debug_frame.load(std::memory_order_relaxed) || !(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return;
    make_dirs("build");
    char path[64];
    // Both files of a pair share one number, and the count runs on across frames, so later dumps
    // in a run do not overwrite earlier ones.
    u32 n = g_depth_dumps++;
    snprintf(path, sizeof path, "build/fbdepth_%03u_src.pgm", n);
    debug_save_depth(b, path);
    snprintf(path, sizeof path, "build/fbdepth_%03u_snap.pgm", n);
    debug_save_depth(d, path);
}

// Appends one entry without a bounds check; resolve_feedback stops at FEEDBACK_MAX. A sampled view
// may name only one of depth and stencil, so a combined format is viewed as depth.
void feed(NvnTexture* t, const TexBackend* img, const TexBackend* b) {
    VkImageAspectFlags aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
    feedback_tex[nfeedback] = t;
    feedback_view[nfeedback] = vk_image_view(img, VK_IMAGE_VIEW_TYPE_2D, b->format, 0, 1, 0, 1, k_identity, aspect);
    nfeedback++;
}

void take_copy(NvnTexture* t, const TexBackend* b, int si) {
    stat_add(g_rstat.stat_feedback_copies, 1);
    if (ct_on())
        rt_log(LOG_AREA "snapshot %p %ux%u (was %s, si %d)\n", (void*)t, b->width, b->height,
               si < 0 ? "new" : g_snap_why[si], si);
    vk_end_pass_at(0);
    SnapSlot* s = snapshot_image(t);
    TexBackend* d = &s->img;
    if (d->image && (d->width != b->width || d->height != b->height || d->format != b->format)) drop_image(d);
    if (!d->image) make_image(d, b);
    copy_into(b, d);
    save_depth_pair(b, d);
    feed(t, d, b);
    // A texture without a mark takes the next one in turn, so the ninth evicts the first. The
    // evicted texture is copied afresh at its next use, even if its image is still there.
    if (si < 0) {
        si = (int)(g_track_turn++ % SNAP_TRACKED);
        g_snap_tex[si] = t;
    }
    g_snap_ok[si] = 1;
    // The copy ended the pass, so the coming draw has to begin a new one.
    st.pass_restart = 1;
}

void resolve_one(NvnTexture* t) {
    int si = tracked_index(t);
    // With both of these state bytes set, the depth target accepts even a stale copy, which spares
    // such draws a pass break and a copy each.
    bool depth_rw = t == st.rt.depth && st.depth_stencil[0] && st.depth_stencil[1];
    TexBackend* b = tex_backend(t);
    if (!b || !b->image) return;
    SnapSlot* slot = slot_with_image(t);
    // A set mark is not enough: the slot may have gone to another texture since, and then no image
    // is left to bind.
    bool reuse = !rt_env_set_flag(&g_no_reuse, "YQVUZURA_NO_SNAPSHOT_REUSE") && si >= 0 &&
                 (depth_rw || g_snap_ok[si]) && slot;
    if (reuse) feed(t, &slot->img, b);
    else take_copy(t, b, si);
}

}  // namespace

// Run this before the draw opens its pass, because taking a copy ends the open one.
void resolve_feedback() {
    nfeedback = 0;
    if (rt_env_set_flag(&g_no_feedback, "YQVUZURA_NO_FEEDBACK")) return;
    const ShaderProgram* p = draw_program_current();
    if (!p) return;
    const XlatResult* xr[2] = {p->vr, p->fr};
    for (u32 k = 0; k < 2; k++) {
        if (!xr[k]) continue;
        i32 count = xr[k]->tex_count < XLAT_MAX_TEX ? xr[k]->tex_count : XLAT_MAX_TEX;
        for (i32 i = 0; i < count; i++) {
            NvnTexture* t = draw_handle_texture(shader_texture_handle(SNAP_STAGES[k], xr[k]->tex[i]));
            // A texture sampled twice, or by both stages, is listed once. Targets found after the
            // list is full get no snapshot.
            if (!t || !is_target(t) || nfeedback == FEEDBACK_MAX || feedback_index(t) >= 0) continue;
            resolve_one(t);
        }
    }
}

// Returns the copy whether or not its mark is still set, so it may be older than the source.
const TexBackend* feedback_snapshot(const NvnTexture* source) {
    SnapSlot* s = slot_with_image(source);
    return s ? &s->img : nullptr;
}

int feedback_index(const NvnTexture* t) {
    for (u32 i = 0; t && i < nfeedback && i < FEEDBACK_MAX; i++)
        if (feedback_tex[i] == t) return (int)i;
    return -1;
}

VkImageView feedback_view_of(u32 stage, const XlatTexSlot& slot) {
    if (!nfeedback) return VK_NULL_HANDLE;
    int i = feedback_index(draw_handle_texture(shader_texture_handle(stage, slot)));
    return i >= 0 ? feedback_view[i] : VK_NULL_HANDLE;
}

void snapshots_invalidate(NvnTexture* tex, const char* reason) {
    if (reason) snap_reason = reason;
    for (u32 i = 0; i < SNAP_TRACKED; i++) {
        // A null tex matches every mark. Marks already stale are passed over and keep the reason
        // that first made them so.
        if ((tex && g_snap_tex[i] != tex) || !g_snap_ok[i]) continue;
        g_snap_ok[i] = 0;
        g_snap_why[i] = snap_reason;
    }
}
