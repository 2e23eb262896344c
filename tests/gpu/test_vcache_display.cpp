// Where a draw's vertex and index data are bound from, in each way guest memory reaches the GPU
// (a child process per mode, since the mode is decided once per process), and the pure rules of
// the vertex cache and the replays' geometry copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "guest/kernel/kernel.h"
#include "gpu/device/device.h"
#include "gpu/draw/draw.h"
#include "gpu/exec/exec.h"
#include "gpu/interp/geo_copy.h"
#include "gpu/gmem/gmem.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "gpu/gmem/vcache.h"
#include "tests/gpu/gmem_test_util.h"
#include "tests/test_util.h"

namespace {

constexpr u64 HEAP = 64ull << 20;
constexpr u64 CHUNK = 16ull << 20;

VkBuffer fake_buffer(uintptr_t n) { return reinterpret_cast<VkBuffer>(n); }

// ---- Pure rules -------------------------------------------------------------------------------------

TEST(Vcache, TheEntryRetiredForRoomIsTheOneUsedLongestAgoButNeverOneOfTheSubmissionBeingRecorded) {
    struct Case {
        const char* what;
        u64 last[4];     // last submission per entry; ~0: free
        u64 s;
        int want;
    };
    const Case k_cases[] = {
        {"the smallest last submission", {7, 3, 9, 5}, 10, 1},
        {"ties go to the lowest index", {4, 2, 2, 8}, 10, 1},
        {"free entries are skipped", {~0ull, 6, ~0ull, 4}, 10, 3},
        {"entries of submission s stay", {10, 10, 10, 10}, 10, -1},
        {"nothing used", {~0ull, ~0ull, ~0ull, ~0ull}, 10, -1},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        VcEntry tab[4] = {};
        for (int i = 0; i < 4; i++) {
            if (c.last[i] == ~0ull) continue;
            tab[i].rec.buffer = fake_buffer((uintptr_t)(i + 1));
            tab[i].last_seq = c.last[i];
        }
        EXPECT_EQ(vc_oldest(tab, 4, c.s), c.want);
    }
}

TEST(GeoCopy, AReplayFindsItsRangeOnlyWithinThirtyTwoEntriesAheadOfWhereItIs) {
    IvCopy log[40] = {};
    for (u32 i = 0; i < 40; i++) log[i] = IvCopy{0x7240000000ull + 0x100 * i, 48, 256ull * i, 0};
    log[35] = IvCopy{0x7250000000ull, 48, 0, 1};
    EXPECT_EQ(iv_find(log, 40, 0, log[3].addr, 48), 3);
    EXPECT_EQ(iv_find(log, 40, 0, log[3].addr, 36), -1) << "the length must match too";
    EXPECT_EQ(iv_find(log, 40, 4, log[3].addr, 48), -1) << "behind the replay's position";
    EXPECT_EQ(iv_find(log, 40, 0, 0x7250000000ull, 48), -1) << "36 entries ahead";
    EXPECT_EQ(iv_find(log, 40, 4, 0x7250000000ull, 48), 35) << "31 entries ahead";
    EXPECT_EQ(iv_find(log, 30, 4, 0x7250000000ull, 48), -1) << "not past the end";
}

TEST(GeoCopy, RangesAbove64KiBAreKeptOnlyFromPoolsTheCpuWritesAndTheGpuReadsUncached) {
    struct Case {
        u64 len;
        u32 flags;
        bool want;
    };
    const Case k_cases[] = {
        {64 << 10, 0x80000000u, true},  {(64 << 10) + 1, 0x80000000u, false}, {(64 << 10) + 1, 0x12, true},
        {1 << 20, 0x12 | 0x100, true},  {1 << 20, 0x13, false},               {1 << 20, 0x22, false},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.len);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(iv_wanted(c.len, c.flags), c.want);
    }
}

// ---- Binding in place, per mode ------------------------------------------------------------------

// The bytes at offset off of buf, read back through the GPU.
u32 gpu_word(VkBuffer buf, u64 off) {
    TransientAlloc rb = vk_readback(16);
    VkBufferCopy r{off, rb.offset, 4};
    rec_vkCmdCopyBuffer(vk_cmd(), buf, rb.buffer, 1, &r);
    renderer_flush();
    u32 v;
    memcpy(&v, rb.mapped, 4);
    return v;
}

void run_chunks(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_VK_VCACHE", "0"}}, dir, HEAP);
    VkBuffer buf;
    u64 off;
    // The last bytes of chunk 1 are bound from its own import; one byte more reaches chunk 2.
    CHILD_EXPECT(guest_direct(0, GMEM_BASE + 2 * CHUNK - 64, 64, &buf, &off), "inside chunk 1");
    CHILD_EXPECT(buf == gc_chunk(1).buffer && off == CHUNK - 64, "chunk 1 at %llx", (unsigned long long)off);
    CHILD_EXPECT(!guest_direct(0, GMEM_BASE + 2 * CHUNK - 64, 65, &buf, &off), "across the chunk boundary");
    CHILD_EXPECT(!guest_direct(1, GMEM_BASE + HEAP - 16, 32, &buf, &off), "past the mapped heap");
    CHILD_EXPECT(!guest_direct(0, 0x7100000000ull, 64, &buf, &off), "below the heap");
    zvt::child_end();
}

