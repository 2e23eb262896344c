// The CPU texture decoders against their references, side by side in one run.
// Goals: ASTC 4x4 decode of a 2048x2048 texture split over 4 workers at least 3x faster than
// libastcenc on one thread. BM_AstcFourWorkers reports "ratio" (one-thread wall time / four-worker
// wall time, which a loaded machine drags down) and "cpu_ratio" (one-thread CPU time / four-worker
// CPU time per worker: the speed-up with a core per worker), and "cpu_share" (our CPU time over
// all workers / libastcenc's: the decoder's own cost);
// BC1 decode at 300 Mtexel/s or more per core ("texels" counter, over the thread's CPU time), reported beside libsquish's
// decode of the same blocks ("ratio" = libsquish time / our time).
#include <benchmark/benchmark.h>
#include <squish.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <vector>

extern "C" {
#include <astcenc.h>
}

#include "gpu/textures/decode.h"
#include "plat/plat.h"

namespace {

constexpr u32 SIZE = 2048;
constexpr u32 WORKERS = 4;
using Clock = std::chrono::steady_clock;

// A game-shaped image: smooth gradients with some detail, compressed the way a game ships it.
std::vector<u8> source_image() {
    std::vector<u8> img((size_t)SIZE * SIZE * 4);
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            u8* p = &img[((size_t)y * SIZE + x) * 4];
            p[0] = (u8)(x / 8), p[1] = (u8)(y / 8), p[2] = (u8)((x ^ y) & 0xFF), p[3] = (u8)(255 - ((x * y) >> 12));
        }
    return img;
}

const std::vector<u8>& astc_blocks() {
    static std::vector<u8> blocks = [] {
        std::vector<u8> img = source_image();
        astcenc_config cfg;
        astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, 0, &cfg);
        astcenc_context* ctx = nullptr;
        astcenc_context_alloc(&cfg, 1, &ctx);
        void* plane = img.data();
        astcenc_image im{SIZE, SIZE, 1, ASTCENC_TYPE_U8, &plane};
        const astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        std::vector<u8> out(astc_surface_bytes(SIZE, SIZE, 4, 4));
        astcenc_compress_image(ctx, &im, &sw, out.data(), out.size(), 0);
        astcenc_context_free(ctx);
        return out;
    }();
    return blocks;
}

const std::vector<u8>& bc1_blocks() {
    static std::vector<u8> blocks = [] {
        std::vector<u8> img = source_image();
        std::vector<u8> out(bc_surface_bytes(BC_KIND_BC1_ALPHA, SIZE, SIZE));
        squish::CompressImage(img.data(), SIZE, SIZE, out.data(), squish::kDxt1 | squish::kColourRangeFit);
        return out;
    }();
    return blocks;
}

// libastcenc alone on one thread, as a context-per-call decoder would run it.
void astcenc_one_thread(const std::vector<u8>& blocks, u8* dst) {
    static astcenc_context* ctx = [] {
        astcenc_config cfg;
        astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg);
        astcenc_context* c = nullptr;
        astcenc_context_alloc(&cfg, 1, &c);
        return c;
    }();
    void* plane = dst;
    astcenc_image im{SIZE, SIZE, 1, ASTCENC_TYPE_U8, &plane};
    const astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    astcenc_decompress_image(ctx, blocks.data(), blocks.size(), &im, &sw, 0);
    astcenc_decompress_reset(ctx);
}

void BM_AstcFourWorkers(benchmark::State& state) {
    const std::vector<u8>& blocks = astc_blocks();
    std::vector<u8> dst((size_t)SIZE * SIZE * 4);
    // Both keep their library contexts between calls: make them before timing.
    astc_decode(blocks.data(), SIZE, SIZE, 4, 4, false, dst.data(), 4);
    astcenc_one_thread(blocks, dst.data());
    double ours = 0, ref = 0, ours_cpu = 0, ref_cpu = 0;
    for (auto _ : state) {
        // No other thread of this program runs meanwhile, so the process CPU time is the workers'.
        std::clock_t c0 = std::clock();
        auto t0 = Clock::now();
        astc_decode(blocks.data(), SIZE, SIZE, 4, 4, false, dst.data(), WORKERS);
        auto t1 = Clock::now();
        std::clock_t c1 = std::clock();
        u64 r0 = plat_thread_cpu_ns();
        astcenc_one_thread(blocks, dst.data());
        u64 r1 = plat_thread_cpu_ns();
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
        ours_cpu += (double)(c1 - c0) / CLOCKS_PER_SEC;
        ref_cpu += (double)(r1 - r0) * 1e-9;
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["ratio"] = ref / ours;
    state.counters["cpu_ratio"] = ref_cpu / (ours_cpu / WORKERS);
    state.counters["cpu_share"] = ours_cpu / ref_cpu;
}
BENCHMARK(BM_AstcFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bc1Decode(benchmark::State& state) {
    const std::vector<u8>& blocks = bc1_blocks();
    std::vector<u8> dst((size_t)SIZE * SIZE * 4);
    double ours = 0, ref = 0;
    // Per core: the decoding thread's own CPU time, so a loaded machine does not count against it.
    for (auto _ : state) {
        u64 t0 = plat_thread_cpu_ns();
        bc_decode(BC_KIND_BC1_ALPHA, blocks.data(), SIZE, SIZE, dst.data());
        u64 t1 = plat_thread_cpu_ns();
        squish::DecompressImage(dst.data(), SIZE, SIZE, blocks.data(), squish::kDxt1);
        u64 t2 = plat_thread_cpu_ns();
        ours += (double)(t1 - t0) * 1e-9;
        ref += (double)(t2 - t1) * 1e-9;
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["ratio"] = ref / ours;
    state.counters["texels"] = benchmark::Counter((double)SIZE * SIZE * (double)state.iterations() / ours);
}
BENCHMARK(BM_Bc1Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
