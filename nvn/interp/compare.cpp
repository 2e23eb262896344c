// What moved and what jumped between paired draws, the jump classes that tell a camera cut from a
// moving object, and one history for entries that carry identical data.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/frame_env.h"
#include "nvn/interp/match.h"
#include "nvn/interp/simd.h"
#include "plat/log.h"

#define LOG_AREA "[interp] "

namespace {

constexpr u32 CLASS_MAX = 32;
constexpr i32 MATCH_NOTHING_PER_OBJECT = -2;

const float* floats(const InterpTape* t, const InterpUniform& u) {
    return reinterpret_cast<const float*>(t->blob + u.off);
}

bool same_shape(const InterpUniform& a, const InterpUniform& b) {
    return a.kind == b.kind && a.slot == b.slot && a.size == b.size;
}

struct Moves {
    double threshold;
    u64 from;
    u64 jumps_from;
};

const Moves& moves() {
    static Moves m{-1, 0, 0};
    static bool read = false;
    if (!read) {
        read = true;
        m.threshold = frame_env_num("YQVUZURA_INTERP_LOG_MOVES", -1);
        m.from = (u64)frame_env_num("YQVUZURA_INTERP_LOG_MOVES_FROM", 0);
        m.jumps_from = (u64)frame_env_num("YQVUZURA_INTERP_LOG_JUMPS", 0);
    }
    return m;
}

void log_entry(u32 draw, const InterpDraw& d, const InterpUniform& c, const float* x, const float* y, u32 at,
               bool far) {
    const Moves& m = moves();
    u64 f = interp_frame_number();
    if (m.threshold >= 0 && c.largest > m.threshold && f >= m.from)
        RT_LOG_CAPPED(40000, "[interp-move] f%llu draw %u occ %u key %016llx stage %d slot %d size %u ncb %u: maxd %g at elem %u (%g -> %g) far %d\n",
                      (unsigned long long)f, draw, d.occ, (unsigned long long)d.key, c.kind, c.slot, c.size, d.count,
                      c.largest, at, y[at], x[at], far ? 1 : 0);
}

// The first element that moved far and the element of the largest change, for the logs.
void find_elements(const float* x, const float* y, u32 n, float cut, u32* largest_at, i32* first_far) {
    float big = -1;
    *first_far = -1;
    for (u32 i = 0; i < n; i++) {
        if (!interp_valid(x[i]) || !interp_valid(y[i])) continue;
        float d = std::fabs(x[i] - y[i]);
        if (d > big) big = d, *largest_at = i;
        if (*first_far < 0 && d > cut + 0.05f * std::max(std::fabs(x[i]), std::fabs(y[i]))) *first_far = (i32)i;
    }
}

bool logging() {
    const Moves& m = moves();
    return m.threshold >= 0 || m.jumps_from;
}

// Per entry of cur: the entries of prev and prev2 whose copies its previous and earlier copies are.
std::vector<i32> s_pair_prev, s_pair_early;
// Per entry of cur, what the comparison proved about its data: the entry of prev with the same bytes
// (it did not change), or an earlier entry of cur with the same bytes (the scan memo's); -1 none.
std::vector<i32> s_same_prev, s_same_cur;

// Whether entry e of tape t (-1 none) has a class from t's unification.
bool classed(const InterpTape* t, i32 e) { return e >= 0 && (u32)e < t->cls.size() && t->cls[e] >= 0; }

// Whether entries a and b of tape t hold the same n leading bytes: settled by their class in t
// where t's entries were unified, else compared.
inline bool same_entries(const InterpTape* t, i32 a, i32 b, u32 n) {
    if (a == b) return true;
    if (classed(t, a) && classed(t, b) && t->cls[a] == t->cls[b] && t->uniforms.at[a].copy_len >= n) return true;
    return interp_same_bytes(t->blob + t->uniforms.at[a].off, t->blob + t->uniforms.at[b].off, n);
}

// The scan of the last pair of copies per source: a buffer every draw binds (a camera) is compared
// once, not once per draw, when its copies carry the same bytes.
struct ScanMemo {
    u64 src;
    const u8* cur;
    i32 cur_entry, prev;  // the entries of cur and prev
    u32 len;
    float largest;
    bool far;
};
constexpr u32 SCAN_MEMO_SLOTS = 64;
ScanMemo s_scan_memo[SCAN_MEMO_SLOTS];

// The largest change and the far flag between entry ci of cur (c, bytes x) and entry p of prev.
void scan_change(const InterpUniform& c, i32 ci, const u8* x, const InterpTape* prev, i32 p, float cut,
                 float* largest, bool* far) {
    ScanMemo& m = s_scan_memo[(c.src * INTERP_GOLDEN) >> 58];
    if (m.src == c.src && m.len == c.copy_len && m.cur && (m.cur == x || interp_same_bytes(m.cur, x, m.len))) {
        s_same_cur[ci] = m.cur_entry;
        if (same_entries(prev, m.prev, p, m.len)) {
            *largest = m.largest;
            *far = m.far;
            return;
        }
    }
    const u8* y = prev->blob + prev->uniforms.at[p].off;
    interp_scan_change(reinterpret_cast<const float*>(x), reinterpret_cast<const float*>(y), c.copy_len / 4, cut,
                       largest, far);
    m = ScanMemo{c.src, x, ci, p, c.copy_len, *largest, *far};
}

// Compares one paired entry; returns whether it changed.
bool compare_one(InterpUniform& c, i32 ci, const InterpUniform& p, i32 pi, const InterpTape* cur,
                 const InterpTape* prev, u32 draw, const InterpDraw& d, float cut, bool log) {
    const u8 *xb = cur->blob + c.off, *yb = prev->blob + p.off;
    // Equal bytes are the common case and no valid value can differ then.
    if (interp_same_bytes(xb, yb, c.copy_len)) {
        c.largest = 0;
        s_same_prev[ci] = pi;
        return false;
    }
    float largest = 0;
    bool far = false;
    scan_change(c, ci, xb, prev, pi, cut, &largest, &far);
    c.largest = largest;
    c.jump = far && (p.largest < 0 || c.largest > p.largest * 2.5f + cut);
    c.prev_off = p.off;
    if (!log) return true;
    const float *x = floats(cur, c), *y = floats(prev, p);
    u32 at = 0;
    i32 first_far = -1;
    find_elements(x, y, c.copy_len / 4, cut, &at, &first_far);
    log_entry(draw, d, c, x, y, at, far);
    u64 f = interp_frame_number();
    if (c.jump && moves().jumps_from && f >= moves().jumps_from && first_far >= 0)
        RT_LOG_CAPPED(3000, "[interp-jump] f%llu draw %u stage %d slot %d size %u elem %u: %g -> %g\n",
                      (unsigned long long)f, draw, c.kind, c.slot, c.size, (u32)first_far, y[first_far], x[first_far]);
    return true;
}

struct IdentSlot {
    u64 ident, key;
    u32 count, epoch;
};
InterpTable<IdentSlot> s_idents;

// The identity of a draw from its per-object constants (0 none), and their bytes.
u64 draw_ident(const InterpTape* t, const InterpDraw& d, u32* object_bytes) {
    u64 id = 0;
    u32 bytes = 0;
    for (u32 j = 0; j < d.count; j++) {
        const InterpUniform& u = t->uniforms.at[d.first + j];
        if (!interp_per_object(u)) continue;
        bytes += u.size;
        if (u.size >= 48) id = (id ^ ((u64)u.slot << 56) ^ u.src) * INTERP_GOLDEN;
    }
    *object_bytes = bytes;
    return id;
}

}  // namespace

