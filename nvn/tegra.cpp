// The block-linear layout: block shapes, level placement and sizes, and the copies between
// block-linear and linear data. The copies compute one address per 16-byte piece and copy it
// whole; no per-byte work.
#include "nvn/tegra.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr u32 PIECE = 16;

u64 div_up(u64 a, u64 b) { return a / b + (a % b != 0); }

// Sizes past 2^64 bytes (absurd extents from a game) stay at the largest value instead of
// wrapping to a small one that a pool could seem to hold.
constexpr u64 SIZE_MAX64 = ~0ull;
u64 clamp64(unsigned __int128 v) { return v > SIZE_MAX64 ? SIZE_MAX64 : (u64)v; }
u64 sat_add(u64 a, u64 b) { return a > SIZE_MAX64 - b ? SIZE_MAX64 : a + b; }

// The shape of one surface that the address arithmetic needs.
struct Surface {
    u64 gobs_across;  // blocks across
    u64 blocks_down;
    u32 bh, bd;
    u32 block_shift;  // log2 of the block size
};

Surface surface_of(u32 blocks_wide, u32 rows, u32 bpb, u32 bh, u32 bd) {
    return Surface{div_up((u64)blocks_wide * bpb, TEGRA_GOB_WIDTH), div_up(rows, (u64)TEGRA_GOB_ROWS << bh), bh, bd,
                   9 + bh + bd};
}

// The start of the 16-byte piece holding column byte x (a multiple of 16) of row y, slice z.
inline u64 piece_at(const Surface& s, u64 x, u32 y, u32 z) {
    u64 gob_row = y >> 3;
    u64 block = ((u64)(z >> s.bd) * s.blocks_down + (gob_row >> s.bh)) * s.gobs_across + (x >> 6);
    u64 gob = ((u64)(z & ((1u << s.bd) - 1)) << s.bh) | (gob_row & ((1u << s.bh) - 1));
    u64 in_gob = ((x & 63) >> 5) * 256 + ((y & 7) >> 1) * 64 + ((x & 31) >> 4) * 32 + (y & 1) * 16;
    return (block << s.block_shift) + gob * TEGRA_GOB_BYTES + in_gob;
}

// Shrinks a block height (log2 GOBs) while half of it still covers `rows`.
u32 fit_block_height(u32 g, u32 rows) {
    while (g > 0 && ((u64)TEGRA_GOB_ROWS << (g - 1)) >= rows) g--;
    return g;
}
u32 fit_block_depth(u32 t, u32 depth) {
    while (t > 0 && (1u << (t - 1)) >= depth) t--;
    return t;
}

template <bool ToLinear>
inline void copy_piece(u8* bl, u8* lin, u64 n) {
    if (ToLinear) memcpy(lin, bl, n);
    else memcpy(bl, lin, n);
}

// One whole GOB: 8 rows of 64 bytes, each row two 16-byte pairs 32 bytes apart, the right half
// 256 bytes on; constant offsets, so every piece is one 16-byte move.
template <bool ToLinear>
inline void copy_gob(u8* bl, u8* lin, u64 row_bytes) {
    for (u32 r = 0; r < TEGRA_GOB_ROWS; r++) {
        u8* g = bl + (r >> 1) * 64 + (r & 1) * 16;
        u8* l = lin + r * row_bytes;
        copy_piece<ToLinear>(g, l, PIECE);
        copy_piece<ToLinear>(g + 32, l + 16, PIECE);
        copy_piece<ToLinear>(g + 256, l + 32, PIECE);
        copy_piece<ToLinear>(g + 288, l + 48, PIECE);
    }
}

// A GOB cut by the row's end or the surface's last row: piece by piece.
template <bool ToLinear>
void copy_gob_part(const Surface& s, u8* bl, u8* lin, u64 row_bytes, u64 x0, u32 y0, u32 rows, u32 z) {
    u64 end = std::min(x0 + TEGRA_GOB_WIDTH, row_bytes);
    for (u32 y = y0; y < y0 + rows; y++)
        for (u64 x = x0; x < end; x += PIECE)
            copy_piece<ToLinear>(bl + piece_at(s, x, y, z), lin + (y - y0) * row_bytes + (x - x0),
                                 std::min<u64>(PIECE, end - x));
}

