// How many in-betweens the GPU and the render thread can afford within the game's frame time, and
// whether a frame may be replayed at all. When the budget says none, one in-between is tried after
// a wait and kept only while the game holds its rate; each failure doubles the wait.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "frame/frame_env.h"
#include "nvn/interp/budget.h"
#include "nvn/interp/internal.h"
#include "frame/pace.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "nvn/rq.h"
#include "plat/plat.h"

// Turns measured costs into a count of in-betweens. The GPU callbacks fold their times into
// averages under img_lock, with replay times adding up until a compose report closes the image.
// interp_gpu_allowed gathers those averages, the clock and the pacer's state into a BudgetIn.
// interp_budget_step then lets a running trial decide, or else weighs the costs against the frame
// period. interp_replays_allowed is a separate gate that looks at timing and at whether the
// captured storage still matches memory.
#define LOG_AREA "[interp] "

namespace {

constexpr int TRIAL_FRAMES = 120;
constexpr int WAIT_START = 60, WAIT_MAX = 480;
constexpr int PRESENT_WINDOW = 120;

// GPU image costs, from the thread that retires submissions.
std::mutex img_lock;
double s_replay_acc = 0;
// -1 means no sample yet. s_game_at_ms averages the game's GPU time over the images that had
// replays, so a replay cost can be scaled to the game's load now.
double s_replay_ms = -1, s_compose_ms = -1, s_game_at_ms = -1;
double s_present_min = 1e9, s_present_last = -1;
int s_present_calls = 0;
std::atomic<u32> s_present_reports{0};
std::atomic<bool> s_budget_reset{false};
// Used without a lock, so calls to interp_gpu_allowed must not overlap.
BudgetState s_budget;
// Summed for the statistics line under img_lock: they arrive on the thread retiring submissions.
InterpGpuStats s_gpu_stats;

// The first sample is taken whole, later ones move the average by a tenth: 4 ms followed by 6 ms
// gives 4.2.
void smooth(double* avg, double ms) { *avg = *avg < 0 ? ms : *avg + (ms - *avg) * 0.1; }

void restart_window(BudgetState* s, u64 now) {
    s->frames = s->late = 0;
    s->window_start = now;
}

// The trial's verdict for this frame: -1 go on to the budget, else the count to return.
int trial_step(BudgetState* s, const BudgetIn& in, int late, int limit) {
    s->frames++;
    s->late += late;
    bool holding_began = in.holding && !s->holding_at_start;
    // A gap over 100 ms arrives as 5 late frames and so fails either limit by itself.
    bool bad = s->late > (s->trial == 1 ? 4 : 2) || holding_began;
    if (s->frames >= TRIAL_FRAMES) {
        double secs = (in.now_ns - s->window_start) / 1e9;
        double rate = secs > 0 ? s->frames / secs : 0;
        // 95% of 30 or 60 frames a second: 120 frames in 2.2 s is 54.5/s, too slow unless the
        // pacer is holding.
        if (rate < (in.holding ? 28.5 : 57)) bad = true;
    }
    // A kept count of two or more steps down before giving up. With made 3 and cap 4 it goes on at
    // 2 and 3, so later good windows can climb back to 3 but not to 4.
    if (s->trial == 2 && s->made >= 2 && bad && !holding_began) {
        s->made--;
        s->cap--;
        restart_window(s, in.now_ns);
        return std::min(s->made, limit);
    }
    if (!bad) {
        if (s->frames < TRIAL_FRAMES) return std::min(s->made, limit);
        if (s->trial == 1) {
            if (s->logged_kept++ < 20)
                rt_log(LOG_AREA "in-betweens tried with the GPU budget at none: the game held its rate, kept\n");
            s->wait_for = WAIT_START;
        }
        // One more per good window, up to cap; the return still clamps to this frame's limit.
        if (s->made < s->cap) s->made++;
        s->trial = 2;
        restart_window(s, in.now_ns);
        return std::min(s->made, limit);
    }
    double secs = (in.now_ns - s->window_start) / 1e9;
    // Repeated failures wait 60, 120, 240, then 480 frames; a trial that passes sets it back to
    // 60.
    s->wait_for = std::min(s->wait_for * 2, WAIT_MAX);
    if (s->logged_off++ < 20)
        rt_log(LOG_AREA "in-betweens %s: the game fell behind (%d late frames in %d, %.1f/s), off - next try in %d frames\n",
               s->trial == 1 ? "tried" : "kept", s->late, s->frames, secs > 0 ? s->frames / secs : 0.0, s->wait_for);
    s->trial = 0;
    s->wait = 0;
    // Makes afford, which runs next in the same call, use the stricter share of the period.
    s->on = false;
    return -1;
}

// Averages the render thread's own CPU time per frame from the growth of two running totals.
// Without a total the average becomes -1, which turns off the CPU limit in afford.
void render_cpu(BudgetState* s, const BudgetIn& in, double gap) {
    if (!in.render_cpu_ns) {
        s->render_avg = -1;
        return;
    }
    if (s->have_prev && in.render_cpu_ns > s->render_prev && gap < 100) {
        // 9 ms of growth with 3 ms of it replay counts as 6 ms. The signed casts keep a replay
        // total that went down from becoming a huge number.
        double x = (in.render_cpu_ns - s->render_prev) / 1e6 - (double)(in.replay_ns - s->replay_prev) / 1e6;
        x = std::max(x, 0.0);
        s->render_avg = s->render_avg < 0 ? x : s->render_avg + (x - s->render_avg) * 0.1;
    }
    // Updated even when the sample was skipped, so the next difference spans one call and not the
    // hitch.
    s->render_prev = in.render_cpu_ns;
    s->replay_prev = in.replay_ns;
    s->have_prev = true;
}

// Example: a 33.3 ms period while off gives a 28.3 ms budget; with the game at 15, presents at 1
// and 4 ms per image, floor(12.3 / 4) = 3, then cut to limit.
int afford(BudgetState* s, const BudgetIn& in, double p, int limit, double present_cost) {
    // Nothing measured yet: grant the limit, since costs are learned from images that were made.
    if (in.replay_ms < 0 || in.game_ms < 0) return limit;
    double replay = in.replay_ms;
    if (in.game_ms > 0 && in.game_at_ms > 0) replay *= std::clamp(in.game_ms / in.game_at_ms, 0.25, 4.0);
    double per = std::max(in.compose_ms, 0.0) + replay;
    if (!(per > 0)) return limit;
    // The larger share while on is hysteresis: a cost near the edge does not flip the count
    // between zero and one.
    double budget = p * (s->on ? 0.92 : 0.85);
    double k = std::floor((budget - in.game_ms - present_cost) / per);
    if (!(k > 0)) k = 0;
    if (s->render_avg >= 0 && in.replay_cpu_ms > 0) {
        double c = std::floor((budget - s->render_avg) / in.replay_cpu_ms);
        k = std::min(k, c > 0 ? c : 0);
    }
    k = std::min(k, (double)limit);
    s->on = k > 0;
    if (k > 0) {
        s->wait = 0;
        return (int)k;
    }
    // With wait_for at 60, 59 refusals return 0 and the 60th starts the trial with one in-between.
    if (++s->wait < s->wait_for) return 0;
    s->trial = 1;
    restart_window(s, in.now_ns);
    s->holding_at_start = in.holding;
    s->made = 1;
    s->cap = limit;
    return 1;
}

}  // namespace

