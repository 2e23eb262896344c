// Texture bindings of a shader stage: the game's handle to its pool slots, the slot's view
// (memoised for the frame), its sampler, and the depth dummy for depth-compare bindings that
// cannot compare.
#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/exec/alias.h"
#include "gpu/draw/parts.h"
#include "gpu/exec/exec.h"
#include "gpu/exec/seams_draw.h"
#include "nvn/interp/interp.h"
#include "gpu/textures/seams.h"
#include "gpu/exec/stage.h"
#include "gpu/textures/tex.h"
#include "translator/maxwell.h"

// Resolves a texture binding by splitting the shader's handle into a texture id and a sampler id
// and looking each up in its bound pool. Views come from a direct-mapped memo that lasts one
// frame. A depth-compare binding is then judged from the facts gathered on the way, and a view
// that cannot be compared is swapped for a dummy with its cause logged. The memo and the log state
// are shared by all stages.
#define LOG_AREA "[vk] "

namespace {

// The low 20 bits of a handle are the texture id, the 12 bits above them the sampler id:
// 0x00300005 names texture 5 and sampler 3.
constexpr u32 TEXTURE_ID_BITS = 0xFFFFF;
constexpr u32 SAMPLER_ID_SHIFT = 20;
constexpr u32 MEMO_ENTRIES = 1024;
constexpr u32 SHADOW_LOG_MAX = 200;
constexpr int KIND_2D = 1, KIND_2D_ARRAY = 4;

// Each index holds one entry, and a colliding texture replaces it. The full key is stored because
// the index alone does not identify a view.
struct ViewMemo {
    const NvnTexture* tex;
    u64 desc_hash, frame;
    u32 view_gen;
    u8 kind, has_view;
    VkImageView view;
};
ViewMemo g_memo[MEMO_ENTRIES];
int g_no_memo = -1;
int g_shadow_log = -1;

struct ShadowLog {
    u32 logged_causes;  // bit per cause: its first line was written
    u32 lines;          // lines written with the variable set
    int last_cause;
    u64 last_handle;
};
// last_cause starts at -1, which no cause equals, so the first report is not taken for a repeat.
ShadowLog g_shadow{0, 0, -1, 0};

const char* const k_causes[] = {
    "handle 0 (nothing bound)", "handle past the texture pool", "texture finalized", "pool slot not registered",
    "multisample texture",      "feedback snapshot as array",   "view creation failed", "type mismatch",
    "depth format without compare support", "colour format",
};
// These values index k_causes and pick bits of the 32-bit logged_causes, so both lists must keep
// the same order and stay within 32 entries.
enum : int {
    CAUSE_NO_HANDLE,
    CAUSE_PAST_POOL,
    CAUSE_FINALIZED,
    CAUSE_NOT_REGISTERED,
    CAUSE_MULTISAMPLE,
    CAUSE_FEEDBACK_ARRAY,
    CAUSE_NO_VIEW,
    CAUSE_TYPE_MISMATCH,
    CAUSE_NO_COMPARE,
    CAUSE_COLOUR,
};

VkImageView memo_view(NvnTexture* t, const NvnTextureSlot& s, int kind) {
    const u8* desc = s.has_view ? reinterpret_cast<const u8*>(&s.view) : nullptr;
    bool use_memo = !rt_env_flag(&g_no_memo, "YQVUZURA_VK_NO_TEX_MEMO");
    u64 d = texture_view_hash(desc);
    u64 frame = vk_frame_counter();
    ViewMemo* m = nullptr;
    if (use_memo) {
        m = &g_memo[texture_memo_index(kind, d, t->address)];
        // has_view is compared besides the hash because a slot without a descriptor hashes to 0, a
        // value a real descriptor could also produce.
        if (m->tex == t && m->desc_hash == d && m->frame == frame && m->view_gen == vk_view_gen() &&
            m->kind == (u8)kind && m->has_view == s.has_view)
            return m->view;
    }
    // A copy-alias destination is read through its source.
    NvnTexture* from = alias_read(t);
    VkImageView v = vk_view(from, desc, s.has_view, 0, kind);
    // Keyed by the texture asked for, not by its alias source. A null view is stored too, so a
    // failed creation is not retried until the frame or the view generation changes, or the entry
    // is replaced.
    if (m) *m = ViewMemo{t, d, frame, vk_view_gen(), (u8)kind, s.has_view, v};
    return v;
}

void log_shadow(int cause, u32 t, u32 stage, int kind, u64 handle, const NvnTextureSlot* slot, NvnTexture* tex) {
    bool every = rt_env_flag(&g_shadow_log, "YQVUZURA_SHADOW_SLOT_LOG");
    bool first = !(g_shadow.logged_causes & (1u << cause));
    bool repeat = cause == g_shadow.last_cause && handle == g_shadow.last_handle;
    // The first line of each cause is written regardless of the variable. Later ones need it set,
    // must differ from the last logged cause and handle, and stop at 200 lines. With it set, one
    // cause on handles A, A, B logs the first and third.
    if (!first && !(every && !repeat && g_shadow.lines < SHADOW_LOG_MAX)) return;
    g_shadow.logged_causes |= 1u << cause;
    if (every) g_shadow.lines++;
    g_shadow.last_cause = cause;
    g_shadow.last_handle = handle;
    const char* suffix = every ? "" : " (once per cause)";
    u64 frame = vk_frame_counter();
    u32 tic = (u32)handle & TEXTURE_ID_BITS;
    if (tex) {
        TexBackend* b = tex_backend(tex);
        rt_log(LOG_AREA "shadow slot t%d (stage %d, type %d) f%llu fs %016llx: %s - handle %#llx tic %u, texture %#llx "
                        "%ux%ux%u target %u nvn fmt %#x vk fmt %d aspect %#x samples %u: 1x1 depth dummy instead%s\n",
               (int)t, (int)stage, kind, (unsigned long long)frame, (unsigned long long)g_cur_fs_hash, k_causes[cause],
               (unsigned long long)handle, tic, (unsigned long long)tex->address, tex->width, tex->height, tex->depth,
               tex->target, tex->format, b ? (int)b->format : 0, b ? (unsigned)b->aspect : 0u, b ? b->samples : 0u,
               suffix);
        return;
    }
    // finalized_format holds the format plus one so that 0 can mean none: a stored 38 is printed
    // as 37.
    i32 fin = slot && slot->finalized_format > 0 ? slot->finalized_format - 1 : 0;
    rt_log(LOG_AREA "shadow slot t%d (stage %d, type %d) f%llu fs %016llx: %s - handle %#llx tic %u (finalized nvn fmt "
                    "%#x): 1x1 depth dummy instead%s\n",
           (int)t, (int)stage, kind, (unsigned long long)frame, (unsigned long long)g_cur_fs_hash, k_causes[cause],
           (unsigned long long)handle, tic, (unsigned)fin, suffix);
}

// What a depth-compare binding samples: the slot's view when its texture can compare, else the
// 1x1 depth dummy of the kind with the cause logged.
VkImageView shadow_view(VkImageView view, const ShadowFacts& f, u32 t, u32 stage, u64 handle,
                        const NvnTextureSlot* slot, NvnTexture* tex) {
    int cause = shadow_cause(f);
    if (cause < 0) return view;
    log_shadow(cause, t, stage, f.kind, handle, slot, tex);
    // When no depth dummy exists for the kind, the ordinary dummy keeps the binding filled.
    VkImageView d = vk_dummy_depth_view(f.kind);
    return d ? d : vk_dummy_view(f.kind);
}

}  // namespace

