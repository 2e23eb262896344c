// Guest memory for shaders, each hot path against a reference in the same run:
// - the CPU-change diff of a copy slot against memcmp over the same bytes (goal: within 2x);
// - the merge of a finished store region against memcmp over the region (goal: within 2x);
// - a page-tracking question over 1 GiB when nothing was written, against the bare OS query over the
//   same range (goal: a few microseconds).
// Slot contents are shaped like a game's storage buffers: 256 KiB, a few scattered words changed.
// Run: build/bench/bench_gmem
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gmem/gmem.h"
#include "plat/plat.h"

namespace {

constexpr u64 SLOT_WORDS = 64 * 1024;  // 256 KiB
constexpr int CHANGED = 24;             // scattered words a frame changes

struct Slot {
    std::vector<u32> guest, shadow, region, start, newer;
    std::vector<u8> bits;
    Slot() : guest(SLOT_WORDS), shadow(SLOT_WORDS), region(SLOT_WORDS), start(SLOT_WORDS), newer(SLOT_WORDS),
             bits(SLOT_WORDS / 8 + 1) {
        for (u64 i = 0; i < SLOT_WORDS; i++) guest[i] = shadow[i] = region[i] = start[i] = (u32)(i * 2654435761u);
        for (int k = 0; k < CHANGED; k++) {
            u64 w = (u64)k * 2731 % SLOT_WORDS;
            guest[w] ^= 1;
            region[(w + 500) % SLOT_WORDS] ^= 2;
        }
    }
};

void noop_run(u64, u64, void* ctx) { ++*(u64*)ctx; }

void BM_MemcmpSlot(benchmark::State& st) {
    Slot s;
    s.guest = s.shadow;  // equal: memcmp reads everything
    for (auto _ : st) benchmark::DoNotOptimize(memcmp(s.guest.data(), s.shadow.data(), 4 * SLOT_WORDS));
    st.SetBytesProcessed((i64)st.iterations() * 4 * SLOT_WORDS);
}
BENCHMARK(BM_MemcmpSlot);

void BM_CpuChangeDiff(benchmark::State& st) {
    Slot s;
    u64 runs = 0;
    for (auto _ : st) benchmark::DoNotOptimize(gmir_diff_runs(s.guest.data(), s.shadow.data(), SLOT_WORDS, true, noop_run, &runs));
    st.SetBytesProcessed((i64)st.iterations() * 4 * SLOT_WORDS);
}
BENCHMARK(BM_CpuChangeDiff);

void BM_SlotMerge(benchmark::State& st) {
    Slot s;
    for (auto _ : st) {
        // Restore the words the previous merge wrote so every iteration merges the same changes.
        st.PauseTiming();
        s.shadow = s.start;
        st.ResumeTiming();
        u32* newer[1] = {s.newer.data()};
        benchmark::DoNotOptimize(gmir_merge_words(s.guest.data(), s.shadow.data(), s.region.data(), s.start.data(),
                                                  s.bits.data(), newer, 1, SLOT_WORDS));
    }
    st.SetBytesProcessed((i64)st.iterations() * 4 * SLOT_WORDS);
}
BENCHMARK(BM_SlotMerge);

constexpr u64 GIB = 1ull << 30;
constexpr u64 QUERY_AT = GMEM_BASE + (4ull << 30);

bool reserved() {
    static bool ok = plat_reserve_guest(0x7000000000ull, 0x7640000000ull) && pt_init();
    return ok;
}

void BM_OsQuery1GiB(benchmark::State& st) {
    if (!reserved()) return st.SkipWithError("no guest range or no page tracking");
    static u64 addrs[4096];
    u64 page = 0;
    for (auto _ : st) benchmark::DoNotOptimize(plat_written_pages(QUERY_AT, GIB, addrs, 4096, &page));
}
BENCHMARK(BM_OsQuery1GiB)->Unit(benchmark::kMicrosecond);

void BM_PagesWritten1GiB(benchmark::State& st) {
    if (!reserved()) return st.SkipWithError("no guest range or no page tracking");
    u32 g = 0;
    pages_written(QUERY_AT, GIB, 0, &g, true);
    for (auto _ : st) benchmark::DoNotOptimize(pages_written(QUERY_AT, GIB, g, &g, true));
}
BENCHMARK(BM_PagesWritten1GiB)->Unit(benchmark::kMicrosecond);

void BM_PagesSeen1GiB(benchmark::State& st) {
    if (!reserved()) return st.SkipWithError("no guest range or no page tracking");
    u32 g = 0;
    pages_written(QUERY_AT, GIB, 0, &g, false);
    for (auto _ : st) benchmark::DoNotOptimize(pages_seen_written(QUERY_AT, GIB, g));
}
BENCHMARK(BM_PagesSeen1GiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
