// Copy geometry and staging of guest rows.
#include "gpu/copy/copy.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nvn/objects.h"

namespace {

// Three-byte texels are staged as four bytes with alpha 255; other sizes are staged unchanged.
constexpr u32 WIDE_TEXEL = 4;
constexpr u32 PACKED_TEXEL = 3;

// The sum is taken in 64 bits so that a large a cannot wrap. b must not be zero. For example, 10
// texels in blocks of 4 give 3.
u32 ceil_div(u32 a, u32 b) { return (u32)(((u64)a + b - 1) / b); }

// The program refuses CPUs without AVX2 at start-up; tests and tools may run anywhere.
const bool k_avx2 = __builtin_cpu_supports("avx2");

// One row in 128-byte steps, every load of a step before its stores, so that a source and
// destination whose offsets meet modulo 4 KiB do not stall on each other.
__attribute__((target("avx2"))) void copy_row_avx2(u8* d, const u8* s, u64 n) {
    u64 i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i a = _mm256_loadu_si256((const __m256i*)(s + i));
        __m256i b = _mm256_loadu_si256((const __m256i*)(s + i + 32));
        __m256i c = _mm256_loadu_si256((const __m256i*)(s + i + 64));
        __m256i e = _mm256_loadu_si256((const __m256i*)(s + i + 96));
        _mm256_storeu_si256((__m256i*)(d + i), a);
        _mm256_storeu_si256((__m256i*)(d + i + 32), b);
        _mm256_storeu_si256((__m256i*)(d + i + 64), c);
        _mm256_storeu_si256((__m256i*)(d + i + 96), e);
    }
    // The tail of fewer than 128 bytes, or the whole of a shorter row.
    memcpy(d + i, s + i, n - i);
}

void copy_row(u8* d, const u8* s, u64 n) {
    if (k_avx2) copy_row_avx2(d, s, n);
    else memcpy(d, s, n);
}

// Eight texels a step: two 12-byte groups spread to 16 bytes each, alpha set. Reads 32 bytes a
// step, so it stops while at least 11 texels remain and leaves the tail to the caller.
__attribute__((target("avx2"))) u64 widen3_avx2(const u8* src, u8* dst, u64 n) {
    // An index of -1 makes the shuffle write zero, which leaves the fourth byte of each texel free
    // for the alpha to be ORed in.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    // The byte shuffle cannot cross 128-bit lanes, so bytes 12 to 23 are first moved to the start
    // of the upper lane. The repeated 2 and 5 are fillers that the shuffle never picks.
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
    const __m256i alpha = _mm256_set1_epi32((int)0xFF000000u);
    u64 i = 0;
    // Eleven texels are 33 bytes, enough for the 32-byte load; ten would be only 30. With n = 18
    // one step runs and 8 is returned, leaving ten texels to the caller.
    for (; i + 11 <= n; i += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i*)(src + 3 * i));
        v = _mm256_permutevar8x32_epi32(v, halves);
        v = _mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha);
        _mm256_storeu_si256((__m256i*)(dst + 4 * i), v);
    }
    return i;
}

}  // namespace

// Works in blocks, rounding partial ones up, and writes g only on success. A zero stride means
// tightly packed and a zero depth means 1. For example, 10x10 texels in 4x4 blocks of 8 bytes give
// 3x3 blocks, a row of 24 bytes and an image of 72.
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
    // Checked by division before the multiplication, since a wrapped slice size would pass the
    // later tests.
    if (r.row_pitch > UINT64_MAX / r.blocks_y) return false;
    u64 slice = r.row_pitch * r.blocks_y;
    r.image_pitch = image_stride ? image_stride : slice;
    // The last row needs no padding after it, so an image stride may end with that row's texels.
    // With a pitch of 32, rows of 24 and 3 rows, 88 is accepted although the full slice is 96.
    if (r.image_pitch < (u64)(r.blocks_y - 1) * r.row_pitch + row) return false;
    if (r.image_pitch > UINT64_MAX / r.depth) return false;
    r.staged_bytes = r.bytes_per_block == PACKED_TEXEL ? WIDE_TEXEL : r.bytes_per_block;
    *g = r;
    return true;
}

