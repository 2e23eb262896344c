// The CPU texture decoders against their references, side by side in one run.
// Goals: ASTC 4x4 decode of a 2048x2048 texture split over 4 workers at least 3x faster than
// libastcenc on one thread in wall time, at a load below 2. BM_AstcFourWorkers's time is the
// four-worker wall time; it reports "ratio" (one-thread wall time / four-worker wall time, which a
// loaded machine drags down) beside "load" and "cores", and "cpu_share" (our CPU time over all
// workers / libastcenc's: the decoder's own cost);
// BC1 to BC3 decode at least as fast as libsquish per core ("texels" counter, over the thread's CPU time), beside libsquish's
// decode of the same blocks on one thread ("ratio" = libsquish time / our time).
#include <benchmark/benchmark.h>
#include <squish.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <astcenc.h>
}

#include "bench/bench_load.h"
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

// The source image compressed by libsquish in one of its formats (kDxt1, kDxt3 or kDxt5).
std::vector<u8> bc_blocks(int squish_format, u8 kind) {
    std::vector<u8> img = source_image();
    std::vector<u8> out(bc_surface_bytes(kind, SIZE, SIZE));
    squish::CompressImage(img.data(), SIZE, SIZE, out.data(), squish_format | squish::kColourRangeFit);
    return out;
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

// Wall time is the result: the benchmark's time is the four-worker decode's, and "ratio" is
// libastcenc's one-thread wall time over it, both from the same iterations (the two take turns at
// going first). A ratio of 3 needs three or four idle cores: "load" is the one-minute load average
// and "cores" the machine's, so a ratio measured while other work holds the cores says so.
// "cpu_share" is the workers' CPU time over libastcenc's: the cost of the split itself.
void BM_AstcFourWorkers(benchmark::State& state) {
    const std::vector<u8>& blocks = astc_blocks();
    std::vector<u8> dst((size_t)SIZE * SIZE * 4);
    // Both keep their library contexts between calls: make them before timing.
    astc_decode(blocks.data(), SIZE, SIZE, 4, 4, false, dst.data(), 4);
    astcenc_one_thread(blocks, dst.data());
    double ours = 0, ref = 0, ours_cpu = 0, ref_cpu = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double ours_s = 0;
        for (int turn = 0; turn < 2; turn++) {
            bool run_ours = (turn == 0) == ours_first;
            // No other thread of this program runs meanwhile, so the process CPU time is the workers'.
            std::clock_t c0 = std::clock();
            auto t0 = Clock::now();
            if (run_ours)
                astc_decode(blocks.data(), SIZE, SIZE, 4, 4, false, dst.data(), WORKERS);
            else
                astcenc_one_thread(blocks, dst.data());
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            double cpu = (double)(std::clock() - c0) / CLOCKS_PER_SEC;
            (run_ours ? ours : ref) += wall;
            (run_ours ? ours_cpu : ref_cpu) += cpu;
            if (run_ours) ours_s = wall;
        }
        ours_first = !ours_first;
        state.SetIterationTime(ours_s);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["ratio"] = ref / ours;
    state.counters["cpu_share"] = ours_cpu / ref_cpu;
    state.counters["load"] = bench_load();
    state.counters["cores"] = (double)std::thread::hardware_concurrency();
}
BENCHMARK(BM_AstcFourWorkers)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// libsquish's image decode, one block at a time on the calling thread. Its DecompressImage hands the
// blocks to OpenMP workers whose time the calling thread's clock does not see, which made libsquish
// look two to three times faster per core than it is.
void squish_decode_one_thread(const u8* blocks, int squish_format, u32 block_bytes, u8* dst) {
    const u32 bx = SIZE / 4;
    for (u32 y = 0; y < SIZE / 4; y++)
        for (u32 x = 0; x < bx; x++) {
            u8 rgba[64];
            squish::Decompress(rgba, blocks + ((size_t)y * bx + x) * block_bytes, squish_format);
            for (u32 r = 0; r < 4; r++) memcpy(dst + ((size_t)(y * 4 + r) * SIZE + x * 4) * 4, rgba + r * 16, 16);
        }
}

// BC1, BC2 or BC3 (the benchmark's argument: 1, 2 or 3) against libsquish on one thread.
void BM_BcDecode(benchmark::State& state) {
    static const int k_squish[] = {0, squish::kDxt1, squish::kDxt3, squish::kDxt5};
    static const u8 k_kind[] = {0, BC_KIND_BC1_ALPHA, BC_KIND_BC2, BC_KIND_BC3};
    const int n = (int)state.range(0);
    const std::vector<u8> blocks = bc_blocks(k_squish[n], k_kind[n]);
    const u32 block_bytes = bc_block_bytes(k_kind[n]);
    std::vector<u8> dst((size_t)SIZE * SIZE * 4);
    double ours = 0, ref = 0;
    // Per core: the decoding thread's own CPU time, so a loaded machine does not count against it.
    // The two take turns at going first, so neither always finds the other's output in the cache.
    bool ours_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; turn++) {
            bool run_ours = (turn == 0) == ours_first;
            u64 t0 = plat_thread_cpu_ns();
            if (run_ours)
                bc_decode(k_kind[n], blocks.data(), SIZE, SIZE, dst.data());
            else
                squish_decode_one_thread(blocks.data(), k_squish[n], block_bytes, dst.data());
            double spent = (double)(plat_thread_cpu_ns() - t0) * 1e-9;
            (run_ours ? ours : ref) += spent;
        }
        ours_first = !ours_first;
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["ratio"] = ref / ours;
    state.counters["texels"] = benchmark::Counter((double)SIZE * SIZE * (double)state.iterations() / ours);
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_BcDecode)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