void interp_identify(InterpTape* cur) {
    u32 n = cur->draws.count;
    for (u32 i = 0; i < n; i++) {
        InterpDraw& d = cur->draws.at[i];
        d.ident = draw_ident(cur, d, &d.object_bytes);
        d.ident_occ = 0;
    }
    // Counted in a second walk so each lookup's slot can be fetched a few draws before.
    constexpr u32 AHEAD = 8;
    s_idents.reset(n);
    for (u32 i = 0; i < n; i++) {
        if (i + AHEAD < n) s_idents.prefetch(cur->draws.at[i + AHEAD].ident ^ cur->draws.at[i + AHEAD].key);
        InterpDraw& d = cur->draws.at[i];
        u64 id = d.ident;
        if (!id) continue;
        bool added;
        IdentSlot* e = s_idents.find_or_add(
            id ^ d.key, [&](const IdentSlot& x) { return x.ident == id && x.key == d.key; }, &added);
        if (!e) continue;
        if (added) {
            e->ident = id;
            e->key = d.key;
            e->count = 1;
        } else {
            d.ident_occ = e->count++;
        }
    }
}

namespace {

constexpr u32 PREFETCH_MOST = 8 * sizeof(InterpUniform);  // a draw with more entries finds the rest in the stream

// The entry records of draw d and of the previous draw it was paired with.
void prefetch_records(const InterpTape* cur, const InterpTape* prev, const InterpDraw& d) {
    const u8* at = reinterpret_cast<const u8*>(&cur->uniforms.at[d.first]);
    for (u32 b = 0; b < std::min<u32>(d.count * sizeof(InterpUniform), PREFETCH_MOST); b += 64) __builtin_prefetch(at + b);
    if (d.match < 0) return;
    const InterpDraw& pd = prev->draws.at[d.match];
    at = reinterpret_cast<const u8*>(&prev->uniforms.at[pd.first]);
    for (u32 b = 0; b < std::min<u32>(pd.count * sizeof(InterpUniform), PREFETCH_MOST); b += 64) __builtin_prefetch(at + b);
}

// The previous copies draw d's comparison reads first: where draws changed places between frames
// they lie anywhere in the previous blob. Its records were fetched by prefetch_records before.
void prefetch_copies(const InterpTape* prev, const InterpDraw& d) {
    if (d.match < 0) return;
    const InterpDraw& pd = prev->draws.at[d.match];
    u32 n = std::min<u32>(pd.count, PREFETCH_MOST / sizeof(InterpUniform));
    for (u32 j = 0; j < n; j++) {
        const InterpUniform& p = prev->uniforms.at[pd.first + j];
        if (p.kind > INTERP_CBUF_FRAGMENT) continue;
        const u8* at = prev->blob + p.off;
        for (u32 b = 0; b < std::min<u32>(p.copy_len, 256u); b += 64) __builtin_prefetch(at + b);
    }
}

}  // namespace