// Only ever shrinks the copy. The pitches stay as they were, because the remaining rows and slices
// still lie at the guest's original strides.
void copy_cut(CopyGeometry* g, u32 width, u32 height, u32 depth) {
    if (width < g->width) g->width = width, g->blocks_x = ceil_div(width, g->block_width);
    if (height < g->height) g->height = height, g->blocks_y = ceil_div(height, g->block_height);
    if (depth < g->depth) g->depth = depth;
}

// Bytes from the first texel to the end of the last one, without trailing padding. Depth and block
// rows must be at least 1, or the subtractions wrap.
u64 copy_guest_span(const CopyGeometry& g) {
    return (u64)(g.depth - 1) * g.image_pitch + (u64)(g.blocks_y - 1) * g.row_pitch + (u64)g.blocks_x * g.bytes_per_block;
}

u64 copy_staged_size(const CopyGeometry& g) { return (u64)g.blocks_x * g.blocks_y * g.staged_bytes * g.depth; }

// The span is compared with the room left instead of adding it to addr, which could overflow. hi
// is exclusive, and an empty span is refused.
bool copy_range_ok(u64 addr, u64 span, u64 lo, u64 hi) {
    return span && addr >= lo && addr < hi && span <= hi - addr;
}

void copy_widen3(const u8* src, u8* dst, u64 n) {
    if (k_avx2) {
        u64 done = widen3_avx2(src, dst, n);
        src += 3 * done, dst += 4 * done, n -= done;
    }
    // Finishes what the vector loop left, or does everything without AVX2. It reads exactly three
    // bytes a texel, so it never runs past the source.
    for (u64 i = 0; i < n; i++) {
        u32 v = (u32)src[0] | (u32)src[1] << 8 | (u32)src[2] << 16 | 0xFF000000u;
        memcpy(dst, &v, 4);
        src += PACKED_TEXEL;
        dst += WIDE_TEXEL;
    }
}

// Gathers strided guest rows into a buffer without gaps, of copy_staged_size bytes. dst just
// advances, while the source position is computed afresh from the pitches.
void copy_stage_rows(const u8* src, const CopyGeometry& g, u8* dst) {
    u64 in_row = (u64)g.blocks_x * g.bytes_per_block, out_row = (u64)g.blocks_x * g.staged_bytes;
    bool widen = g.staged_bytes != g.bytes_per_block;
    for (u32 z = 0; z < g.depth; z++) {
        const u8* slice = src + (u64)z * g.image_pitch;
        // Rows without padding or widening are contiguous, so the slice goes in one copy; slices
        // may still have gaps between them.
        if (!widen && g.row_pitch == in_row) {
            memcpy(dst, slice, in_row * g.blocks_y);
            dst += in_row * g.blocks_y;
            continue;
        }
        for (u32 y = 0; y < g.blocks_y; y++) {
            const u8* row = slice + (u64)y * g.row_pitch;
            if (widen) copy_widen3(row, dst, g.blocks_x);
            else copy_row(dst, row, in_row);
            dst += out_row;
        }
    }
}

// The reverse direction: src is packed at the guest's texel size, not the staged size, so nothing
// is narrowed here. Padding between guest rows and slices is left untouched.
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
    // Copied out because a byte pointer promises no alignment for the descriptor. A base counts
    // only when its flag is set; otherwise it stays 0.
    memcpy(&v, view, sizeof v);
    if (v.flags & NVN_VIEW_HAS_LEVELS) *level = v.base_level;
    if (v.flags & NVN_VIEW_HAS_LAYERS) *layer = v.base_layer;
}

