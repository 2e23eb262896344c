// Closing a recorded frame: pairs its draws with the previous frame's, compares their uniform data,
// and decides whether in-betweens may be made from it or the frame is a cut.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/frame_env.h"
#include "nvn/interp/internal.h"
#include "nvn/interp/match.h"
#include "nvn/interp/simd.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[interp] "

namespace {

constexpr u32 INDEX_MAX = 16384;
constexpr u32 GROUP_MAX = 64;
constexpr u32 CLASS_MAX = 32;
constexpr i32 MATCH_NONE = -1, MATCH_NOTHING_PER_OBJECT = -2, MATCH_NEW_OBJECT = -3;
constexpr u32 PER_OBJECT_MIN = 48;

const char* const k_cut_names[CUT_REASONS] = {"level/forced", "no previous frame", "few matches",
                                              "jumps",        "object freed",      "loading/hitch",
                                              "camera jump",  "game ahead",        "storage rewritten"};

u64 s_frame = 0;
bool s_can_blend = false;
bool s_forced = false;
bool s_history_reset = false;

// Working arrays: grow to the largest frame seen, never shrink.
std::vector<i32> p_match;
std::vector<u32> s_order;
std::vector<u32> s_group_start;  // per group of equal keys, its first place in s_order; one more at the end

// The draws in groups of equal key, each group in draw order, which is the order of occurrence
// (a key's occurrences count up in draw order). Groups are independent, so their order is free.
struct GroupSlot {
    u64 key;
    u32 group;
    u32 epoch;
};
InterpTable<GroupSlot> s_groups;
std::vector<u32> s_group_of;

void group_draws(const InterpTape* cur) {
    u32 nd = cur->draws.count;
    s_groups.reset(nd);
    s_group_of.resize(nd);
    s_group_start.assign(1, 0);
    constexpr u32 AHEAD = 8;  // slots are fetched this many draws before they are probed
    for (u32 i = 0; i < nd; i++) {
        if (i + AHEAD < nd) s_groups.prefetch(cur->draws.at[i + AHEAD].key);
        u64 key = cur->draws.at[i].key;
        bool added;
        GroupSlot* g = s_groups.find_or_add(key, [key](const GroupSlot& x) { return x.key == key; }, &added);
        if (added) {
            g->key = key;
            g->group = (u32)s_group_start.size() - 1;
            s_group_start.push_back(0);
        }
        s_group_of[i] = g->group;
        s_group_start[g->group + 1]++;
    }
    for (size_t g = 1; g < s_group_start.size(); g++) s_group_start[g] += s_group_start[g - 1];
    s_order.resize(nd);
    static std::vector<u32> next;  // per group, where its next draw goes
    next.assign(s_group_start.begin(), s_group_start.end() - 1);
    for (u32 i = 0; i < nd; i++) s_order[next[s_group_of[i]]++] = i;
}

// The same groups by sorting, for frames with more draws than the group table takes.
void sort_draws(const InterpTape* cur) {
    u32 nd = cur->draws.count;
    struct Sorted {
        u64 key;
        u32 draw;
    };
    static std::vector<Sorted> sorted;
    sorted.resize(nd);
    for (u32 i = 0; i < nd; i++) sorted[i] = {cur->draws.at[i].key, i};
    std::sort(sorted.begin(), sorted.end(),
              [](const Sorted& x, const Sorted& y) { return x.key != y.key ? x.key < y.key : x.draw < y.draw; });
    s_order.resize(nd);
    s_group_start.assign(1, 0);
    for (u32 i = 0; i < nd; i++) {
        s_order[i] = sorted[i].draw;
        if (i && sorted[i].key != sorted[i - 1].key) s_group_start.push_back(i);
    }
    if (nd) s_group_start.push_back(nd);
}

std::vector<u8> s_taken;
std::vector<i32> s_continued;

// Draw numbers by a hash of what identifies them.
struct IndexSlot {
    u32 draw;
    u32 epoch;
};
InterpTable<IndexSlot> s_prev_index, s_prev2_index;

u64 key_occ_hash(u64 key, u32 occ) { return key ^ ((u64)occ * 0xff51afd7ed558ccdull); }
u64 object_hash_of(const InterpDraw& d) { return d.ident ^ (d.key * 0xc4ceb9fe1a85ec53ull) ^ d.ident_occ; }

void index_put(InterpTable<IndexSlot>& ix, u64 h, u32 draw) {
    bool added;
    IndexSlot* e = ix.find_or_add(h, [](const IndexSlot&) { return false; }, &added);
    if (e) e->draw = draw;
}

template <class Same>
i32 index_find(const InterpTable<IndexSlot>& ix, u64 h, Same same) {
    const IndexSlot* e = ix.find(h, [&](const IndexSlot& x) { return same(x.draw); });
    return e ? (i32)e->draw : -1;
}

// Built on the first lookup of a matching: frames whose draws all continue their objects need none.
bool s_prev_indexed = false;

i32 find_prev(const InterpTape* prev, u64 key, u32 occ) {
    if (!s_prev_indexed) {
        s_prev_indexed = true;
        u32 n = std::min(prev->draws.count, INDEX_MAX);
        s_prev_index.reset(n);
        for (u32 d = 0; d < n; d++) index_put(s_prev_index, key_occ_hash(prev->draws.at[d].key, prev->draws.at[d].occ), d);
    }
    return index_find(s_prev_index, key_occ_hash(key, occ),
                      [&](u32 d) { return prev->draws.at[d].key == key && prev->draws.at[d].occ == occ; });
}

const float* floats(const InterpTape* t, const InterpUniform& u) {
    return reinterpret_cast<const float*>(t->blob + u.off);
}

// The largest change of per-object data beyond 5% of its magnitude between two draws.
float excess_change(const InterpTape* cur, const InterpDraw& a, const InterpTape* prev, const InterpDraw& b) {
    float worst = 0;
    for (u32 j = 0; j < a.count && j < b.count; j++) {
        const InterpUniform& c = cur->uniforms.at[a.first + j];
        const InterpUniform& p = prev->uniforms.at[b.first + j];
        if (!interp_per_object(c) || !interp_per_object(p) || c.slot != p.slot || c.size != p.size) continue;
        const float *x = floats(cur, c), *y = floats(prev, p);
        for (u32 i = 0; i < c.copy_len / 4; i++) {
            if (!interp_valid(x[i]) || !interp_valid(y[i])) continue;
            float e = std::fabs(x[i] - y[i]) - 0.05f * std::max(std::fabs(x[i]), std::fabs(y[i]));
            worst = std::max(worst, e);
        }
    }
    return worst;
}

double distance(const InterpTape* cur, const InterpDraw& a, const InterpTape* prev, const InterpDraw& b) {
    double d = 0;
    for (u32 j = 0; j < a.count && j < b.count; j++) {
        const InterpUniform& c = cur->uniforms.at[a.first + j];
        const InterpUniform& p = prev->uniforms.at[b.first + j];
        if (c.kind != p.kind || c.slot != p.slot || c.size != p.size) return 1e30;
        if (!interp_per_object(c) || !memcmp(cur->blob + c.off, prev->blob + p.off, c.copy_len)) continue;
        d += interp_distance4(floats(cur, c), floats(prev, p), c.copy_len / 4);
    }
    return d;
}

struct Counts {
    u64 by_object = 0, by_content = 0, by_order = 0, new_objects = 0;
};

// Pairs draw i with candidate c unless their per-object data moved too far (a new object).
void test_pair(const InterpTape* cur, const InterpTape* prev, u32 i, u32 c, u64* counter, Counts& n) {
    if (excess_change(cur, cur->draws.at[i], prev, prev->draws.at[c]) > interp_cut_threshold()) {
        p_match[i] = MATCH_NEW_OBJECT;
        n.new_objects++;
        return;
    }
    p_match[i] = (i32)c;
    s_taken[c] = 1;
    (*counter)++;
}

bool same_object(const InterpDraw& x, const InterpDraw& a) {
    return x.ident == a.ident && x.key == a.key && x.ident_occ == a.ident_occ;
}

// Built on the first lookup the draw at the same place does not answer.
bool s_prev2_indexed = false;

void index_objects(const InterpTape* prev2, u32 lim) {
    s_prev2_indexed = true;
    s_prev2_index.reset(lim);
    constexpr u32 AHEAD = 8;  // slots are fetched this many draws before they are probed
    for (u32 d = 0; d < lim; d++) {
        if (d + AHEAD < lim) s_prev2_index.prefetch(object_hash_of(prev2->draws.at[d + AHEAD]));
        const InterpDraw& x = prev2->draws.at[d];
        if (x.ident) index_put(s_prev2_index, object_hash_of(x), d);
    }
}

// The draw of prev2 (among its first lim) with the identity of draw i of cur, -1 none. Identities
// are unique within a frame whose identification had room for every draw, and a scene that does not
// change draws its objects in the same places: there the draw at the same place is the one the index
// would find.
i32 find_object(const InterpTape* prev2, const InterpDraw& a, u32 i, u32 lim) {
    if (i < lim && prev2->draws.count <= INTERP_TABLE_SLOTS && same_object(prev2->draws.at[i], a)) return (i32)i;
    if (!s_prev2_indexed) index_objects(prev2, lim);
    return index_find(s_prev2_index, object_hash_of(a), [&](u32 d) { return same_object(prev2->draws.at[d], a); });
}

void match_by_object(const InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, Counts& n) {
    if (s_history_reset || !prev2->draws.count || prev2->full) return;
    u32 lim = std::min(prev2->draws.count, INDEX_MAX);
    s_prev2_indexed = false;
    s_continued.assign(prev2->draws.count, -1);
    for (u32 d = 0; d < prev->draws.count; d++) {
        i32 m = prev->draws.at[d].match;
        if (m >= 0 && (u32)m < prev2->draws.count) s_continued[m] = (i32)d;
    }
    constexpr u32 AHEAD = 8;  // slots are fetched this many draws before they are probed
    for (u32 i = 0; i < cur->draws.count; i++) {
        if (s_prev2_indexed && i + AHEAD < cur->draws.count) s_prev2_index.prefetch(object_hash_of(cur->draws.at[i + AHEAD]));
        const InterpDraw& a = cur->draws.at[i];
        if (!a.ident) continue;
        i32 e = find_object(prev2, a, i, lim);
        if (e < 0) continue;
        i32 c = s_continued[e];
        if (c < 0 || s_taken[c]) continue;
        const InterpDraw& b = prev->draws.at[c];
        if (b.key != a.key || b.ident_occ != a.ident_occ) continue;
        p_match[i] = c;
        s_taken[c] = 1;
        n.by_object++;
    }
}

struct PairCost {
    double dist;
    u32 tie, draw, cand;
};

void match_group(const InterpTape* cur, const InterpTape* prev, const u32* group, u32 gn, Counts& n) {
    u64 key = cur->draws.at[group[0]].key;
    if (cur->draws.at[group[0]].object_bytes < PER_OBJECT_MIN) {
        for (u32 k = 0; k < gn; k++) p_match[group[k]] = MATCH_NOTHING_PER_OBJECT;
        return;
    }
    bool all = true;
    for (u32 k = 0; k < gn; k++) all = all && p_match[group[k]] >= 0;
    if (all) return;
    u32 cands[GROUP_MAX];
    u32 cn = 0;
    for (u32 occ = 0; cn < GROUP_MAX; occ++) {
        i32 c = find_prev(prev, key, occ);
        if (c < 0) break;
        cands[cn++] = (u32)c;
    }
    if (cn == 1 && gn == 1) {
        if (!s_taken[cands[0]] && p_match[group[0]] < 0) test_pair(cur, prev, group[0], cands[0], &n.by_order, n);
        return;
    }
    if (cn < GROUP_MAX && gn <= GROUP_MAX) {
        static std::vector<PairCost> pairs;
        pairs.clear();
        for (u32 k = 0; k < gn; k++)
            for (u32 c = 0; c < cn; c++) {
                const InterpDraw &a = cur->draws.at[group[k]], &b = prev->draws.at[cands[c]];
                u32 od = std::min<u32>(a.ident_occ > b.ident_occ ? a.ident_occ - b.ident_occ : b.ident_occ - a.ident_occ, 255);
                u32 pd = k > c ? k - c : c - k;
                pairs.push_back({distance(cur, a, prev, b), od * 256 + pd, group[k], cands[c]});
            }
        std::stable_sort(pairs.begin(), pairs.end(), [](const PairCost& x, const PairCost& y) {
            return x.dist != y.dist ? x.dist < y.dist : x.tie < y.tie;
        });
        for (const PairCost& p : pairs)
            if (p_match[p.draw] == MATCH_NONE && !s_taken[p.cand] && p.dist < 1e29)
                test_pair(cur, prev, p.draw, p.cand, &n.by_content, n);
        return;
    }
    static int s_check = -1;
    bool check = s_check == -1 ? (s_check = frame_env_num("YQVUZURA_INTERP_ORDER_CHECK", 1) != 0) : s_check;
    for (u32 k = 0; k < gn; k++) {
        u32 i = group[k];
        if (p_match[i] != MATCH_NONE) continue;
        i32 c = find_prev(prev, key, cur->draws.at[i].occ);
        if (c < 0 || s_taken[c]) continue;
        if (check) test_pair(cur, prev, i, (u32)c, &n.by_order, n);
        else {
            p_match[i] = c;
            s_taken[c] = 1;
            n.by_order++;
        }
    }
}

void match_groups(const InterpTape* cur, const InterpTape* prev, Counts& n) {
    if (cur->draws.count <= INTERP_TABLE_SLOTS) group_draws(cur);
    else sort_draws(cur);
    for (size_t g = 0; g + 1 < s_group_start.size(); g++)
        match_group(cur, prev, &s_order[s_group_start[g]], s_group_start[g + 1] - s_group_start[g], n);
}

}  // namespace