// Walks the block-linear side in storage order (block by block, each block's GOBs top to bottom
// and slice by slice), so that side streams; the linear side is read or written 64 bytes a row.
template <bool ToLinear>
void copy_rows(const u8* src, u8* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bpb, u32 bh, u32 bd) {
    const u64 row_bytes = (u64)blocks_wide * bpb, slice_bytes = row_bytes * rows;
    const Surface s = surface_of(blocks_wide, rows, bpb, bh, bd);
    u8* bl = const_cast<u8*>(ToLinear ? src : dst);
    u8* lin = const_cast<u8*>(ToLinear ? dst : src);
    const u64 whole_gobs = row_bytes / TEGRA_GOB_WIDTH;
    const u32 block_rows = TEGRA_GOB_ROWS << bh, block_slices = 1u << bd;
    u8* out = bl;
    for (u32 z0 = 0; z0 < depth; z0 += block_slices) {
        for (u32 y0 = 0; y0 < rows; y0 += block_rows) {
            for (u64 g = 0; g < s.gobs_across; g++) {
                u64 x = g * TEGRA_GOB_WIDTH;
                for (u32 z = z0; z < z0 + block_slices; z++) {
                    for (u32 y = y0; y < y0 + block_rows; y += TEGRA_GOB_ROWS, out += TEGRA_GOB_BYTES) {
                        if (z >= depth || y >= rows) continue;
                        u32 n = std::min<u32>(TEGRA_GOB_ROWS, rows - y);
                        u8* lin_rows = lin + z * slice_bytes + (u64)y * row_bytes + x;
                        if (g < whole_gobs && n == TEGRA_GOB_ROWS) {
                            // The rows of a GOB lie in eight pages, too many streams for the
                            // hardware to see: ask for the GOB two across ahead of time.
                            if (!ToLinear && g + 2 < whole_gobs)
                                for (u32 r = 0; r < TEGRA_GOB_ROWS; r++)
                                    __builtin_prefetch(lin_rows + 2 * TEGRA_GOB_WIDTH + r * row_bytes);
                            copy_gob<ToLinear>(out, lin_rows, row_bytes);
                        }
                        else
                            copy_gob_part<ToLinear>(s, bl, lin_rows, row_bytes, x, y, n, z);
                    }
                }
            }
        }
    }
}

}  // namespace

u32 tegra_default_block_height_log2(u32 rows) {
    u64 a = (u64)rows + 7;
    if (a < 16) return 0;
    if (a < 24) return 1;
    if (a < 40) return 2;
    if (a < 72) return 3;
    return 4;
}

u32 tegra_full_levels(const TegraLayout* l) {
    return std::max((u32)std::bit_width(std::max({l->width, l->height, l->depth})), 1u);
}

void tegra_layout_init(TegraLayout* l) {
    u32 fbh = l->format && l->format->block_height ? l->format->block_height : 1;
    l->block_height = tegra_default_block_height_log2((u32)div_up(l->height, fbh));
    u32 d = l->depth;
    l->block_depth = d < 2 ? 0 : d == 2 ? 1 : d < 5 ? 2 : d < 9 ? 3 : d < 17 ? 4 : 5;
}

