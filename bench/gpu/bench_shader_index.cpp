// The shader index over one container of 64 KiB to 4 MiB: well-formed stages with code of their
// own, and a container whose many stages overlap (each stage's code reaching half the container).
//
// Goal: linear in the container's size. The counter "vs_hash" is the index time over the time of
// one hash of the whole container in the same run; it stays flat from 64 KiB to 4 MiB (where a
// hash per overlapping stage would double it at every doubling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gpu/shaders/keys.h"
#include "gpu/shaders/prep.h"

namespace {

constexpr size_t GRSC = 0x40, TABLE = 0x80, VARIATION = 64, PROGRAM = 64, STAGE = 32;
constexpr size_t HEADER = 1872, FIRST_SIZE_AT = 1792;

template <typename T>
void put(std::vector<u8>& b, size_t at, T v) {
    memcpy(b.data() + at, &v, sizeof v);
}

// A container of about `size` bytes. Well-formed: stages of 256 bytes of code each, one after
// the other. Overlapping: one shared code header, stages 8 bytes apart, each hashing half the
// container.
std::vector<u8> container(size_t size, bool overlapping) {
    const size_t per_stage = VARIATION + PROGRAM + STAGE + (overlapping ? 8 : 256);
    const size_t n = (size - TABLE - HEADER) / per_stage;
    std::vector<u8> b(size, 0);
    memcpy(b.data(), "BNSH", 4);
    put<u16>(b, 12, 0xFEFF);
    put<u16>(b, 22, (u16)GRSC);
    put<u32>(b, 28, (u32)size);
    memcpy(b.data() + GRSC, "grsc", 4);
    put<u32>(b, GRSC + 28, (u32)n);
    put<u64>(b, GRSC + 32, TABLE);
    const size_t programs = TABLE + VARIATION * n, stages = programs + PROGRAM * n, header = stages + STAGE * n;
    const size_t code = (header + HEADER + 15) & ~size_t(15);
    const u32 length = overlapping ? (u32)((size - code) / 2) : 256;
    put<u32>(b, header + FIRST_SIZE_AT, length);
    for (size_t i = 0; i < n; i++) {
        const size_t prog = programs + PROGRAM * i, stage = stages + STAGE * i;
        put<u64>(b, TABLE + VARIATION * i + 16, prog);
        put<u64>(b, prog + 8, stage);
        put<u64>(b, stage + 8, header);
        put<u64>(b, stage + 16, code + (overlapping ? 8 : 256) * i);
        put<u32>(b, stage + 24, length);
    }
    u64 x = 0x9E3779B97F4A7C15ull;  // every stage's code differs
    for (size_t i = code; i < size; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b[i] = (u8)x;
    }
    return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void index_container(benchmark::State& state, bool overlapping) {
    const std::vector<u8> b = container((size_t)state.range(0), overlapping);
    double index_s = 0, hash_s = 0;
    int added = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        added = idx_bnsh(b.data(), b.size(), 0, 0);
        index_s += seconds_since(t);
        state.PauseTiming();
        shader_prep_index_reset();
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(shader_code_hash(b.data(), b.size()));
        hash_s += seconds_since(t);
        state.ResumeTiming();
    }
    state.counters["vs_hash"] = index_s / hash_s;
    state.counters["shaders"] = added;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.size());
}

void BM_IndexWellFormed(benchmark::State& state) { index_container(state, false); }
void BM_IndexOverlapping(benchmark::State& state) { index_container(state, true); }

}  // namespace

BENCHMARK(BM_IndexWellFormed)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOverlapping)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
