// Compute dispatch decisions: group-count folding, the program key, storage ranges merged into the
// fast ring's range table, and the compute program table.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/compute/compute.h"
#include "gpu/pipelines/pipes.h"

namespace {

// Start of the shader window in these tests. Planned ranges are offsets from it, so a binding at
// BASE + 0x1010 is expected to start at 0x1010.
constexpr u64 BASE = 0x7240000000ull;
// A length of 16 GiB counted from BASE, not an absolute address.
constexpr u64 LIMIT = 0x400000000ull;

bool covers_all(u64, u64) { return true; }
// Takes an offset from BASE and a length, and accepts ranges that end at or before 1 MiB.
bool covers_below_1m(u64 o, u64 l) { return o + l <= 0x100000; }

// The expected x count is the product of the three counts divided by 64 and rounded up: 3 x 5 x 7
// is 105, which needs 2. For 65535 x 65535 the result is 67106817, refused under a limit of 65535
// but accepted under ~0u. The cube of 65535 needs more than 32 bits even after the division.
TEST(Compute, FoldedGroupCountsCoverEveryGroupInSixtyFourWideGroups) {
    struct Case {
        u32 x, y, z, max_x, want;  // want 0: no fold within the limit
    } cases[] = {{8, 8, 2, 65535, 2},         {1, 1, 1, 65535, 1},        {64, 1, 1, 65535, 1},
                 {65, 1, 1, 65535, 2},        {3, 5, 7, 65535, 2},        {65535, 2, 1, 65535, 2048},
                 {65535, 65535, 1, 65535, 0}, {65535, 65535, 65535, ~0u, 0}, {65535, 65535, 1, ~0u, 67106817}};
    for (const Case& c : cases) {
        // Nines are not a result of any case, so they reveal a write made despite a refused fold.
        u32 g[3] = {9, 9, 9};
        bool folded = cs_fold_groups(c.x, c.y, c.z, c.max_x, g);
        EXPECT_EQ(folded, c.want != 0) << c.x << "x" << c.y << "x" << c.z;
        if (!folded) {
            EXPECT_EQ(g[0], 9u) << "untouched";
            continue;
        }
        EXPECT_EQ(g[0], c.want) << c.x << "x" << c.y << "x" << c.z;
        EXPECT_EQ(g[1], 1u);
        EXPECT_EQ(g[2], 1u);
    }
}

TEST(Compute, ProgramKeyFoldsHashAndLocalSizeAndNeverGivesZero) {
    // Both sizes multiply to 8, so a key built from the invocation count alone would fail the next
    // check.
    const u32 a[3] = {8, 1, 1}, b[3] = {1, 8, 1};
    EXPECT_NE(cs_program_key(0x1234, a), cs_program_key(0x1234, b));
    EXPECT_EQ(cs_program_key(0x1234, a), prog_compute_key(0x1234, 8, 1, 1));
    EXPECT_NE(cs_program_key(0, a), 0u);
}

TEST(Compute, StorageBindingsInOneBlockMergeIntoOneRangeWithBothSlots) {
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    sb[2] = {BASE + 0x1010, 16};
    // Starts at 0x1074 and ends at 0x109c, leaving a gap after slot 2, which ends at 0x1020. The
    // merged range spans the gap, giving the length of 140 expected below.
    sb[7] = {BASE + 0x1010 + 100, 40};
    sb[9] = {BASE + 0x8000, 0x300};
    sb[4] = {0x7100000000ull, 64};  // below the shader window
    sb[5] = {BASE + 0x20000, 0};    // empty
    CsRange r[GFAST_RANGES];
    ASSERT_EQ(cs_ranges_plan(sb, LIMIT, covers_all, r), 2);
    EXPECT_EQ(r[0].slots, (1u << 2) | (1u << 7));
    EXPECT_EQ(r[0].start, 0x1010u);
    EXPECT_EQ(r[0].end, 0x1010u + 140);
    // The aligned bounds are rounded outwards to 256 bytes: 0x1010 goes down to 0x1000 and 0x109c
    // up to 0x1100. The 0x8300 of the other range is already a multiple and stays.
    EXPECT_EQ(r[0].astart, 0x1000u);
    EXPECT_EQ(r[0].aend, 0x1100u);
    EXPECT_EQ(r[1].slots, 1u << 9);
    EXPECT_EQ(r[1].aend, 0x8300u);
}

TEST(Compute, RangesOutsideTheImportOrPastTheLimitAreLeftToDirectAccess) {
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    sb[0] = {BASE + 0x100, 0x100};
    sb[1] = {BASE + 0x200000, 0x100};      // not imported
    sb[2] = {BASE + LIMIT - 0x10, 0x20};   // crosses the limit
    sb[3] = {~0ull - 8, 0x100};            // wraps around
    // The wrapping slot 3 would end at 0xf7 in 64-bit arithmetic, so a check on the end address
    // alone could mistake it for a low range.
    CsRange r[GFAST_RANGES];
    ASSERT_EQ(cs_ranges_plan(sb, LIMIT, covers_below_1m, r), 1);
    EXPECT_EQ(r[0].slots, 1u);
}

TEST(Compute, SixteenDisjointRangesFitAndSeventeenClearTheTable) {
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    for (int i = 0; i < GMEM_SBUF_SLOTS; i++) sb[i] = {BASE + 0x1000ull * (u64)i, 64};
    CsRange r[GFAST_RANGES];
    ASSERT_EQ(cs_ranges_plan(sb, LIMIT, covers_all, r), 16);
    u8 table[GMAP_BYTES];
    VkBufferCopy in[GFAST_RANGES], back[GFAST_RANGES];
    ASSERT_TRUE(cs_gmap_fill(r, 16, 5, table, in, back));
    u32 w[GMAP_BYTES / 4];
    memcpy(w, table, sizeof w);
    // Sixteen entries of four words fill words 0 to 63; the range count and the stamp passed in
    // follow them.
    EXPECT_EQ(w[64], 16u);
    EXPECT_EQ(w[65], 5u);
    // A seventeenth range has no table entry: the shader reads the heap directly.
    EXPECT_EQ(cs_gmap_fill(r, 17, 5, table, in, back), false);
    // The same table held sixteen valid entries a moment ago, so zeros here prove that a refused
    // fill wipes old data, including the count.
    for (u8 b : table) ASSERT_EQ(b, 0);
}

TEST(Compute, TableEntriesHoldWordOffsetsSpansRingOffsetsAndExactBounds) {
    // Slot masks 0x84 and 0x200 stand for slots 2 and 7, and slot 9.
    CsRange r[2] = {{0x1010, 0x1010 + 140, 0x1000, 0x1100, 0x84}, {0x8004, 0x8300, 0x8000, 0x8300, 0x200}};
    u8 table[GMAP_BYTES];
    VkBufferCopy in[GFAST_RANGES], back[GFAST_RANGES];
    ASSERT_TRUE(cs_gmap_fill(r, 2, 77, table, in, back));
    u32 w[GMAP_BYTES / 4];
    memcpy(w, table, sizeof w);
    EXPECT_EQ(w[0], 0x1000u / 4);
    EXPECT_EQ(w[1], 0x100u);
    EXPECT_EQ(w[2], 0u);
    // The low 8 bits hold the byte distance from the aligned start to the exact one, which stays
    // below 256 thanks to the alignment. Above them is the exact end in words, rounded up: (16 +
    // 140 + 3) / 4 is 39.
    EXPECT_EQ(w[3], 0x10u | ((0x10u + 140 + 3) / 4) << 8);
    EXPECT_EQ(w[4], 0x8000u / 4);
    EXPECT_EQ(w[5], 0x300u);
    // Spans are packed one after another in the ring, so the second begins where the first one's
    // 0x100 bytes end.
    EXPECT_EQ(w[6], 0x100u / 4);
    EXPECT_EQ(w[7], 4u | (0x300u / 4) << 8);
    EXPECT_EQ(w[64], 2u);
    EXPECT_EQ(w[65], 77u);
    // Copies in take the aligned span; copies back only the exact bytes.
    EXPECT_EQ(in[1].srcOffset, 0x8000u);
    EXPECT_EQ(in[1].dstOffset, 0x100u);
    EXPECT_EQ(in[1].size, 0x300u);
    EXPECT_EQ(back[0].srcOffset, 0x10u);
    EXPECT_EQ(back[0].dstOffset, 0x1010u);
    EXPECT_EQ(back[0].size, 140u);
}

TEST(Compute, RangesThatWouldReachTheReportWordsAreRefused) {
    // The first span stops 0x100 bytes short of the report words. The second needs 0x200, so
    // together they would overrun by 0x100.
    CsRange big[2] = {{0, GFAST_WORDS_AT - 0x100, 0, GFAST_WORDS_AT - 0x100, 1},
                      {0x4000000, 0x4000200, 0x4000000, 0x4000200, 2}};
    u8 table[GMAP_BYTES];
    VkBufferCopy in[GFAST_RANGES], back[GFAST_RANGES];
    EXPECT_TRUE(cs_gmap_fill(big, 1, 1, table, in, back));
    EXPECT_FALSE(cs_gmap_fill(big, 2, 1, table, in, back));
}

TEST(Compute, TheProgramTableGrowsPastTwoHundredFiftySixWithoutForgetting) {
    // The table is shared by the whole process, so entries from other tests would spoil the count.
    cs_table_reset();
    // The address of each byte serves as a distinct code key.
    static u8 codes[600];
    static ShaderProgram programs[600];
    for (int i = 0; i < 600; i++) cs_table_put(&codes[i], &programs[i]);
    EXPECT_EQ(cs_table_count(), 600u);
    for (int i = 0; i < 600; i += 37) EXPECT_EQ(cs_table_find(&codes[i]), &programs[i]);
    cs_table_reset();
    EXPECT_EQ(cs_table_find(&codes[0]), nullptr);
}

TEST(Compute, StoreReportsTeachWhichSlotsACodeWritesAndWhichItOnlyReads) {
    CswEntry tab[CSW_ENTRIES] = {};
    int n = 0;
    GfastRecord r{};
    r.key = 0xc0de, r.stamp = 9, r.n = 3;
    // Range 0 serves slot 0, range 1 slots 1 and 2, and range 2 slot 4.
    const u16 masks[3] = {0x0001, 0x0006, 0x0010};
    memcpy(r.slots, masks, sizeof masks);
    const u32 words[3] = {9, 8, 9};  // range 1 carries an old stamp: not written this time
    u16 written, bound;
    cs_report_masks(r, words, &written, &bound);
    // Ranges 0 and 2 carry the current stamp 9, so their masks combine to 0x11. The bound mask
    // takes in all three ranges.
    EXPECT_EQ(written, 0x0011);
    EXPECT_EQ(bound, 0x0017);

    // The return value holds only the slots newly learned as written, which is why repeating slot
    // 0 gives 0 on the next line.
    EXPECT_EQ(cs_store_fold(tab, &n, r.key, written, bound), 0x11);
    EXPECT_EQ(cs_store_fold(tab, &n, r.key, 0x0001, bound), 0) << "nothing new";
    EXPECT_EQ(n, 1);
    // The wanted class is 1 for a slot known to be written, 0 for a plain input and -1 for
    // undecided. Code without stores gives 0 at once, and slot 16 lies outside the 16-bit masks.
    struct Case {
        bool stores;
        int slot;
        int want;
    } before[] = {{true, 0, 1}, {true, 4, 1}, {true, 1, -1}, {true, 9, -1}, {false, 1, 0}, {true, 16, -1}};
    for (const Case& c : before) EXPECT_EQ(cs_use_class(tab, n, r.key, c.stores, c.slot), c.want) << c.slot;
    // Slot 1 bound in eight reports without a store becomes an input; an unknown code stays unknown.
    for (int i = 0; i < 6; i++) cs_store_fold(tab, &n, r.key, 0, 0x0002);
    EXPECT_EQ(cs_use_class(tab, n, r.key, true, 1), 0);
    EXPECT_EQ(cs_use_class(tab, n, 0xbeef, true, 1), -1);
    // Counters saturate.
    for (int i = 0; i < 400; i++) cs_store_fold(tab, &n, r.key, 0, 0x0002);
    // 408 reports would wrap an 8-bit counter to 152; it must stop at 255 instead.
    EXPECT_EQ(tab[0].bound[1], 255);
}

TEST(Compute, AFullStoreTableDropsReportsOfNewCode) {
    static CswEntry tab[CSW_ENTRIES];
    int n = 0;
    for (int i = 0; i < CSW_ENTRIES; i++) ASSERT_EQ(cs_store_fold(tab, &n, 0x1000 + (u64)i, 1, 1), 1);
    // A full table answers -1, distinct from the 0 that means nothing new was learned.
    EXPECT_EQ(cs_store_fold(tab, &n, 0x9999, 1, 1), -1);
    EXPECT_EQ(n, CSW_ENTRIES);
    EXPECT_EQ(cs_store_fold(tab, &n, 0x1000, 2, 2), 2) << "known code still learns";
}

}  // namespace
