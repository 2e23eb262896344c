// Storage snapshots on a real device: the edge cases of the state machine and its exact log lines.
// Snapshots, GPU overlap and the write watch are decided once per process, so each configuration
// runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/gmem/gmem.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "tests/gpu/gmem_test_util.h"

// The executor, pools and present path as this test scripts them.
namespace {
u64 g_frame = 1;
u32 g_pool_flags = 0;
int g_cs_class = -1;
}  // namespace
u64 renderer_exec_frame() { return g_frame; }
u32 nvn_pool_flags_at(u64) { return g_pool_flags; }
int snap_cs_class(int) { return g_cs_class; }

namespace {

using zvt::count_of;
using zvt::heap_words;

constexpr u64 HEAP = 64ull << 20;  // the ring starts right after it
constexpr u64 RING = GMEM_BASE + HEAP;
constexpr int COMPUTE = GMEM_STAGE_COMPUTE;

// Binds one range at slot 0 of the stage; returns the address shaders read.
u64 bind(int stage, u64 offset, u64 len) {
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    sb[0] = {GMEM_BASE + offset, len};
    snap_apply(stage, 1, sb);
    return snap_effective(stage, sb)[0].address;
}

bool in_ring(u64 a) { return a >= RING && a < RING + (16ull << 20); }

const std::vector<std::pair<const char*, const char*>> k_probe_env = {
    {"YQVUZURA_OVERLAP_SNAP", "1"}, {"YQVUZURA_OVERLAP_WATCH", "0"}, {"YQVUZURA_GPU_OVERLAP", "1"}};

void run_probe_cases(const std::string& dir) {
    zvt::gmem_child_bring_up(k_probe_env, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    CHILD_EXPECT(snap_on(), "snapshots on");
    CHILD_EXPECT(gmem_heap_limit() == HEAP + (16ull << 20), "the imported heap reaches the ring's end");

    // A compute range bound twice in one frame shares one copy.
    u64 copies = g_rstat.stat_snap_copies.load();
    u64 c1 = bind(COMPUTE, 0x10000, 4096);
    u64 c2 = bind(COMPUTE, 0x10000, 4096);
    CHILD_EXPECT(in_ring(c1) && c1 == c2, "one copy: %llx %llx", (unsigned long long)c1, (unsigned long long)c2);
    CHILD_EXPECT(g_rstat.stat_snap_copies.load() - copies == 1, "copies made: %llu",
                 (unsigned long long)(g_rstat.stat_snap_copies.load() - copies));

    // Unchanged next frame: back to reading in place, and without the write watch it stays there
    // until it is stale (unused for 601 frames), when it is probed again.
    g_frame = 2;
    CHILD_EXPECT(bind(COMPUTE, 0x10000, 4096) == GMEM_BASE + 0x10000, "unchanged: in place");
    g_frame = 3;
    heap_words(0x10000)[7] = 0x77;
    CHILD_EXPECT(bind(COMPUTE, 0x10000, 4096) == GMEM_BASE + 0x10000, "in place until stale");

    // A remade compute snapshot keeps the GPU's bytes where the CPU did not write.
    g_frame = 4;
    u64 first = bind(COMPUTE, 0x20000, 1024);
    memset((void*)(uintptr_t)first, 0xAB, 16);               // the GPU wrote bytes 0-15 of the copy
    g_frame = 5;
    heap_words(0x20000)[100] = 0xC0FFEE;                       // the CPU wrote word 100
    ((u8*)(uintptr_t)(GMEM_BASE + 0x20000))[3] = 0x5A;       // and byte 3, which the GPU wrote too
    u64 remade = bind(COMPUTE, 0x20000, 1024);
    const u8* r = (const u8*)(uintptr_t)remade;
    CHILD_EXPECT(remade && remade != first, "a new copy");
    if (remade) {
        CHILD_EXPECT(r[0] == 0xAB && r[15] == 0xAB, "the GPU's bytes kept");
        CHILD_EXPECT(r[3] == 0x5A, "the CPU's byte wins: %02x", r[3]);
        CHILD_EXPECT(((const u32*)r)[100] == 0xC0FFEE, "the CPU's word");
    }

    // 4 MiB is snapshotted, 4 MiB + 1 byte is read in place.
    g_frame = 6;
    CHILD_EXPECT(in_ring(bind(0, 0x100000, 4ull << 20)), "4 MiB copied");
    CHILD_EXPECT(bind(0, 0x100000, (4ull << 20) + 1) == GMEM_BASE + 0x100000, "4 MiB + 1 in place");

    // A draw range of a CPU-written pool of at most 64 KiB is copied each bind, without an entry.
    g_pool_flags = 0x12;
    u64 a = bind(1, 0x600000, 64 << 10), b = bind(1, 0x600000, 64 << 10);
    CHILD_EXPECT(in_ring(a) && in_ring(b) && a != b, "two one-shot copies");
    CHILD_EXPECT(!snap_entry(GMEM_BASE + 0x600000, 64 << 10), "no entry");
    CHILD_EXPECT(in_ring(bind(1, 0x700000, (64 << 10) + 1)), "64 KiB + 1 copied");
    CHILD_EXPECT(snap_entry(GMEM_BASE + 0x700000, (64 << 10) + 1) != nullptr, "64 KiB + 1 has an entry");
    // Pools the CPU cannot write are read in place.
    g_pool_flags = 0x1;
    CHILD_EXPECT(bind(1, 0x800000, 4096) == GMEM_BASE + 0x800000, "a GPU-only pool");
    g_pool_flags = 0;
    g_frame = 604;
    CHILD_EXPECT(in_ring(bind(COMPUTE, 0x10000, 4096)), "stale: probed again with a copy");

    std::string log = tap.take();
    const char* const k_lines[] = {
        "[vk] storage buffers the CPU rewrites: copies at 7244000000 (16 MB ring after the game's heap)\n",
        "[snap] 7240010000+4096 new: probe (compute bind, frame 1)\n",
        "[snap] 7240010000+4096 probe -> in place (unchanged) (compute bind, frame 2)\n",
        "[snap] 7240010000+4096 probe again (level / unused) (compute bind, frame 604)\n",
        "[snap] 7240020000+1024 probe -> copy (the CPU rewrote it) (compute bind, frame 5)\n",
        "[snap] 7240020000+1024 remade: 15 bytes of the GPU's kept (frame 5)\n",
        "[snap] 7240100000+4194304 new: copy (a draw's storage read) (draw bind, frame 6)\n",
        "[vk] storage range 7240100000+4194305 too large for a snapshot: read in place\n",
        "[snap] 7240700000+65537 new: copy (a draw's storage read) (draw bind, frame 6)\n",
    };
    for (const char* line : k_lines) CHILD_EXPECT(count_of(log, line) == 1, "log line %s", line);
    zvt::child_end();
}

void run_eviction(const std::string& dir) {
    zvt::gmem_child_bring_up(k_probe_env, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    for (int i = 0; i < 512; i++) {
        g_frame = i == 1 ? 5 : 10 + (u64)i;  // the second range is bound longest ago
        bind(0, 0x100000 + 4096 * (u64)i, 4096);
    }
    CHILD_EXPECT(snap_entries() == 512, "a full table: %d", snap_entries());
    g_frame = 600;
    bind(0, 0x400000, 4096);
    CHILD_EXPECT(snap_entries() == 512, "still full");
    CHILD_EXPECT(!snap_entry(GMEM_BASE + 0x101000, 4096), "the range bound longest ago is gone");
    CHILD_EXPECT(snap_entry(GMEM_BASE + 0x100000, 4096) && snap_entry(GMEM_BASE + 0x400000, 4096), "the rest stay");
    std::string log = tap.take();
    CHILD_EXPECT(count_of(log, "[snap] 7240101000+4096 evicted (table full, bound longest ago) (draw bind, frame 600)\n") == 1,
                 "eviction line");
    zvt::child_end();
}

void run_off(const std::string& dir) {
    zvt::gmem_child_bring_up({}, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    CHILD_EXPECT(bind(0, 0x10000, 4096) == GMEM_BASE + 0x10000, "in place");
    CHILD_EXPECT(bind(COMPUTE, 0x10000, 4096) == GMEM_BASE + 0x10000, "in place");
    std::string log = tap.take();
    CHILD_EXPECT(count_of(log, "[vk] storage snapshots off: the game maps its memory anywhere in the window\n") == 1,
                 "the off line once");
    zvt::child_end();
}

void run_write_watch(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_OVERLAP_SNAP", "1"}}, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    CHILD_EXPECT(watch_on(), "the write watch works here");
    const u64 off = 0x40000;
    g_frame = 1;
    CHILD_EXPECT(bind(COMPUTE, off, 8192) == GMEM_BASE + off, "new: in place");
    u64 switched = 0;
    for (g_frame = 2; g_frame <= 40 && !switched; g_frame++) {
        heap_words(off)[g_frame] = (u32)g_frame;  // the CPU writes the range's own page every frame
        if (bind(COMPUTE, off, 8192) != GMEM_BASE + off) switched = g_frame;
    }
    CHILD_EXPECT(switched == 32, "copied once the writes kept coming for 30 frames: frame %llu",
                 (unsigned long long)switched);
    std::string log = tap.take();
    CHILD_EXPECT(count_of(log, "[vk] storage write watch on (compute-bound ranges copied once the OS's page write "
                               "tracking sees a CPU write; no page protection)\n") == 1,
                 "watch line");
    CHILD_EXPECT(count_of(log, "[snap] 7240040000+8192 new: in place, CPU writes tracked (compute bind, frame 1)\n") == 1,
                 "new line");
    CHILD_EXPECT(count_of(log, "[snap] 7240040000+8192 -> copy (CPU writes keep coming on its own pages: a page wholly "
                               "its own; use not known yet) (compute bind, frame 32)\n") == 1,
                 "switch line");
    zvt::child_end();
}

void run_bind_log(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_LOG_BINDS", "1"}}, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    g_pool_flags = 0x10;
    g_frame = 119;
    bind(0, 0x10000, 4096);
    bind(0, 0x10000, 4096);
    bind(COMPUTE, 0x20000, 2048);
    bind_note(0, GMEM_BASE + 0x30000, 1024);
    bind_note(1, GMEM_BASE - 64, 64);  // below the window: ignored
    g_frame = 120;
    bind(0, 0x10000, 4096);  // nothing rewritten: no report for frame 119
    heap_words(0x10000)[3] ^= 1;
    g_frame = 121;
    bind(0, 0x10000, 4096);
    std::string log = tap.take();
    CHILD_EXPECT(count_of(log, "[binds] frame 119") == 0, "a quiet frame not a multiple of 120");
    CHILD_EXPECT(count_of(log, "[race] frame 120 storage 7240010000+4096 pool flags 0x10\n") == 1, "race line");
    CHILD_EXPECT(count_of(log, "[binds] frame 120: vertex 0 KB (0 KB distinct, 0 binds), index 0 KB (0), storage 4 KB "
                               "(4, 1), compute 0 KB (0) | in CPU-writable pools: 0/0/4/0 KB | rewritten since: vertex "
                               "0 KB/0, index 0 KB/0, storage 4 KB/1, compute 0 KB/0\n") == 1,
                 "binds line");
    zvt::child_end();
}

struct Scenario {
    const char* what;
    void (*run)(const std::string& dir);
};
const Scenario k_scenarios[] = {
    {"probe, copies, limits and pools", run_probe_cases},
    {"the 513th range evicts the one bound longest ago", run_eviction},
    {"snapshots off without the switch", run_off},
    {"the write watch copies a range the CPU keeps writing", run_write_watch},
    {"bound ranges the CPU rewrote", run_bind_log},
};

}  // namespace

TEST(GmemSnapDisplay, TheSnapshotStateMachineFollowsItsEdgeCasesWithItsLogLines) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const Scenario& s : k_scenarios) {
        SCOPED_TRACE(s.what);
        zvt::TempDir dir(nullptr, "zv_snap_");
        ASSERT_FALSE(dir.path.empty());
        EXPECT_EXIT(s.run(dir.path), ::testing::ExitedWithCode(0), "");
    }
}
