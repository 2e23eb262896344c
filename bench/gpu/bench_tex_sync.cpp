// Guest texture sync against plain memory bandwidth, side by side in one run.
// Goals: full-texture hashing at 50% or more of memcpy bandwidth ("ratio" of BM_TexHashFull =
// hash bytes/s over memcpy bytes/s of the same 16 MiB); examining a static texture at most 0.2 us
// ("ns_per_exam" of BM_ExamineStaticScene, over every frame of a game-shaped set of textures, beside
// a not-due examination and a 4 KiB memcpy from the same run, and the machine's load;
// BM_ExamineStatic and BM_ExamineStaticDue take one texture alone on the frames it is not due and on
// those it is, where it pays a page watch query for its span by itself). BM_UploadBlockLinear reports
// the deswizzling upload of a 1024x1024 RGBA8 texture ("ratio" = upload bytes/s over memcpy's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "nvn/objects.h"
#include "nvn/tegra.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"
#include "plat/plat.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 HASH_BYTES = 16ull << 20;
constexpr u64 GUEST_LO = 0x7000000000ull, GUEST_HI = 0x7640000000ull, POOL = 0x7240000000ull;
constexpr u32 NVN_RGBA8 = 37, NVN_BC1 = 65;

std::vector<u8> texture_bytes(size_t n) {
    std::vector<u8> v(n);
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; i += 4) {
        u32 r = rng();
        memcpy(&v[i], &r, std::min<size_t>(4, n - i));
    }
    return v;
}

double seconds_of_memcpy(void* dst, const void* src, size_t n) {
    auto t0 = Clock::now();
    memcpy(dst, src, n);
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_TexHashFull(benchmark::State& state) {
    std::vector<u8> src = texture_bytes(HASH_BYTES), dst(HASH_BYTES);
    double hash_s = 0, copy_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(tex_hash_full(src.data(), src.size()));
        hash_s += std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        copy_s += seconds_of_memcpy(dst.data(), src.data(), src.size());
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * HASH_BYTES));
    state.counters["ratio"] = copy_s / hash_s;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_TexHashFull)->Unit(benchmark::kMillisecond);

// A texture in guest memory, as the game would have it.
// small_pages: the page watch looks at the memory before the texture is written there, as when a
// game streams into memory it used before; the kernel then backs it with 4 KiB pages, not 2 MiB.
NvnTexture* guest_texture(u32 size, u32 format = NVN_RGBA8, bool small_pages = false) {
    static bool reserved = plat_reserve_guest(GUEST_LO, GUEST_HI);
    if (!reserved) abort();
    bench_device_once("zv_bench_texs_");
    NvnTexture* t = new NvnTexture{};
    t->target = NVN_TARGET_2D, t->format = format, t->width = t->height = size, t->depth = t->levels = 1;
    t->layout.width = t->layout.height = size;
    t->layout.depth = t->layout.layers = t->layout.levels = 1;
    t->layout.format = nvn_format_info(format);
    tegra_layout_init(&t->layout);
    static u64 next = POOL;
    t->address = next;
    t->pool_storage = POOL, t->pool_size = GUEST_HI - POOL;
    u64 n = tegra_total_size(&t->layout);
    if (small_pages) {
        static u64 pages[4096];
        u64 page_size = 0;
        plat_written_pages(next, n, pages, 4096, &page_size);
    }
    std::vector<u8> bytes = texture_bytes(n);
    memcpy(reinterpret_cast<void*>(next), bytes.data(), n);
    next += (n + 0xFFFF) & ~0xFFFFull;
    return t;
}

