// The command-list interpreter's state records against plain copies of the same bytes, side by
// side in one run. Goal: a state record costs at most 20 ns. BM_StateRecords runs a list shaped
// like a game's per-draw state (bindings of uniform buffers and textures, a blend state, scissors,
// stencil values, viewports, depth ranges) and reports ns per record; BM_StateVsCopy reports
// "ratio" = interpreter time / time to copy every record's bytes with memcpy into a state-sized
// block (the floor any interpreter has to pay for reading the records). BM_StageSetReuse builds a
// vertex-stage set shaped like a game's (driver block, two NVN uniform buffers, scale and tint
// blocks) whose contents stay the same, as the draws of one material do, and reports ns per
// stage_set on the reuse path (goal: at most 500 ns) and "ratio" against one vk_transient_copy of
// the driver block (the least a fresh set would upload).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/cmd_format.h"
#include "bench/gpu/bench_device.h"
#include "bench/bench_list.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"

namespace {

constexpr u64 LIST = 0x7300000000ull;
constexpr u64 LIST_BYTES = 8ull << 20;
constexpr int GROUPS = 2000;  // per-draw groups of state records


struct List {
    bool ok = false;
    u32 records = 0;
    u64 bytes = 0;
    List() {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) return;
        memset(reinterpret_cast<void*>(LIST), 0, LIST_BYTES);
        BenchListWriter w(LIST);
        for (int g = 0; g < GROUPS; g++) {
            u8* u = w.rec(NVN_OP_UNIFORM_BUFFERS, 96, {NVN_STAGE_VERTEX, 3, 1});
            u64 range[2] = {0x7100000000ull + 256 * (u64)g, 256};
            memcpy(u + NVN_CMD_PAYLOAD_AT, range, 16);
            u8* f = w.rec(NVN_OP_UNIFORM_BUFFERS, 96, {NVN_STAGE_FRAGMENT, 3, 1});
            memcpy(f + NVN_CMD_PAYLOAD_AT, range, 16);
            u8* t = w.rec(NVN_OP_TEXTURES, 112, {NVN_STAGE_FRAGMENT, 0, 4, 0, 0, 0, NVN_BIND_TEXTURE});
            u64 handles[4] = {(u64)g, (u64)g + 1, (u64)g + 2, (u64)g + 3};
            memcpy(t + NVN_CMD_PAYLOAD_AT, handles, 32);
            u8* b = w.rec(NVN_OP_BLEND_STATE, 88, {});
            b[NVN_CMD_PAYLOAD_AT] = (u8)(g & 7);
            u8* s = w.rec(NVN_OP_SCISSORS, 96, {0, 1});
            i32 sc[4] = {0, 0, 1280, 720};
            memcpy(s + NVN_CMD_PAYLOAD_AT, sc, 16);
            u8* v = w.rec(NVN_OP_VIEWPORTS, 96, {0, 1});
            float vp[4] = {0, 0, 1280, 720};
            memcpy(v + NVN_CMD_PAYLOAD_AT, vp, 16);
            u8* d = w.rec(NVN_OP_DEPTH_RANGES, 88, {0, 1});
            float dr[2] = {0, 1};
            memcpy(d + NVN_CMD_PAYLOAD_AT, dr, 8);
            w.rec(NVN_OP_STENCIL, 80, {3, 0x80, 0, 0, 0, 0, NVN_STENCIL_REF});
        }
        w.rec(NVN_OP_END, 80, {});
        records = w.records;
        bytes = w.at - LIST;
        ok = true;
    }
};

List& list() {
    static List l;
    return l;
}

// Every record copied whole into a block the size of the executor state, as the floor.
void copy_records(u8* sink, u64 sink_size) {
    const u8* r = reinterpret_cast<const u8*>(LIST);
    u64 at = 0;
    for (;;) {
        u32 op, size;
        memcpy(&op, r, 4);
        memcpy(&size, r + 4, 4);
        if (op == NVN_OP_END) break;
        memcpy(sink + at, r + NVN_CMD_PAYLOAD_AT, size - NVN_CMD_PAYLOAD_AT);
        at = (at + 64) % (sink_size - 512);
        r += size;
    }
    benchmark::DoNotOptimize(sink);
}

