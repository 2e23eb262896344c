// Blended copies of the uniform data for one in-between fraction: rotation blocks are slerped, the
// other values follow the element rules that keep counters, toggles, wrapped fractions and
// switches from sliding through values the game never shows.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/frame_env.h"
#include "frame/frame_units.h"
#include "nvn/interp/blend.h"
#include "nvn/interp/internal.h"
#include "nvn/interp/rot.h"
#include "nvn/interp/simd.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[interp] "

namespace {

constexpr u64 BLEND_START = 4ull << 20;

u8* s_blend = nullptr;
u64 s_blend_cap = 0;
std::vector<RotPlan> s_plans;
u64 s_plan_serial = ~0ull;

struct Switches {
    bool reuse, snap, toggle, rot, halfway, zero_switch;
    double rot_switch;
    bool log_toggles, log_onoff;
    u64 log_rules;
};

const Switches& sw() {
    static Switches s;
    static bool read = false;
    if (!read) {
        read = true;
        s.reuse = frame_env_num("YQVUZURA_INTERP_REUSE", 1) != 0;
        const char* snap = getenv("YQVUZURA_INTERP_SNAP");
        s.snap = snap && !strcmp(snap, "elem");
        s.toggle = frame_env_num("YQVUZURA_INTERP_TOGGLE", 1) != 0;
        s.rot = frame_env_num("YQVUZURA_INTERP_ROT", 1) != 0;
        s.halfway = frame_env_num("YQVUZURA_INTERP_HALFWAY", 1) != 0;
        s.zero_switch = frame_env_num("YQVUZURA_INTERP_ZERO_SWITCH", 1) != 0;
        s.rot_switch = frame_env_num("YQVUZURA_INTERP_ROT_SWITCH", 100);
        s.log_toggles = frame_env_num("YQVUZURA_INTERP_LOG_TOGGLES", 0) != 0;
        s.log_onoff = frame_env_num("YQVUZURA_INTERP_LOG_ONOFF", 0) != 0;
        s.log_rules = (u64)frame_env_num("YQVUZURA_INTERP_LOG_RULES", 0);
    }
    return s;
}

// At most 400 lines a second for each log that runs per element.
bool rate_ok(u64* window, u32* lines) {
    u64 now = plat_now_ns();
    if (now - *window >= NS_PER_S) {
        *window = now;
        *lines = 0;
    }
    return (*lines)++ < 400;
}

const float* at(const InterpTape* t, i64 off) { return reinterpret_cast<const float*>(t->blob + off); }

void plan_entry(const InterpTape* cur, u32 idx, InterpUniform& u) {
    u.plan_first = (u32)s_plans.size();
    u.plan_count = 0;
    u.switched = 0;
    if (u.prev_off < 0 || u.copy_len < 48) return;
    const float *x0 = at(interp_prev(), u.prev_off), *x1 = at(cur, u.off);
    const float* xe = u.early_off >= 0 ? at(interp_prev2(), u.early_off) : nullptr;
    double tol = u.kind == INTERP_CBUF_VERTEX && u.slot >= 2 ? 0.35 : 0.02;
    u32 rows = u.copy_len / 16;
    for (u32 r = 0; r + 3 <= rows;) {
        RotPlan p{};
        if (!rot_plan(x0 + 4 * r, x1 + 4 * r, xe ? xe + 4 * r : nullptr, tol, sw().rot_switch, &p)) {
            r++;
            continue;
        }
        p.entry = idx;
        p.row = r;
        if (p.kind == ROT_SWITCH) u.switched = 1;
        s_plans.push_back(p);
        u.plan_count++;
        r += 3;
    }
}

}  // namespace

const u8* interp_blend_bytes() { return s_blend; }