// Mixes the first 24 bytes as three words, then the last 4 one by one. The copy avoids unaligned
// reads.
u64 texture_view_hash(const u8* desc) {
    if (!desc) return 0;
    const u64 G = 0x9E3779B97F4A7C15ull, P = 0x100000001B3ull;
    u64 w[3];
    memcpy(w, desc, sizeof w);
    u64 x = w[0] * G;
    x = ((x >> 29) ^ w[1] ^ x) * G;
    x = ((x >> 29) ^ w[2] ^ x) * G;
    u64 y = ((x >> 29) ^ x ^ desc[24]) * P;
    y = (y ^ desc[25]) * P;
    y = (y ^ desc[26]) * P;
    y = (y ^ desc[27]) * P;
    // Folds the high half into the low one, because texture_memo_index uses just the low 32 bits.
    return y ^ (y >> 32);
}

u32 texture_memo_index(int kind, u64 desc_hash, u64 address) {
    // The mask needs MEMO_ENTRIES to be a power of two. Kind 1, hash 0 and address 0x1000 give 21
    // ^ 0x100 = 277.
    return (((u32)kind * 21u) ^ (u32)desc_hash ^ (u32)(address >> 4)) & (MEMO_ENTRIES - 1);
}

// The order of the tests decides the cause. The handle and slot are judged only without a texture,
// and the feedback test must precede the last line: texture_info gives that case a dummy view,
// which would otherwise read as a type mismatch.
int shadow_cause(const ShadowFacts& f) {
    if (!f.has_texture) {
        if (!f.handle) return CAUSE_NO_HANDLE;
        if (!f.has_slot) return CAUSE_PAST_POOL;
        return f.finalized ? CAUSE_FINALIZED : CAUSE_NOT_REGISTERED;
    }
    if (f.real_view) {
        if (f.can_compare) return -1;
        return f.depth_aspect ? CAUSE_NO_COMPARE : CAUSE_COLOUR;
    }
    if (f.samples > 1) return CAUSE_MULTISAMPLE;
    if (f.feedback && f.kind == KIND_2D_ARRAY) return CAUSE_FEEDBACK_ARRAY;
    return f.has_view ? CAUSE_TYPE_MISMATCH : CAUSE_NO_VIEW;
}

