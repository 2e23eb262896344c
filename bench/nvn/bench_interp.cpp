// Frame interpolation on a game-shaped frame of 3,000 draws with about 2 MB of uniform data, the
// way a game's renderer hands them to the executor:
// - a shadow pass: 700 depth-only draws of the shadow casters (the light's camera, the object),
// - the main pass: 2,000 draws of 12 programs over 150 meshes (a draw's key is its program, mesh and
//   target, so instances of one mesh share a key), each with the camera, its object's 3x4 block and
//   extras, its material's fragment buffer (64 materials) and two texture entries of the material,
// - the interface: 300 draws with a small fragment buffer and nothing per object.
// Objects drift and turn a little every frame, the camera moves. In the reordered variants (/1) the
// main pass is sorted front to back by distance to the moving camera every frame, as games sort by
// depth, so draws change places and their keys' occurrences between frames.
// References in the same run: a plain copy of the same uniform bytes (the least an executor does with
// them) for recording and blending, and a sort of the frame's draw keys for matching. Goals: matching
// at most 0.5 ms, in draw order and reordered; blending at least 3 GB/s of changed data.
// BM_RecordFrame is the recording hooks alone; their share of the executor's CPU (goal: at most 5%)
// is bench_interp_exec's, and the spacing of presents bench_interp_space's. The machine's load is
// the "load" counter of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "bench/bench_load.h"
#include "nvn/interp/interp.h"
#include "nvn/interp/internal.h"
#include "nvn/objects.h"
#include "core/settings.h"

namespace {

constexpr u32 SHADOW_DRAWS = 700, MAIN_DRAWS = 2000, UI_DRAWS = 300;
constexpr u32 DRAWS = SHADOW_DRAWS + MAIN_DRAWS + UI_DRAWS;
constexpr u32 PROGRAMS = 12, MESHES = 150, MATERIALS = 64, TEXTURES_PER_MATERIAL = 2;
constexpr u32 CAMERA = 256, OBJECT = 192, MATERIAL = 256, UI_BYTES = 32;
constexpr u32 TEXTURE_SLOT = sizeof(NvnTextureSlot);

u64 mix(u64 x) {
    x = (x ^ (x >> 31)) * 0x7fb5d329728ea185ull;
    return (x ^ (x >> 27)) * 0x81dadef4bc2dd44dull;
}

struct Object {
    u32 mesh, material, program;
    float x, y, z;
};

struct Scene {
    bool reorder;
    u64 frame = 0;
    std::vector<float> camera = std::vector<float>(CAMERA / 4, 0.5f), light = std::vector<float>(CAMERA / 4, 0.75f);
    std::vector<Object> objects;
    std::vector<std::vector<float>> object_data, material_data, ui_data;
    std::vector<NvnTextureSlot> texture_pool;
    std::vector<u32> order;  // the main pass's objects in draw order
    u32 moved = 0;           // main-pass draws whose place changed since the last frame

    explicit Scene(bool reordered) : reorder(reordered) {
        u64 seed = 7;
        auto next = [&] { return (u32)((seed = mix(seed + 1)) >> 33); };
        for (u32 o = 0; o < MAIN_DRAWS; o++) {
            // Few meshes are common (rocks, grass), many are rare.
            u32 r = next() % 1000, mesh = (r * r / 1000) * MESHES / 1000;
            u32 material = (mesh * 7 + next() % 3) % MATERIALS;
            objects.push_back({mesh, material, material % PROGRAMS, (float)(next() % 2000) / 10 - 100,
                               (float)(next() % 200) / 10, (float)(next() % 2000) / 10 - 100});
        }
        object_data.assign(MAIN_DRAWS, std::vector<float>(OBJECT / 4, 0));
        material_data.assign(MATERIALS, std::vector<float>(MATERIAL / 4, 0.25f));
        ui_data.assign(UI_DRAWS, std::vector<float>(UI_BYTES / 4, 1.0f));
        texture_pool.assign(MATERIALS * TEXTURES_PER_MATERIAL, NvnTextureSlot{});
        for (u32 i = 0; i < texture_pool.size(); i++) {
            texture_pool[i].texture = reinterpret_cast<NvnTexture*>(0x7200000000ull + 0x1000ull * i);
            texture_pool[i].finalized_format = 1 + (i8)(i % 5);
        }
        order.resize(MAIN_DRAWS);
        std::iota(order.begin(), order.end(), 0u);
    }

