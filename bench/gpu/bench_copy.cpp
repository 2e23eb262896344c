// Staging of texture uploads against memcpy of the same bytes in the same run:
// - strided RGBA8 rows of a 1280x720 upload (row stride padded to 256 bytes; goal: 70% of memcpy);
// - 3-byte texels widened to 4 for the same image (goal: 4 GB/s of output or more).
// Run: build/bench/bench_copy
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/copy/copy.h"

namespace {

constexpr u32 W = 1280, H = 720;
const NvnFormatInfo RGBA8{4, 1, 1, NVN_FORMAT_KIND_COLOR, {}};
const NvnFormatInfo RGB8{3, 1, 1, NVN_FORMAT_KIND_COLOR, {}};

struct Upload {
    CopyGeometry g{};
    std::vector<u8> guest, staged;
    Upload(const NvnFormatInfo& f, u64 row_stride) {
        copy_geometry(f, W, H, 1, row_stride, 0, &g);
        guest.assign(copy_guest_span(g), 0x5A);
        staged.assign(copy_staged_size(g), 0);
    }
};

void BM_MemcpyImage(benchmark::State& st) {
    Upload u(RGBA8, 0);
    for (auto _ : st) {
        memcpy(u.staged.data(), u.guest.data(), u.staged.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)u.staged.size());
}
BENCHMARK(BM_MemcpyImage);

void BM_StageStridedRows(benchmark::State& st) {
    Upload u(RGBA8, (W * 4 + 255) / 256 * 256 + 256);
    for (auto _ : st) {
        copy_stage_rows(u.guest.data(), u.g, u.staged.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)u.staged.size());
}
BENCHMARK(BM_StageStridedRows);

void BM_WidenThreeByteTexels(benchmark::State& st) {
    Upload u(RGB8, 0);
    for (auto _ : st) {
        copy_stage_rows(u.guest.data(), u.g, u.staged.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)u.staged.size());
}
BENCHMARK(BM_WidenThreeByteTexels);

}  // namespace

BENCHMARK_MAIN();
