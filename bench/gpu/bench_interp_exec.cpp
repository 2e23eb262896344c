// What frame-interpolation recording costs the executor, measured on the real executor in one run.
// Goal: recording adds at most 5% of the executing thread's CPU to a 3,000-draw frame with 2 MB of
// uniform data.
//
// The frame is shaped like a game's: a camera buffer bound once for the vertex stage, then 32
// materials drawn in turn (as games sort their draws by state), each binding its program (one of
// four), its blend and depth states, its two texture handles and its material buffer (256 bytes) for
// the fragment stage; per draw an object buffer (192 bytes, in a per-object slot) for the vertex
// stage. Every stage reads all rows of its buffers, so each draw hands the executor 704 bytes of
// uniforms (about 2.1 MB a frame). The stages do not sample the textures: a fragment stage that
// samples stalls lavapipe's queue here (the first submission does not finish in 10 s), so texture
// entries are in bench_interp's frame, not in this one. Each iteration runs the frame
// twice, recording off and then on (the mode switch the frame end flips), and times the executing
// thread's CPU for each; the GPU work and the frame end (matching) run outside the timed parts.
// Counters: "overhead_pct" = (on - off) / off in percent, the median over pairs of frames run side
// by side (the result), "off_us" and "on_us" the median frame of each mode, "recorded_draws" and
// "recorded_kb" (uniform data kept) of a recorded frame, "copy_floor_pct": the recorded frame's
// kept copies alone (same sources, sizes and blob layout, three blobs in turn as the tapes rotate),
// timed right after a frame with recording off, in percent of that frame: what keeping the copies
// costs by itself, besides the executor's own upload of the same bytes; and
// "load", the machine's load.
// Run under scripts/with-display.sh (lavapipe).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_load.h"
#include "bench/gpu/bench_device.h"
#include "bench/bench_list.h"
#include "nvn/interp/interp.h"
#include "nvn/interp/internal.h"
#include "nvn/cmd_format.h"
#include "nvn/objects.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"
#include "tests/gpu/pipes_test_util.h"