void interp_match_all(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, InterpMatchCounts* out) {
    u32 nd = cur->draws.count;
    if (p_match.size() < nd) p_match.resize(nd);
    std::fill(p_match.begin(), p_match.begin() + nd, MATCH_NONE);
    s_taken.assign(prev->draws.count, 0);
    s_prev_indexed = false;
    Counts n;
    match_by_object(cur, prev, prev2, n);
    // A draw matched by its object has per-object data, so a group of such draws only is left as it
    // is: when every draw continued its object there is nothing to group.
    if (n.by_object < nd) match_groups(cur, prev, n);
    u64 matched = 0;
    for (u32 i = 0; i < nd; i++) {
        i32 m = p_match[i];
        cur->draws.at[i].match = m >= 0 ? m : -1;
        if (m >= 0 || m == MATCH_NOTHING_PER_OBJECT || m == MATCH_NEW_OBJECT) matched++;
    }
    *out = InterpMatchCounts{matched, n.by_object, n.by_content, n.by_order, n.new_objects};
}

i32 interp_match_code(u32 draw) { return draw < p_match.size() ? p_match[draw] : MATCH_NONE; }

// ---- Cuts -------------------------------------------------------------------------------------------

float interp_cut_threshold() {
    static float s = -1;
    if (s < 0) s = (float)frame_env_num("YQVUZURA_INTERP_CUT", 4);
    return s;
}