void run_one_buffer(const std::string& dir) {
    zvt::gmem_child_bring_up(
        {{"YQVUZURA_VK_GMEM_LAZY", "0"}, {"YQVUZURA_VK_GMEM_CHUNK_MB", "0"}, {"YQVUZURA_VK_VCACHE", "0"}}, dir, HEAP);
    VkBuffer buf;
    u64 off;
    const u64 later = GMEM_BASE + HEAP + 0x1000;
    CHILD_EXPECT(!guest_direct(0, later, 64, &buf, &off), "beyond the heap the game mapped");
    // The game maps more: the whole-heap import grows at the next bind beyond its end.
    window_mapped(GMEM_BASE + HEAP, HEAP);
    CHILD_EXPECT(guest_direct(0, later, 64, &buf, &off), "after the heap grew");
    CHILD_EXPECT(buf == gmem_info().buffer && off == HEAP + 0x1000, "heap offset %llx", (unsigned long long)off);
    // A reboot of the game drops the import; the next bind makes it again for the same heap.
    renderer_flush();
    vk_exec_reset();
    CHILD_EXPECT(guest_direct(0, later, 64, &buf, &off) && off == HEAP + 0x1000, "after the reset");
    zvt::child_end();
}

void run_cache(const std::string& dir) {
    zvt::gmem_child_bring_up({}, dir, HEAP);
    VkBuffer buf, again;
    u64 off;
    const u64 a = GMEM_BASE + 0x200010;
    CHILD_EXPECT(guest_direct(0, a, 100, &buf, &off), "bound");
    CHILD_EXPECT(buf != gc_chunk(0).buffer && off == 0x10, "from a cache entry at its page offset");
    renderer_flush();
    CHILD_EXPECT(guest_direct(0, a + 8, 92, &again, &off) && again == buf && off == 0x18, "the same pages");
    CHILD_EXPECT(!vcache_lookup(GMEM_BASE, VC_LOOKUP_MAX + 1, &buf, &off), "above 64 MiB");
    CHILD_EXPECT(!vcache_lookup(GMEM_BASE + HEAP - 16, 32, &buf, &off), "past the mapped heap");
    // A reboot of the game empties the cache.
    renderer_flush();
    vk_exec_reset();
    CHILD_EXPECT(vcache_stats().entries == 0 && vcache_stats().bytes == 0, "emptied");
    zvt::child_end();
}

void run_copies(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_VK_NO_HOST_IMPORT", "1"}}, dir, HEAP);
    VkBuffer buf;
    u64 off;
    const u64 s = GMEM_BASE + 0x300000;
    CHILD_EXPECT(!guest_direct(0, s + 64, 64, &buf, &off), "no copy slot holds it");
    // A dispatch storing into [s, s + 4096) gets a copy slot.
    zvt::heap_words(0x300040)[0] = 0xC0DE0001u;
    SbufRange one[GMEM_SBUF_SLOTS] = {};
    one[0] = {s, 4096};
    u8 table[GMAP_BYTES];
    VkCommandBuffer cb = vk_cmd();
    gmir_table(GMEM_STAGE_COMPUTE, true, cb, one, nullptr, table);
    gmir_after_dispatch(cb);
    renderer_flush();
    const u32* t = (const u32*)table;
    u64 slot_at = 4ull * t[2];
    CHILD_EXPECT(!guest_direct(0, s + 4000, 200, &buf, &off), "sticking out of the slot");
    // The CPU writes the range after the slot was made: the bind carries the change into the copy.
    zvt::heap_words(0x300040)[0] = 0xC0DE0002u;
    CHILD_EXPECT(guest_direct(0, s + 64, 64, &buf, &off), "inside the slot");
    CHILD_EXPECT(buf == gmir_buffer() && off == slot_at + 64, "slot offset %llx", (unsigned long long)off);
    CHILD_EXPECT(gpu_word(buf, off) == 0xC0DE0002u, "the CPU's change is in the copy");
    zvt::child_end();
}

void run_copy_switch(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_VK_COPY_VERTICES", "1"}}, dir, HEAP);
    VkBuffer buf;
    u64 off;
    CHILD_EXPECT(!guest_direct(0, GMEM_BASE + 0x1000, 64, &buf, &off), "everything copied");
    zvt::child_end();
}

}  // namespace

TEST(VcacheDisplay, VertexDataIsBoundInPlaceExactlyWhereEachModeOfGuestMemoryAllows) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* what;
        void (*run)(const std::string&);
    };
    const Case k_cases[] = {{"lazy chunks", run_chunks},
                            {"one buffer over the heap", run_one_buffer},
                            {"the vertex cache", run_cache},
                            {"copies", run_copies},
                            {"YQVUZURA_VK_COPY_VERTICES", run_copy_switch}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        zvt::TempDir dir(nullptr, "zv_vcache_");
        ASSERT_FALSE(dir.path.empty());
        EXPECT_EXIT(c.run(dir.path), ::testing::ExitedWithCode(0), "");
    }
}
