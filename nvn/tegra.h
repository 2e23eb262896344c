// The console GPU's block-linear texture layout: 512-byte GOBs of 64 bytes by 8 rows, stacked into
// blocks one GOB wide, 2^bh GOBs high and 2^bd GOBs deep, blocks in row-major order. Pure
// arithmetic and plain copies: nothing here allocates, locks or fails. Sizes and offsets are
// 64-bit so that huge extents do not wrap.
#pragma once
#include "nvn/format_table.h"
#include "plat/types.h"

constexpr u32 TEGRA_GOB_BYTES = 512;
constexpr u32 TEGRA_GOB_WIDTH = 64;  // bytes of a row
constexpr u32 TEGRA_GOB_ROWS = 8;
constexpr u32 TEGRA_MAX_BLOCK_HEIGHT = 5;  // log2, for layouts the game packaged
constexpr u32 TEGRA_MAX_BLOCK_DEPTH = 5;

// One block-linear texture; the first member of every NvnTexture.
struct TegraLayout {
    u32 width;   // level 0, texels
    u32 height;  // 1 for one-dimensional targets
    u32 depth;   // slices; 1 unless three-dimensional
    u32 layers;  // at least 1 once built
    u32 levels;  // at least 1
    const NvnFormatInfo* format;
    u32 block_height;  // log2 GOBs
    u32 block_depth;   // log2 GOBs
};

// One mip level of a layout.
struct TegraLevel {
    u64 offset;  // from the start of its array layer
    u32 width, height, depth;
    u32 blocks_wide;
    u32 rows;  // blocks high
    u32 block_height, block_depth;  // the level's own, shrunk to fit it
};

// The block-height rule of tegra_layout_init for a surface `rows` blocks high.
u32 tegra_default_block_height_log2(u32 rows);
// Levels of the full mip chain of the layout's size, 1 + floor(log2(max(width, height, depth))):
// the most a texture can have, whatever count the game gave.
u32 tegra_full_levels(const TegraLayout* l);
// Chooses block height and depth; width, height, depth and format must be set.
void tegra_layout_init(TegraLayout* l);
// Level `level`'s offset inside a layer, sizes and block shape. The level is not compared with
// the layout's level count: callers bound it.
TegraLevel* tegra_level(TegraLevel* out, const TegraLayout* l, u32 level);
// Fills every field of `out` (when given) but the offset; returns the level's bytes.
u64 level_size(const TegraLayout* l, u32 level, TegraLevel* out);
// One array layer, all levels (at most the full chain), padded to 512 << bh when there are several
// layers.
u64 tegra_layer_size(const TegraLayout* l);
u64 tegra_total_size(const TegraLayout* l);

// Whole-surface copies between block-linear storage and tightly packed linear data: one level of
// one layer (or the whole depth of a three-dimensional level) with the level's own shape.
void tegra_deswizzle(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bytes_per_block,
                     u32 block_height, u32 block_depth);
void tegra_swizzle(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bytes_per_block,
                   u32 block_height, u32 block_depth);
// The worker of both: to_linear 1 reads block-linear, 0 writes it.
void copy_surface(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bytes_per_block,
                  u32 block_height, u32 block_depth, int to_linear);
// Copies a box of linear data (with its own pitches) into part of a block-linear surface; nothing
// outside the box is touched.
void tegra_swizzle_region(const void* src, u64 row_pitch, u64 slice_pitch, void* dst, u32 blocks_wide, u32 rows,
                          u32 bytes_per_block, u32 block_height, u32 block_depth, u32 x0, u32 y0, u32 z0, u32 width,
                          u32 height, u32 depth);
