// Places the images of one game frame on display refreshes: behind a latency target that rises at
// once and falls only after two calm seconds, or, for the present path, before the next game frame.
#include <algorithm>
#include <cmath>

#include "frame/frame_units.h"
#include "nvn/interp/internal.h"

namespace {

constexpr i64 MS = (i64)NS_PER_MS;
constexpr i64 GAME_PERIOD = 16666667;
constexpr int NEED_RING = 120;
constexpr int CALM_FRAMES = 120;
constexpr i64 FRAME_STALE_NS = 100 * MS;  // a real frame older than this no longer anchors the refreshes
constexpr int FRAME_SLOTS_MAX = 16;

struct Sched {
    i64 need[NEED_RING];
    int at = 0, n = 0;
    i64 L = 0;
    int calm = 0;
    i64 last_at = 0;
};
Sched s_sched;

bool extrapolating() {
    static int s = -1;
    if (s < 0) {
        const char* v = getenv("YQVUZURA_INTERP_MODE");
        s = v && !strcmp(v, "extrapolate");
    }
    return s;
}

// The first refresh at or after x.
i64 vsync_from(i64 x, i64 phase, i64 g) {
    i64 k = (phase - x) % g;
    if (k < 0) k += g;
    return x + k;
}

bool put(InterpSlot* out, int cap, int* n, i64 at, float t) {
    if (*n >= cap) return false;
    out[(*n)++] = InterpSlot{(u64)at, t, 0};
    return true;
}

// The latency target after this frame's requirement v.
i64 target(Sched& s, i64 v, i64 g, i64 h, i64 phase) {
    s.need[s.at] = v;
    s.at = (s.at + 1) % NEED_RING;
    s.n = std::min(s.n + 1, NEED_RING);
    i64 wmax = s.need[0];
    for (int i = 0; i < s.n; i++) wmax = std::max(wmax, s.need[i]);
    bool raised = false;
    if (!s.L || v > s.L) {
        s.L = v + MS;
        raised = true;
        s.calm = 0;
    } else if (s.L > g + wmax + 2 * MS) {
        if (++s.calm >= CALM_FRAMES) {
            s.L = wmax + MS;
            raised = true;
            s.calm = 0;
        }
    } else {
        s.calm = 0;
    }
    i64 d = std::lround((double)GAME_PERIOD / g);
    if (d > 0 && std::llabs(d * g - GAME_PERIOD) < 0.02 * g) {
        i64 hh = ((s.L + h - phase) % g + g) % g;
        if (raised) {
            if (hh > 0) s.L += g - hh;
        } else if (hh > 0.1 * g) {
            s.L += g - hh;
        } else {
            s.L -= hh;
        }
    }
    return s.L;
}

// The placement both schedules share: from the first refresh after start, in-betweens until the
// real frame's refresh, the first one at or after T - g/4. An in-between's t runs from 0 at t0 to 1
// at t0 + span.
struct Placement {
    i64 start, T, t0, span, g, phase, ready;
    bool allow;
};

int place(const Placement& p, InterpSlot* out, int cap, int* late, i64* real_at) {
    int n = 0;
    bool ended = false;
    // A full list takes nothing more, so the walk ends there: a real frame due far ahead (a stale or
    // wrapped time) must not keep it stepping over refreshes.
    for (i64 I = vsync_from(p.start, p.phase, p.g); I <= p.T + p.g / 4 && n < cap; I += p.g) {
        if (I <= p.start + p.g / 10) continue;
        if (I >= p.T - p.g / 4) {
            ended = put(out, cap, &n, I, 1);
            if (ended) *real_at = I;
            break;
        }
        if (!p.allow) continue;
        if (p.ready + MS > I) ++*late;
        else put(out, cap, &n, I, (float)((double)(I - p.t0) / p.span));
    }
    if (!ended && put(out, cap, &n, p.T, 1)) *real_at = p.T;
    return n;
}

}  // namespace