    float cam_x() const { return 60.0f * std::cos(0.02f * (float)frame); }
    float cam_z() const { return 60.0f * std::sin(0.02f * (float)frame); }

    // Objects drift and turn a little; a few materials pulse; the camera circles the scene.
    void advance() {
        frame++;
        for (u32 d = 0; d < MAIN_DRAWS; d++) {
            double a = 0.01 * (double)(frame + d), c = std::cos(a), s = std::sin(a);
            Object& ob = objects[d];
            ob.x += 0.01f * (float)((d % 7) - 3);
            float* o = object_data[d].data();
            float blk[12] = {(float)c, (float)-s, 0, ob.x, (float)s, (float)c, 0, ob.y, 0, 0, 1, ob.z};
            memcpy(o, blk, sizeof blk);
            for (u32 i = 12; i < OBJECT / 4; i++) o[i] = 0.5f + 0.001f * (float)i;
        }
        for (u32 m = 0; m < MATERIALS; m += 4) material_data[m][0] = 0.25f + 0.002f * (float)frame;
        camera[3] = cam_x();
        camera[11] = cam_z();
        if (reorder) sort_by_depth();
    }

    void sort_by_depth() {
        std::vector<u32> before = order;
        float cx = cam_x(), cz = cam_z();
        std::vector<float> depth(MAIN_DRAWS);
        for (u32 d = 0; d < MAIN_DRAWS; d++) {
            float dx = objects[d].x - cx, dz = objects[d].z - cz;
            depth[d] = dx * dx + dz * dz;
        }
        std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return depth[a] < depth[b]; });
        moved = 0;
        for (u32 i = 0; i < MAIN_DRAWS; i++) moved += order[i] != before[i];
    }

    static u64 key(u32 pass, u32 program, u32 mesh) { return mix(((u64)pass << 40) ^ ((u64)program << 20) ^ mesh); }

    // Each pass is a list the executor runs as one submission, under its own contents tag.
    void submit(NvnCmdHandle list) {
        interp_source_tag(frame << 8 | list >> 12);
        interp_list_submitted(list);
    }

    void record() {
        submit(0x1000);
        for (u32 d = 0; d < SHADOW_DRAWS; d++) {
            interp_draw(key(0, 0, objects[d].mesh), true);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, light.data(), CAMERA, 0);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, object_data[d].data(), OBJECT, 0);
        }
        submit(0x2000);
        for (u32 o : order) {
            const Object& ob = objects[o];
            interp_draw(key(1, ob.program, ob.mesh), false);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, camera.data(), CAMERA, 0);
            interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, object_data[o].data(), OBJECT, 0);
            interp_cbuf(INTERP_CBUF_FRAGMENT, 0, 0, material_data[ob.material].data(), MATERIAL, 0);
            for (u32 t = 0; t < TEXTURES_PER_MATERIAL; t++)
                interp_texentry(1, t, &texture_pool[ob.material * TEXTURES_PER_MATERIAL + t], TEXTURE_SLOT);
        }
        submit(0x3000);
        for (u32 d = 0; d < UI_DRAWS; d++) {
            interp_draw(key(2, 13 + d % 3, d % 40), false);
            interp_cbuf(INTERP_CBUF_FRAGMENT, 0, 0, ui_data[d].data(), UI_BYTES, 0);
            interp_texentry(1, 0, &texture_pool[d % texture_pool.size()], TEXTURE_SLOT);
        }
    }

    u64 uniform_bytes() const {
        return (u64)SHADOW_DRAWS * (CAMERA + OBJECT) +
               (u64)MAIN_DRAWS * (CAMERA + OBJECT + MATERIAL + TEXTURES_PER_MATERIAL * TEXTURE_SLOT) +
               (u64)UI_DRAWS * (UI_BYTES + TEXTURE_SLOT);
    }

    void copy_reference(std::vector<u8>& dst) {
        u8* p = dst.data();
        auto put = [&p](const void* s, u32 n) { memcpy(p, s, n), p += n; };
        for (u32 d = 0; d < SHADOW_DRAWS; d++) put(light.data(), CAMERA), put(object_data[d].data(), OBJECT);
        for (u32 o : order) {
            put(camera.data(), CAMERA), put(object_data[o].data(), OBJECT);
            put(material_data[objects[o].material].data(), MATERIAL);
            for (u32 t = 0; t < TEXTURES_PER_MATERIAL; t++)
                put(&texture_pool[objects[o].material * TEXTURES_PER_MATERIAL + t], TEXTURE_SLOT);
        }
        for (u32 d = 0; d < UI_DRAWS; d++) put(ui_data[d].data(), UI_BYTES), put(&texture_pool[d % texture_pool.size()], TEXTURE_SLOT);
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

void counters(benchmark::State& st) { st.counters["load"] = bench_load(); }

void BM_ReferenceUniformCopy(benchmark::State& st) {
    Scene s(false);
    s.advance();
    std::vector<u8> dst(s.uniform_bytes());
    for (auto _ : st) s.copy_reference(dst);
    st.SetBytesProcessed((i64)st.iterations() * (i64)dst.size());
    counters(st);
}
BENCHMARK(BM_ReferenceUniformCopy)->Unit(benchmark::kMicrosecond);

void BM_RecordFrame(benchmark::State& st) {
    Scene s(st.range(0) != 0);
    warm(s);
    for (auto _ : st) {
        s.record();
        st.PauseTiming();
        interp_frame_end(false);
        interp_frame_rotate();
        g_interp_log = 1;
        s.advance();
        st.ResumeTiming();
    }
    counters(st);
}
BENCHMARK(BM_RecordFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The frame's draw keys sorted, as the least a matching by key does.
void BM_ReferenceKeySort(benchmark::State& st) {
    Scene s(false);
    std::vector<u64> keys(DRAWS);
    for (auto _ : st) {
        u32 k = 0;
        for (u32 d = 0; d < SHADOW_DRAWS; d++) keys[k++] = Scene::key(0, 0, s.objects[d].mesh);
        for (u32 o : s.order) keys[k++] = Scene::key(1, s.objects[o].program, s.objects[o].mesh);
        for (u32 d = 0; d < UI_DRAWS; d++) keys[k++] = Scene::key(2, 13 + d % 3, d % 40);
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    counters(st);
}
BENCHMARK(BM_ReferenceKeySort)->Unit(benchmark::kMicrosecond);

// Matching, comparing and the cut decision of one frame (interp_frame_end); /1 with the main pass
// sorted by depth every frame. Counters: the frames that could blend and the draws that changed
// place, in percent.
void BM_MatchFrame(benchmark::State& st) {
    Scene s(st.range(0) != 0);
    warm(s);
    u64 blendable = 0, frames = 0, moved = 0;
    for (auto _ : st) {
        st.PauseTiming();
        interp_frame_rotate();
        s.advance();
        s.record();
        moved += s.moved;
        st.ResumeTiming();
        bool ok = interp_frame_end(true);
        benchmark::DoNotOptimize(ok);
        blendable += ok;
        frames++;
    }
    st.counters["blendable_pct"] = frames ? 100.0 * (double)blendable / (double)frames : 0;
    st.counters["moved_pct"] = frames ? 100.0 * (double)moved / ((double)frames * MAIN_DRAWS) : 0;
    counters(st);
}
BENCHMARK(BM_MatchFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One in-between's blend; bytes are the changed uniform data it wrote.
void BM_BlendImage(benchmark::State& st) {
    Scene s(st.range(0) != 0);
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
    counters(st);
}
BENCHMARK(BM_BlendImage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
