// The content hashes of guest textures and the examination schedule's decisions, without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/textures/tex.h"
#include "tests/gpu/tex_test_util.h"

namespace {

using zvtex::random_bytes;

// Checks how guest textures are hashed and when they are examined again. The sampled hash is
// compared with the full one on both sides of 64 KiB, and the two full hashes with a slow
// reference written out here. The schedule tests fill in a TexBackend by hand and ask tex_exam_due
// whether a record's turn has come, and tex_exam_plan what the examination should do. The plan
// gives back the remaining budget, which the caller must pass on to the next texture of the frame.
TEST(TexHash, TheSampleIsTheFullHashUpTo64KiBAndSkipsWordsAbove) {
    std::vector<u8> small = random_bytes(65536, 1);
    EXPECT_EQ(tex_hash_full(small.data(), small.size()), tex_hash_sample(small.data(), small.size()));
    std::vector<u8> big = random_bytes(65537, 2);
    u64 s = tex_hash_sample(big.data(), big.size());
    EXPECT_NE(tex_hash_full(big.data(), big.size()), s);
    big[9] ^= 0xFF;  // a byte between the sampled words (every 16th byte starts one)
    EXPECT_EQ(s, tex_hash_sample(big.data(), big.size())) << "about 4096 words are read, not all";
    big[0] ^= 0xFF;
    EXPECT_NE(s, tex_hash_sample(big.data(), big.size()));
}

TEST(TexHash, EveryByteOfEveryLengthReachesTheFullHashes) {
    for (size_t n : {1, 7, 31, 32, 33, 63, 64, 65, 200, 4097}) {
        SCOPED_TRACE(n);
        std::vector<u8> v = random_bytes(n, (u32)n);
        u64 fast = tex_hash_full(v.data(), n), plain = hash_full(v.data(), n);
        // The step tries at most seven positions spread over the buffer: for 200 bytes it is 29,
        // giving 0, 29 and so on up to 174.
        for (size_t i = 0; i < n; i += n / 7 + 1) {
            v[i] ^= 1;
            EXPECT_NE(fast, tex_hash_full(v.data(), n)) << i;
            EXPECT_NE(plain, hash_full(v.data(), n)) << i;
            // Undoes the flip so that each position is tested as a single-bit change from the
            // original.
            v[i] ^= 1;
        }
        std::vector<u8> longer = v;
        longer.push_back(0);
        EXPECT_NE(fast, tex_hash_full(longer.data(), n + 1)) << "the length counts";
    }
}

// The full hashes as their definition reads: lanes in an array, a word at a time.
u64 reference_full(const std::vector<u8>& v, int lanes) {
    constexpr u64 P = 0x100000001b3ull, G = 0x9e3779b97f4a7c15ull;
    u64 l[8] = {v.size() ^ G, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull,
                0x85ebca77c2b2ae63ull, 0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull, 0x94d049bb133111ebull};
    // Only whole rounds over all lanes go through the lanes; the remainder is mixed in byte by
    // byte at the end. With 63 bytes, eight lanes have no whole 64-byte round and all 63 are tail,
    // while four lanes take 32 and leave 31.
    size_t block = 8 * (size_t)lanes, whole = v.size() / block * block;
    for (size_t at = 0; at < whole; at += 8) {
        u64 w;
        memcpy(&w, &v[at], 8);
        // Words are dealt to the lanes in turn, so word 9 of an eight-lane hash goes to lane 1.
        u64& lane = l[at / 8 % lanes];
        lane = (lane ^ w) * P;
        lane ^= lane >> 29;
    }
    u64 x;
    if (lanes == 8) {
        x = l[0] * G;
        // Each lane enters after the previous ones have been multiplied, so swapping the contents
        // of two lanes changes the result. The four-lane form gets the same effect by giving lanes
        // 1 to 3 different multipliers.
        for (int k = 1; k < 8; k++) x = ((x >> 32) ^ l[k] ^ x) * G;
        x ^= x >> 32;
    } else {
        x = l[0] ^ (l[3] * 0x165667b19e3779f9ull) ^ (l[2] * 0xc2b2ae3d27d4eb4full) ^ (l[1] * G);
    }
    for (size_t i = whole; i < v.size(); i++) x = (x ^ v[i]) * P;
    return x ^ (x >> 31);
}

TEST(TexHash, TheFullHashesFollowTheirDefinitionAtEveryLength) {
    // The lengths fall on and beside the 32 and 64 byte rounds. Length 0 leaves only the seeds and
    // the folding, and the last one adds a 13-byte tail to a large buffer.
    for (size_t n : {0, 1, 31, 32, 63, 64, 65, 200, 4096, 65536 + 13}) {
        SCOPED_TRACE(n);
        std::vector<u8> v = random_bytes(n, (u32)n + 11);
        EXPECT_EQ(reference_full(v, 8), tex_hash_full(v.data(), n));
        EXPECT_EQ(reference_full(v, 4), hash_full(v.data(), n));
    }
}

// Static records due for their periodic full check share the frame's 4 MiB budget, also when the
// page watch saw nothing written; a quiet watch ends the examination only between those checks.
TEST(TexHash, PeriodicFullChecksStopWhenTheFramesBudgetRunsOut) {
    struct Case {
        const char* what;
        u8 hashed, dynamic;
        u64 full_hash_frame;
        bool always_full;
        // 0 means nothing was written and 1 means a page was; in the rows with -1 the watch never
        // allows a skip.
        int written;  // the page watch's answer
        bool skip, full, young_or_poor;
        u64 budget_after;
    };
    constexpr u64 MIB = 1 << 20, F = 1000;
    // A periodic check falls due 120 frames after the last full hash, so ages 119 and 120 sit on
    // either side of the limit. Only those checks pay the texture's 1 MiB; a first hash, a forced
    // one or one after a write leaves the budget whole.
    const Case cases[] = {
        {"never hashed", 0, 0, 0, false, -1, false, true, false, 4 * MIB},
        {"never hashed, the watch quiet", 0, 0, 0, false, 0, false, true, false, 4 * MIB},
        {"dynamic", 1, 1, F - 1, false, -1, false, true, true, 4 * MIB},
        {"forced by the switch", 1, 0, F - 1, true, -1, false, true, true, 4 * MIB},
        {"hashed recently", 1, 0, F - 119, false, -1, false, false, true, 4 * MIB},
        {"due: takes from the budget", 1, 0, F - 120, false, -1, false, true, false, 3 * MIB},
        {"hashed recently, the watch quiet", 1, 0, F - 119, false, 0, true, false, true, 4 * MIB},
        {"due, the watch quiet: the periodic check", 1, 0, F - 120, false, 0, false, true, false, 3 * MIB},
        {"dynamic, the watch quiet, due: pays too", 1, 1, F - 500, false, 0, false, true, false, 3 * MIB},
        {"dynamic, the watch quiet, recent", 1, 1, F - 1, false, 0, true, false, true, 4 * MIB},
        {"hashed recently, a page written", 1, 0, F - 1, false, 1, false, true, true, 4 * MIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TexBackend b{};
        b.hashed = c.hashed, b.dynamic = c.dynamic, b.full_hash_frame = c.full_hash_frame;
        TexExamPlan p = tex_exam_plan(&b, c.always_full, c.written, F, 4 * MIB, MIB);
        EXPECT_EQ(c.skip, p.skip);
        EXPECT_EQ(c.full, p.full);
        EXPECT_EQ(c.young_or_poor, p.young_or_poor);
        EXPECT_EQ(c.budget_after, p.budget);
    }
    // Five 1 MiB textures due in one frame: four are hashed, the fifth waits.
    u64 budget = 4 * MIB;
    int full = 0;
    for (int i = 0; i < 5; i++) {
        // full_hash_frame stays 0, which at frame 1000 is far past the 120-frame limit, so all
        // five are due and only the budget can hold one back.
        TexBackend b{};
        b.hashed = 1;
        TexExamPlan p = tex_exam_plan(&b, false, -1, F, budget, MIB);
        budget = p.budget;
        full += p.full;
    }
    EXPECT_EQ(4, full);
}

TEST(TexHash, AStaticRecordIsDueOnOneFrameInEightAndOnlyOnceAFrame) {
    TexBackend b{};
    EXPECT_TRUE(tex_exam_due(&b, 0, 5)) << "never hashed: always";
    b.hashed = 1;
    for (u64 id : {0ull, 64ull, 640ull, 0x7f00001240ull}) {
        int due = 0;
        // Frames start at 1 because check_frame is still 0 and a record is refused on the frame it
        // was last checked. Over 64 frames one turn in eight makes 8, whatever the id.
        for (u64 f = 1; f <= 64; f++) due += tex_exam_due(&b, id, f);
        EXPECT_EQ(8, due) << id;
    }
    b.dynamic = 1;
    b.check_frame = 9;
    EXPECT_TRUE(tex_exam_due(&b, 64, 10));
    EXPECT_FALSE(tex_exam_due(&b, 64, 9)) << "examined this frame already";
}

}  // namespace