void interp_compare_entries(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, InterpCompare* out) {
    *out = InterpCompare{};
    // The blobs are rewritten every frame: no memo outlives one comparison pass.
    memset(s_scan_memo, 0, sizeof s_scan_memo);
    s_pair_prev.assign(cur->uniforms.count, -1);
    s_pair_early.assign(cur->uniforms.count, -1);
    s_same_prev.assign(cur->uniforms.count, -1);
    s_same_cur.assign(cur->uniforms.count, -1);
    u32 stages = interp_blend_stages();
    float cut = interp_cut_threshold();
    bool log = logging();
    constexpr u32 AHEAD = 6;  // draws whose records are fetched before they are compared
    constexpr u32 COPIES_AHEAD = 3;  // and whose previous copies are, once their records are in
    for (u32 i = 0; i < cur->draws.count; i++) {
        if (i + AHEAD < cur->draws.count) prefetch_records(cur, prev, cur->draws.at[i + AHEAD]);
        if (i + COPIES_AHEAD < cur->draws.count) prefetch_copies(prev, cur->draws.at[i + COPIES_AHEAD]);
        const InterpDraw& d = cur->draws.at[i];
        if (d.match < 0) continue;
        const InterpDraw& pd = prev->draws.at[d.match];
        const InterpDraw* ed = pd.match >= 0 && (u32)pd.match < prev2->draws.count ? &prev2->draws.at[pd.match] : nullptr;
        for (u32 j = 0; j < d.count && j < pd.count; j++) {
            InterpUniform& c = cur->uniforms.at[d.first + j];
            const InterpUniform& p = prev->uniforms.at[pd.first + j];
            if (!same_shape(c, p) || c.kind >= 2 || !(stages & (1u << c.kind))) continue;
            if (!compare_one(c, (i32)(d.first + j), p, (i32)(pd.first + j), cur, prev, i, d, cut, log)) continue;
            s_pair_prev[d.first + j] = (i32)(pd.first + j);
            out->changed++;
            if (c.jump) out->jumps++;
            if (ed && j < ed->count) {
                const InterpUniform& e = prev2->uniforms.at[ed->first + j];
                if (same_shape(c, e)) {
                    c.early_off = e.off;
                    s_pair_early[d.first + j] = (i32)(ed->first + j);
                }
            }
        }
    }
}

