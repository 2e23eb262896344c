// Block-linear copies against memcpy, side by side in one run.
// Goal: deswizzling and swizzling a 2048x2048 RGBA8 level (16 MiB, block height 4 as the layout
// picks it) runs at 50% or more of single-core memcpy bandwidth. Each benchmark alternates the
// copy and a memcpy of the same 16 MiB between the same buffers and reports "ratio" = memcpy time
// / copy time (1.0 = as fast as memcpy); a game-shaped mip chain is measured the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/tegra.h"

namespace {

constexpr u32 SIZE = 2048, BPB = 4;

struct Buffers {
    std::vector<u8> linear, block_linear;
    TegraLayout layout{};
    Buffers() {
        layout = TegraLayout{SIZE, SIZE, 1, 1, 12, nvn_format_info(NVN_FORMAT_RGBA8), 0, 0};
        tegra_layout_init(&layout);
        // Room for every level packed one after another (never more than the block-linear size).
        block_linear.resize(tegra_total_size(&layout));
        linear.resize(block_linear.size());
        for (size_t i = 0; i < linear.size(); i++) linear[i] = (u8)(i * 31);
        // Touch both sides first: page faults are not measured.
        memset(block_linear.data(), 0, block_linear.size());
    }
};

Buffers& buffers() {
    static Buffers b;
    return b;
}

using Clock = std::chrono::steady_clock;

// `level_chain`: every level of the mip chain instead of level 0 only.
void run(benchmark::State& st, bool to_linear, bool level_chain) {
    Buffers& b = buffers();
    double copy = 0, plain = 0;
    u64 bytes = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        u64 moved = 0;
        for (u32 i = 0; i < (level_chain ? b.layout.levels : 1); i++) {
            TegraLevel lv;
            tegra_level(&lv, &b.layout, i);
            u8* bl = b.block_linear.data() + lv.offset;
            u8* lin = b.linear.data() + moved;
            if (to_linear) tegra_deswizzle(bl, lin, lv.blocks_wide, lv.rows, 1, BPB, lv.block_height, lv.block_depth);
            else tegra_swizzle(lin, bl, lv.blocks_wide, lv.rows, 1, BPB, lv.block_height, lv.block_depth);
            moved += (u64)lv.blocks_wide * lv.rows * BPB;
        }
        auto t1 = Clock::now();
        if (to_linear) memcpy(b.linear.data(), b.block_linear.data(), moved);
        else memcpy(b.block_linear.data(), b.linear.data(), moved);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(b.linear.data());
        benchmark::DoNotOptimize(b.block_linear.data());
        copy += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        bytes += moved;
    }
    st.SetBytesProcessed((int64_t)bytes);
    st.counters["ratio"] = plain / copy;
}

void BM_DeswizzleVsMemcpy(benchmark::State& st) { run(st, true, false); }
void BM_SwizzleVsMemcpy(benchmark::State& st) { run(st, false, false); }
void BM_DeswizzleMipChainVsMemcpy(benchmark::State& st) { run(st, true, true); }
BENCHMARK(BM_DeswizzleVsMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwizzleVsMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeswizzleMipChainVsMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
