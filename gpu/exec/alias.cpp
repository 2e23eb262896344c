// The copy-alias table and its resolution before writes.
#include "gpu/exec/alias.h"

#include <utility>

#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/copy/trace.h"
#include "gpu/exec/exec.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/internal.h"

// Keeps a small table of depth-stencil copies that were put off, and settles each entry before the
// content it stands for would be lost. alias_make adds an entry in place of a copy, and alias_read
// tells readers which texture really holds the content. Ahead of a write or a free,
// alias_before_write goes through the table and copies, swaps images or just drops entries.
// Indexes do not survive a removal, because the last entry is moved into the gap.
#define LOG_AREA "[ct] "

namespace {

constexpr VkImageAspectFlags DEPTH_STENCIL = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

CopyAlias g_aliases[ALIAS_MAX];
int g_naliases;

// A texture may have lost or replaced its image since the alias was made; alias_read and
// alias_before_write drop such an entry without copying.
bool valid(const CopyAlias& a) {
    const TexBackend* s = a.src->backend;
    const TexBackend* d = a.dst->backend;
    return s && d && s->image == a.src_image && d->image == a.dst_image;
}

// Loops that go on after a drop run from the end: with 3 entries, dropping entry 1 moves entry 2
// there, which such a loop has already seen. The view generation is bumped because the destination
// no longer reads through its source.
void drop(int i) {
    g_aliases[i] = g_aliases[--g_naliases];
    g_rstat.naliases.store(g_naliases, std::memory_order_relaxed);
    tex_view_gen_bump();
}

void trace(const char* fmt, const void* a, const void* b, const char* why) {
    if (ct_on()) rt_log(fmt, a, b, why);
}

// Swaps the images of tex and partner: the partner keeps the content, tex gets an image its write
// overwrites completely.
void rename_images(int i, NvnTexture* tex, NvnTexture* partner, const char* why) {
    vk_end_pass_at(__LINE__);
    st.pass_restart = 1;
    TexBackend* a = tex->backend;
    TexBackend* b = partner->backend;
    std::swap(a->image, b->image);
    std::swap(a->allocation, b->allocation);
    // Views created for the old images would otherwise still show what now belongs to the other
    // texture.
    vk_views_forget(a);
    vk_views_forget(b);
    g_rstat.stat_alias_renamed.fetch_add(1, std::memory_order_relaxed);
    trace(LOG_AREA "alias rename %p -> %p (%s)\n", tex, partner, why);
    drop(i);
}

// The first valid alias whose source is tex, as its destination; null when none.
NvnTexture* partner_of(NvnTexture* tex) {
    for (int i = 0; i < g_naliases; i++)
        if (g_aliases[i].src == tex && valid(g_aliases[i])) return g_aliases[i].dst;
    return nullptr;
}

}  // namespace

bool alias_shapes_match(const TexBackend* s, const TexBackend* d) {
    if (!s || !d || !s->image || !d->image) return false;
    if (!(s->aspect & DEPTH_STENCIL)) return false;
    if (s->format != d->format || s->view_type != d->view_type || s->width != d->width || s->height != d->height ||
        s->aspect != d->aspect)
        return false;
    for (const TexBackend* b : {s, d})
        if (b->levels != 1 || b->layers != 1 || b->depth != 1 || b->samples != 1 || b->presented || !b->gpu_owned)
            return false;
    return true;
}

// True tells the caller to skip the copy. dst is settled first because its content is about to be
// replaced; src is then resolved, so an entry names the real holder and not another alias. With A
// -> B in the table, copying B to C stores A -> C.
bool alias_make(NvnTexture* src, NvnTexture* dst, TexBackend* sb, TexBackend* db) {
    if (!copy_opt() || !src || !dst || src == dst || !alias_shapes_match(sb, db)) return false;
    alias_before_write(dst, sb->aspect, "copy dst");
    NvnTexture* from = alias_read(src);
    // The destination already holds the content the source reads.
    if (from == dst) return true;
    if (g_naliases == ALIAS_MAX || !from->backend) return false;
    g_aliases[g_naliases++] = {from, dst, from->backend->image, dst->backend->image};
    g_rstat.naliases.store(g_naliases, std::memory_order_relaxed);
    tex_view_gen_bump();
    g_rstat.stat_alias_made.fetch_add(1, std::memory_order_relaxed);
    return true;
}