namespace {

struct JumpClass {
    u8 slot;
    u32 size;
    u8 jumped;
};

struct JumpClasses {
    JumpClass at[CLASS_MAX];
    u32 n = 0;
    JumpClass* find(const InterpUniform& u) {
        for (u32 k = 0; k < n; k++)
            if (at[k].slot == u.slot && at[k].size == u.size) return &at[k];
        return nullptr;
    }
};

bool jump_eligible(const InterpUniform& u) { return u.kind < 2 && u.slot <= 1 && u.prev_off >= 0; }

// The classes of the depth-only draws' entries, each marked when one of its entries jumped; returns
// whether another draw's fragment entry jumped and whether any entry did.
void depth_classes(const InterpTape* cur, JumpClasses& cls, bool* fragment_jumped, bool* any_jumped) {
    *fragment_jumped = *any_jumped = false;
    for (u32 i = 0; i < cur->draws.count; i++) {
        const InterpDraw& d = cur->draws.at[i];
        for (u32 j = 0; j < d.count; j++) {
            const InterpUniform& u = cur->uniforms.at[d.first + j];
            if (!jump_eligible(u)) continue;
            *any_jumped |= u.jump != 0;
            if (!d.depth_only) {
                *fragment_jumped |= u.jump && u.kind == INTERP_CBUF_FRAGMENT;
                continue;
            }
            JumpClass* c = cls.find(u);
            if (!c && cls.n < CLASS_MAX) c = &(cls.at[cls.n++] = JumpClass{u.slot, u.size, 0});
            if (c) c->jumped |= u.jump;
        }
    }
}

// A fragment entry of another draw that jumped marks the depth-only class it belongs to.
void mark_fragment_jumps(const InterpTape* cur, JumpClasses& cls) {
    for (u32 i = 0; i < cur->draws.count; i++) {
        const InterpDraw& d = cur->draws.at[i];
        if (d.depth_only) continue;
        for (u32 j = 0; j < d.count; j++) {
            const InterpUniform& u = cur->uniforms.at[d.first + j];
            if (!jump_eligible(u) || u.kind != INTERP_CBUF_FRAGMENT) continue;
            JumpClass* c = cls.find(u);
            if (c) c->jumped |= u.jump;
        }
    }
}

}  // namespace

bool interp_jump_classes(InterpTape* cur, u64* snaps) {
    JumpClasses cls;
    bool fragment_jumped, any_jumped;
    depth_classes(cur, cls, &fragment_jumped, &any_jumped);
    // Without a jump no class is marked, so nothing snaps and nothing cuts.
    if (!any_jumped) return false;
    if (fragment_jumped) mark_fragment_jumps(cur, cls);
    for (u32 i = 0; i < cur->draws.count; i++) {
        const InterpDraw& d = cur->draws.at[i];
        for (u32 j = 0; j < d.count; j++) {
            InterpUniform& u = cur->uniforms.at[d.first + j];
            if (!jump_eligible(u)) continue;
            if ((u.kind == INTERP_CBUF_VERTEX && !d.depth_only) || cls.n == 0) {
                if (u.jump) return true;
                continue;
            }
            JumpClass* c = cls.find(u);
            if (!c) {
                if (u.jump) return true;
                continue;
            }
            if (c->jumped && !u.jump) {
                u.jump = 1;
                (*snaps)++;
            }
        }
    }
    return false;
}

namespace {

struct UnifySlot {
    u64 key;
    i32 entry;
    u32 epoch;
};
InterpTable<UnifySlot> s_unify;

u64 mix(u64 key, u64 word) {
    u64 h = (key ^ word) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 29);
}

// A hash of the copy length and up to the first 128 bytes. Four independent lanes, so the
// multiplies overlap instead of waiting on one another.
u64 data_key(const u8* data, u32 copy_len) {
    u64 lane[4] = {copy_len ^ INTERP_GOLDEN, 1, 2, 3};
    u32 words = std::min(copy_len / 8, 16u);
    for (u32 w = 0; w < words; w++) {
        u64 word;
        memcpy(&word, data + 8 * w, 8);
        lane[w & 3] = mix(lane[w & 3], word);
    }
    return mix(mix(mix(lane[0], lane[1]), lane[2]), lane[3]) | 1;
}

// Whether two copies in tape t (blob offsets a and b of its entries ea and eb, -1 none) are both
// absent or carry the same n leading bytes.
bool same_copies(const InterpTape* t, i64 a, i32 ea, i64 b, i32 eb, u32 n) {
    if (a < 0 || b < 0) return a == b;
    if (a == b) return true;
    if (ea >= 0 && eb >= 0) return same_entries(t, ea, eb, n);
    return interp_same_bytes(t->blob + a, t->blob + b, n);
}

