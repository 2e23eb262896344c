// Shader preparation and the per-draw pipeline key path on the test device (run under
// scripts/with-display.sh: lavapipe).
//
// Goals:
//   - preparation keeps the workers busy: wall time at most 1.15 x (sum of build times / workers),
//     reported as the counter "busy_ratio";
//   - pipe_key_fill plus the hash and lookup of its key: at most 200 ns per draw ("ns_per_draw" of
//     BM_KeyFillAndLookup, with the hash's own share beside it), and a plain 688-byte compare of
//     two keys from the same run for scale.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "plat/plat.h"
#include "tests/test_util.h"
#include "tests/translator/asm/maxwell_asm.h"

// Every program and pipeline build reports its time here (the slow-frame report's entry point).
std::atomic<u64> g_build_ns;
void slow_note_build(const char*, u64 ns) { g_build_ns += ns; }

namespace {

constexpr int PROGRAMS = 48;
constexpr int PIPES_PER_PROGRAM = 3;

void device_up() {
    static bool up = [] {
        static zvt::TempDir dir(nullptr, "zv_bench_pipes_");
        if (chdir(dir.path.c_str()) != 0) abort();
        setenv("YQVUZURA_SETTINGS", (dir / "zorvrecomp.ini").c_str(), 1);
        setenv("YQVUZURA_HIDDEN", "1", 1);
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        setenv("YQVUZURA_VK_NO_SPIRV_CACHE", "1", 1);
        ui_window_init();
        return true;
    }();
    (void)up;
}

struct Stage {
    std::vector<u8> bytes;
    u32 size;
};

// A vertex stage shaped like a game's: a transform by constant-buffer rows.
Stage vertex_stage(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    p.const_word(tag);
    p.op(ald(0, 0x80, 4));
    for (u8 r = 0; r < 4; r++) {
        p.op(fmul(8 + r, 0, cbuf(0, 16 * r)));
        p.op(ffma(8 + r, 1, cbuf(0, 64 + 16 * r), 8 + r));
        p.op(ffma(8 + r, 2, cbuf(0, 128 + 16 * r), 8 + r));
        p.op(ffma(8 + r, 3, cbuf(0, 192 + 16 * r), 8 + r));
    }
    p.op(ast(8, 0x70, 4));
    p.op(exit_());
    Image img = p.finish();
    return {img.bytes, img.size};
}

// A fragment stage with a run of arithmetic that differs per tag.
Stage fragment_stage(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    p.const_word(tag);
    for (u8 r = 0; r < 4; r++) p.op(mov32i(r, 0x3e000000u + (tag << 8) + r));
    for (int k = 0; k < 40; k++) p.op(ffma((u8)(k % 4), (u8)((k + 1) % 4), cbuf(0, 16 * (k % 16)), (u8)((k + 2) % 4)));
    p.op(exit_());
    Image img = p.finish();
    return {img.bytes, img.size};
}

std::string hex(u64 v) {
    char b[24];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
    return b;
}

void BM_PreparationKeepsTheWorkersBusy(benchmark::State& state) {
    device_up();
    static u32 round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Stage> vs, fs;
        std::vector<ShaderRec> recs;
        round++;
        for (int i = 0; i < PROGRAMS; i++) {
            vs.push_back(vertex_stage(round * 1000 + i));
            fs.push_back(fragment_stage(round * 1000 + i));
        }
        for (int i = 0; i < PROGRAMS; i++)
            for (int k = 0; k < PIPES_PER_PROGRAM; k++) {
                std::string line = "G vs=" + hex(shader_code_hash(vs[i].bytes.data(), vs[i].bytes.size())) +
                                   " fs=" + hex(shader_code_hash(fs[i].bytes.data(), fs[i].bytes.size())) +
                                   " a=2e s=10/0 c=25 m=f b=" + (k ? "1" : "0") + " B=" +
                                   (k ? std::string("000506050601010") + char('0' + k) : "") + " t=2 p=1";
                ShaderRec r;
                if (!shader_rec_parse(line.c_str(), &r)) abort();
                recs.push_back(r);
            }
        g_build_ns = 0;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        for (size_t j = 0; j < recs.size(); j++) {
            const Stage& v = vs[j / PIPES_PER_PROGRAM];
            const Stage& f = fs[j / PIPES_PER_PROGRAM];
            ShaderBlob b1{v.bytes.data(), (u32)v.bytes.size(), 0, 0, v.size, (u32)v.bytes.size() - v.size};
            ShaderBlob b2{f.bytes.data(), (u32)f.bytes.size(), 0, 0, f.size, (u32)f.bytes.size() - f.size};
            renderer_prepare(&recs[j], &b1, &b2);
        }
        while (renderer_prepare_pending()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double ideal = (double)g_build_ns.load() / 1e9 / pipe_workers_running();
        state.counters["busy_ratio"] = wall / ideal;
        state.counters["workers"] = pipe_workers_running();
    }
}
BENCHMARK(BM_PreparationKeepsTheWorkersBusy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct KeyPath {
    ShaderProgram* program;
    PrepTable table;
    u32 attrs[4] = {0x2e, 0x102e | (16u << 13), 0x25 | (32u << 13), 0x13};
    u32 streams[2][2] = {{48, 0}, {16, 1}};
    u32 nvn[8] = {37, 37, 0, 0, 0, 0, 0, 0};
    u32 vk[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    u8 blend[8][8] = {{0, 5, 6, 5, 6, 1, 1, 0}};
};

KeyPath* key_path() {
    static KeyPath* k = [] {
        device_up();
        KeyPath* kp = new KeyPath();
        Stage v = vertex_stage(7), f = fragment_stage(7);
        ShaderProgram* p = prog_new(false);
        p->vcode = v.bytes.data(), p->fcode = f.bytes.data();
        p->vsize = v.size, p->fsize = f.size;
        p->vopt.glsl = p->fopt.glsl = 1;
        if (!translate_program_now(p)) abort();
        kp->program = p;
        // A table as full as a game's: about 1,600 pipelines.
        static PipelineRecord recs[1600];
        for (int i = 0; i < 1600; i++) {
            PipeKeyInput in{kp->attrs, 3, kp->streams, 2, kp->nvn, (u32)i, 1, kp->blend, 0, 2, 1};
            pipe_key_fill(&recs[i].key, p, &in, kp->vk, 2, 0, 0, 1, nullptr);
            prep_put(&kp->table, pipe_key_hash(&recs[i].key), &recs[i]);
        }
        return kp;
    }();
    return k;
}

// The key path of a draw that misses its program's memo: fill, hash, lookup. Beside it, from the
// same run and thread CPU time: "hash_ns", the key's hash alone (its 43 pairs of words go through
// one chain of two dependent multiplies each, so its time is set by the multiplier's latency, not
// by the CPU's width: the floor of the path), "rest_ns" (fill and lookup) and the machine's load.
void BM_KeyFillAndLookup(benchmark::State& state) {
    constexpr int BATCH = 1000;
    KeyPath* k = key_path();
    u32 draw = 0;
    static PipelineKey held;
    PipeKeyInput hin{k->attrs, 3, k->streams, 2, k->nvn, 5, 1, k->blend, 0, 2, 1};
    pipe_key_fill(&held, k->program, &hin, k->vk, 2, 0, 0, 1, nullptr);
    u64 path_ns = 0, hash_ns = 0, n = 0;
    for (auto _ : state) {
        u64 t0 = plat_thread_cpu_ns();
        for (int i = 0; i < BATCH; i++) {
            PipeKeyInput in{k->attrs, 3, k->streams, 2, k->nvn, draw++ % 1600, 1, k->blend, 0, 2, 1};
            PipelineKey key;
            VertexInputDesc vid;
            pipe_key_fill(&key, k->program, &in, k->vk, 2, 0, 0, 1, &vid);
            benchmark::DoNotOptimize(prep_get(&k->table, pipe_key_hash(&key)));
        }
        u64 t1 = plat_thread_cpu_ns();
        for (int i = 0; i < BATCH; i++) {
            benchmark::DoNotOptimize(&held);
            benchmark::DoNotOptimize(pipe_key_hash(&held));
        }
        u64 t2 = plat_thread_cpu_ns();
        path_ns += t1 - t0, hash_ns += t2 - t1, n += BATCH;
    }
    state.counters["ns_per_draw"] = (double)path_ns / (double)n;
    state.counters["hash_ns"] = (double)hash_ns / (double)n;
    state.counters["rest_ns"] = (double)(path_ns - std::min(path_ns, hash_ns)) / (double)n;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_KeyFillAndLookup)->Unit(benchmark::kMicrosecond);

// The reference: comparing two whole keys byte for byte, the least any key lookup must do.
void BM_Reference688ByteCompare(benchmark::State& state) {
    static PipelineKey a{}, b{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        benchmark::DoNotOptimize(memcmp(&a, &b, sizeof a));
    }
}
BENCHMARK(BM_Reference688ByteCompare);

}  // namespace

BENCHMARK_MAIN();