int interp_schedule(u64 prev_present, u64 present, u64 ready_base, u64 phase, u64 period, u64 ready_delay,
                    bool allow, InterpSlot* out, int cap) {
    Sched& s = s_sched;
    i64 g = period ? (i64)period : GAME_PERIOD, h = (i64)present, l = (i64)prev_present;
    i64 m = h - l;
    if (l >= h) {
        m = GAME_PERIOD;
        l = h - m;
    }
    i64 r = (i64)(ready_base + ready_delay), ph = (i64)phase;
    InterpStats& st = interp_stats();
    if (m > 100 * MS) {
        interp_cut(CUT_HITCH, "");
        allow = false;
    }
    bool extra = extrapolating();
    i64 v = !extra && allow ? r + MS + 5 * MS / 2 - l : r + 2 * MS - h;
    int n = 0;
    if (r - h > 250 * MS) {
        interp_cut(CUT_HITCH, "");
        put(out, cap, &n, (i64)ready_base, 1);
        s.last_at = (i64)ready_base;
        st.shots += n;
        return n;
    }
    i64 L = target(s, v, g, h, ph);
    st.latency_sum += L / 1e6;
    i64 T = h + L;
    if (extra) {
        T = vsync_from(T - g / 4, ph, g);
        put(out, cap, &n, T, 1);
        for (i64 V = T + g; allow && V < m + T - g / 4 && n < cap; V += g) {
            if (r + MS > V) st.late++;
            else put(out, cap, &n, V, (float)((double)(V - T) / m + 1));
        }
        st.shots += n;
        st.mids += n > 0 ? n - 1 : 0;
        return n;
    }
    Placement pl{std::max(s.last_at, l + L), T, l + L, m, g, ph, r, allow};
    int late = 0;
    n = place(pl, out, cap, &late, &s.last_at);
    st.late += late;
    st.shots += n;
    for (int i = 0; i < n; i++)
        if (out[i].t < 1) st.mids++;
    return n;
}

void interp_schedule_reset_for_test() { s_sched = Sched{}; }

int interp_schedule_frame(const InterpFramePlan& in, InterpSlot* out, int cap) {
    if (cap < 2 || !in.period) return 0;
    i64 g = (i64)in.period, now = (i64)in.now, last = (i64)in.last_real;
    // After a stall the refreshes start again from now, and fractions from the real frame shown.
    i64 anchor = last > 0 && last <= now && now - last <= FRAME_STALE_NS ? last : now;
    // The placement's late rule keeps a millisecond before the refresh; ready already holds the work.
    i64 ready = std::max((i64)in.ready, now) - MS;
    // The real frame takes the last refresh before due; the placement puts it on the refresh at T.
    i64 real = vsync_from((i64)in.due - g, anchor, g);
    Placement pl{anchor, real, anchor, 1, g, anchor, ready, true};
    InterpSlot all[FRAME_SLOTS_MAX];
    int late = 0;
    i64 real_at = pl.T;
    int n = place(pl, all, FRAME_SLOTS_MAX, &late, &real_at);
    int mids = n > 0 ? n - 1 : 0;
    if (mids == 0) {
        // No refresh falls between: one in-between on the first refresh it can be ready for, and the
        // real frame on the next, so no game frame goes without.
        i64 first = vsync_from(std::max(anchor + g / 10 + 1, ready + MS), anchor, g);
        all[0] = InterpSlot{(u64)first, 0, 0};
        all[1] = InterpSlot{(u64)(first + g), 1, 0};
        mids = 1;
        real_at = first + g;
    }
    mids = std::min(mids, cap - 1);
    for (int i = 0; i < mids; i++)
        out[i] = InterpSlot{all[i].at, (float)((double)((i64)all[i].at - anchor) / (double)(real_at - anchor)), 0};
    out[mids] = InterpSlot{(u64)real_at, 1, 0};
    return mids + 1;
}