void BM_StateRecords(benchmark::State& state) {
    List& l = list();
    if (!l.ok) {
        state.SkipWithError("guest range unavailable");
        return;
    }
    st_defaults();
    for (auto _ : state) exec_list(LIST, 0);
    state.SetItemsProcessed(state.iterations() * l.records);
    state.counters["ns_per_record"] =
        benchmark::Counter((double)l.records * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StateRecords);

void BM_StateVsCopy(benchmark::State& state) {
    List& l = list();
    if (!l.ok) {
        state.SkipWithError("guest range unavailable");
        return;
    }
    std::vector<u8> sink(sizeof(ExecState));
    using clock = std::chrono::steady_clock;
    double interp = 0, copy = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        exec_list(LIST, 0);
        auto t1 = clock::now();
        copy_records(sink.data(), sink.size());
        auto t2 = clock::now();
        interp += std::chrono::duration<double>(t1 - t0).count();
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = copy > 0 ? interp / copy : 0;
    state.counters["records"] = l.records;
}
BENCHMARK(BM_StateVsCopy);

void device_once() { bench_device_once("zv_bench_exec_"); }

void BM_StageSetReuse(benchmark::State& state) {
    if (!list().ok) {
        state.SkipWithError("guest range unavailable");
        return;
    }
    device_once();
    ShaderProgram* p = prog_new(false);
    const ReflectedBinding bindings[] = {
        {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC}, {0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
        {0, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},         {0, 18, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 19, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
    };
    memcpy(p->bindings, bindings, sizeof bindings);
    p->nbindings = 5;
    p->dyn_uniform = 1;
    VkDescriptorSetLayout layout = vk_set_layout(p->bindings, p->nbindings, 0, VK_SHADER_STAGE_VERTEX_BIT);
    XlatResult xr{};
    xr.cb_size[0] = 512;
    xr.cb_size[3] = 256;
    xr.cb_size[4] = 1024;
    st_defaults();
    st.uniform[NVN_STAGE_VERTEX][0] = {0x7100000000ull, 256};
    st.uniform[NVN_STAGE_VERTEX][1] = {0x7100001000ull, 1024};
    u32 offsets[4];
    u32 count = 0;
    StageSetArgs a{p, layout, 0, NVN_STAGE_VERTEX, &xr, nullptr, nullptr, {0, 0, 0}, offsets, &count, nullptr};
    u8 block[STAGE_DRIVER_MAX] = {};
    using clock = std::chrono::steady_clock;
    double sets = 0, copies = 0;
    u64 n = 0;
    for (auto _ : state) {
        // A submission's worth of draws, then the ring is handed back.
        auto t0 = clock::now();
        for (int i = 0; i < 1000; i++) {
            count = 0;
            benchmark::DoNotOptimize(stage_set(a));
        }
        auto t1 = clock::now();
        for (int i = 0; i < 1000; i++) benchmark::DoNotOptimize(vk_transient_copy(block, 512, 256));
        auto t2 = clock::now();
        sets += std::chrono::duration<double>(t1 - t0).count();
        copies += std::chrono::duration<double>(t2 - t1).count();
        n += 1000;
        state.PauseTiming();
        vk_upload_cmd();
        renderer_flush();
        state.ResumeTiming();
    }
    state.counters["ns_per_set"] = n ? sets * 1e9 / (double)n : 0;
    state.counters["ratio"] = copies > 0 ? sets / copies : 0;
    StageSetStats s = stage_set_stats();
    state.counters["reused_share"] = (double)s.sets_reused / (double)(s.sets_reused + s.sets_new);
}
BENCHMARK(BM_StageSetReuse);

}  // namespace

BENCHMARK_MAIN();