u64 level_size(const TegraLayout* l, u32 level, TegraLevel* out) {
    u32 fbw = l->format && l->format->block_width ? l->format->block_width : 1;
    u32 fbh = l->format && l->format->block_height ? l->format->block_height : 1;
    u32 bpb = l->format ? l->format->bytes_per_block : 0;
    u32 w = level < 32 ? std::max(l->width >> level, 1u) : 1;
    u32 h = level < 32 ? std::max(l->height >> level, 1u) : 1;
    u32 d = level < 32 ? std::max(l->depth >> level, 1u) : 1;
    u32 bw = (u32)div_up(w, fbw), r = (u32)div_up(h, fbh);
    u32 g = fit_block_height(l->block_height, r), t = fit_block_depth(l->block_depth, d);
    if (out) *out = TegraLevel{out->offset, w, h, d, bw, r, g, t};
    u64 across = div_up((u64)bw * bpb, TEGRA_GOB_WIDTH);
    unsigned __int128 block = (unsigned __int128)across * TEGRA_GOB_BYTES << g << t;
    return clamp64((unsigned __int128)div_up(d, 1ull << t) * div_up(r, (u64)TEGRA_GOB_ROWS << g) * block);
}

TegraLevel* tegra_level(TegraLevel* out, const TegraLayout* l, u32 level) {
    u64 offset = 0;
    // Past level 31 every level is 1x1x1: its size no longer changes.
    u32 walk = std::min(level, 33u);
    for (u32 i = 0; i < walk; i++) offset = sat_add(offset, level_size(l, i, nullptr));
    if (level > walk) offset = sat_add(offset, clamp64((unsigned __int128)(level - walk) * level_size(l, walk, nullptr)));
    out->offset = offset;
    level_size(l, level, out);
    return out;
}

u64 tegra_layer_size(const TegraLayout* l) {
    u64 sum = 0;
    u32 levels = std::clamp(l->levels, 1u, tegra_full_levels(l));
    for (u32 i = 0; i < levels; i++) sum = sat_add(sum, level_size(l, i, nullptr));
    if (l->layers > 1) {
        u64 align = (u64)TEGRA_GOB_BYTES << l->block_height;
        sum = clamp64((unsigned __int128)div_up(sum, align) * align);
    }
    return sum;
}

u64 tegra_total_size(const TegraLayout* l) {
    return clamp64((unsigned __int128)tegra_layer_size(l) * std::max(l->layers, 1u));
}

void copy_surface(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bpb, u32 bh, u32 bd,
                  int to_linear) {
    if (!depth || !rows || (u64)blocks_wide * bpb == 0) return;
    if (to_linear)
        copy_rows<true>(static_cast<const u8*>(src), static_cast<u8*>(dst), blocks_wide, rows, depth, bpb, bh, bd);
    else
        copy_rows<false>(static_cast<const u8*>(src), static_cast<u8*>(dst), blocks_wide, rows, depth, bpb, bh, bd);
}

void tegra_deswizzle(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bpb, u32 bh, u32 bd) {
    copy_surface(src, dst, blocks_wide, rows, depth, bpb, bh, bd, 1);
}

void tegra_swizzle(const void* src, void* dst, u32 blocks_wide, u32 rows, u32 depth, u32 bpb, u32 bh, u32 bd) {
    copy_surface(src, dst, blocks_wide, rows, depth, bpb, bh, bd, 0);
}

void tegra_swizzle_region(const void* src, u64 row_pitch, u64 slice_pitch, void* dst, u32 blocks_wide, u32 rows,
                          u32 bpb, u32 bh, u32 bd, u32 x0, u32 y0, u32 z0, u32 width, u32 height, u32 depth) {
    u64 first = (u64)x0 * bpb, end = ((u64)x0 + width) * bpb;
    if (!depth || !height || first == end) return;
    const Surface s = surface_of(blocks_wide, rows, bpb, bh, bd);
    const u8* in = static_cast<const u8*>(src);
    u8* out = static_cast<u8*>(dst);
    for (u32 z = 0; z < depth; z++) {
        for (u32 y = 0; y < height; y++) {
            const u8* row = in + z * slice_pitch + y * row_pitch;
            for (u64 x = first; x < end;) {
                u64 next = std::min((x & ~(u64)(PIECE - 1)) + PIECE, end);
                memcpy(out + piece_at(s, x & ~(u64)(PIECE - 1), y0 + y, z0 + z) + (x & (PIECE - 1)), row + (x - first),
                       next - x);
                x = next;
            }
        }
    }
}
