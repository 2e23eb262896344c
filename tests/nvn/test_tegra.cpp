// The block-linear layout: copies against a brute-force reference built byte by byte from the GOB
// definition, storage sizes and level placement.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/format_table.h"
#include "nvn/tegra.h"

namespace {

// Where column byte x of row y, slice z lies, straight from the definition of GOBs and blocks.
u64 ref_offset(u64 x, u64 y, u64 z, u64 row_bytes, u64 rows, u32 g, u32 t) {
    // Both extents round up to whole units, since a partly filled GOB or block takes its full
    // space: gx is the surface's width in 64-byte GOBs, by its height in blocks of 8 << g rows.
    u64 gx = (row_bytes + 63) / 64, by = (rows + (8ull << g) - 1) / (8ull << g);
    // Blocks run across first, then down, then to the next layer of blocks. With 66-byte rows, 70
    // rows and g 3 (gx 2, by 2), byte 65 of row 69 is in block (0 + 1) * 2 + 1 = 3, the last of
    // four.
    u64 block = ((z >> t) * by + ((y / 8) >> g)) * gx + x / 64;
    // Inside a block the GOBs of one slice follow each other downwards, and the next slice's come
    // after them. With g 2 and t 1, row 8 of slice 1 is in GOB (1 << 2) | 1 = 5.
    u64 gob = ((z % (1ull << t)) << g) | ((y / 8) % (1ull << g));
    // A GOB is 64 bytes by 8 rows, and only runs of 16 bytes are contiguous in it. Byte 37 of row
    // 5 lies at 256 + 2 * 64 + 0 + 16 + 5 = 405.
    u64 in_gob = (x % 64 / 32) * 256 + (y % 8 / 2) * 64 + (x % 32 / 16) * 32 + (y % 2) * 16 + x % 16;
    return block * (512ull << (g + t)) + gob * 512 + in_gob;
}

// Rounds up in all three directions, so the size includes the padding that no texel reaches.
// 66-byte rows, 70 rows and g 3 give 2 * 2 * 1 blocks of 4096 bytes, 16384 in all.
u64 ref_surface_bytes(u64 row_bytes, u64 rows, u64 depth, u32 g, u32 t) {
    u64 gx = (row_bytes + 63) / 64, by = (rows + (8ull << g) - 1) / (8ull << g), bz = (depth + (1ull << t) - 1) >> t;
    return gx * by * bz * (512ull << (g + t));
}

// Extents in texels (w), rows (r) and slices (d), with bpb bytes to a texel. g and t are the
// base-2 logarithms of the block's height and depth in GOBs.
struct Shape {
    u32 w, r, d, bpb, g, t;
};
// Many of these rows end inside a 16-byte run or just past a GOB (17 * 4 = 68 bytes), where a copy
// has to stop short. The 17-slice shape sits in a single block 32 slices deep.
const Shape k_shapes[] = {
    {1, 1, 1, 4, 0, 0},   {16, 8, 1, 4, 0, 0},  {17, 9, 1, 4, 1, 0},   {5, 3, 1, 4, 0, 0},  {33, 70, 1, 2, 3, 0},
    {100, 37, 1, 1, 2, 0}, {9, 130, 1, 8, 4, 0}, {13, 21, 1, 16, 5, 0}, {20, 5, 3, 4, 0, 2}, {7, 19, 5, 8, 1, 3},
    {64, 64, 1, 4, 3, 0},  {3, 3, 17, 4, 0, 5},  {65, 1, 1, 1, 0, 0},   {5, 40, 2, 4, 2, 1}, {40, 12, 9, 2, 1, 4},
};

// Repeatable bytes that change along the buffer, so a misplaced run shows up in the comparison.
std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (u8)((i * 2654435761u + seed) >> 13);
    return v;
}

}  // namespace

