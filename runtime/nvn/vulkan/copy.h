// Buffer and texture copies: the geometry of a copy from the NVN format and the copy strides, the
// guest bytes it spans, and the staging of guest rows (3-byte texels widened to 4).
#pragma once
#include "runtime/nvn/format_table.h"
#include "runtime/types.h"

struct CopyGeometry {
    u32 bytes_per_block, block_width, block_height;
    u32 width, height, depth;   // texels; depth at least 1
    u32 blocks_x, blocks_y;     // per row, rows per slice
    u64 row_pitch, image_pitch; // guest strides
    u32 staged_bytes;           // bytes per block in the staging copy (3-byte texels take 4)
};

// The copy's geometry; row and image strides 0 mean packed. False for a format without a block
// size, a stride too small for its row or slice, or sizes whose product overflows.
bool copy_geometry(const NvnFormatInfo& f, u32 width, u32 height, u32 depth, u64 row_stride, u64 image_stride,
                   CopyGeometry* g);
// Guest bytes from the copy's address to the end of its last block.
u64 copy_guest_span(const CopyGeometry& g);
// Bytes of the tightly packed staging copy.
u64 copy_staged_size(const CopyGeometry& g);
// [addr, addr + span) lies inside [lo, hi), without wrapping.
bool copy_range_ok(u64 addr, u64 span, u64 lo, u64 hi);
// Packs the copy's rows from guest memory into dst (copy_staged_size bytes), widening 3-byte
// texels to 4 with the fourth byte 0xFF.
void copy_stage_rows(const u8* src, const CopyGeometry& g, u8* dst);
// The reverse for readbacks of packed rows into strided guest memory (no widening: 3-byte formats
// are not read back).
void copy_unstage_rows(const u8* src, const CopyGeometry& g, u8* dst);
// The level and layer a copy's view selects (0 without a view or without the view's flag).
void copy_view_level_layer(const u8* view, bool has_view, u32* level, u32* layer);
// n 3-byte texels to 4 bytes each, the fourth 0xFF.
void copy_widen3(const u8* src, u8* dst, u64 n);