int interp_budget_step(BudgetState* s, const BudgetIn& in, int n, double period_ms, bool budget_on) {
    // Leaves the state untouched, so a long spell here shows up later as a large gap.
    if (n <= 0 || !budget_on) return n;
    double p = std::clamp(period_ms, 16.667, 50.0);
    // Display frames per game frame at the measured period: n = 3 at 33.3 ms gives q = 2 and a
    // limit of 1. The limit is at least 1 here.
    int q = (int)std::lround((n + 1) * 16.667 / p);
    int limit = std::min(n, std::max(q, 2) - 1);
    double gap = s->started ? (in.now_ns - s->last_ns) / 1e6 : 0;
    s->started = true;
    s->last_ns = in.now_ns;
    int late = gap > 100 ? 5 : gap > (in.holding ? 50 : 25) ? 1 : 0;
    const char* level = in.level ? in.level : "";
    // Compares just the 63 characters that are stored; otherwise a longer name would look changed
    // on each call.
    bool level_changed = strncmp(level, s->level, sizeof s->level - 1) != 0;
    if (level_changed) snprintf(s->level, sizeof s->level, "%s", level);
    if (level_changed || in.reset || gap > 1000) {
        s->wait_for = WAIT_START;
        s->wait = 0;
        // A pause of over a second is no evidence against a trial: its window starts again and the
        // gap is not counted late.
        if (gap > 1000) {
            restart_window(s, in.now_ns);
            late = 0;
        }
    }
    render_cpu(s, in, gap);
    double present_cost = std::min(in.present_reports, 6u) * in.present_min_ms;
    if (s->trial) {
        int r = trial_step(s, in, late, limit);
        if (r >= 0) return r;
    }
    return afford(s, in, p, limit, present_cost);
}

// ---- GPU costs ---------------------------------------------------------------------------------------

void interp_replay_gpu(double ms) {
    std::lock_guard<std::mutex> g(img_lock);
    s_replay_acc += ms;
}