TEST(Tegra, SwizzleAndDeswizzleMatchTheGobDefinition) {
    for (const Shape& s : k_shapes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.r << "x" << s.d << " bpb " << s.bpb << " bh " << s.g
                                        << " bd " << s.t);
        u64 row = (u64)s.w * s.bpb, lin_size = row * s.r * s.d;
        u64 bl_size = ref_surface_bytes(row, s.r, s.d, s.g, s.t);
        std::vector<u8> linear = pattern(lin_size, s.w);
        // Both buffers start with the same filler, so the comparison also covers the padding: a
        // stray write there differs from 0xCD.
        std::vector<u8> want(bl_size, 0xCD), got(bl_size, 0xCD);
        for (u64 z = 0; z < s.d; z++)
            for (u64 y = 0; y < s.r; y++)
                for (u64 x = 0; x < row; x++)
                    want[ref_offset(x, y, z, row, s.r, s.g, s.t)] = linear[(z * s.r + y) * row + x];
        tegra_swizzle(linear.data(), got.data(), s.w, s.r, s.d, s.bpb, s.g, s.t);
        ASSERT_EQ(got, want) << "bytes past each row's end stay untouched";
        std::vector<u8> back(lin_size, 0);
        // got has just been proved equal to the reference, so a mismatch from here on is the
        // deswizzle's alone.
        tegra_deswizzle(got.data(), back.data(), s.w, s.r, s.d, s.bpb, s.g, s.t);
        EXPECT_EQ(back, linear);
    }
}

TEST(Tegra, EmptySurfacesCopyNothing) {
    u8 src[64], dst[64];
    memset(src, 1, sizeof src);
    memset(dst, 7, sizeof dst);
    // Each shape has exactly one zero: width, rows, depth, then bytes per texel.
    const Shape empty[] = {{0, 4, 1, 4, 0, 0}, {4, 0, 1, 4, 0, 0}, {4, 4, 0, 4, 0, 0}, {4, 4, 1, 0, 0, 0}};
    for (const Shape& s : empty) {
        tegra_swizzle(src, dst, s.w, s.r, s.d, s.bpb, s.g, s.t);
        tegra_deswizzle(src, dst, s.w, s.r, s.d, s.bpb, s.g, s.t);
    }
    for (u8 b : dst) EXPECT_EQ(b, 7);
}

