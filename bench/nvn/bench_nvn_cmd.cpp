// Command recording against the same work done by hand, side by side in one run.
// Goals: a fixed record (a draw, as the game records thousands a frame) costs at most 25 ns
// (BM_FixedDrawRecord, absolute; BM_FixedVsHand reports "ratio" against zeroing and filling an
// 80-byte record by hand); payload copies (uniform updates and binding arrays of the sizes a game
// uses) run at 80% or more of memcpy's bandwidth: BM_PayloadVsMemcpy/<bytes> copies alternately
// through nvnCommandBufferUpdateUniformBuffer and through memcpy into the same kind of memory and
// reports "ratio" = memcpy time / recording time (1.0 = as fast as memcpy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "guest/code/cpu.h"
#include "guest/hle/hle.h"
#include "plat/plat.h"

namespace {

constexpr u64 GUEST = 0x7300000000ull;
constexpr u64 OBJECTS = GUEST;                 // pool builder, pool, command buffer, source data
constexpr u64 STORAGE = GUEST + 0x100000;      // command memory
constexpr u64 STORAGE_SIZE = 32ull << 20;      // recording restarts at its start when nearly full
constexpr u64 SOURCE = GUEST + 0x10000;        // the game's data to copy (up to 64 KiB)
constexpr u64 HAND = GUEST + 0x20000000;       // the by-hand side's memory, same size

struct Rec {
    alignas(16) GuestCpu cpu{};
    GuestFn draw = nullptr, update = nullptr, begin = nullptr, end = nullptr, add = nullptr, used = nullptr;
    u64 object = OBJECTS + 0x200, pool = OBJECTS + 0x100;
    bool ok = false;
    bool recording = false;

    Rec() {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) return;
        draw = hle_lookup_impl("nvnCommandBufferDrawArrays");
        update = hle_lookup_impl("nvnCommandBufferUpdateUniformBuffer");
        begin = hle_lookup_impl("nvnCommandBufferBeginRecording");
        end = hle_lookup_impl("nvnCommandBufferEndRecording");
        add = hle_lookup_impl("nvnCommandBufferAddCommandMemory");
        used = hle_lookup_impl("nvnCommandBufferGetCommandMemoryUsed");
        u64 builder = OBJECTS;
        call("nvnMemoryPoolBuilderSetDefaults", builder);
        call("nvnMemoryPoolBuilderSetStorage", builder, STORAGE, STORAGE_SIZE);
        call("nvnMemoryPoolInitialize", pool, builder);
        call("nvnCommandBufferInitialize", object, 0);
        for (u64 i = 0; i < 65536; i++) reinterpret_cast<u8*>(SOURCE)[i] = (u8)i;
        // Both sides write memory that is already there: first-touch page faults are not measured.
        memset(reinterpret_cast<void*>(STORAGE), 0, STORAGE_SIZE);
        memset(reinterpret_cast<void*>(HAND), 0, STORAGE_SIZE);
        restart();
        ok = draw && update;
    }
    void call(const char* name, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) {
        cpu.x[0] = a, cpu.x[1] = b, cpu.x[2] = c, cpu.x[3] = d;
        hle_lookup_impl(name)(&cpu);
    }
    // A fresh recording at the start of the storage, as a game reuses its command memory each frame.
    void restart() {
        cpu.x[0] = object;
        if (recording) end(&cpu);
        recording = true;
        cpu.x[0] = object, cpu.x[1] = pool, cpu.x[2] = 0, cpu.x[3] = STORAGE_SIZE;
        add(&cpu);
        cpu.x[0] = object;
        begin(&cpu);
    }
    bool nearly_full(u64 margin) {
        cpu.x[0] = object;
        used(&cpu);
        return cpu.x[0] + margin > STORAGE_SIZE - 4096;
    }
};

Rec& rec() {
    static Rec r;
    return r;
}

