// Cached rt_dispatch against a plain indirect call over a working set of 1,000 hot targets.
// Goal: the dispatched branch costs at most 1.5x the plain indirect call; BM_DispatchVsPlain
// measures both alternately in one run and reports "ratio" (the per-item benchmarks below give
// the absolute times). The game library's benchmark variant holds 50,000 functions laid out like a
// real module's code (varied sizes, 4-byte aligned); 1,000 of them, picked at random with distinct
// host functions, are the hot targets, loaded as the program loads a game library.
//
// Both sides see the same target sequence: in address order (the predictors learn it, so this is
// the cost of the probe itself) and in a fixed pseudo-random order (every branch is mispredicted,
// so this is the cost of resolving the target late). The loops are aligned to cache lines
// (dispatch.cmake): a loop body that straddles a 64-byte line made either side several times
// slower on AMD Zen, depending only on where the linker happened to place it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guest/guest.h"

namespace {

const GameTables* load() {
    static const GameTables* t = [] {
        char dir[] = "/tmp/zv_bench_dispatch_XXXXXX";
        if (!mkdtemp(dir)) return (const GameTables*)nullptr;
        std::string game = dir;
        std::filesystem::create_directories(game + "/exefs");
        unsigned char hdr[96] = {'N', 'S', 'O', '0'};
        const unsigned char id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        memcpy(hdr + 0x40, id, 8);
        FILE* f = fopen((game + "/exefs/main").c_str(), "wb");
        fwrite(hdr, 1, sizeof hdr, f);
        fclose(f);
        setenv("YQVUZURA_GAME_LIB", ZV_GUESTLIB_DIR "/bench/zorvgame.so", 1);
        char err[512];
        bool ok = gamelib_load(game.c_str(), err, sizeof err);
        std::filesystem::remove_all(game);
        if (!ok) fprintf(stderr, "%s\n", err);
        dispatch_init();
        return ok ? gamelib_tables() : nullptr;
    }();
    return t;
}

constexpr u32 HOT = 1000;

struct Hot {
    u64 addr[HOT];
    GuestFn fn[HOT];
};

// The hot targets in address order: distinct host functions, addresses spread over the table.
const Hot* hot() {
    static const Hot* h = []() -> const Hot* {
        const GameTables* t = load();
        if (!t || *t->count3 < 50 * HOT) return nullptr;
        static Hot out;
        std::vector<bool> picked(*t->count3);
        std::vector<GuestFn> used;
        u64 x = 0x9E3779B97F4A7C15ull;
        u32 n = 0;
        while (n < HOT) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            u64 k = x % *t->count3;
            GuestFn fn = t->fns3[k];
            if (picked[k] || std::find(used.begin(), used.end(), fn) != used.end()) continue;
            picked[k] = true;
            used.push_back(fn);
            n++;
        }
        n = 0;
        for (u64 k = 0; k < *t->count3; k++)
            if (picked[k]) {
                out.addr[n] = t->addrs3[k];
                out.fn[n++] = t->fns3[k];
            }
        return &out;
    }();
    return h;
}

void BM_PlainIndirectCall(benchmark::State& st) {
    const Hot* h = hot();
    if (!h) return st.SkipWithError("no game library");
    GuestCpu cpu{};
    u64 i = 0;
    for (auto _ : st) {
        cpu.pc = h->addr[i];
        GuestFn fn = h->fn[i];
        benchmark::DoNotOptimize(fn);
        fn(&cpu);
        i = i + 1 == HOT ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(cpu.x[0]);
    st.SetItemsProcessed(st.iterations());
}

void BM_CachedRtDispatch(benchmark::State& st) {
    const Hot* h = hot();
    if (!h) return st.SkipWithError("no game library");
    GuestCpu cpu{};
    u64 i = 0;
    for (u32 k = 0; k < HOT; k++) guest_call(&cpu, h->addr[k]);  // fill this thread's cache
    for (auto _ : st) {
        cpu.pc = h->addr[i];
        rt_dispatch(&cpu);
        i = i + 1 == HOT ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(cpu.x[0]);
    st.SetItemsProcessed(st.iterations());
}

// A fixed pseudo-random order of the n targets, long enough that no predictor learns it.
const std::vector<u32>& shuffled(u64 n) {
    static const std::vector<u32> seq = [n] {
        std::vector<u32> v(1u << 16);
        u64 x = 0x9E3779B97F4A7C15ull;
        for (u32& e : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            e = (u32)(x % n);
        }
        return v;
    }();
    return seq;
}

// One timed run of each side over the same targets; kept out of line so that each loop is laid
// out on its own.
__attribute__((noinline)) void run_plain(const Hot* h, GuestCpu* cpu, const u32* order,
                                         u64 count) {
    for (u64 i = 0; i < count; i++) {
        u32 k = order[i];
        cpu->pc = h->addr[k];
        GuestFn fn = h->fn[k];
        benchmark::DoNotOptimize(fn);
        fn(cpu);
    }
}

__attribute__((noinline)) void run_dispatch(const Hot* h, GuestCpu* cpu, const u32* order,
                                            u64 count) {
    for (u64 i = 0; i < count; i++) {
        cpu->pc = h->addr[order[i]];
        rt_dispatch(cpu);
    }
}

// "ratio": time of the dispatched branches over time of the plain calls, both measured
// alternately in this run (goal <= 1.5). Argument 0: targets in address order; 1: pseudo-random
// order. "misses": dispatched branches that took the slow path, per 1,000.
void BM_DispatchVsPlain(benchmark::State& st) {
    const Hot* h = hot();
    if (!h) return st.SkipWithError("no game library");
    GuestCpu cpu{};
    for (u32 k = 0; k < HOT; k++) guest_call(&cpu, h->addr[k]);  // fill this thread's cache
    std::vector<u32> order = shuffled(HOT);
    if (st.range(0) == 0)
        for (size_t i = 0; i < order.size(); i++) order[i] = (u32)(i % HOT);
    u32 cached = 0, first = 0;
    for (u32 k = 0; k < HOT; k++) {
        cached += dcache_probe(h->addr[k]) != nullptr;
        first += dcache[dcache_slot1(h->addr[k])].addr == h->addr[k];
    }
    using clk = std::chrono::steady_clock;
    double plain = 0, dispatched = 0;
    for (auto _ : st) {
        auto t0 = clk::now();
        run_plain(h, &cpu, order.data(), order.size());
        auto t1 = clk::now();
        run_dispatch(h, &cpu, order.data(), order.size());
        auto t2 = clk::now();
        plain += std::chrono::duration<double>(t1 - t0).count();
        dispatched += std::chrono::duration<double>(t2 - t1).count();
    }
    double items = (double)st.iterations() * (double)order.size();
    st.counters["ratio"] = plain > 0 ? dispatched / plain : 0;
    st.counters["goal"] = 1.5;
    st.counters["plain_ns"] = items > 0 ? plain * 1e9 / items : 0;
    st.counters["dispatch_ns"] = items > 0 ? dispatched * 1e9 / items : 0;
    st.counters["cached_after_fill"] = cached;
    st.counters["first_choice"] = first;
    benchmark::DoNotOptimize(cpu.x[0]);
}

}  // namespace

BENCHMARK(BM_PlainIndirectCall);
BENCHMARK(BM_CachedRtDispatch);
BENCHMARK(BM_DispatchVsPlain)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