namespace {

struct SidePlan {
    u32 lw, lh;        // level size
    u32 pw, ph;        // drawn part of the level
    i64 x, y, w, h;    // scaled region; w, h 0 when not given
};

// lroundf rounds halves away from zero, so 5 at a scale of 0.5 becomes 3.
i64 scaled(i32 v, float s) { return (i64)lroundf((float)v * s); }

u32 drawn_part(float fraction, u32 level_size) {
    // The negated test also sends a NaN fraction to the full level. Smaller fractions are rounded
    // and kept to at least one texel.
    if (!(fraction < 1.0f)) return level_size;
    long v = lroundf(fraction * (float)level_size);
    return (u32)std::clamp<long>(v, 1, (long)level_size);
}

// Refuses a level or layer outside the image before p is written. Level sizes halve at each step
// but never fall below 1.
bool side_plan(const CopySide& c, SidePlan* p) {
    if (c.level >= c.levels || c.layer >= c.layers) return false;
    p->lw = std::max(1u, c.image_w >> c.level);
    p->lh = std::max(1u, c.image_h >> c.level);
    p->pw = drawn_part(c.fx, p->lw);
    p->ph = drawn_part(c.fy, p->lh);
    p->x = scaled(c.x, c.sx), p->y = scaled(c.y, c.sy);
    p->w = c.w > 0 ? scaled(c.w, c.sx) : 0;
    p->h = c.h > 0 ? scaled(c.h, c.sy) : 0;
    return true;
}

// The copy size along one axis: the given size, else the drawn part past the offset; cut to the
// level. 0 when nothing is left.
u32 side_size(i64 given, i64 offset, u32 part, u32 level) {
    if (offset < 0 || offset >= level) return 0;
    i64 v = given > 0 ? given : (i64)part - offset;
    // With a level of 100, a drawn part of 80 and an offset of 30, no given size yields 50, while
    // a given 90 is cut to 70.
    v = std::min<i64>(v, (i64)level - offset);
    return v < 1 ? 0 : (u32)v;
}

}  // namespace

// Sizes are planned for each side separately, so the rectangles may differ and need scaling. The
// outputs are written only once both sides have something left to copy.
bool copy_tex_plan(const CopySide& s, const CopySide& d, CopyRect* sr, CopyRect* dr, bool* whole) {
    SidePlan a, b;
    if (!side_plan(s, &a) || !side_plan(d, &b)) return false;
    u32 sw = side_size(a.w, a.x, a.pw, a.lw), sh = side_size(a.h, a.y, a.ph, a.lh);
    u32 dw = side_size(b.w, b.x, b.pw, b.lw), dh = side_size(b.h, b.y, b.ph, b.lh);
    if (!sw || !sh || !dw || !dh) return false;
    bool zero = !a.x && !a.y && !b.x && !b.y;
    *whole = a.lw == b.lw && a.lh == b.lh && a.pw == b.pw && a.ph == b.ph && zero && sw == a.pw && sh == a.ph &&
             dw == b.pw && dh == b.ph;
    // When both sides cover the same drawn part of equal levels from the origin, the copy grows to
    // the full level, including texels outside the drawn part.
    if (*whole) sw = dw = a.lw, sh = dh = a.lh;
    *sr = {s.level, s.layer, (i32)a.x, (i32)a.y, sw, sh};
    *dr = {d.level, d.layer, (i32)b.x, (i32)b.y, dw, dh};
    return true;
}

bool copy_rects_overlap(const CopyRect& a, const CopyRect& b) {
    if (a.level != b.level || a.layer != b.layer) return false;
    // Intervals are half-open, so touching edges do not overlap: 0 to 16 and 16 to 32 are apart.
    // The 64-bit sums keep offset plus size from overflowing.
    auto apart = [](i64 p, u32 pn, i64 q, u32 qn) { return p + (i64)pn <= q || q + (i64)qn <= p; };
    return !apart(a.x, a.w, b.x, b.w) && !apart(a.y, a.h, b.y, b.h);
}

// The order matters: a resolve is picked before differing sample counts are refused, and a plain
// copy before any scaling route is considered.
CopyRoute copy_route(const RouteFacts& f) {
    if (f.src_samples > 1 && f.dst_samples == 1 && !f.mirror && f.same_size && f.same_format && !f.src_depth)
        return ROUTE_RESOLVE;
    if (f.src_samples != f.dst_samples) return ROUTE_NONE;
    if (!f.mirror && f.same_size && f.same_format) return ROUTE_COPY;
    // Depth-stencil data is not converted between formats, so such a pair has no route.
    if ((f.src_ds || f.dst_ds) && !f.same_format) return ROUTE_NONE;
    if (f.src_depth && f.dst_depth) {
        // Interpolation is wanted when enlarging, or when the axes scale differently without being
        // a whole reduction. Nearest filtering or a failed upsample falls through to the depth
        // blit, or to the colour route when that blit is unavailable or via_color is set.
        bool interpolate = f.enlarges || (f.scales_differ && !f.whole_reduction);
        if (!f.up_nearest && interpolate && !f.upsample_failed) return ROUTE_UPSAMPLE;
        return !f.via_color && f.blit_ok ? ROUTE_DEPTH_BLIT : ROUTE_VIA_COLOR;
    }
    return ROUTE_BLIT;
}