NvnTexture* alias_read(NvnTexture* tex) {
    for (int i = 0; i < g_naliases; i++) {
        if (g_aliases[i].dst != tex) continue;
        if (valid(g_aliases[i])) return g_aliases[i].src;
        drop(i);
        return tex;
    }
    return tex;
}

// The entry must still be valid, and it stays in the table for the caller to drop.
void alias_copy(int i, u32 aspects, const char* why) {
    if (i < 0 || i >= g_naliases) return;
    const CopyAlias& a = g_aliases[i];
    const TexBackend* s = a.src->backend;
    const TexBackend* d = a.dst->backend;
    VkImageAspectFlags cut = aspects & d->aspect;
    if (!cut) return;
    // Vulkan allows an image copy only outside a render pass, so the pass ends before the copy is
    // recorded.
    vk_end_pass_at(__LINE__);
    st.pass_restart = 1;
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    bool all = cut == d->aspect;
    gp_mark(cb, "copy texture (deferred, %s%s) %ux%u", why, all ? "" : ", stencil only", d->width, d->height);
    VkImageCopy r{};
    r.srcSubresource = {cut, 0, 0, 1};
    r.dstSubresource = {cut, 0, 0, 1};
    r.extent = {d->width, d->height, 1};
    rec_vkCmdCopyImage(cb, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    (all ? g_rstat.stat_alias_copied : g_rstat.stat_alias_partial).fetch_add(1, std::memory_order_relaxed);
    if (ct_on()) rt_log(LOG_AREA "alias copy %p -> %p aspects %#x (%s)\n", a.src, a.dst, (unsigned)cut, why);
}

void alias_before_write(NvnTexture* tex, u32 mask, const char* why) {
    if (!g_naliases || !tex) return;
    // Only aspects the write does not replace need the old content. For a depth-stencil
    // destination (aspects 6) and a depth write (mask 2), the cut in alias_copy leaves 4, so just
    // stencil is copied.
    u32 late = copy_opt() == 2 ? ~0u : ~mask;
    for (int i = g_naliases - 1; i >= 0; i--) {
        if (i >= g_naliases) continue;
        if (!valid(g_aliases[i])) {
            drop(i);
            continue;
        }
        if (g_aliases[i].dst != tex) continue;
        alias_copy(i, late, why);
        drop(i);
    }
    NvnTexture* partner = nullptr;
    // Swapping needs a write that replaces every aspect of tex, since tex ends up with an image of
    // unrelated content.
    if (tex->backend && (tex->backend->aspect & ~mask) == 0) partner = partner_of(tex);
    // The remaining destinations are copied before the swap, while tex still owns the image they
    // read; afterwards their entries would no longer be valid.
    for (int i = g_naliases - 1; i >= 0; i--) {
        if (i >= g_naliases) continue;
        const CopyAlias& a = g_aliases[i];
        if (a.src != tex || a.dst == partner) continue;
        alias_copy(i, ~0u, why);
        drop(i);
    }
    if (!partner) return;
    // The drops above may have moved the partner's entry, so its index is looked up again.
    for (int i = g_naliases - 1; i >= 0; i--)
        if (g_aliases[i].src == tex && g_aliases[i].dst == partner) return rename_images(i, tex, partner, why);
}

// Mask 0 says that nothing gets replaced, so destinations still reading tex receive full copies
// and no swap takes place.
void vk_alias_texture_destroyed(NvnTexture* tex) {
    if (g_naliases) alias_before_write(tex, 0, "freed");
}

// Forgets the entries without recording their late copies.
void vk_alias_reset() {
    g_naliases = 0;
    g_rstat.naliases.store(0, std::memory_order_relaxed);
}

int alias_count() { return g_naliases; }
const CopyAlias* alias_at(int i) { return i >= 0 && i < g_naliases ? &g_aliases[i] : nullptr; }
