// Platform layer speed: the clock against a bare clock_gettime, how late and how costly a 60 Hz
// sleeper is, and a written-page query over 2 GiB of the guest window.
//
// Read the ratios, not the absolute numbers: plat_now_ns should cost about what clock_gettime
// costs (its counter "ratio_to_bare" near 1); sleeper lateness should stay well under a millisecond
// at p99 and its CPU use a small fraction of one core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "plat/plat.h"

namespace {

constexpr u64 LO = 0x7000000000ull, HI = 0x7640000000ull;

u64 bare_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// Nanoseconds per call of fn over n calls.
template <class F>
double per_call(F fn, int n) {
    u64 t0 = bare_now();
    u64 sink = 0;
    for (int i = 0; i < n; i++) sink += fn();
    benchmark::DoNotOptimize(sink);
    return (double)(bare_now() - t0) / n;
}

void BM_NowNs(benchmark::State& state) {
    double ours = 0, bare = 0;
    for (auto _ : state) {
        ours += per_call(plat_now_ns, 100000);
        bare += per_call(bare_now, 100000);
    }
    state.counters["ns_per_call"] = ours / (double)state.iterations();
    state.counters["bare_ns_per_call"] = bare / (double)state.iterations();
    state.counters["ratio_to_bare"] = ours / bare;
}
BENCHMARK(BM_NowNs)->Iterations(20)->Unit(benchmark::kMillisecond);

// One thread sleeping to 60 Hz deadlines, as the vsync thread and the frame pacer do.
void BM_Sleep60Hz(benchmark::State& state) {
    constexpr u64 period = 16666667;
    std::vector<double> late;
    u64 cpu0 = plat_thread_cpu_ns(), wall0 = plat_now_ns();
    u64 deadline = plat_now_ns() + period;
    for (auto _ : state) {
        plat_sleep_until_ns(deadline);
        late.push_back((double)(plat_now_ns() - deadline) / 1000.0);
        deadline += period;
    }
    u64 cpu = plat_thread_cpu_ns() - cpu0, wall = plat_now_ns() - wall0;
    std::sort(late.begin(), late.end());
    state.counters["late_p50_us"] = late[late.size() / 2];
    state.counters["late_p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    state.counters["cpu_share"] = (double)cpu / (double)wall;
}
BENCHMARK(BM_Sleep60Hz)->Iterations(240)->Unit(benchmark::kMillisecond);

// A query over 2 GiB of the guest window with a given number of 4 KiB pages written before it
// (spread evenly), against the cost of writing those pages.
void BM_WrittenPages2GiB(benchmark::State& state) {
    static bool reserved = plat_reserve_guest(LO, HI);
    if (!reserved) {
        state.SkipWithError("guest range not reserved");
        return;
    }
    u64 base = LO + 0x240000000ull, size = 2ull << 30;
    int pages = (int)state.range(0);
    std::vector<u64> out(4096);
    u64 ps = 0;
    plat_written_pages(base, size, out.data(), 4096, &ps);
    plat_written_pages(base, size, out.data(), 4096, &ps);
    u64 stride = pages ? size / (u64)pages : 0;
    i64 got = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < pages; i++) *(volatile u8*)(uintptr_t)(base + (u64)i * stride) = (u8)i;
        state.ResumeTiming();
        got = plat_written_pages(base, size, out.data(), 4096, &ps);
    }
    state.counters["reported"] = (double)got;
}
BENCHMARK(BM_WrittenPages2GiB)->Arg(0)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