void log_split(u32 draw, i32 match, const InterpUniform& first, const InterpUniform& u) {
    static int s = -1;
    if (!rt_env_flag(&s, "YQVUZURA_INTERP_LOG_SPLITS")) return;
    RT_LOG_CAPPED(5000, "[interp-split] frame %llu draw %u (%d) stage %d slot %d size %u: first %s%s, this %s%s\n",
                  (unsigned long long)interp_frame_number(), draw, match, u.kind, u.slot, u.size,
                  first.prev_off >= 0 ? "paired" : "unpaired", first.jump ? " snap" : "",
                  u.prev_off >= 0 ? "paired" : "unpaired", u.jump ? " snap" : "");
}

}  // namespace

namespace {

// Entries f and u are of one class once their bytes are known to be equal: same size and copy
// length, and for the first two slots any source, above them the same source.
bool same_shape_class(const InterpUniform& f, const InterpUniform& u) {
    return (f.slot <= 1) == (u.slot <= 1) && f.size == u.size && f.copy_len == u.copy_len &&
           (u.slot <= 1 || f.src == u.src);
}

// Entries that can stand for one another.
bool same_class(const InterpTape* cur, const InterpUniform& f, const InterpUniform& u) {
    return same_shape_class(f, u) && interp_same_bytes(cur->blob + f.off, cur->blob + u.off, u.copy_len);
}

// The entries to unify, in order. alias: an earlier item of the same class (proven by the comparison
// or found through a shared source), so the data is not hashed; head: the first entry of the class,
// -1 none.
struct UnifyItem {
    u32 idx, draw;
    i32 code, alias, head;
    u64 key;
};
InterpArray<UnifyItem> s_items;  // written in place: a vector would zero or check every item

// Both passes' items in one walk: first the first two slots of matched draws, then the rest.
void gather(const InterpTape* cur) {
    static InterpArray<UnifyItem> later;
    s_items.count = later.count = 0;
    for (u32 i = 0; i < cur->draws.count; i++) {
        const InterpDraw& d = cur->draws.at[i];
        i32 code = interp_match_code(i);
        if (code == MATCH_NOTHING_PER_OBJECT) continue;
        for (u32 j = 0; j < d.count; j++) {
            const InterpUniform& u = cur->uniforms.at[d.first + j];
            if (u.kind >= 2 || !u.copy_len) continue;
            *(u.slot <= 1 && code >= 0 ? s_items : later).push(4096) = UnifyItem{d.first + j, i, code, -1, -1, 0};
        }
    }
    for (u32 k = 0; k < later.count; k++) *s_items.push(4096) = later.at[k];
}

std::vector<i32> s_item_of;        // per entry of cur, its item in this pass (-1 none)
std::vector<i32> s_by_prev_class;  // per class of prev, the first item of this pass proven to share its bytes

// An earlier item with the same bytes as item k, from what the comparison proved: the scan memo's
// earlier entry, or an unchanged entry whose previous copy shares its class in prev with another
// unchanged item's. -1 when nothing is proven.
i32 proven_alias(const InterpTape* cur, const InterpTape* prev, u32 k) {
    const UnifyItem& it = s_items.at[k];
    const InterpUniform& u = cur->uniforms.at[it.idx];
    i32 twin = s_same_cur[it.idx];
    if (twin >= 0 && s_item_of[twin] >= 0 && same_shape_class(cur->uniforms.at[twin], u)) return s_item_of[twin];
    i32 p = s_same_prev[it.idx];
    if (!classed(prev, p)) return -1;
    i32 pc = prev->cls[p];
    if (prev->uniforms.at[pc].copy_len < u.copy_len) return -1;
    i32& first = s_by_prev_class[pc];
    if (first < 0) {
        first = (i32)k;
        return -1;
    }
    return same_shape_class(cur->uniforms.at[s_items.at[first].idx], u) ? first : -1;
}

// The last keyed item per source, direct-mapped: a buffer many draws bind is keyed once.
struct SourceMemo {
    u64 src;
    i32 item;
};
constexpr u32 SOURCE_MEMO_SLOTS = 256;
SourceMemo s_source_memo[SOURCE_MEMO_SLOTS];

// Aliases item k through the comparison's proofs or the memo of the last item per source; else
// keys it.
void key_item(const InterpTape* cur, const InterpTape* prev, u32 k) {
    UnifyItem& it = s_items.at[k];
    const InterpUniform& u = cur->uniforms.at[it.idx];
    i32 proven = proven_alias(cur, prev, k);
    s_item_of[it.idx] = (i32)k;
    if (proven >= 0) {
        it.alias = s_items.at[proven].alias >= 0 ? s_items.at[proven].alias : proven;
        return;
    }
    SourceMemo& m = s_source_memo[(u.src * INTERP_GOLDEN) >> 56];
    if (m.item >= 0 && m.src == u.src && same_class(cur, cur->uniforms.at[s_items.at[m.item].idx], u)) {
        it.alias = m.item;
        return;
    }
    it.key = u.slot <= 1 ? data_key(cur->blob + u.off, u.copy_len) : ((u.src * INTERP_GOLDEN) ^ u.size) & ~1ull;
    m = SourceMemo{u.src, (i32)k};
}

// The first entry of the item's class: itself when it goes into the table, -1 when the table is full.
i32 find_head(const InterpTape* cur, const UnifyItem& it) {
    const InterpUniform& u = cur->uniforms.at[it.idx];
    u64 key = it.key;
    bool added;
    UnifySlot* e = s_unify.find_or_add(
        key, [&](const UnifySlot& x) { return x.key == key && same_class(cur, cur->uniforms.at[x.entry], u); },
        &added);
    if (!e) return -1;
    if (added) {
        e->key = key;
        e->entry = (i32)it.idx;
    }
    return e->entry;
}

// What keying the item reads: its data, hashed and compared only when the comparison proved no twin.
void prefetch_data(const InterpTape* cur, const UnifyItem& it) {
    const InterpUniform& u = cur->uniforms.at[it.idx];
    if (u.slot > 1 || s_same_cur[it.idx] >= 0 || s_same_prev[it.idx] >= 0) return;
    u32 lines = std::min(u.copy_len, 256u);
    for (u32 b = 0; b < lines; b += 64) __builtin_prefetch(cur->blob + u.off + b);
}

// The entry record of item k, fetched a few items before it is worked on.
void prefetch_entry(const InterpTape* cur, u32 k) {
    if (k < s_items.count) __builtin_prefetch(&cur->uniforms.at[s_items.at[k].idx]);
}

constexpr u32 ITEMS_AHEAD = 8;  // what an item reads is fetched this many items before

// Keys or aliases every item, before any lookup, so the lookups can fetch their table slots ahead;
// returns how many items go into the table.
u32 key_items(const InterpTape* cur, const InterpTape* prev) {
    for (SourceMemo& m : s_source_memo) m = SourceMemo{0, -1};
    s_item_of.assign(cur->uniforms.count, -1);
    s_by_prev_class.assign(prev->uniforms.count, -1);
    u32 n = s_items.count, keyed = 0;
    for (u32 k = 0; k < n; k++) {
        prefetch_entry(cur, k + 3 * ITEMS_AHEAD);
        if (k + ITEMS_AHEAD < n) prefetch_data(cur, s_items.at[k + ITEMS_AHEAD]);
        key_item(cur, prev, k);
        keyed += s_items.at[k].alias < 0;
    }
    return keyed;
}

// What the item's lookup and history check read: its table slot, and the earlier copies when their
// classes do not settle the history check.
void prefetch_history(const InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, const UnifyItem& it) {
    if (it.alias < 0) s_unify.prefetch(it.key);
    const InterpUniform& u = cur->uniforms.at[it.idx];
    u32 lines = std::min(u.copy_len, 256u);
    if (u.prev_off >= 0 && !classed(prev, s_pair_prev[it.idx]))
        for (u32 b = 0; b < lines; b += 64) __builtin_prefetch(prev->blob + u.prev_off + b);
    if (u.early_off >= 0 && !classed(prev2, s_pair_early[it.idx]))
        for (u32 b = 0; b < lines; b += 64) __builtin_prefetch(prev2->blob + u.early_off + b);
}

// Gives u the history of f, the first entry with its data; returns whether it was a split.
bool unify_with(const InterpTape* prev, const InterpTape* prev2, const InterpUniform& f, i32 head,
                InterpUniform& u, u32 idx, bool on, u32 draw, i32 code) {
    bool same_history =
        (f.prev_off >= 0) == (u.prev_off >= 0) && f.jump == u.jump && (f.early_off >= 0) == (u.early_off >= 0) &&
        same_copies(prev, f.prev_off, s_pair_prev[head], u.prev_off, s_pair_prev[idx], u.copy_len) &&
        same_copies(prev2, f.early_off, s_pair_early[head], u.early_off, s_pair_early[idx], u.copy_len);
    bool same_place = f.kind == u.kind && f.slot == u.slot;
    if (same_history) {
        if (same_place && on) u.same_as = head;
        return false;
    }
    log_split(draw, code, f, u);
    if (on) {
        u.prev_off = f.prev_off;
        u.early_off = f.early_off;
        s_pair_prev[idx] = s_pair_prev[head];
        s_pair_early[idx] = s_pair_early[head];
        u.jump = f.jump;
        if (same_place) u.same_as = head;
    }
    return true;
}

}  // namespace