TEST(Tegra, RegionWritesOnlyItsBox) {
    struct Case {
        Shape s;
        // The box's corner and extent are in texels, rows and slices of the surface s.
        u32 x0, y0, z0, w, h, d;
    } cases[] = {
        {{16, 16, 1, 4, 1, 0}, 2, 3, 0, 5, 7, 1},    // starts at byte 8: a short first piece
        {{40, 20, 1, 1, 1, 0}, 17, 0, 0, 40 - 17, 20, 1},
        {{9, 9, 4, 8, 0, 2}, 1, 2, 1, 7, 6, 3},
        {{64, 64, 1, 4, 3, 0}, 0, 0, 0, 64, 64, 1},  // the whole surface
        {{20, 10, 1, 16, 0, 0}, 19, 9, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        const Shape& s = c.s;
        SCOPED_TRACE(testing::Message() << "region at " << c.x0 << "," << c.y0 << "," << c.z0);
        u64 row = (u64)s.w * s.bpb;
        u64 bl_size = ref_surface_bytes(row, s.r, s.d, s.g, s.t);
        // A source with its own pitches, wider than the box.
        u64 pitch = (u64)c.w * s.bpb + 24, slice = pitch * (c.h + 2);
        // The source pitch has 24 spare bytes and each slice two spare rows, so a copy that took
        // the box's own width or height for the stride would read the wrong bytes.
        std::vector<u8> src = pattern(slice * c.d, 99);
        std::vector<u8> want(bl_size, 0xCD), got(bl_size, 0xCD);
        // The reference places each byte by the whole surface's row length and row count, not the
        // box's, because these decide the block it falls in. x0 is scaled to bytes, while y0 and
        // z0 count rows and slices.
        for (u64 z = 0; z < c.d; z++)
            for (u64 y = 0; y < c.h; y++)
                for (u64 x = 0; x < (u64)c.w * s.bpb; x++)
                    want[ref_offset((u64)c.x0 * s.bpb + x, c.y0 + y, c.z0 + z, row, s.r, s.g, s.t)] =
                        src[z * slice + y * pitch + x];
        tegra_swizzle_region(src.data(), pitch, slice, got.data(), s.w, s.r, s.bpb, s.g, s.t, c.x0, c.y0, c.z0, c.w, c.h,
                             c.d);
        EXPECT_EQ(got, want);
    }
}

namespace {

// Callers give no block shape: tegra_layout_init derives it from the extent and the format.
TegraLayout layout(u32 w, u32 h, u32 d, u32 layers, u32 levels, u32 format) {
    TegraLayout l{w, h, d, layers, levels, nvn_format_info(format), 0, 0};
    tegra_layout_init(&l);
    return l;
}

}  // namespace

// The expected height is the smallest block that holds all rows, up to 16 GOBs: 17 rows need 3
// GOBs, so 4, so bh 2. Depth rounds up to a power of two likewise, up to 32 slices: 5 slices give
// bd 3.
TEST(Tegra, BlockShapesFollowTheRowsAndDepth) {
    struct Case {
        u32 h, d, format, bh, bd;
    } cases[] = {
        {1, 1, 37, 0, 0},   {8, 1, 37, 0, 0},   {9, 1, 37, 1, 0},   {16, 1, 37, 1, 0},  {17, 1, 37, 2, 0},
        {32, 1, 37, 2, 0},  {33, 1, 37, 3, 0},  {64, 1, 37, 3, 0},  {65, 1, 37, 4, 0},  {4096, 1, 37, 4, 0},
        {64, 1, 65, 1, 0},  // 16 rows of 4x4 blocks
        {1, 2, 37, 0, 1},   {1, 3, 37, 0, 2},   {1, 4, 37, 0, 2},   {1, 5, 37, 0, 3},   {1, 16, 37, 0, 4},
        {1, 17, 37, 0, 5},  {1, 1000, 37, 0, 5},
    };
    for (const Case& c : cases) {
        TegraLayout l = layout(4, c.h, c.d, 1, 1, c.format);
        EXPECT_EQ(l.block_height, c.bh) << "height " << c.h;
        EXPECT_EQ(l.block_depth, c.bd) << "depth " << c.d;
    }
    EXPECT_EQ(tegra_default_block_height_log2(0xFFFFFFFF), 4u) << "no wrap at the top";
}

TEST(Tegra, LevelSizesOfA256SquareRgba8) {
    TegraLayout l = layout(256, 256, 1, 1, 9, 37);
    EXPECT_EQ(l.block_height, 4u);
    // Level 0 has 1024-byte rows, 16 GOBs, and 256 rows, two blocks of 16 GOBs: 16 * 2 * 8192 =
    // 262144. From level 5 (8x8) on, one GOB is the least a level can take.
    const u64 sizes[9] = {262144, 65536, 16384, 4096, 1024, 512, 512, 512, 512};
    u64 offset = 0;
    for (u32 i = 0; i < 9; i++) {
        TegraLevel lv;
        tegra_level(&lv, &l, i);
        EXPECT_EQ(lv.offset, offset) << "level " << i;
        EXPECT_EQ(level_size(&l, i, nullptr), sizes[i]) << "level " << i;
        // Levels are packed without gaps, so each offset is the sum of the sizes before it.
        offset += sizes[i];
    }
    TegraLevel five;
    tegra_level(&five, &l, 5);
    EXPECT_EQ(five.width, 8u);
    // The block height shrinks with the level: 8 rows fit in one GOB.
    EXPECT_EQ(five.block_height, 0u);
    EXPECT_EQ(tegra_total_size(&l), offset);
    // Past the last level: the offset just past it, the sizes of that smaller level.
    TegraLevel past;
    tegra_level(&past, &l, 9);
    EXPECT_EQ(past.offset, offset);
    // 256 >> 9 would be 0; extents stop at 1.
    EXPECT_EQ(past.width, 1u);
}

TEST(Tegra, StorageSizesAndAlignment) {
    struct Case {
        const char* what;
        TegraLayout l;
        u64 layer, total;
    } cases[] = {
        {"1x1 rgba8 takes a GOB", layout(1, 1, 1, 1, 1, 37), 512, 512},
        {"64-byte rows take one GOB across", layout(16, 8, 1, 1, 1, 37), 512, 512},
        {"65-byte rows take two", layout(65, 8, 1, 1, 1, 1), 1024, 1024},
        // 8x64 (bh 3): level 0 one 4096-byte block, level 1 (4x32, bh 2) one 2048-byte block.
        {"a single layer is not padded", layout(8, 64, 1, 1, 2, 37), 6144, 6144},
        {"layers pad to 512 << bh", layout(8, 64, 1, 3, 2, 37), 8192, 3 * 8192},
        // 16 by 16 blocks of 8 bytes: two GOBs across, bh 1.
        {"bc1 counts rows in blocks", layout(64, 64, 1, 1, 1, 65), 2048, 2048},
        {"3d 4x4x3 rgba8", layout(4, 4, 3, 1, 1, 37), 4 * 512, 4 * 512},
    };
    // For the padded case, 6144 rounds up to the next multiple of 512 << 3 = 4096, which is 8192
    // for each of the three layers. The 3d case pays for four slices, since depth 3 takes a block
    // 4 deep.
    for (const Case& c : cases) {
        EXPECT_EQ(tegra_layer_size(&c.l), c.layer) << c.what;
        EXPECT_EQ(tegra_total_size(&c.l), c.total) << c.what;
    }
}

TEST(Tegra, HugeExtentsDoNotWrap) {
    TegraLayout l = layout(0x10000, 0x10000, 1, 2048, 1, 46);
    // 65536 * 16 bytes a row, 65536 rows: 64 GiB a layer; 2048 layers.
    EXPECT_EQ(tegra_layer_size(&l), 0x1000000000ull);
    EXPECT_EQ(tegra_total_size(&l), 0x1000000000ull * 2048);
    // Past 2^64 bytes the sizes stay at the largest value rather than wrap.
    TegraLayout absurd = layout(0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF, 32, 46);
    EXPECT_EQ(level_size(&absurd, 0, nullptr), ~0ull);
    EXPECT_EQ(tegra_layer_size(&absurd), ~0ull);
    EXPECT_EQ(tegra_total_size(&absurd), ~0ull);
    TegraLevel past;
    EXPECT_EQ(tegra_level(&past, &absurd, 0xFFFFFFFF)->offset, ~0ull);
    TegraLayout wide = layout(0xFFFFFFFF, 0xFFFF, 1, 0xFFFFFFFF, 1, 46);  // 2^52 bytes a layer
    // Here one layer still fits in 64 bits, so it is the multiplication by the layer count that
    // has to saturate.
    EXPECT_EQ(tegra_total_size(&wide), ~0ull);
}

// A level count past the full mip chain (a game's damaged value) sizes like the chain itself, at
// the cost of the chain's levels.
TEST(Tegra, LevelsPastTheFullChainCountAsTheChain) {
    struct Case {
        const char* what;
        u32 w, h, d, layers, format, chain;
    } cases[] = {
        {"256 square rgba8", 256, 256, 1, 1, 37, 9},
        {"1x1", 1, 1, 1, 1, 37, 1},
        {"wide strip", 4096, 1, 1, 1, 1, 13},
        {"3d deeper than wide", 4, 4, 64, 1, 37, 7},
        {"bc1 array", 64, 32, 1, 3, 65, 7},
        {"largest extent", 0xFFFFFFFF, 1, 1, 1, 1, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TegraLayout chain = layout(c.w, c.h, c.d, c.layers, c.chain, c.format);
        // The chain halves the largest of the three extents down to 1, counted in texels even for
        // block formats: 64 gives 7 levels, and a depth of 64 counts like a width.
        EXPECT_EQ(tegra_full_levels(&chain), c.chain);
        // One level too many, then counts so large that adding even one GOB for each extra level
        // would show.
        for (u32 levels : {c.chain + 1, 1000u, 0xFFFFFFFFu}) {
            TegraLayout l = layout(c.w, c.h, c.d, c.layers, levels, c.format);
            EXPECT_EQ(tegra_layer_size(&l), tegra_layer_size(&chain)) << levels << " levels";
            EXPECT_EQ(tegra_total_size(&l), tegra_total_size(&chain)) << levels << " levels";
        }
    }
}

TEST(Tegra, ATexelOfA64SquareLiesWhereTheHardwareHasIt) {
    TegraLayout l = layout(64, 64, 1, 1, 1, 37);
    ASSERT_EQ(l.block_height, 3u);
    std::vector<u8> linear(64 * 64 * 4, 0), bl(tegra_total_size(&l), 0);
    // Worked offsets that do not rely on ref_offset. Texel (20, 13) starts at byte 80: block 1
    // (4096), second GOB down (512), then 2 * 64 + 32 + 16 = 176 inside it, 4784 in all.
    struct Texel {
        u32 x, y;
        u64 at;
    } texels[] = {{20, 13, 4784}, {16, 0, 4096}, {0, 8, 512}};
    for (const Texel& t : texels) linear[(t.y * 64 + t.x) * 4] = 0xAB;
    tegra_swizzle(linear.data(), bl.data(), 64, 64, 1, 4, 3, 0);
    for (const Texel& t : texels) EXPECT_EQ(bl[t.at], 0xAB) << t.x << "," << t.y;
}