float interp_blend_element(const BlendElem& e, float t, BlendTally* tally) {
    const Switches& s = sw();
    float x0 = e.x0, x1 = e.x1, xe = e.xe, d = x1 - x0;
    if (s.toggle && e.has_early && x1 == xe && x1 != x0) {
        tally->toggles++;
        return x1;
    }
    if (!interp_valid(x0) || !interp_valid(x1)) return x1;
    if (e.jumped && s.snap && std::fabs(d) > 0.05f * std::max(std::fabs(x0), std::fabs(x1)) + interp_cut_threshold())
        return x1;
    auto whole = [](float x) { return std::isfinite(x) && x == std::floor(x); };
    float held = s.halfway && t < 0.5f ? x0 : x1;
    if (whole(x0) && whole(x1) && std::fabs(d) >= 1 && (!e.has_early || (whole(xe) && d != x0 - xe))) {
        tally->whole++;
        return held;
    }
    if (e.has_early && std::fabs(x0) < 1 && std::fabs(x1) < 1 && std::fabs(d) >= 0.9f && !whole(x0) && !whole(x1)) {
        float m = std::nearbyint(d), w = d - m;
        if (m != 0 && w != 0 && std::fabs(w) < 0.5f && std::fabs((x0 - xe) - w) <= 0.1f * std::fabs(w) + 1e-5f) {
            tally->wraps++;
            return x0 + w * t;
        }
    }
    if (e.has_early && std::fabs(d) > 0.5f * std::max(std::fabs(x0), std::fabs(x1)) &&
        std::fabs(d) > 8 * std::fabs(x0 - xe) + 1e-4f) {
        tally->discontinuities++;
        return held;
    }
    return x0 + d * t;
}

namespace {

// What each four floats of a blended copy need, decided once per game frame.
enum : u8 { ROW_SAME = 0, ROW_PLAN = 1, ROW_CHANGED = 2 };

// A fragment buffer where something switched on or off shows the current values throughout.
bool zero_switched(const InterpUniform& u, const float* x0, const float* x1, const float* xe, const u8* rows) {
    if (!sw().zero_switch || u.kind != INTERP_CBUF_FRAGMENT) return false;
    for (u32 i = 0; i < u.copy_len / 4; i++) {
        if (rows[i / 4] == ROW_PLAN) continue;
        bool toggle = sw().toggle && xe && x1[i] == xe[i] && x1[i] != x0[i];
        if (toggle) {
            if (u.size > 2047) return true;
            continue;
        }
        if ((x0[i] == 0 && std::fabs(x1[i]) > 1e-6f) || (x1[i] == 0 && std::fabs(x0[i]) > 1e-6f)) return true;
    }
    return false;
}

void log_rule(const char* what, u32 idx, const InterpUniform& u, u32 i, float xe, float x0, float x1) {
    u64 f = interp_frame_number(), from = sw().log_rules;
    if (!from || f < from || f > from + 4) return;
    rt_log("[interp-rule] f%llu %s cb %u stage %d slot %d elem %u: %g, %g -> %g\n", (unsigned long long)f, what, idx,
           u.kind, u.slot, i, xe, x0, x1);
}

// One element through the rules, with its counters and logs.
float blend_one(u32 idx, const InterpUniform& u, u32 i, const float* x0, const float* x1, const float* xe, float t) {
    static u64 s_tog_at = 0, s_onoff_at = 0;
    static u32 s_tog_n = 0, s_onoff_n = 0;
    InterpStats& st = interp_stats();
    BlendElem e{x0[i], x1[i], xe ? xe[i] : NAN, xe != nullptr, u.jump != 0};
    BlendTally before{st.toggles, st.whole, st.wraps, st.discontinuities};
    BlendTally tl = before;
    float out = interp_blend_element(e, t, &tl);
    st.toggles = tl.toggles, st.whole = tl.whole, st.wraps = tl.wraps, st.discontinuities = tl.discontinuities;
    if (tl.toggles != before.toggles && sw().log_toggles && rate_ok(&s_tog_at, &s_tog_n))
        rt_log("[interp-toggle] f%llu t %.2f cb %u stage %d slot %d size %u addr %llx elem %u: %g, %g, %g\n",
               (unsigned long long)interp_frame_number(), t, idx, u.kind, u.slot, u.size, (unsigned long long)u.src, i,
               e.xe, e.x0, e.x1);
    if (tl.whole != before.whole) log_rule("whole-number", idx, u, i, e.xe, e.x0, e.x1);
    if (tl.wraps != before.wraps) log_rule("wrap", idx, u, i, e.xe, e.x0, e.x1);
    if (tl.discontinuities != before.discontinuities) log_rule("discontinuity", idx, u, i, e.xe, e.x0, e.x1);
    if (sw().log_onoff && u.size >= 4096 && ((e.x0 == 0) != (e.x1 == 0)) && out != e.x1 &&
        rate_ok(&s_onoff_at, &s_onoff_n))
        rt_log("[interp-onoff] f%llu t %.2f cb %u stage %d slot %d addr %llx elem %u: %g, %g, %g -> %g\n",
               (unsigned long long)interp_frame_number(), t, idx, u.kind, u.slot, (unsigned long long)u.src, i, e.xe,
               e.x0, e.x1, out);
    return out;
}

// The element rules over the elements no plan wrote: unchanged rows are the current values (every
// rule gives x1 for an unchanged element), changed ones four at a time where all four take the
// plain rule, else one by one.
void blend_rows(u32 idx, const InterpUniform& u, const float* x0, const float* x1, const float* xe, float t,
                const u8* rows, float* out) {
    u32 n = u.copy_len / 4;
    // Logged on/off changes and snapped jumps need every element seen by the rules.
    bool lanes = !(u.jump && sw().snap) && !sw().log_onoff;
    for (u32 r = 0, i = 0; i < n; r++, i += 4) {
        u32 m = std::min(4u, n - i);
        if (rows[r] == ROW_PLAN) continue;
        if (rows[r] == ROW_SAME) {
            if (m == 4) memcpy(&out[i], &x1[i], 16);
            else memcpy(&out[i], &x1[i], 4 * m);
            continue;
        }
        if (m == 4 && lanes && interp_plain4(x0 + i, x1 + i, xe ? xe + i : nullptr, t, out + i)) continue;
        for (u32 k = i; k < i + m; k++)
            out[k] = !memcmp(&x0[k], &x1[k], 4) ? x1[k] : blend_one(idx, u, k, x0, x1, xe, t);
    }
}

}  // namespace

