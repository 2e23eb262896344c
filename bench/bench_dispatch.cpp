// Cached rt_dispatch against a plain indirect call over a working set of 1,000 targets.
// Goal: the dispatched branch costs at most 1.5x the plain indirect call (compare the two
// benchmarks' times per item in one run). The targets are the 1,000 functions of the test game
// library's benchmark variant, loaded as the program loads a game library.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/guest.h"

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

void BM_PlainIndirectCall(benchmark::State& st) {
    const GameTables* t = load();
    if (!t) return st.SkipWithError("no game library");
    GuestCpu cpu{};
    u64 n = *t->count3, i = 0;
    for (auto _ : st) {
        cpu.pc = t->addrs3[i];
        GuestFn fn = t->fns3[i];
        benchmark::DoNotOptimize(fn);
        fn(&cpu);
        i = i + 1 == n ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(cpu.x[0]);
    st.SetItemsProcessed(st.iterations());
}

void BM_CachedRtDispatch(benchmark::State& st) {
    const GameTables* t = load();
    if (!t) return st.SkipWithError("no game library");
    GuestCpu cpu{};
    u64 n = *t->count3, i = 0;
    for (u64 k = 0; k < n; k++) guest_call(&cpu, t->addrs3[k]);  // fill this thread's cache
    for (auto _ : st) {
        cpu.pc = t->addrs3[i];
        rt_dispatch(&cpu);
        i = i + 1 == n ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(cpu.x[0]);
    st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_PlainIndirectCall);
BENCHMARK(BM_CachedRtDispatch);
BENCHMARK_MAIN();
