// The CPU texture decoders: BC1 to BC5 against libsquish, BC7 against hand-built blocks, ASTC
// through libastcenc with the footprints, clipping and error colour the texture cache relies on.
#include <gtest/gtest.h>
#include <squish.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/textures/decode.h"

namespace {

// Feeds compressed blocks to the CPU decoders and checks the texels that come out. Random BC1 to
// BC5 blocks are compared with libsquish, while the BC6H, BC7 and ASTC tests mostly build a block
// bit by bit and work out the expected colour by hand. Random data comes from fixed seeds, so a
// failing block can be reproduced. Several tests fill the output with a marker byte first, which
// tells texels that were written from bytes that must stay as they were.
std::vector<u8> random_bytes(size_t n, u64 seed) {
    std::mt19937_64 rng(seed);
    std::vector<u8> v(n);
    for (u8& b : v) b = (u8)rng();
    return v;
}

// Writes fields into a 128-bit block from its lowest bit up.
struct BitWriter {
    u8 b[16] = {};
    u32 at = 0;
    // Appends the low n bits of v, lowest first, at the running position. put(1u << 6, 7) on an
    // empty block gives six zeros and then a one, so byte 0 becomes 0x40. Bits never put stay
    // zero, which the tests use to leave trailing indices at 0. There is no bounds check: the
    // fields of one block must not add up to more than 128 bits.
    void put(u32 v, u32 n) {
        for (u32 i = 0; i < n; i++, at++)
            if ((v >> i) & 1) b[at / 8] |= (u8)(1u << (at % 8));
    }
};

// ---- BC1 to BC5 ---------------------------------------------------------------------------------

struct SquishCase {
    const char* what;
    u8 kind;
    // Zero means libsquish is not asked for this format directly, and squish_reference takes the
    // detour through a BC3 block.
    int squish_flags;
    bool alpha_255;  // our kind forces opaque alpha where libsquish keeps the block's
};
const SquishCase k_squish_cases[] = {
    {"BC1 with alpha", BC_KIND_BC1_ALPHA, squish::kDxt1, false},
    {"BC1 opaque", BC_KIND_BC1_OPAQUE, squish::kDxt1, true},
    {"BC2", BC_KIND_BC2, squish::kDxt3, false},
    {"BC3", BC_KIND_BC3, squish::kDxt5, false},
    // libsquish's own BC4 and BC5 paths do not decode those formats: their channels are
    // compared with the alpha of a BC3 block holding the same channel block.
    {"BC4 unsigned", BC_KIND_BC4_UNSIGNED, 0, false},
    {"BC5 unsigned", BC_KIND_BC5_UNSIGNED, 0, false},
};

// libsquish's decode of one block of the case into RGBA.
void squish_reference(const SquishCase& c, const u8* blk, u8 ref[64]) {
    if (c.squish_flags) {
        squish::Decompress(ref, blk, c.squish_flags);
        return;
    }
    // BC5 is two 8-byte channel blocks, red and then green; BC4 has just the first.
    bool two = c.kind == BC_KIND_BC5_UNSIGNED;
    for (int half = 0; half < (two ? 2 : 1); half++) {
        u8 bc3[16] = {}, rgba[64];
        // The first 8 bytes of a BC3 block are its alpha block, coded like a BC4 channel. The
        // colour half stays zero and its result is ignored, since only the alpha byte of rgba is
        // taken.
        memcpy(bc3, blk + 8 * half, 8);
        squish::Decompress(rgba, bc3, squish::kDxt5);
        for (int t = 0; t < 16; t++) ref[t * 4 + half] = rgba[t * 4 + 3];
    }
    // Fills the channels the format does not store the way our decoder does: 0 for colour and 255
    // for alpha. Green is cleared for BC4 alone, because for BC5 the loop above has already put
    // the second channel there.
    for (int t = 0; t < 16; t++) {
        if (!two) ref[t * 4 + 1] = 0;
        ref[t * 4 + 2] = 0;
        ref[t * 4 + 3] = 255;
    }
}

TEST(TexDecode, RandomBcBlocksMatchLibsquishWithinOne) {
    for (const SquishCase& c : k_squish_cases) {
        SCOPED_TRACE(c.what);
        const u32 bb = bc_block_bytes(c.kind);
        // The kind is part of the seed, so formats with equal block sizes still get different
        // blocks.
        std::vector<u8> blocks = random_bytes(bb * 2000, 7 + c.kind);
        for (size_t k = 0; k < 2000; k++) {
            const u8* blk = blocks.data() + k * bb;
            u8 ours[64], ref[64];
            // A 4x4 surface is exactly one block, so both outputs hold 16 RGBA texels in the same
            // row order.
            bc_decode(c.kind, blk, 4, 4, ours);
            squish_reference(c, blk, ref);
            for (int t = 0; t < 16; t++) {
                for (int ch = 0; ch < 4; ch++) {
                    int want = ch == 3 && c.alpha_255 ? 255 : ref[t * 4 + ch];
                    // One step of difference is allowed because decoders may round interpolated
                    // colours differently. The u8 operand is promoted to int, so the difference
                    // can go negative before abs.
                    ASSERT_LE(std::abs(ours[t * 4 + ch] - want), 1) << "block " << k << " texel " << t << " ch " << ch;
                }
            }
        }
    }
}

TEST(TexDecode, Bc1ThreeColourIndexThreeIsTransparentOrOpaqueBlackByKind) {
    // colour 0 = 0x0000 <= colour 1 = 0xFFFF: three-colour mode; every index 3.
    const u8 blk[8] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    u8 out[64];
    bc_decode(BC_KIND_BC1_ALPHA, blk, 4, 4, out);
    // OR-ing the four channels is zero only if all of them are, so this one check covers colour
    // and alpha.
    for (int t = 0; t < 16; t++) EXPECT_EQ(0u, out[t * 4] | out[t * 4 + 1] | out[t * 4 + 2] | out[t * 4 + 3]);
    bc_decode(BC_KIND_BC1_OPAQUE, blk, 4, 4, out);
    for (int t = 0; t < 16; t++) {
        EXPECT_EQ(0u, out[t * 4] | out[t * 4 + 1] | out[t * 4 + 2]);
        EXPECT_EQ(255, out[t * 4 + 3]);
    }
}

// Gives all 16 texels the same 3-bit code and checks the signed value it selects. With e0 = 100
// and e1 = -100, code 2 is (600 - 100) / 7 = 71.4, which rounds to 71, and code 7 is (100 - 600) /
// 7, which gives -71. With e0 = -50 and e1 = 50 the five-step mode applies, and code 2 is (-200 +
// 50) / 5 = -30.
TEST(TexDecode, SignedChannelBlocksClampMinus128AndInterpolateRounded) {
    struct Case {
        const char* what;
        u8 e0, e1;
        u32 index;
        int want;
    };
    const Case cases[] = {
        {"both -128 read as -127", 0x80, 0x80, 0, -127},
        {"both -128, interpolated code", 0x80, 0x80, 5, -127},
        {"e0 > e1: code 2 is (6 e0 + e1) / 7", 100, (u8)(i8)-100, 2, 71},
        {"e0 > e1: code 7 is (e0 + 6 e1) / 7", 100, (u8)(i8)-100, 7, -71},
        {"e0 <= e1: code 6 is -127", 10, 20, 6, -127},
        {"e0 <= e1: code 7 is 127", 10, 20, 7, 127},
        {"e0 <= e1: code 2 is (4 e0 + e1) / 5", (u8)(i8)-50, 50, 2, -30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u8 blk[8] = {c.e0, c.e1};
        u64 idx = 0;
        // Sixteen 3-bit codes make 48 bits, stored from the lowest byte up in the six bytes after
        // the two endpoints.
        for (int t = 0; t < 16; t++) idx |= (u64)c.index << (3 * t);
        for (int i = 0; i < 6; i++) blk[2 + i] = (u8)(idx >> (8 * i));
        u8 out[64];
        bc_decode(BC_KIND_BC4_SIGNED, blk, 4, 4, out);
        for (int t = 0; t < 16; t++) {
            // The output bytes are signed normalised, so they are read back through i8: -127 is
            // stored as 0x81. For the same reason opaque alpha is 127 here and not 255.
            EXPECT_EQ(c.want, (int)(i8)out[t * 4]);
            EXPECT_EQ(0, out[t * 4 + 1]);
            EXPECT_EQ(0, out[t * 4 + 2]);
            EXPECT_EQ(127, out[t * 4 + 3]);
        }
    }
}

TEST(TexDecode, SurfacesAreClippedToTheirSizeAndWriteNothingPastIt) {
    struct Case {
        u8 kind;
        u32 w, h;
    };
    const Case cases[] = {{BC_KIND_BC1_ALPHA, 1, 1}, {BC_KIND_BC3, 5, 3}, {BC_KIND_BC7, 9, 6},
                          {BC_KIND_BC4_SIGNED, 2, 7}, {BC_KIND_BC6H_UNSIGNED, 3, 3}, {0, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " " << c.w << "x" << c.h);
        std::vector<u8> blocks = random_bytes(bc_surface_bytes(c.kind, c.w, c.h), 99);
        size_t n = (size_t)c.w * c.h * bc_texel_bytes(c.kind);
        // The 64 extra bytes hold 0xAB and must keep it. A decoder that writes whole 4x4 blocks at
        // the edge of a clipped surface would change them.
        std::vector<u8> out(n + 64, 0xAB);
        bc_decode(c.kind, blocks.data(), c.w, c.h, out.data());
        for (size_t i = n; i < out.size(); i++) ASSERT_EQ(0xAB, out[i]) << "byte " << i;
        // Every texel is the matching texel of its block decoded alone.
        u32 bw = (c.w + 3) / 4, tb = bc_texel_bytes(c.kind);
        for (u32 y = 0; y < c.h; y++)
            for (u32 x = 0; x < c.w; x++) {
                // Room for 16 texels of 8 bytes, the size of a BC6H texel with its four half
                // floats.
                u8 blk[128];
                // Blocks are stored row by row, bw to a row, with partial blocks counted as whole.
                // On the 5x3 surface bw is 2, so texel (4, 2) is in block 0 * 2 + 1 = 1, at texel
                // 2 * 4 + 0 = 8 of that block.
                bc_decode(c.kind, blocks.data() + ((y / 4) * bw + x / 4) * bc_block_bytes(c.kind), 4, 4, blk);
                ASSERT_EQ(0, memcmp(&out[((size_t)y * c.w + x) * tb], &blk[((y % 4) * 4 + x % 4) * tb], tb));
            }
    }
}

TEST(TexDecode, UnknownBcKindDecodesToZeros) {
    std::vector<u8> blocks = random_bytes(64, 3);
    // The 0xCD filling makes sure the zeros were written by the decoder and were not there before.
    std::vector<u8> out(8 * 8 * 4, 0xCD);
    bc_decode(12, blocks.data(), 8, 8, out.data());
    for (u8 b : out) ASSERT_EQ(0, b);
}

// ---- BC6H ---------------------------------------------------------------------------------------

TEST(TexDecode, Bc6hReservedModesAreOpaqueBlackAndMode11EndpointsAreExact) {
    std::vector<u8> reserved = random_bytes(16, 4);
    // The low five bits hold the mode. They are replaced with a reserved code, while the rest of
    // the block stays random to show that it has no influence.
    reserved[0] = (u8)((reserved[0] & ~0x1F) | 0x13);
    u16 out[16 * 4];
    bc_decode(BC_KIND_BC6H_UNSIGNED, reserved.data(), 4, 4, (u8*)out);
    for (u32 t = 0; t < 16; t++) {
        EXPECT_EQ(0, out[t * 4] | out[t * 4 + 1] | out[t * 4 + 2]) << t;
        // 0x3C00 is 1.0 as a half float.
        EXPECT_EQ(0x3C00, out[t * 4 + 3]) << t;
    }
    // Mode 11 (code 0x03): one region, 10-bit endpoints as stored. Endpoint 0 all ones (unquantised
    // to 0xFFFF, finished to 0x7BFF), endpoint 1 zero, every index 0.
    u8 blk[16] = {};
    // The mode takes bits 0 to 4, and the red, green and blue of endpoint 0 follow at bits 5, 15
    // and 25. Finishing an unsigned value multiplies it by 31 and divides by 64: 0xFFFF becomes
    // 31743, or 0x7BFF, the largest finite half float.
    u64 lo = 0x03 | (0x3FFull << 5) | (0x3FFull << 15) | (0x3FFull << 25);
    memcpy(blk, &lo, 8);
    bc_decode(BC_KIND_BC6H_UNSIGNED, blk, 4, 4, (u8*)out);
    for (u32 t = 0; t < 16; t++)
        for (u32 c = 0; c < 3; c++) EXPECT_EQ(0x7BFF, out[t * 4 + c]) << t << " " << c;
}

// ---- BC7 ----------------------------------------------------------------------------------------

u8 widen7(u32 v) { return (u8)((v << 1) | (v >> 6)); }

TEST(TexDecode, Bc7AllZeroBlockIsTransparentBlack) {
    u8 blk[16] = {}, out[64];
    // A decoder that returned early without writing would leave 0x55 behind and fail the test.
    memset(out, 0x55, sizeof out);
    bc7_block(blk, out);
    for (u8 b : out) ASSERT_EQ(0, b);
}

TEST(TexDecode, Bc7Mode6GradientFollowsTheFourBitWeights) {
    BitWriter w;
    w.put(1u << 6, 7);                             // mode 6
    w.put(0, 7), w.put(0x7F, 7);                   // R0, R1
    w.put(0x7F, 7), w.put(0, 7);                   // G0, G1
    w.put(0, 7), w.put(0, 7);                      // B0, B1
    w.put(0x7F, 7), w.put(0x7F, 7);                // A0, A1
    // Each p-bit becomes the lowest bit of all four channels of its endpoint: a stored 0x7F turns
    // into 0xFE in endpoint 0 and 0xFF in endpoint 1, and a stored 0 into 0x00 and 0x01.
    w.put(0, 1), w.put(1, 1);                      // P0, P1
    // Texel t gets index t, so all sixteen weights are used. The first index has 3 bits because
    // its top bit is implied to be zero; with that the fields add up to exactly 128 bits.
    for (u32 t = 0; t < 16; t++) w.put(t, t == 0 ? 3 : 4);
    u8 out[64];
    bc7_block(w.b, out);
    const u8 weights[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    for (u32 t = 0; t < 16; t++) {
        u32 e0r = 0x00, e1r = 0xFF, e0g = 0xFE, e1g = 0x01, a0 = 0xFE, a1 = 0xFF;
        // At texel 8 the weight is 34, so red is (34 * 255 + 32) >> 6 = 135, while green, running
        // the other way, is (30 * 254 + 34 + 32) >> 6 = 120.
        EXPECT_EQ((u8)(((64 - weights[t]) * e0r + weights[t] * e1r + 32) >> 6), out[t * 4]) << t;
        EXPECT_EQ((u8)(((64 - weights[t]) * e0g + weights[t] * e1g + 32) >> 6), out[t * 4 + 1]) << t;
        EXPECT_EQ((u8)((weights[t] + 32) >> 6), out[t * 4 + 2]) << t;  // B1 is 0 with p-bit 1
        EXPECT_EQ((u8)(((64 - weights[t]) * a0 + weights[t] * a1 + 32) >> 6), out[t * 4 + 3]) << t;
    }
}

// Both endpoints of each channel are equal, so the indices, left at zero, cannot affect the result
// and only the rotation does. Colour has 7 bits and is widened; alpha has 8 and is taken as
// stored.
TEST(TexDecode, Bc7Mode5RotationSwapsAlphaWithTheNamedChannel) {
    for (u32 rot = 0; rot < 4; rot++) {
        SCOPED_TRACE(rot);
        BitWriter w;
        w.put(1u << 5, 6);  // mode 5
        w.put(rot, 2);
        w.put(0x10, 7), w.put(0x10, 7);  // R
        w.put(0x20, 7), w.put(0x20, 7);  // G
        w.put(0x40, 7), w.put(0x40, 7);  // B
        w.put(0xC8, 8), w.put(0xC8, 8);  // A
        u8 out[64];
        bc7_block(w.b, out);
        u8 want[4] = {widen7(0x10), widen7(0x20), widen7(0x40), 0xC8};
        // Rotation 1 exchanges alpha with red, 2 with green and 3 with blue; 0 leaves the channels
        // alone.
        if (rot) std::swap(want[3], want[rot - 1]);
        for (u32 t = 0; t < 16; t++)
            for (int ch = 0; ch < 4; ch++) EXPECT_EQ(want[ch], out[t * 4 + ch]);
    }
}

TEST(TexDecode, Bc7TwoSubsetBlockTakesEachTexelsSubsetEndpoints) {
    // Mode 1, partition 13: the upper two rows are subset 0, the lower two subset 1.
    BitWriter w;
    w.put(1u << 1, 2);
    w.put(13, 6);
    // The order within a channel is both endpoints of subset 0 and then both of subset 1. Equal
    // endpoints within a subset make the unwritten indices irrelevant, so a wrong colour points at
    // the partition or the endpoint order.
    const u32 r[4] = {0x3F, 0x3F, 0x00, 0x00}, g[4] = {0, 0, 0x3F, 0x3F}, b[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < 4; i++) w.put(r[i], 6);
    for (u32 i = 0; i < 4; i++) w.put(g[i], 6);
    for (u32 i = 0; i < 4; i++) w.put(b[i], 6);
    w.put(1, 1), w.put(1, 1);  // shared p-bits
    u8 out[64];
    bc7_block(w.b, out);
    for (u32 t = 0; t < 16; t++) {
        bool lower = t >= 8;
        // With the shared p-bit of 1 a stored 0x3F becomes 0x7F and widens to 0xFF, while a stored
        // 0 becomes 1 and widens to 0x02. That is why the empty channels are not 0. Mode 1 stores
        // no alpha, so it reads as 255.
        EXPECT_EQ(lower ? 0x02 : 0xFF, out[t * 4]) << t;
        EXPECT_EQ(lower ? 0xFF : 0x02, out[t * 4 + 1]) << t;
        EXPECT_EQ(0x02, out[t * 4 + 2]) << t;
        EXPECT_EQ(255, out[t * 4 + 3]) << t;
    }
}

// ---- ASTC ---------------------------------------------------------------------------------------

void void_extent(u8 blk[16], u16 r, u16 g, u16 b, u16 a) {
    const u8 head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(blk, head, 8);
    const u16 c[4] = {r, g, b, a};
    for (int i = 0; i < 4; i++) blk[8 + 2 * i] = (u8)c[i], blk[9 + 2 * i] = (u8)(c[i] >> 8);
}

TEST(TexDecode, AstcVoidExtentTakesTheUpperBitsOfItsColour) {
    u8 blk[16], out[64];
    void_extent(blk, 0x8000, 0x4000, 0xFFFF, 0xFFFF);
    ASSERT_TRUE(astc_decode(blk, 4, 4, 4, 4, false, out));
    for (int t = 0; t < 16; t++) {
        // A tolerance of one covers both ways of reducing 16 bits to 8: 0x8000 is 0x80 by its
        // upper byte but 127.5 when scaled by 255 / 65535.
        EXPECT_NEAR(0x80, out[t * 4], 1);
        EXPECT_NEAR(0x40, out[t * 4 + 1], 1);
        EXPECT_EQ(0xFF, out[t * 4 + 2]);
        EXPECT_EQ(0xFF, out[t * 4 + 3]);
    }
}

TEST(TexDecode, AstcTenByFiveSurfaceIsClippedToThirteenBySeven) {
    u8 blocks[4][16];
    const u16 colours[4] = {0x1000, 0x5000, 0x9000, 0xD000};
    for (int i = 0; i < 4; i++) void_extent(blocks[i], colours[i], 0, 0, 0xFFFF);
    std::vector<u8> out(13 * 7 * 4 + 32, 0xAB);
    // 13x7 texels at 10x5 need two blocks across and two down, hence 64 bytes.
    ASSERT_EQ(sizeof blocks, astc_surface_bytes(13, 7, 10, 5));
    ASSERT_TRUE(astc_decode(&blocks[0][0], 13, 7, 10, 5, false, out.data()));
    for (u32 y = 0; y < 7; y++)
        for (u32 x = 0; x < 13; x++) {
            // Texel (12, 6) falls in block (6 / 5) * 2 + 12 / 10 = 3, whose red is 0xD000 and so
            // decodes to about 0xD0.
            int blk = (y / 5) * 2 + x / 10;
            ASSERT_NEAR(colours[blk] >> 8, out[(y * 13 + x) * 4], 1) << x << "," << y;
        }
    for (size_t i = 13 * 7 * 4; i < out.size(); i++) ASSERT_EQ(0xAB, out[i]);
}

TEST(TexDecode, AstcErrorBlocksAreMagenta) {
    struct Case {
        const char* what;
        u8 blk[16];
    };
    Case cases[] = {{"reserved block mode (all zero)", {}}, {"void extent without its reserved bits", {}}};
    void_extent(cases[1].blk, 0, 0, 0, 0);
    // Clears bits 10 and 11 of the block, which a valid 2D void extent must have set.
    cases[1].blk[1] &= (u8)~0x0C;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u8 out[64];
        // A malformed block is not a failed call: the decode still returns true and the error
        // shows only in the texels.
        ASSERT_TRUE(astc_decode(c.blk, 4, 4, 4, 4, false, out));
        for (int t = 0; t < 16; t++) {
            EXPECT_EQ(255, out[t * 4]);
            EXPECT_EQ(0, out[t * 4 + 1]);
            EXPECT_EQ(255, out[t * 4 + 2]);
            EXPECT_EQ(255, out[t * 4 + 3]);
        }
    }
}

TEST(TexDecode, AstcWorkersDecodeTheSameBytesAsOneThread) {
    const u32 fp[][2] = {{4, 4}, {6, 6}, {8, 5}, {12, 12}};
    for (auto& f : fp) {
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(testing::Message() << f[0] << "x" << f[1] << (srgb ? " sRGB" : ""));
            // Neither side is a multiple of any footprint dimension it is paired with, so clipped
            // edge blocks are part of the comparison.
            const u32 w = 77, h = 61;
            std::vector<u8> blocks = random_bytes(astc_surface_bytes(w, h, f[0], f[1]), f[0] * 31 + f[1]);
            std::vector<u8> one(w * h * 4), four(w * h * 4);
            // The last argument sets the number of workers. Splitting the work must not change a
            // single byte, even for blocks that decode to the error colour.
            ASSERT_TRUE(astc_decode(blocks.data(), w, h, f[0], f[1], srgb, one.data(), 1));
            ASSERT_TRUE(astc_decode(blocks.data(), w, h, f[0], f[1], srgb, four.data(), 4));
            ASSERT_EQ(one, four);
        }
    }
}

TEST(TexDecode, AstcFootprintsOutsideTheStandardOnesLeaveTheDestination) {
    u8 blk[16] = {}, out[64];
    // The marker shows that a refused footprint returns false before anything is written, so
    // callers keep whatever the destination held.
    memset(out, 0x77, sizeof out);
    EXPECT_FALSE(astc_decode(blk, 4, 4, 3, 4, false, out));
    EXPECT_FALSE(astc_decode(blk, 4, 4, 4, 13, false, out));
    for (u8 b : out) ASSERT_EQ(0x77, b);
}

}  // namespace
