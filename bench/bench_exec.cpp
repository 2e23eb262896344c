// The command-list interpreter's state records against plain copies of the same bytes, side by
// side in one run. Goal: a state record costs at most 20 ns. BM_StateRecords runs a list shaped
// like a game's per-draw state (bindings of uniform buffers and textures, a blend state, scissors,
// stencil values, viewports, depth ranges) and reports ns per record; BM_StateVsCopy reports
// "ratio" = interpreter time / time to copy every record's bytes with memcpy into a state-sized
// block (the floor any interpreter has to pay for reading the records).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/nvn/cmd_format.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/plat.h"

namespace {

constexpr u64 LIST = 0x7300000000ull;
constexpr u64 LIST_BYTES = 8ull << 20;
constexpr int GROUPS = 2000;  // per-draw groups of state records

struct Writer {
    u64 at = LIST;
    u32 records = 0;
    u8* rec(u32 op, u32 size, std::initializer_list<u64> slots) {
        u8* r = reinterpret_cast<u8*>(at);
        memset(r, 0, size);
        memcpy(r, &op, 4);
        memcpy(r + 4, &size, 4);
        u32 i = 1;
        for (u64 s : slots) memcpy(r + 8 * i++, &s, 8);
        at += size;
        records++;
        return r;
    }
};

struct List {
    bool ok = false;
    u32 records = 0;
    u64 bytes = 0;
    List() {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) return;
        memset(reinterpret_cast<void*>(LIST), 0, LIST_BYTES);
        Writer w;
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

}  // namespace

BENCHMARK_MAIN();