u32 interp_blend_stages() {
    static int s = -1;
    if (s < 0) s = (int)frame_env_num("YQVUZURA_INTERP_STAGES", 3);
    return (u32)s;
}

const char* interp_cut_name(int reason) { return reason >= 0 && reason < CUT_REASONS ? k_cut_names[reason] : "?"; }

void interp_cut(int reason, const char* extra) {
    if (reason < 0 || reason >= CUT_REASONS) return;
    interp_stats().cuts[reason]++;
    static int s_log = -1;
    if (rt_env_set_flag(&s_log, "YQVUZURA_INTERP_LOG_CUTS")) {
        const char* level = game_level_name();
        rt_log("[interp-cut] f%llu %s: %s%s\n", (unsigned long long)s_frame, level ? level : "",
               k_cut_names[reason], extra ? extra : "");
    }
}

void interp_force_cut() { s_forced = true; }
bool interp_can_blend() { return s_can_blend; }
u64 interp_frame_number() { return s_frame; }

void interp_match_reset_for_test() {
    s_frame = 0;
    s_can_blend = s_forced = s_history_reset = false;
    p_match.clear();  // the codes of an earlier test's last matching are not this test's
}

bool interp_frame_end(bool record_next) {
    s_frame++;
    bool was_recording = g_interp_log && interp_frame_open();
    interp_close_frame();
    s_can_blend = false;
    g_interp_log = record_next;
    InterpTape* cur = interp_cur();
    if (!was_recording || !cur->draws.count) return false;
    for (u32 i = 0; i < cur->draws.count; i++) cur->draws.at[i].match = -1;
    if (!cur->opened || cur->full) return false;
    u64 t0 = plat_now_ns();
    InterpStats& st = interp_stats();
    st.frames++;
    st.draws += cur->draws.count;
    bool ok = interp_close_checks(cur);
    st.prep_ms += (plat_now_ns() - t0) / 1e6;
    s_can_blend = ok;
    return ok;
}