namespace {

constexpr u64 LIST = 0x7300000000ull;
constexpr u64 LIST_BYTES = 4ull << 20;
constexpr u64 PROGRAMS_AT = 0x7248000000ull;
constexpr u64 VERTICES = 0x7249000000ull;
constexpr u64 CAMERA = 0x7120000000ull;
constexpr u64 OBJECTS = 0x7100000000ull;
constexpr u64 MATERIALS_AT = 0x7110000000ull;
constexpr u32 CAMERA_BYTES = 256, OBJECT_BYTES = 192, MATERIAL_BYTES = 256;
constexpr u32 DRAWS = 3000, PROGRAMS = 4, MATERIALS = 32;
constexpr u32 OBJECT_SLOT = 2;  // per-object constants sit from slot 2 on, the camera in slot 0

// Reads the last word of every row of buffer cb, so the stage uses the whole buffer.
void read_rows(masm::Program& p, u8 cb, u32 bytes, u8 acc) {
    for (u32 row = 0; row < bytes / 16; row++) p.op(masm::fadd(acc, acc, masm::cbuf(cb, 16 * row + 12)));
}

// Vertex: the position moved by a sum over the camera and object rows, scaled per program.
masm::Image vertex_stage(u32 variant) {
    using namespace masm;
    Program vs(Program::Kind::Graphics);
    vs.op(ald(0, 0x80, 4));
    vs.op(mov32i(4, 0));
    read_rows(vs, 3, CAMERA_BYTES, 4);
    read_rows(vs, 3 + OBJECT_SLOT, OBJECT_BYTES, 4);
    vs.op(fmul32i(4, 4, 0x3a83126f + variant));  // about 0.001
    vs.op(fadd(0, 0, reg(4)));
    vs.op(ast(0, 0x70, 4));
    vs.op(exit_());
    return vs.finish();
}

// Fragment: a colour from the material rows (a different start per program).
masm::Image fragment_stage(u32 variant) {
    using namespace masm;
    Program fs(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    for (u8 r = 0; r < 4; r++) fs.op(mov32i(r, 0x3e800000 + (variant << 20)));
    read_rows(fs, 3, MATERIAL_BYTES, 0);
    fs.op(exit_());
    return fs.finish();
}

NvnProgram* program(u32 i) {
    u64 at = PROGRAMS_AT + 0x100000ull * i;
    auto* p = reinterpret_cast<NvnProgram*>(at);
    memset(p, 0, sizeof *p);
    pt::put_stage(p, NVN_STAGE_VERTEX, at + 0x1000, vertex_stage(i));
    pt::put_stage(p, NVN_STAGE_FRAGMENT, at + 0x40000, fragment_stage(i));
    return p;
}

void fill(u64 at, u32 bytes, float base) {
    float* f = reinterpret_cast<float*>(at);
    for (u32 i = 0; i < bytes / 4; i++) f[i] = base + 0.001f * (float)i;
}

void bind_uniform(BenchListWriter& w, u32 stage, u32 slot, u64 addr, u32 bytes) {
    const u64 range[2] = {addr, bytes};
    w.var(NVN_OP_UNIFORM_BUFFERS, range, sizeof range, {stage, slot, 1});
}

// The state a material binds before its draws.
void bind_material(BenchListWriter& w, NvnProgram* prog, u32 m) {
    w.rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)prog, 0x1F});
    u8 blend[8] = {0, (u8)(m & 1), 1, 0, 0, 0, 0, 0};
    w.var(NVN_OP_BLEND_STATE, blend, sizeof blend, {});
    u8 depth[8] = {(u8)(m & 1), 1, (u8)(1 + m % 3), 0, 0, 0, 0, 0};
    w.var(NVN_OP_DEPTH_STENCIL_STATE, depth, sizeof depth, {});
    const u64 handles[2] = {2ull * m, (2ull * m + 1) | 1ull << 20};
    w.var(NVN_OP_TEXTURES, handles, sizeof handles, {NVN_STAGE_FRAGMENT, 0, 2, 0, 0, 0, NVN_BIND_TEXTURE});
    bind_uniform(w, NVN_STAGE_FRAGMENT, 0, MATERIALS_AT + 256ull * m, MATERIAL_BYTES);
}

NvnCmdHandle frame() {
    static NvnCmdHandle h = [] {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) abort();
        memset(reinterpret_cast<void*>(LIST), 0, LIST_BYTES);
        NvnProgram* progs[PROGRAMS];
        for (u32 i = 0; i < PROGRAMS; i++) progs[i] = program(i);
        // Small triangles: lavapipe shades on the CPU, and the GPU work is not what is measured.
        const float tri[12] = {-0.001f, -0.001f, 0, 1, 0.001f, -0.001f, 0, 1, -0.001f, 0.001f, 0, 1};
        memcpy(reinterpret_cast<void*>(VERTICES), tri, sizeof tri);
        fill(CAMERA, CAMERA_BYTES, 0.5f);
        for (u32 d = 0; d < DRAWS; d++) fill(OBJECTS + 256ull * d, OBJECT_BYTES, 0.01f * (float)d);
        for (u32 m = 0; m < MATERIALS; m++) fill(MATERIALS_AT + 256ull * m, MATERIAL_BYTES, 0.25f + 0.01f * (float)m);
        BenchListWriter w(LIST);
        w.program_and_vertices(progs[0], VERTICES, 4096);
        bind_uniform(w, NVN_STAGE_VERTEX, 0, CAMERA, CAMERA_BYTES);
        for (u32 d = 0; d < DRAWS; d++) {
            // A material every 93 draws.
            if (d % (DRAWS / MATERIALS) == 0) {
                u32 m = d / (DRAWS / MATERIALS) % MATERIALS;
                bind_material(w, progs[m % PROGRAMS], m);
            }
            bind_uniform(w, NVN_STAGE_VERTEX, OBJECT_SLOT, OBJECTS + 256ull * d, OBJECT_BYTES);
            w.rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {NVN_DRAW_TRIANGLES, 0, 3, 0, 1});
        }
        w.rec(NVN_OP_END, NVN_CMD_BASE_SIZE, {});
        if (w.at - LIST > LIST_BYTES) abort();
        return (NvnCmdHandle)LIST;
    }();
    return h;
}