// A static texture on the frames it is not due (seven in eight): the common case of a frame.
void BM_ExamineStatic(benchmark::State& state) {
    NvnTexture* t = guest_texture(512);
    u64 frame = 1000;
    tex_sync(t, 0, frame);
    renderer_flush();
    for (auto _ : state) {
        do frame++;
        while (tex_exam_phase(tex_exam_identity(t), frame) == 0);
        tex_sync(t, 0, frame);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_ExamineStatic)->Unit(benchmark::kNanosecond);

// A static texture on its due frames, within 120 frames of its last full hash: the page watch
// answers. (Every 120 frames a due texture is hashed in full, as long as the frame's budget lasts.)
void BM_ExamineStaticDue(benchmark::State& state) {
    NvnTexture* t = guest_texture((u32)state.range(0));
    u64 frame = 1000;
    tex_sync(t, 0, frame);
    renderer_flush();
    for (auto _ : state) {
        do frame++;
        while (tex_exam_phase(tex_exam_identity(t), frame) != 0);
        tex_sync(t, 0, frame);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_ExamineStaticDue)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kNanosecond);

// CPU time of one 4 KiB memcpy, the reference the scene's figures are given against.
double page_copy_ns() {
    constexpr int REPS = 200000;
    static std::vector<u8> src = texture_bytes(4096), dst(4096);
    u64 t0 = plat_thread_cpu_ns();
    for (int i = 0; i < REPS; i++) {
        memcpy(dst.data(), src.data(), 4096);
        benchmark::ClobberMemory();
    }
    return (double)(plat_thread_cpu_ns() - t0) / REPS;
}

// CPU time of one examination of a scene texture on a frame it is not due; frame moves past them.
double not_due_ns(NvnTexture* t, u64& frame) {
    constexpr int REPS = 200000;
    u64 t0 = plat_thread_cpu_ns();
    for (int i = 0; i < REPS; i++) {
        do frame++;
        while (tex_exam_phase(tex_exam_identity(t), frame) == 0);
        tex_sync(t, 0, frame);
    }
    return (double)(plat_thread_cpu_ns() - t0) / REPS;
}

// A frame's worth of static textures, as a game samples them: 320 textures from 64x64 to 2048x2048
// packed into one pool ("MiB" in all), every one examined every frame; uncompressed RGBA8 (argument
// 0) or BC1 as games mostly ship them (1). "ns_per_exam" is the CPU time per examination over all
// frames, due or not, with every hash the runtime would do (periodic full checks included,
// "full_KiB_frame" of them per frame): the figure the 0.2 us goal is about. Run with
// YQVUZURA_VK_TEX_WATCH=0 it gives the cost where the page watch cannot answer. Arguments 2 and 3 are the same scenes in
// memory the page watch had looked at before it was filled (4 KiB pages, see guest_texture). Side by side from the same run:
// "ns_not_due" (one examination on a frame the texture is not due), "ns_copy_4k" (a 4 KiB memcpy),
// and the scene's cost over each of them ("x_not_due", "x_copy_4k").
void BM_ExamineStaticScene(benchmark::State& state) {
    static std::vector<NvnTexture*> scenes[4];
    std::vector<NvnTexture*>& scene = scenes[state.range(0)];
    bool bc1 = state.range(0) % 2, small_pages = state.range(0) >= 2;
    const u32 sizes[] = {64, 128, 128, 256, 256, 256, 512, 512, 1024, 2048};
    if (scene.empty())
        for (int i = 0; i < 320; i++) scene.push_back(guest_texture(sizes[i * 7 % 10], bc1 ? NVN_BC1 : NVN_RGBA8, small_pages));
    u64 bytes = 0;
    for (NvnTexture* t : scene) bytes += tegra_total_size(&t->layout);
    static u64 frame = 5000;
    for (NvnTexture* t : scene) tex_sync(t, 0, frame);
    renderer_flush();
    u64 due = 0, full0 = g_rstat.prof_tex_full_bytes.load();
    u64 t0 = plat_thread_cpu_ns();
    for (auto _ : state) {
        frame++;
        for (NvnTexture* t : scene) due += tex_sync(t, 0, frame)->check_frame == frame;
    }
    double exams = (double)(state.iterations() * scene.size());
    double per_exam = (double)(plat_thread_cpu_ns() - t0) / exams;
    double idle = not_due_ns(scene[scene.size() / 2], frame), copy = page_copy_ns();
    state.SetItemsProcessed((int64_t)exams);
    state.counters["ns_per_exam"] = per_exam;
    state.counters["ns_not_due"] = idle;
    state.counters["ns_copy_4k"] = copy;
    state.counters["x_not_due"] = per_exam / idle;
    state.counters["x_copy_4k"] = per_exam / copy;
    state.counters["MiB"] = (double)(bytes >> 20);
    state.counters["due_share"] = (double)due / (double)(state.iterations() * scene.size());
    state.counters["full_KiB_frame"] = (double)(g_rstat.prof_tex_full_bytes.load() - full0) / 1024.0 / (double)state.iterations();
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_ExamineStaticScene)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_UploadBlockLinear(benchmark::State& state) {
    NvnTexture* t = guest_texture(1024);
    TexBackend* b = tex_sync(t, 0, 0);
    u64 n = tegra_total_size(&t->layout);
    std::vector<u8> dst(n);
    double up_s = 0, copy_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        tex_upload(t, b, n, n);
        up_s += std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        renderer_flush();
        copy_s += seconds_of_memcpy(dst.data(), reinterpret_cast<const void*>(t->address), n);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * n));
    state.counters["ratio"] = copy_s / up_s;
}
BENCHMARK(BM_UploadBlockLinear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