u64 interp_unify(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2) {
    static int s_on = -1;
    if (s_on < 0) s_on = frame_env_num("YQVUZURA_INTERP_UNIFY", 1) != 0;
    cur->cls.assign(cur->uniforms.count, -1);
    // Only when this frame's comparison filled them for this tape.
    if (s_pair_prev.size() != cur->uniforms.count) {
        s_pair_prev.assign(cur->uniforms.count, -1);
        s_pair_early.assign(cur->uniforms.count, -1);
        s_same_prev.assign(cur->uniforms.count, -1);
        s_same_cur.assign(cur->uniforms.count, -1);
    }
    gather(cur);
    // Sized for the items that go into it, the table stays in cache. A class has one entry in it
    // whatever its size, so the heads do not depend on it.
    s_unify.reset(key_items(cur, prev));
    u32 n = s_items.count;
    u64 splits = 0;
    for (u32 k = 0; k < n; k++) {
        prefetch_entry(cur, k + 3 * ITEMS_AHEAD);
        if (k + ITEMS_AHEAD < n) prefetch_history(cur, prev, prev2, s_items.at[k + ITEMS_AHEAD]);
        UnifyItem& it = s_items.at[k];
        it.head = it.alias >= 0 ? s_items.at[it.alias].head : find_head(cur, it);
        cur->cls[it.idx] = it.head;
        if (it.head < 0 || (u32)it.head == it.idx) continue;
        InterpUniform& u = cur->uniforms.at[it.idx];
        splits += unify_with(prev, prev2, cur->uniforms.at[it.head], it.head, u, it.idx, s_on, it.draw, it.code);
    }
    return splits;
}