// The executing thread's CPU for one frame submitted with recording on or off; the GPU work and the
// frame end are not in it.
u64 run_frame(NvnCmdHandle list, bool record) {
    g_interp_log = record;
    u64 t0 = plat_thread_cpu_ns();
    backend_execute(list);
    u64 t1 = plat_thread_cpu_ns();
    interp_frame_end(false);
    interp_frame_rotate();
    vk_end_pass_at(0);
    renderer_flush();
    return t1 - t0;
}

// Copies the kept copies of a recorded frame's snapshots into dst at the same offsets (snapshots
// that share a copy, once); the thread's CPU ns.
u64 copy_snapshots(const std::vector<InterpUniform>& snaps, u8* dst) {
    u64 t0 = plat_thread_cpu_ns(), end = 0;
    for (const InterpUniform& u : snaps) {
        if (u.off < end) continue;
        memcpy(dst + u.off, reinterpret_cast<const void*>(u.src), u.size);
        end = u.off + u.size;
    }
    return plat_thread_cpu_ns() - t0;
}

// The middle of the samples: a frame the machine's other load slowed does not move it.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RecordingOverhead(benchmark::State& state) {
    // Recording keeps the command lists too, as it does when in-betweens are made.
    setenv("YQVUZURA_INTERP", "on", 1);
    NvnCmdHandle list = frame();
    bench_device_once("zv_bench_interp_exec_");
    build_wait_budget_set(60'000'000'000ull);
    st_defaults();
    // First sight: translation, pipeline build, and the tapes grown to the frame's size.
    for (int i = 0; i < 3; i++) run_frame(list, false), run_frame(list, true);
    const InterpTape* last = interp_prev();
    std::vector<InterpUniform> snaps(last->uniforms.count);
    for (u32 i = 0; i < last->uniforms.count; i++) snaps[i] = last->uniforms.at[i];
    std::vector<std::vector<u8>> blobs(3, std::vector<u8>(last->used));
    u32 next_blob = 0;
    std::vector<double> off, on, ratio, copy_floor;
    u64 recorded = 0, draws = 0;
    bool on_first = false;
    for (auto _ : state) {
        // Each order in turn, so neither mode always follows the other's GPU work.
        if (on_first) on.push_back((double)run_frame(list, true));
        off.push_back((double)run_frame(list, false));
        u8* blob = blobs[next_blob++ % 3].data();
        if (off.back() > 0) copy_floor.push_back((double)copy_snapshots(snaps, blob) / off.back());
        if (!on_first) on.push_back((double)run_frame(list, true));
        // The two frames of a pair ran side by side, under the same load from the rest of the machine.
        if (off.back() > 0) ratio.push_back(on.back() / off.back());
        const InterpTape* t = on_first ? interp_prev2() : interp_prev();
        recorded = t->used;
        draws = t->draws.count;
        on_first = !on_first;
    }
    double off_ns = median(off), on_ns = median(on);
    state.counters["off_us"] = off_ns / 1e3;
    state.counters["on_us"] = on_ns / 1e3;
    state.counters["overhead_pct"] = ratio.empty() ? 0 : 100.0 * (median(ratio) - 1);
    state.counters["copy_floor_pct"] = copy_floor.empty() ? 0 : 100.0 * median(copy_floor);
    state.counters["recorded_draws"] = (double)draws;
    state.counters["recorded_kb"] = (double)recorded / 1024;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_RecordingOverhead)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
