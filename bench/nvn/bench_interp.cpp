// Frame interpolation on a game-shaped frame: 3,000 draws with about 2 MB of uniform data (a shared
// camera buffer, a per-object 3x4 block with extras, a fragment buffer), objects drifting and
// turning a little every frame. References in the same run: a plain copy of the same uniform bytes
// (the least an executor does with them) for recording and blending, and a sort of the draw keys
// for matching. Goals: matching at most 0.5 ms, blending at least 3 GB/s of changed data.
// BM_RecordFrame is the recording hooks alone; their share of the executor's CPU (goal: at most 5%)
// is bench_interp_exec's, and the spacing of presents bench_interp_space's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nvn/interp/interp.h"
#include "nvn/interp/internal.h"
#include "core/settings.h"

namespace {

constexpr u32 DRAWS = 3000;
constexpr u32 CAMERA = 256, OBJECT = 192, FRAGMENT = 256;

struct Scene {
    std::vector<float> camera = std::vector<float>(CAMERA / 4, 0.5f);
    std::vector<std::vector<float>> object, fragment;
    u64 frame = 0;
    Scene() {
        object.assign(DRAWS, std::vector<float>(OBJECT / 4, 0));
        fragment.assign(DRAWS, std::vector<float>(FRAGMENT / 4, 0.25f));
    }
    // Objects drift and turn a little; a third of the fragment buffers change.
    void advance() {
        frame++;
        for (u32 d = 0; d < DRAWS; d++) {
            double a = 0.01 * (double)(frame + d), c = std::cos(a), s = std::sin(a);
            float* o = object[d].data();
            float blk[12] = {(float)c, (float)-s, 0, (float)(d % 50) + 0.01f * frame,
                             (float)s, (float)c,  0, (float)(d / 50), 0, 0, 1, 3};
            memcpy(o, blk, sizeof blk);
            for (u32 i = 12; i < OBJECT / 4; i++) o[i] = 0.5f + 0.001f * (float)i;
            if (d % 3 == 0)
                for (u32 i = 0; i < 8; i++) fragment[d][i] = 0.25f + 0.002f * (float)frame;
        }
        camera[3] = 0.02f * (float)frame;
    }
    void record() {
        interp_list_submitted(0x1000);
        for (u32 d = 0; d < DRAWS; d++) {
            interp_draw(0x1000 + d % 400, false);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, camera.data(), CAMERA, 0);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, object[d].data(), OBJECT, 0);
            interp_cbuf(INTERP_CBUF_FRAGMENT, 0, 0, fragment[d].data(), FRAGMENT, 0);
        }
    }
    void copy_reference(std::vector<u8>& dst) {
        u8* p = dst.data();
        for (u32 d = 0; d < DRAWS; d++) {
            memcpy(p, camera.data(), CAMERA), p += CAMERA;
            memcpy(p, object[d].data(), OBJECT), p += OBJECT;
            memcpy(p, fragment[d].data(), FRAGMENT), p += FRAGMENT;
        }
        benchmark::DoNotOptimize(dst.data());
    }
};

void warm(Scene& s) {
    interp_reset_for_test();
    interp_frame_end(true);
    interp_frame_rotate();
    for (int i = 0; i < 3; i++) {
        s.advance();
        s.record();
        interp_frame_end(true);
        interp_frame_rotate();
    }
}

void BM_ReferenceUniformCopy(benchmark::State& st) {
    Scene s;
    s.advance();
    std::vector<u8> dst((size_t)DRAWS * (CAMERA + OBJECT + FRAGMENT));
    for (auto _ : st) s.copy_reference(dst);
    st.SetBytesProcessed((i64)st.iterations() * (i64)dst.size());
}
BENCHMARK(BM_ReferenceUniformCopy)->Unit(benchmark::kMicrosecond);

void BM_RecordFrame(benchmark::State& st) {
    Scene s;
    warm(s);
    for (auto _ : st) {
        s.record();
        st.PauseTiming();
        interp_frame_end(false);
        interp_frame_rotate();
        g_interp_log = 1;
        st.ResumeTiming();
    }
}
BENCHMARK(BM_RecordFrame)->Unit(benchmark::kMicrosecond);

void BM_ReferenceKeySort(benchmark::State& st) {
    std::vector<u64> keys(DRAWS);
    for (auto _ : st) {
        for (u32 d = 0; d < DRAWS; d++) keys[d] = (0x1000 + d % 400) * 0x9e3779b97f4a7c15ull;
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
}
BENCHMARK(BM_ReferenceKeySort)->Unit(benchmark::kMicrosecond);

// Matching, comparing and the cut decision of one frame (interp_frame_end).
void BM_MatchFrame(benchmark::State& st) {
    Scene s;
    warm(s);
    for (auto _ : st) {
        st.PauseTiming();
        interp_frame_rotate();
        s.advance();
        s.record();
        st.ResumeTiming();
        benchmark::DoNotOptimize(interp_frame_end(true));
    }
}
BENCHMARK(BM_MatchFrame)->Unit(benchmark::kMicrosecond);

// One in-between's blend; bytes are the changed uniform data it wrote.
void BM_BlendImage(benchmark::State& st) {
    Scene s;
    warm(s);
    s.advance();
    s.record();
    if (!interp_frame_end(true)) {
        st.SkipWithError("the frame cannot blend");
        return;
    }
    interp_prepare(0.5f);
    u64 bytes = 0;
    const InterpTape* cur = interp_cur();
    for (u32 i = 0; i < cur->uniforms.count; i++)
        if (cur->uniforms.at[i].blend_off >= 0 && cur->uniforms.at[i].same_as < 0) bytes += cur->uniforms.at[i].size;
    float t = 0.25f;
    for (auto _ : st) {
        benchmark::DoNotOptimize(interp_prepare(t));
        t = t == 0.25f ? 0.75f : 0.25f;
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)bytes);
    st.counters["changed_kb"] = (double)bytes / 1024;
}
BENCHMARK(BM_BlendImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
