// Keeps texture images in step with the game's CPU writes to guest memory. Examinations are
// layered so that unchanged textures cost almost nothing: at most once a frame, static textures one
// frame in eight, the page write watch first, a sampled hash next, and a full hash only when the
// sample differs, the watch saw a page written, the texture is known to change, or the frame's
// budget allows a periodic check.
#include <SDL3/SDL_timer.h>

#include <cstdlib>

#include "frame/pace.h"
#include "nvn/interp/interp.h"
#include "plat/log.h"
#include "nvn/tegra.h"
#include "gpu/gmem/gmem.h"
#include "gpu/present/present.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/stats/stats.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

namespace {

constexpr u64 FULL_HASH_BUDGET = 4ull << 20;  // bytes of periodic full hashing per frame

u64 g_full_hash_budget;
u64 g_full_hash_budget_frame = ~0ull;

struct SyncSwitches {
    bool always_full;  // YQVUZURA_TEX_FULLHASH
    bool watch;        // YQVUZURA_VK_TEX_WATCH
    bool fast;         // YQVUZURA_TEX_FASTHASH
};

// One page watch query per span and frame answers for every texture examined in the span that
// frame; the OS call costs 1-2 us whatever the range, the per-page part a few ns (one step for a
// clean huge page). The query covers only the 2 MiB blocks the span's textures were seen to use, so
// a lone small texture does not pay for a whole span of its neighbours' memory; whole blocks, so
// that it never splits a huge page.
constexpr int SPAN_SLOTS = 256;
constexpr u64 QUERY_BLOCK = 2ull << 20;

struct SpanQuery {
    u64 span;
    u64 frame = ~0ull;  // of the last query; never
    u32 gen;            // the stamp generation of the frame's oldest query
    u64 lo, hi;         // what the frame's queries covered
    u64 used_lo, used_hi;  // the blocks of every texture seen in the span: what a frame's first query covers
};

SpanQuery g_span_queries[SPAN_SLOTS];

u64 block_down(u64 a) { return a & ~(QUERY_BLOCK - 1); }
u64 block_up(u64 a) { return (a + QUERY_BLOCK - 1) & ~(QUERY_BLOCK - 1); }

// Stamps the pages of [lo, hi) with what the OS knows; the answer itself is not needed (an
// unreachable since skips the stamp walk).
bool query_blocks(u64 lo, u64 hi, u32* gen) { return pages_written(lo, hi - lo, ~0u, gen, false) >= 0; }

// Makes sure [lo, hi) of the span (whole blocks) was queried this frame, querying only when it was
// not; gen is the generation of the oldest query that answers for it. False when the pages cannot
// be watched.
bool span_queried(u64 span, u64 lo, u64 hi, u64 frame, u32* gen) {
    SpanQuery& q = g_span_queries[span % SPAN_SLOTS];
    if (q.span != span || q.frame == ~0ull) q = SpanQuery{span, ~0ull, 0, 0, 0, lo, hi};
    q.used_lo = lo < q.used_lo ? lo : q.used_lo;
    q.used_hi = hi > q.used_hi ? hi : q.used_hi;
    if (q.frame == frame && lo >= q.lo && hi <= q.hi) {
        *gen = q.gen;
        return true;
    }
    if (q.frame != frame) {
        if (!query_blocks(q.used_lo, q.used_hi, &q.gen)) return false;
        q.frame = frame, q.lo = q.used_lo, q.hi = q.used_hi;
    } else {
        // Only what joins the covered range, so that it stays one range with nothing unasked inside.
        u32 g = 0;
        if (lo < q.lo && !query_blocks(lo, q.lo, &g)) return false;
        if (hi > q.hi && !query_blocks(q.hi, hi, &g)) return false;
        q.lo = lo < q.lo ? lo : q.lo;
        q.hi = hi > q.hi ? hi : q.hi;
    }
    *gen = q.gen;
    return true;
}

// vk_pages_changed for a static texture, from the span's shared query of the frame. The stamp it
// gives is that of the span's oldest query this frame, so a write after any of them is seen next
// time.
int span_pages_changed(u64 a, u64 len, u32 since, u64 frame, u32* stamp) {
    u64 lo = block_down(a), hi = block_up(a + len);
    lo = lo > GMEM_BASE ? lo : GMEM_BASE;
    hi = hi < GMEM_GUEST_END ? hi : GMEM_GUEST_END;
    u32 g = 0;
    if (lo >= hi || !span_queried(a / TEX_WATCH_SPAN, lo, hi, frame, &g)) return -1;
    int r = vk_pages_seen_changed(a, len, since);
    if (r >= 0) *stamp = g;
    return r;
}

// A switch that is on unless set to "0" (or empty).
bool default_on(int* cache, const char* name) { return getenv(name) == nullptr || rt_env_flag(cache, name); }

const SyncSwitches& switches() {
    static const SyncSwitches s = [] {
        static int s_full = -1, s_watch = -1, s_fast = -1;
        SyncSwitches r{};
        r.always_full = rt_env_set_flag(&s_full, "YQVUZURA_TEX_FULLHASH");
        r.watch = !r.always_full && default_on(&s_watch, "YQVUZURA_VK_TEX_WATCH");
        r.fast = default_on(&s_fast, "YQVUZURA_TEX_FASTHASH");
        return r;
    }();
    return s;
}

// The image holds what the guest bytes say, or CPU-decoded blocks of them; a substitute RGBA8
// image never does.
bool fillable(const NvnTexture* t, const TexBackend* b) {
    return b->format == (VkFormat)(u32)fmt_of(t->format) || b->astc_w || b->bc_kind;
}

// The page watch's answer for the texture's bytes since its last look (-1: it cannot answer), its
// stamp kept for the next look.
int watch_answer(const NvnTexture* t, TexBackend* b, u64 frame, u64 readable) {
    u32 stamp = 0;
    // A dynamic texture asks for its own pages: a write earlier in the frame must show now.
    int written = b->dynamic ? vk_pages_changed(t->address, readable, b->watch_stamp, &stamp)
                             : span_pages_changed(t->address, readable, b->watch_stamp, frame, &stamp);
    if (written >= 0) b->watch_stamp = stamp;
    return written;
}

// Hashes the texture's bytes as far as the examination needs; true when its content changed (or
// was never seen) and the image must be filled again.
bool content_changed(NvnTexture* t, TexBackend* b, u64 frame, u64 n, u64 readable) {
    const SyncSwitches& sw = switches();
    const u8* bytes = reinterpret_cast<const u8*>(t->address);
    if (g_full_hash_budget_frame != frame) g_full_hash_budget_frame = frame, g_full_hash_budget = FULL_HASH_BUDGET;
    // A written page makes the hash full: the new stamp is kept, so this is the last look at the
    // write, and a sample can miss a small patch.
    int written = sw.watch ? watch_answer(t, b, frame, readable) : -1;
    TexExamPlan plan = tex_exam_plan(b, sw.always_full, written, frame, g_full_hash_budget, n);
    g_full_hash_budget = plan.budget;
    if (plan.skip) {
        stat_add(g_rstat.prof_tex_watch_skips, 1);
        return false;
    }
    if (!plan.full) {
        stat_add(g_rstat.prof_tex_samples, 1);
        u64 s = sw.fast ? tex_hash_sample(bytes, readable) : tex_hash_byte_sample(bytes, readable);
        if (s == b->sample_hash) return false;
    }
    stat_add(g_rstat.prof_tex_full, 1);
    stat_add(g_rstat.prof_tex_full_bytes, readable);
    if (b->dynamic) stat_add(g_rstat.prof_tex_dyn, 1);
    slow_note_full_hash();
    u64 h;
    if (sw.fast) {
        h = tex_hash_full(bytes, readable);
        b->full_hash_frame = frame;
        if (b->dynamic || !b->hashed || h == b->full_hash) b->sample_hash = tex_hash_sample(bytes, readable);
    } else {
        h = hash_full(bytes, readable);
        b->full_hash_frame = frame;
        b->sample_hash = tex_hash_byte_sample(bytes, readable);
    }
    if (b->hashed && h == b->full_hash) return false;
    if (b->hashed) b->dynamic = 1;
    b->full_hash = h;
    b->hashed = 1;
    return true;
}

void examine(NvnTexture* t, TexBackend* b, u64 frame) {
    if (!t->address || t->target == NVN_TARGET_BUFFER) return;
    if (b->hashed && interp_replaying()) return;
    if (!tex_exam_due(b, tex_exam_identity(t), frame)) return;
    const NvnFormatInfo* fi = nvn_format_info(t->format);
    if (!fi || fi->bytes_per_block == 0) return;
    u64 n = tex_guest_bytes(t);
    b->check_frame = frame;
    stat_add(g_rstat.prof_tex_checks, 1);
    if (t->flags & NVN_TEXTURE_FLAG_LINEAR) b->dynamic = 1;
    u64 readable = tex_readable_bytes(t, n);
    if (readable < n)
        RT_LOG_CAPPED(10, "[vk] texture %ux%u fmt %#x at %llx: %llu of its %llu bytes lie outside its memory\n", t->width,
                      t->height, t->format, (unsigned long long)t->address, (unsigned long long)(n - readable),
                      (unsigned long long)n);
    if (readable == 0) return;
    bool seen = b->hashed;
    if (!content_changed(t, b, frame, n, readable) || !fillable(t, b)) return;
    // Memoised descriptor sets must look their views up again: the content they bound is gone.
    if (seen) tex_view_gen_bump();
    tex_upload(t, b, n, readable);
}

}  // namespace

TexBackend* tex_sync(NvnTexture* t, int mark, u64 frame) {
    if (!t) return nullptr;
    TexBackend* b = tex_backend(t);
    tex_apply_pending(b);
    // The movie player's thread may set the flag too (with a frame for the texture).
    if (mark) {
        __atomic_store_n(&b->gpu_owned, (u8)1, __ATOMIC_RELAXED);
        return b;
    }
    if (!__atomic_load_n(&b->gpu_owned, __ATOMIC_RELAXED)) examine(t, b, frame);
    return b;
}

TexBackend* vk_tex(NvnTexture* t, int mark) {
    static int s_prof = -1;
    bool prof = rt_env_flag(&s_prof, "YQVUZURA_VK_PROF");
    u64 t0 = prof ? SDL_GetTicksNS() : 0;
    TexBackend* b = tex_sync(t, mark, vk_frame_counter());
    if (prof) stat_add(g_rstat.prof_up_ns, SDL_GetTicksNS() - t0);
    return b;
}