// One draw, its registers set as the game's call would leave them.
inline void record_draw(Rec& r, u64 i) {
    r.cpu.x[0] = r.object;
    r.cpu.x[1] = 4;
    r.cpu.x[2] = i;
    r.cpu.x[3] = 36;
    r.draw(&r.cpu);
}

// The same record built by hand: zero, header, seven slots, the two constant slots.
inline u8* hand_draw(u8* at, u64 i) {
    memset(at + 8, 0, 72);
    reinterpret_cast<u32*>(at)[0] = 37;
    reinterpret_cast<u32*>(at)[1] = 80;
    u64* s = reinterpret_cast<u64*>(at + 8);
    s[0] = 4, s[1] = i, s[2] = 36, s[4] = 0, s[5] = 1;
    benchmark::ClobberMemory();
    return at + 80;
}

void BM_FixedDrawRecord(benchmark::State& st) {
    Rec& r = rec();
    if (!r.ok) return st.SkipWithError("no guest range");
    u64 i = 0;
    r.restart();
    for (auto _ : st) {
        record_draw(r, i);
        if (++i % 100000 == 0 && r.nearly_full(80 * 100000)) r.restart();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FixedDrawRecord);

// "ratio": recording time over by-hand time, 10,000 draws a round (a busy frame).
void BM_FixedVsHand(benchmark::State& st) {
    Rec& r = rec();
    if (!r.ok) return st.SkipWithError("no guest range");
    constexpr u64 DRAWS = 10000;
    double recorded = 0, by_hand = 0;
    for (auto _ : st) {
        r.restart();
        u8* h = reinterpret_cast<u8*>(HAND);
        auto t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < DRAWS; i++) record_draw(r, i);
        auto t1 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < DRAWS; i++) h = hand_draw(h, i);
        auto t2 = std::chrono::steady_clock::now();
        recorded += std::chrono::duration<double>(t1 - t0).count();
        by_hand += std::chrono::duration<double>(t2 - t1).count();
    }
    st.counters["ns_per_record"] = recorded * 1e9 / ((double)st.iterations() * DRAWS);
    st.counters["ratio"] = recorded / by_hand;
}
BENCHMARK(BM_FixedVsHand);

// "ratio": memcpy time over recording time for payloads of the given size, alternating in short
// runs so both sides see the same machine.
void BM_PayloadVsMemcpy(benchmark::State& st) {
    Rec& r = rec();
    if (!r.ok) return st.SkipWithError("no guest range");
    const u64 bytes = (u64)st.range(0);
    const u64 stride = (bytes + 87) & ~7ull;
    const u64 run = (256 * 1024) / stride + 1;  // about 256 KiB a side: the caches hold both
    double recorded = 0, copied = 0;
    u64 copies = 0;
    r.restart();
    u8* h = reinterpret_cast<u8*>(HAND);
    for (auto _ : st) {
        if (r.nearly_full(run * stride)) {
            r.restart();
            h = reinterpret_cast<u8*>(HAND);
        }
        auto t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < run; i++) {
            r.cpu.x[0] = r.object, r.cpu.x[1] = 0x7400000000, r.cpu.x[2] = 65536, r.cpu.x[3] = 0;
            r.cpu.x[4] = bytes, r.cpu.x[5] = SOURCE;
            r.update(&r.cpu);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < run; i++) {
            memcpy(h + 80, reinterpret_cast<const void*>(SOURCE), bytes);
            benchmark::ClobberMemory();
            h += stride;
        }
        auto t2 = std::chrono::steady_clock::now();
        recorded += std::chrono::duration<double>(t1 - t0).count();
        copied += std::chrono::duration<double>(t2 - t1).count();
        copies += run;
    }
    st.SetBytesProcessed((i64)(copies * bytes));
    st.counters["ratio"] = copied / recorded;
}
// A 256-byte uniform update, a 14-buffer binding array's 224 bytes, 4 KiB and 64 KiB updates.
BENCHMARK(BM_PayloadVsMemcpy)->Arg(224)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
