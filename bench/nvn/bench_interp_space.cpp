// Spacing of in-between presents on a 144 Hz display for a game at 60 frames per second, against a
// reference in the same run: the render thread's timeline (one present in flight, the game's
// present queued when the one before is shown) with real sleeps to each present's time, planned
// - by the refresh schedule the present path uses (every refresh an image), and
// - by the fixed plan of lround(144 / 60) = 2 images a frame, each spaced after the last present
//   by the rule the present path falls back to when it has no schedule (the reference).
// - and, as the floor, a perfect plan: every refresh of the grid an image, with the same CPU work
//   before each and the same sleep to it. What it misses comes from the sleeps and the machine (a
//   wake-up late by more than 1 ms), not from any plan, and bounds what the schedule can reach.
// Counters: the share of gaps between presents within 1 ms of 1/144 s (goal: 99% for the
// schedule), the presents per second, the wake-ups later than 1 ms after their time ("late_wakes")
// and the machine's load; their ratios to the references are the result.
// Run: build/bench/bench_interp_space
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/bench_load.h"
#include "nvn/interp/interp.h"
#include "gpu/interp/present.h"
#include "plat/plat.h"

namespace {

constexpr double HZ = 144;
constexpr u64 GAME_NS = 16666667;
constexpr u64 MAKE_NS = 300000;  // CPU work of one image: blend set-up, replay recording, present pass
constexpr int FRAMES = 150;

void work_for(u64 ns) {
    u64 end = plat_now_ns() + ns;
    while (plat_now_ns() < end) {
    }
}

u64 s_late_wakes = 0;

// Sleeps to target (when a wait is due) and answers the present time.
u64 present_at(u64 target) {
    u64 now = plat_now_ns();
    u64 t = ip_wait_target(target, now);
    if (t) SDL_DelayPrecise(t - now);
    u64 at = plat_now_ns();
    if (t && at > t + 1000000) s_late_wakes++;
    return at;
}

struct Timeline {
    u64 start = 0, shown_real = 0, prev_queued = 0;
    double work = 0;
    std::vector<u64> presents;
    // The game presents on its own 60 Hz deadlines, but not before the last present was shown.
    u64 queued(int f, u64* asked) {
        *asked = start + f * GAME_NS;
        u64 now = plat_now_ns();
        if (*asked > now) SDL_DelayPrecise(*asked - now);
        return std::max(*asked, shown_real);
    }
};

std::vector<u64> run_schedule() {
    Timeline tl;
    tl.start = plat_now_ns() + 20000000;
    u64 period = (u64)std::llround(1e9 / HZ), last_real = 0;
    for (int f = 0; f < FRAMES; f++) {
        u64 asked, q = tl.queued(f, &asked);
        // As the present path measures it: only a game present asked after the last one queued.
        if (tl.prev_queued && asked > tl.prev_queued) {
            double w = (double)(asked - tl.prev_queued);
            tl.work = tl.work ? tl.work + 0.1 * (w - tl.work) : w;
        }
        tl.prev_queued = q;
        u64 now = plat_now_ns();
        u64 due = q + (u64)(tl.work ? tl.work : GAME_NS) + (now - std::min(q, now)) + MAKE_NS;
        InterpSlot slots[4];
        int n = interp_schedule_frame(InterpFramePlan{now, now + MAKE_NS, due, last_real, period}, slots, 4);
        for (int i = 0; i < n; i++) {
            work_for(MAKE_NS);
            tl.presents.push_back(present_at(slots[i].at));
        }
        last_real = slots[n - 1].at;
        tl.shown_real = tl.presents.back();
    }
    return tl.presents;
}

std::vector<u64> run_fixed_plan() {
    Timeline tl;
    tl.start = plat_now_ns() + 20000000;
    u64 last = 0;
    for (int f = 0; f < FRAMES; f++) {
        u64 asked;
        tl.queued(f, &asked);
        for (int i = 0; i < 2; i++) {
            work_for(MAKE_NS);
            last = present_at(ip_space_target(last, HZ, plat_now_ns()));
            tl.presents.push_back(last);
        }
        tl.shown_real = last;
    }
    return tl.presents;
}

// Every refresh an image, 12 for 5 game frames as at 144 Hz, each after the same CPU work.
std::vector<u64> run_grid() {
    std::vector<u64> presents;
    u64 period = (u64)std::llround(1e9 / HZ), start = plat_now_ns() + 20000000;
    int n = (int)std::lround(FRAMES * HZ / 60);
    for (int k = 0; k < n; k++) {
        work_for(MAKE_NS);
        presents.push_back(present_at(start + (u64)k * period));
    }
    return presents;
}

void report(benchmark::State& state, const std::vector<u64>& p) {
    double want = 1e9 / HZ;
    size_t near = 0;
    for (size_t i = 1; i < p.size(); i++)
        if (std::fabs((double)(p[i] - p[i - 1]) - want) <= 1e6) near++;
    state.counters["within_1ms"] = (double)near / (double)(p.size() - 1);
    state.counters["presents_per_s"] = (double)(p.size() - 1) / ((p.back() - p.front()) / 1e9);
    state.counters["late_wakes"] = (double)s_late_wakes;
    state.counters["load"] = bench_load();
}

void BM_SpacingSchedule(benchmark::State& state) {
    std::vector<u64> p;
    s_late_wakes = 0;
    for (auto _ : state) p = run_schedule();
    report(state, p);
}

void BM_SpacingFixedPlanReference(benchmark::State& state) {
    std::vector<u64> p;
    s_late_wakes = 0;
    for (auto _ : state) p = run_fixed_plan();
    report(state, p);
}

void BM_SpacingGridFloor(benchmark::State& state) {
    std::vector<u64> p;
    s_late_wakes = 0;
    for (auto _ : state) p = run_grid();
    report(state, p);
}

BENCHMARK(BM_SpacingFixedPlanReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpacingGridFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpacingSchedule)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
