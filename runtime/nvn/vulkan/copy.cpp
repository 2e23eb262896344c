// Copy geometry and staging of guest rows.
#include "runtime/nvn/vulkan/copy.h"

#include <cstring>

#include "runtime/nvn/objects.h"

namespace {

constexpr u32 WIDE_TEXEL = 4;
constexpr u32 PACKED_TEXEL = 3;

u32 ceil_div(u32 a, u32 b) { return (u32)(((u64)a + b - 1) / b); }

}  // namespace

bool copy_geometry(const NvnFormatInfo& f, u32 width, u32 height, u32 depth, u64 row_stride, u64 image_stride,
                   CopyGeometry* g) {
    if (!f.bytes_per_block || !f.block_width || !f.block_height || !width || !height) return false;
    CopyGeometry r{};
    r.bytes_per_block = f.bytes_per_block;
    r.block_width = f.block_width;
    r.block_height = f.block_height;
    r.width = width, r.height = height, r.depth = depth ? depth : 1;
    r.blocks_x = ceil_div(width, f.block_width);
    r.blocks_y = ceil_div(height, f.block_height);
    u64 row = (u64)r.blocks_x * r.bytes_per_block;
    r.row_pitch = row_stride ? row_stride : row;
    if (r.row_pitch < row) return false;
    if (r.row_pitch > UINT64_MAX / r.blocks_y) return false;
    u64 slice = r.row_pitch * r.blocks_y;
    r.image_pitch = image_stride ? image_stride : slice;
    if (r.image_pitch < (u64)(r.blocks_y - 1) * r.row_pitch + row) return false;
    if (r.image_pitch > UINT64_MAX / r.depth) return false;
    r.staged_bytes = r.bytes_per_block == PACKED_TEXEL ? WIDE_TEXEL : r.bytes_per_block;
    *g = r;
    return true;
}

u64 copy_guest_span(const CopyGeometry& g) {
    return (u64)(g.depth - 1) * g.image_pitch + (u64)(g.blocks_y - 1) * g.row_pitch + (u64)g.blocks_x * g.bytes_per_block;
}

u64 copy_staged_size(const CopyGeometry& g) { return (u64)g.blocks_x * g.blocks_y * g.staged_bytes * g.depth; }

bool copy_range_ok(u64 addr, u64 span, u64 lo, u64 hi) {
    return span && addr >= lo && addr < hi && span <= hi - addr;
}

void copy_widen3(const u8* src, u8* dst, u64 n) {
    for (u64 i = 0; i < n; i++) {
        u32 v = (u32)src[0] | (u32)src[1] << 8 | (u32)src[2] << 16 | 0xFF000000u;
        memcpy(dst, &v, 4);
        src += PACKED_TEXEL;
        dst += WIDE_TEXEL;
    }
}

void copy_stage_rows(const u8* src, const CopyGeometry& g, u8* dst) {
    u64 in_row = (u64)g.blocks_x * g.bytes_per_block, out_row = (u64)g.blocks_x * g.staged_bytes;
    bool widen = g.staged_bytes != g.bytes_per_block;
    for (u32 z = 0; z < g.depth; z++) {
        const u8* slice = src + (u64)z * g.image_pitch;
        if (!widen && g.row_pitch == in_row) {
            memcpy(dst, slice, in_row * g.blocks_y);
            dst += in_row * g.blocks_y;
            continue;
        }
        for (u32 y = 0; y < g.blocks_y; y++) {
            const u8* row = slice + (u64)y * g.row_pitch;
            if (widen) copy_widen3(row, dst, g.blocks_x);
            else memcpy(dst, row, in_row);
            dst += out_row;
        }
    }
}

void copy_unstage_rows(const u8* src, const CopyGeometry& g, u8* dst) {
    u64 row = (u64)g.blocks_x * g.bytes_per_block;
    for (u32 z = 0; z < g.depth; z++)
        for (u32 y = 0; y < g.blocks_y; y++) {
            memcpy(dst + (u64)z * g.image_pitch + (u64)y * g.row_pitch, src, row);
            src += row;
        }
}

void copy_view_level_layer(const u8* view, bool has_view, u32* level, u32* layer) {
    *level = *layer = 0;
    if (!has_view || !view) return;
    NvnViewDesc v;
    memcpy(&v, view, sizeof v);
    if (v.flags & NVN_VIEW_HAS_LEVELS) *level = v.base_level;
    if (v.flags & NVN_VIEW_HAS_LAYERS) *layer = v.base_layer;
}