namespace {

// What the first call for a game frame decided, kept for the frame's other in-betweens: the entries
// to write and where, so those calls visit only them.
// JOB_CURRENT: the current copy as it stands, rotation blocks then written over it (a jumped entry,
// or one whose other floats are all unchanged or zero-switched); JOB_SWITCHED: the previous or the
// current copy by the fraction; JOB_RULES: the element rules row by row.
enum : u8 { JOB_CURRENT, JOB_SWITCHED, JOB_RULES };
struct BlendJob {
    u32 entry;
    u32 rows;  // first row flag in s_row_flags
    u64 pos;
    const float *x0, *x1, *xe;  // the copies; stay put while the frame's in-betweens are made
    u32 size, copy_len;
    u32 rot_switched;  // switch plans of the entry, counted per image
    u8 mode;
    u8 zero;  // zero-switched, counted per image
};
std::vector<u8> s_row_flags;
std::vector<BlendJob> s_jobs;
// The rotation blocks the jobs write, in one list: each block's math is a long chain of dependent
// steps, and blocks worked one after another overlap where blocks between element loops do not.
struct PlanJob {
    u32 plan;
    u64 pos;
};
std::vector<PlanJob> s_plan_jobs;
u64 s_jobs_reused = 0;
u64 s_jobs_frame = ~0ull;  // the frame number the jobs were made for
// The blobs and the current tape's fill the jobs' pointers were taken from.
struct JobSource {
    const u8 *cur, *prev, *prev2;
    u64 used;
    bool operator==(const JobSource&) const = default;
};
JobSource s_jobs_source{};

JobSource job_source(const InterpTape* cur) { return {cur->blob, interp_prev()->blob, interp_prev2()->blob, cur->used}; }

// How entry i's copy at pos is made for every fraction; its plans join the plan jobs.
BlendJob decide_job(const InterpTape* cur, u32 i, const InterpUniform& u, u64 pos) {
    const float *x0 = at(interp_prev(), u.prev_off), *x1 = at(cur, u.off);
    const float* xe = u.early_off >= 0 ? at(interp_prev2(), u.early_off) : nullptr;
    BlendJob j{i, (u32)s_row_flags.size(), pos, x0, x1, xe, u.size, u.copy_len, 0, JOB_CURRENT, 0};
    if (u.jump && !sw().snap) return j;
    for (u32 k = 0; k < u.plan_count; k++) j.rot_switched += s_plans[u.plan_first + k].kind == ROT_SWITCH;
    if (u.switched) {
        j.mode = JOB_SWITCHED;
        return j;
    }
    u32 n = u.copy_len / 4, nrows = (n + 3) / 4;
    s_row_flags.resize(j.rows + nrows, ROW_SAME);
    u8* rows = &s_row_flags[j.rows];
    for (u32 k = 0; k < u.plan_count; k++) {
        const RotPlan& p = s_plans[u.plan_first + k];
        memset(rows + p.row, ROW_PLAN, 3);
        s_plan_jobs.push_back({u.plan_first + k, pos + 16ull * p.row});
    }
    bool changed = false;
    for (u32 r = 0; r < nrows; r++)
        if (rows[r] != ROW_PLAN && memcmp(x0 + 4 * r, x1 + 4 * r, 4 * std::min(4u, n - 4 * r))) {
            rows[r] = ROW_CHANGED;
            changed = true;
        }
    j.zero = zero_switched(u, x0, x1, xe, rows);
    j.mode = changed && !j.zero ? JOB_RULES : JOB_CURRENT;
    return j;
}

// The entries of cur that get a blended copy, their places in the blend buffer, and the reused ones
// counted; plans and the unchanged flags on the way. Returns the bytes the copies take.
u64 decide_jobs(InterpTape* cur) {
    const Switches& s = sw();
    s_plans.clear();
    s_jobs.clear();
    s_plan_jobs.clear();
    s_row_flags.clear();
    s_jobs_reused = 0;
    u64 pos = 0;
    for (u32 i = 0; i < cur->uniforms.count; i++) {
        InterpUniform& u = cur->uniforms.at[i];
        u.blend_off = -1;
        if (u.prev_off < 0 || (s.reuse && u.same_as >= 0)) continue;
        u.unchanged = !memcmp(interp_prev()->blob + u.prev_off, cur->blob + u.off, u.copy_len);
        if (s.rot) plan_entry(cur, i, u);
        else u.plan_count = 0, u.switched = 0;
        if (s.reuse) {
            if (u.unchanged || (u.jump && !s.snap)) {
                s_jobs_reused++;
                continue;
            }
        } else {
            u.unchanged = 0;
        }
        s_jobs.push_back(decide_job(cur, i, u, pos));
        pos += (u.size + 15) & ~15ull;
    }
    if (s.reuse)
        for (u32 i = 0; i < cur->uniforms.count; i++)
            s_jobs_reused += cur->uniforms.at[i].same_as >= 0 && cur->uniforms.at[i].prev_off >= 0;
    return pos;
}

void place_jobs(InterpTape* cur) {
    for (const BlendJob& j : s_jobs) cur->uniforms.at[j.entry].blend_off = (i64)j.pos;
    if (!sw().reuse) return;
    for (u32 i = 0; i < cur->uniforms.count; i++) {
        InterpUniform& u = cur->uniforms.at[i];
        if (u.same_as >= 0 && u.prev_off >= 0) u.blend_off = cur->uniforms.at[u.same_as].blend_off;
    }
}

void fetch_job(const BlendJob& j) {
    for (u32 b = 0; b < j.size; b += 64) __builtin_prefetch(reinterpret_cast<const u8*>(j.x1) + b);
    if (j.mode != JOB_CURRENT)
        for (u32 b = 0; b < j.copy_len; b += 64) __builtin_prefetch(reinterpret_cast<const u8*>(j.x0) + b);
}

// One job's copy apart from its rotation blocks, which apply_plans writes.
void run_job(const InterpTape* cur, const BlendJob& j, float t, InterpStats& st) {
    float* out = reinterpret_cast<float*>(s_blend + j.pos);
    st.rot_switched += j.rot_switched;
    st.zero_switched += j.zero;
    if (j.mode == JOB_CURRENT) {
        memcpy(out, j.x1, j.size);
        return;
    }
    if (j.mode == JOB_SWITCHED) memcpy(out, t < 0.5f ? j.x0 : j.x1, j.copy_len & ~3u);
    else blend_rows(j.entry, cur->uniforms.at[j.entry], j.x0, j.x1, j.xe, t, &s_row_flags[j.rows], out);
    u32 tail = j.copy_len & ~3u;
    if (j.size > tail) memcpy(reinterpret_cast<u8*>(out) + tail, j.x1 + tail / 4, j.size - tail);
}

void run_jobs(const InterpTape* cur, float t) {
    constexpr u32 AHEAD = 2;  // entries whose copies are fetched while one is blended
    InterpStats& st = interp_stats();
    u32 n = (u32)s_jobs.size();
    for (u32 k = 0; k < n; k++) {
        if (k + AHEAD < n) fetch_job(s_jobs[k + AHEAD]);
        run_job(cur, s_jobs[k], t, st);
    }
}

void apply_plans(const InterpTape* cur, float t) {
    const InterpTape* prev = interp_prev();
    const PlanJob* held = nullptr;  // a blend waiting for a second one to share the lanes
    for (const PlanJob& j : s_plan_jobs) {
        const RotPlan& p = s_plans[j.plan];
        float* out = reinterpret_cast<float*>(s_blend + j.pos);
        if (p.kind == ROT_BLEND && held) {
            rot_apply_pair(s_plans[held->plan], p, t, reinterpret_cast<float*>(s_blend + held->pos), out);
            held = nullptr;
        } else if (p.kind == ROT_BLEND) {
            held = &j;
        } else {
            const InterpUniform& u = cur->uniforms.at[p.entry];
            rot_apply(p, at(prev, u.prev_off) + 4 * p.row, at(cur, u.off) + 4 * p.row, t, out);
        }
    }
    if (held) rot_apply(s_plans[held->plan], nullptr, nullptr, t, reinterpret_cast<float*>(s_blend + held->pos));
    interp_stats().rotations += s_plan_jobs.size();
}

}  // namespace

bool interp_prepare(float t) {
    if (!interp_can_blend()) return false;
    u64 t0 = plat_now_ns();
    InterpTape* cur = interp_cur();
    // Plans and jobs belong to one game frame (remade after a rotation or another frame end), and
    // the jobs point into its tapes.
    if (s_plan_serial != interp_frame_serial() || s_jobs_frame != interp_frame_number() ||
        !(s_jobs_source == job_source(cur))) {
        s_plan_serial = ~0ull;
        u64 bytes = decide_jobs(cur);
        if (!interp_grow(&s_blend, &s_blend_cap, bytes + 16, BLEND_START)) {
            RT_LOG_CAPPED(3, LOG_AREA "no memory for the blended copies: no in-betweens for this frame\n");
            return false;
        }
        place_jobs(cur);
        s_plan_serial = interp_frame_serial();
        s_jobs_frame = interp_frame_number();
        s_jobs_source = job_source(cur);
    }
    run_jobs(cur, t);
    apply_plans(cur, t);
    InterpStats& st = interp_stats();
    st.reused += s_jobs_reused;
    st.prep_ms += (plat_now_ns() - t0) / 1e6;
    return true;
}