// The three frames from the asked one on, counted by the frames closed (the exported present-frame
// value never changes, so the dump would only ever see frame 0).
void interp_dump_frames() {
    static bool read = false;
    static long first = -1;
    static char prefix[256];
    if (!read) {
        read = true;
        const char* v = getenv("YQVUZURA_INTERP_DUMP");
        if (!v || sscanf(v, "%ld:%255s", &first, prefix) != 2) first = -1;
    }
    long f = (long)interp_frame_number();
    if (first < 0 || f < first || f > first + 2) return;
    char path[300];
    snprintf(path, sizeof path, "%s.%ld", prefix, f - first);
    FILE* out = fopen(path, "w");
    if (!out) {
        RT_LOG_CAPPED(3, LOG_AREA "cannot write the frame dump %s\n", path);
        return;
    }
    const InterpTape* tapes[2] = {interp_prev(), interp_cur()};
    const char* names[2] = {"prev", "cur"};
    for (int k = 0; k < 2; k++) {
        const InterpTape* t = tapes[k];
        fprintf(out, "F %s %u\n", names[k], t->draws.count);
        for (u32 i = 0; i < t->draws.count; i++) {
            const InterpDraw& d = t->draws.at[i];
            fprintf(out, "D %u %016llx %u %u\n", i, (unsigned long long)d.key, d.occ, d.count);
            for (u32 j = 0; j < d.count; j++) {
                const InterpUniform& u = t->uniforms.at[d.first + j];
                fprintf(out, "C %d %d %u %llx", u.kind, u.slot, u.size, (unsigned long long)u.src);
                if (u.size > 3)
                    for (u32 w = 0; w < u.size / 4; w++) {
                        u32 word;
                        memcpy(&word, t->blob + u.off + 4 * w, 4);
                        fprintf(out, " %08x", word);
                    }
                fprintf(out, "\n");
            }
        }
    }
    fclose(out);
}
