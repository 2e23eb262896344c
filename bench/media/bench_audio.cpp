// One renderer frame (240 samples at 48 kHz, 5 ms of sound) with game-shaped voices: half PCM16
// and half DSP-ADPCM, at non-unity pitch, each mixed into 6 buffers of the final mix, one
// 6-channel reverb on that mix and a 6-input sink downmixed to stereo. The reference is real time:
// "realtime_share" is the frame's time over 5 ms. Goals: 64 voices at most 0.05, 1024 voices
// under 0.5, and no allocation per frame ("allocs_per_frame" must read 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/settings.h"
#include "tests/media/audren_builder.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<u64> g_allocs{0};
}

// Every allocation of the process is counted.
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

constexpr u64 DATA = 0x7350000000ull;
constexpr u32 SAMPLES = 240;
constexpr double FRAME_NS = 5e6;

void BM_RendererFrame(benchmark::State& state) {
    const u32 voices = (u32)state.range(0);
    if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull) && *(volatile u8*)DATA == 0xFF) return;
    std::mt19937 rng(3);
    std::vector<i16> pcm(48000);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (i16)(8000 * std::sin(i * 0.05) + (rng() % 2000) - 1000);
    std::vector<u8> adpcm(48000 / 14 * 8);
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = (i % 8 == 0) ? (u8)((rng() % 8) << 4 | (rng() % 10)) : (u8)rng();
    const i16 coefs[16] = {0, 0, 2048, 0, 3840, -1920, 3072, -1024, 1024, 1024, 1536, -512, 3500, -1700, 2600, -800};
    memcpy((void*)DATA, pcm.data(), pcm.size() * 2);
    memcpy((void*)(DATA + 0x100000), adpcm.data(), adpcm.size());
    memcpy((void*)(DATA + 0x200000), coefs, sizeof coefs);

    aub::Params p;
    p.voices = voices;
    p.effects = 1;
    aub::TestRenderer t(p);
    g_settings.reverb = true;
    aub::Block b;
    for (u32 v = 0; v < voices; v++) {
        aub::Channel c;
        c.id = v;
        for (int k = 0; k < 6; k++) c.vol[k] = 0.1f + 0.01f * k;
        b.channels.push_back(c);
        aub::Voice vo;
        vo.is_new = 1;
        vo.ch_ids[0] = (i32)v;
        vo.pitch = 1.0f + 0.003f * (v % 50);
        vo.rate = v % 3 ? 48000 : 32000;
        bool ad = v % 2;
        vo.fmt = ad ? AUDREN_FMT_ADPCM : AUDREN_FMT_PCM16;
        vo.coefs = DATA + 0x200000;
        vo.wb[0] = ad ? aub::wave(DATA + 0x100000, adpcm.size(), 0, (i32)(adpcm.size() / 8 * 14))
                      : aub::wave(DATA, pcm.size() * 2, 0, (i32)pcm.size());
        vo.wb[0].loop = 1;
        vo.wb[0].loop_count = -1;
        vo.bq_on[0] = v % 4 == 0;
        vo.bq[0][0] = 8192;
        vo.bq[0][1] = 8192;
        b.voices.push_back(vo);
    }
    aub::Mix m;
    m.bufs = 6;
    b.mixes = {m};
    aub::Effect e;
    e.is_new = 1;
    e.reverb.ch = e.reverb.max_ch = 6;
    b.effects = {e};
    aub::Sink s;
    s.inputs = 6;
    for (int k = 0; k < 6; k++) s.idx[k] = (u8)k;
    b.sinks = {s};
    t.update(b, 1 << 20);
    std::vector<float> out(SAMPLES * 2);
    u64 frames = 0, allocs = g_allocs.load();
    for (auto _ : state) {
        render_frame(t.r, out.data(), 2);
        t.r->frames++;
        frames++;
        benchmark::DoNotOptimize(out.data());
    }
    allocs = g_allocs.load() - allocs;
    state.counters["allocs_per_frame"] = (double)allocs / (double)frames;
    state.counters["realtime_share"] =
        benchmark::Counter((double)frames * FRAME_NS * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RendererFrame)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