void interp_compose_gpu(double ms) {
    // Read before img_lock is taken, so the pacer is not called with the lock held.
    double game = pace_gpu_frame_ms();
    std::lock_guard<std::mutex> g(img_lock);
    double acc = s_replay_acc;
    s_replay_acc = 0;
    s_gpu_stats.compose_n++;
    s_gpu_stats.compose_ms += ms;
    smooth(&s_compose_ms, ms);
    // A compose without replays must not pull the replay average towards zero.
    if (acc > 0) {
        s_gpu_stats.replay_n++;
        s_gpu_stats.replay_ms += acc;
        smooth(&s_replay_ms, acc);
        if (game > 0) smooth(&s_game_at_ms, game);
    }
}

double interp_image_gpu_ms() {
    double game = pace_gpu_frame_ms();
    std::lock_guard<std::mutex> g(img_lock);
    if (s_replay_ms < 0) return -1;
    double f = game > 0 && s_game_at_ms > 0 ? std::clamp(game / s_game_at_ms, 0.25, 4.0) : 1;
    return std::max(s_compose_ms, 0.0) + s_replay_ms * f;
}

void interp_present_gpu(double ms) {
    std::lock_guard<std::mutex> g(img_lock);
    if (ms > 0 && ms < s_present_min) s_present_min = ms;
    if (++s_present_calls >= PRESENT_WINDOW) {
        s_present_last = s_present_min;
        s_present_min = 1e9;
        s_present_calls = 0;
    }
    s_present_reports.fetch_add(1, std::memory_order_relaxed);
}

double interp_present_min_ms() {
    std::lock_guard<std::mutex> g(img_lock);
    // The last full window's minimum, or the running one until a window has completed.
    return s_present_last >= 0 ? s_present_last : s_present_min < 1e9 ? s_present_min : 0;
}

InterpGpuStats interp_gpu_stats_take() {
    std::lock_guard<std::mutex> g(img_lock);
    InterpGpuStats out = s_gpu_stats;
    s_gpu_stats = InterpGpuStats{};
    return out;
}

void interp_budget_reset() { s_budget_reset.store(true); }

int interp_gpu_allowed(int n, double period_ms) {
    static int s_on = -1;
    if (s_on < 0) s_on = frame_env_num("YQVUZURA_INTERP_GPU_BUDGET", 1) != 0;
    BudgetIn in{};
    in.now_ns = plat_now_ns();
    in.holding = pace_is_slow();
    in.level = game_level_name();
    // The exchange consumes the request, so one reset acts on one step.
    in.reset = s_budget_reset.exchange(false);
    in.render_cpu_ns = (i64)rq_render_cpu_ns();
    in.replay_ns = interp_replay_ns(in.now_ns);
    in.replay_cpu_ms = interp_replay_cpu_ms();
    in.game_ms = pace_gpu_frame_ms();
    {
        std::lock_guard<std::mutex> g(img_lock);
        in.replay_ms = s_replay_ms;
        in.compose_ms = s_compose_ms;
        in.game_at_ms = s_game_at_ms;
    }
    in.present_reports = s_present_reports.exchange(0);
    // Must stay outside the block above: it takes img_lock itself, and std::mutex is not
    // recursive.
    in.present_min_ms = interp_present_min_ms();
    return interp_budget_step(&s_budget, in, n, period_ms, s_on);
}

// ---- Gates -------------------------------------------------------------------------------------------

namespace {

bool overlaps_output(const InterpTape* t, u64 addr, u64 len) {
    for (u32 i = 0; i < t->outputs.count; i++) {
        const InterpRange& r = t->outputs.at[i];
        // Half-open ranges: two that merely touch do not overlap.
        if (addr < r.addr + r.len && r.addr < addr + len) return true;
    }
    return false;
}

}  // namespace

// The cheap timing tests come first and the memory compares last; a refusal records its cut
// reason.
bool interp_replays_allowed(u64 frame, u64 presents_issued, u64 now) {
    if (presents_issued >= frame + 2) {
        interp_cut(CUT_GAME_AHEAD, "");
        return false;
    }
    u64 called = interp_called_stamp((u32)frame & 255);
    // Adding to the stamp, not subtracting it from now, avoids unsigned wrap when the stamp is the
    // later one.
    if (called && now > called + 100000000ull) {
        interp_cut(CUT_HITCH, " (present reached late)");
        return false;
    }
    const InterpTape* cur = interp_cur();
    InterpStats& st = interp_stats();
    for (u32 i = 0; i < cur->storage.count; i++) {
        const InterpStorageSnap& s = cur->storage.at[i];
        // Even a partial overlap skips the whole snapshot.
        if (overlaps_output(cur, s.src, s.len)) continue;
        st.storage_checks++;
        st.storage_bytes += s.len;
        // Compares live memory at the source with the tape's copy; the first difference refuses
        // the frame.
        if (memcmp(reinterpret_cast<const void*>(s.src), cur->blob + s.off, s.len)) {
            char extra[64];
            snprintf(extra, sizeof extra, " (%llx, %llu bytes)", (unsigned long long)s.src, (unsigned long long)s.len);
            interp_cut(CUT_STORAGE, extra);
            return false;
        }
    }
    return true;
}