bool interp_close_checks(InterpTape* cur) {
    if (s_forced) {
        s_forced = false;
        s_history_reset = true;
        interp_cut(CUT_FORCED, "");
        return false;
    }
    if (!interp_prev_valid()) {
        interp_cut(CUT_NO_PREVIOUS, "");
        return false;
    }
    interp_identify(cur);
    interp_dump_frames();
    InterpMatchCounts mc;
    interp_match_all(cur, interp_prev(), interp_prev2(), &mc);
    s_history_reset = false;
    InterpStats& st = interp_stats();
    st.matched += mc.matched;
    st.by_object += mc.by_object;
    st.by_content += mc.by_content;
    st.by_order += mc.by_order;
    st.new_objects += mc.new_objects;
    InterpCompare cmp{};
    interp_compare_entries(cur, interp_prev(), interp_prev2(), &cmp);
    st.changed += cmp.changed;
    st.jumps += cmp.jumps;
    // Only the comparison marks jumps: without one no class is marked, nothing snaps and nothing cuts.
    if (cmp.jumps && interp_jump_classes(cur, &st.class_snaps)) {
        interp_cut(CUT_CAMERA_JUMP, "");
        return false;
    }
    st.splits += interp_unify(cur, interp_prev(), interp_prev2());
    char extra[96];
    u32 nd = cur->draws.count;
    if (mc.matched < (u64)std::floor(0.8 * nd)) {
        snprintf(extra, sizeof extra, " (%llu of %u draws)", (unsigned long long)mc.matched, nd);
        interp_cut(CUT_FEW_MATCHES, extra);
        return false;
    }
    if (cmp.jumps >= 9 && cmp.jumps * 2 > cmp.changed) {
        snprintf(extra, sizeof extra, " (%llu of %llu changed buffers)", (unsigned long long)cmp.jumps,
                 (unsigned long long)cmp.changed);
        interp_cut(CUT_JUMPS, extra);
        return false;
    }
    if (cur->texture_lost) {
        interp_cut(CUT_OBJECT_FREED, " (a texture)");
        return false;
    }
    return true;
}