const char* shadow_cause_text(int cause) {
    return cause >= 0 && cause < (int)(sizeof k_causes / sizeof k_causes[0]) ? k_causes[cause] : "";
}

NvnTexture* shader_texture_object(u32 stage, const XlatTexSlot& slot) {
    u64 h = shader_texture_handle(stage, slot);
    const NvnTexturePool* pool = st.texture_pool;
    u32 id = (u32)h & TEXTURE_ID_BITS;
    if (!pool || !pool->slots || (i64)id >= pool->slot_count) return nullptr;
    return static_cast<const NvnTextureSlot*>(pool->slots)[id].texture;
}

StageTexture texture_info(u32 stage, const XlatResult* xr, u32 t) {
    StageTexture r{};
    r.scale[0] = r.scale[1] = r.fraction[0] = r.fraction[1] = 1.0f;
    r.info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // The t checks come before xr->tex[t] is touched, and the signed comparison also rejects a
    // negative tex_count.
    if (!xr || t >= (u32)XLAT_MAX_TEX || (i32)t >= xr->tex_count) return stage_texture_default();
    const XlatTexSlot& ts = xr->tex[t];
    int kind = ts.type;
    u64 h = shader_texture_handle(stage, ts);
    const NvnTexturePool* pool = st.texture_pool;
    u32 id = (u32)h & TEXTURE_ID_BITS;
    const NvnTextureSlot* slot = nullptr;
    if (h && pool && pool->slots && (i64)id < pool->slot_count) {
        slot = &static_cast<const NvnTextureSlot*>(pool->slots)[id];
        // While interpolation logs or replays, the slot may be replaced, so from here on it need
        // not point into the pool.
        if (g_interp_log || interp_replaying())
            slot = static_cast<const NvnTextureSlot*>(interp_texentry(stage, t, slot, sizeof *slot));
    }
    NvnTexture* tex = slot ? slot->texture : nullptr;
    VkImageView view = VK_NULL_HANDLE;
    int fb = -1;
    if (tex) {
        view = memo_view(tex, *slot, kind);
        renderer_texture_scale(tex, &r.scale[0], &r.scale[1]);
        renderer_texture_fraction(tex, &r.fraction[0], &r.fraction[1]);
        renderer_texture_size(tex, &r.size[0], &r.size[1]);
        fb = feedback_index(tex);
        // The override comes after memo_view, so the memo keeps the texture's ordinary view. A
        // feedback texture is read through its snapshot view as 2D and through the dummy as 2D
        // array; other kinds keep their view.
        if (fb >= 0 && kind == KIND_2D) view = feedback_view[fb];
        else if (fb >= 0 && kind == KIND_2D_ARRAY) view = vk_dummy_view(KIND_2D_ARRAY);
    } else if (slot && slot->finalized_format) {
        nvn_dead_slot_sampled(slot, id);
    }
    const NvnTexturePool* sp = st.sampler_pool;
    // The sampler is looked up independently of the texture, so an unusable texture id still
    // leaves the game's sampler in place.
    u32 sid = (u32)h >> SAMPLER_ID_SHIFT;
    if (h && sp && sp->slots && (i64)sid < sp->slot_count)
        r.info.sampler = vk_sampler(&static_cast<NvnSampler*>(sp->slots)[sid]);
    if (ts.shadow) {
        // The facts come from the alias source because memo_view built the view from it; the
        // destination's own format could give the wrong answer.
        NvnTexture* src = tex ? alias_read(tex) : nullptr;
        TexBackend* b = src ? tex_backend(src) : nullptr;
        VkImageView dummy = vk_dummy_view(kind);
        ShadowFacts f{};
        f.kind = kind;
        f.handle = h;
        f.has_slot = slot != nullptr;
        f.finalized = slot && slot->finalized_format;
        f.has_texture = src != nullptr;
        f.has_view = view != VK_NULL_HANDLE;
        f.real_view = view && view != dummy;
        f.can_compare = f.real_view && vk_tex_depth_compare(src);
        f.depth_aspect = b && (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT);
        f.samples = b ? b->samples : 0;
        f.feedback = fb >= 0;
        view = shadow_view(view, f, t, stage, h, slot, src);
    }
    // Last fallback for bindings whose slot, texture or view was missing, so that add_texture does
    // not drop them.
    if (!view) view = vk_dummy_view(kind);
    if (!r.info.sampler) r.info.sampler = vk_default_sampler(1);
    r.info.imageView = view;
    return r;
}
