// BC1 to BC7 decoding (the Direct3D block-compression formats). BC1 to BC5 are written here rather
// than through libsquish because the texture cache needs rounded interpolation and the BC1
// alpha choices of its kinds, which libsquish does not make; libsquish stays the tests' reference.
#include <algorithm>
#include <cstring>

#include "gpu/textures/decode.h"

namespace {

// Turns compressed blocks into plain texels, walking the surface in row-major block order.
// bc_decode writes whole BC1 blocks straight to the destination through colour_rows; the rest go
// through bc_block into a temporary 4x4 tile, of which only the part inside the surface is copied.
// bc_block builds BC2 and BC3 from a colour half and a separate alpha half, BC4 and BC5 from
// channel_block, and passes BC6H and BC7 to their own block decoders. No state is kept between
// calls.
constexpr u32 BC_TEXELS = BC_BLOCK_DIM * BC_BLOCK_DIM;

// Assembled byte by byte, so blocks need no alignment and host byte order does not matter.
inline u16 rd16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
inline u32 rd32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
inline u64 rd64(const u8* p) { return (u64)rd32(p) | ((u64)rd32(p + 4) << 32); }

// Rounds n / d to nearest, halves away from zero (d odd here, so no halves arise).
inline int div_round(int n, int d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

void expand565(u16 c, int rgb[3]) {
    int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    // Repeats the top bits in the low ones so the range ends are exact: 31 becomes 248 | 7 = 255
    // and 0 stays 0.
    rgb[0] = (r << 3) | (r >> 2);
    rgb[1] = (g << 2) | (g >> 4);
    rgb[2] = (b << 3) | (b >> 2);
}

}  // namespace

namespace {

// R sits in the lowest byte, so the memcpy in colour_rows yields R, G, B, A order on a
// little-endian host.
inline u32 pack(int r, int g, int b, int a) { return (u32)r | ((u32)g << 8) | ((u32)b << 16) | ((u32)a << 24); }

// The four colours of a BC1 colour block as RGBA words.
void colour_palette(const u8* block, bool three_colour, u32 pal[4]) {
    u16 c0 = rd16(block), c1 = rd16(block + 2);
    int e0[3], e1[3];
    expand565(c0, e0);
    expand565(c1, e1);
    pal[0] = pack(e0[0], e0[1], e0[2], 255);
    pal[1] = pack(e1[0], e1[1], e1[2], 255);
    // The raw 565 words are compared, not the expanded colours; equal words also select this mode.
    if (three_colour && c0 <= c1) {
        pal[2] = pack((e0[0] + e1[0] + 1) / 2, (e0[1] + e1[1] + 1) / 2, (e0[2] + e1[2] + 1) / 2, 255);
        pal[3] = 0;
    } else {
        // Adding 1 before dividing by 3 rounds to nearest: ends 255 and 0 give 170 and 85.
        pal[2] = pack((2 * e0[0] + e1[0] + 1) / 3, (2 * e0[1] + e1[1] + 1) / 3, (2 * e0[2] + e1[2] + 1) / 3, 255);
        pal[3] = pack((e0[0] + 2 * e1[0] + 1) / 3, (e0[1] + 2 * e1[1] + 1) / 3, (e0[2] + 2 * e1[2] + 1) / 3, 255);
    }
}

// Writes the 16 texels of a BC1 colour block as 4 rows of `pitch` bytes.
inline void colour_rows(const u8* block, bool three_colour, u32 alpha_or, u8* out, size_t pitch) {
    u32 pal[4];
    colour_palette(block, three_colour, pal);
    // Applied to the palette, so it reaches all 16 texels; for opaque BC1 it turns the transparent
    // fourth colour into opaque black.
    for (int i = 0; i < 4; i++) pal[i] |= alpha_or;
    // Two bits per texel, lowest first: x = 1, y = 2 reads bits 18 and 19.
    u32 idx = rd32(block + 4);
    for (u32 y = 0; y < BC_BLOCK_DIM; y++) {
        u32 row[4];
        for (u32 x = 0; x < BC_BLOCK_DIM; x++) row[x] = pal[(idx >> (2 * (y * 4 + x))) & 3];
        memcpy(out + y * pitch, row, sizeof row);
    }
}

}  // namespace

void colour_block(const u8* block, bool three_colour, u8 out[64]) { colour_rows(block, three_colour, 0, out, 16); }

void channel_block(const u8* block, bool is_signed, u8 out[16]) {
    // -128 is raised to -127, since both stand for -1.0 in SNORM.
    int e0 = is_signed ? std::max((int)(i8)block[0], -127) : block[0];
    int e1 = is_signed ? std::max((int)(i8)block[1], -127) : block[1];
    int v[8] = {e0, e1};
    // The endpoint order picks the mode: 255, 0 gives six steps between, the first (6 * 255 + 3) /
    // 7 = 219; 0, 255 gives four steps, the first 51, plus the two range ends.
    if (e0 > e1) {
        for (int k = 6, code = 2; k >= 1; k--, code++) v[code] = div_round(k * e0 + (7 - k) * e1, 7);
    } else {
        for (int k = 4, code = 2; k >= 1; k--, code++) v[code] = div_round(k * e0 + (5 - k) * e1, 5);
        v[6] = is_signed ? -127 : 0;
        v[7] = is_signed ? 127 : 255;
    }
    // Drops the two endpoint bytes, leaving 48 bits: 16 indices of 3 bits.
    u64 idx = rd64(block) >> 16;
    for (u32 i = 0; i < BC_TEXELS; i++) out[i] = (u8)v[(idx >> (3 * i)) & 7];
}

u32 bc_block_bytes(u8 kind) {
    switch (kind) {
    case BC_KIND_BC1_OPAQUE:
    case BC_KIND_BC1_ALPHA:
    case BC_KIND_BC4_UNSIGNED:
    case BC_KIND_BC4_SIGNED:
        return 8;
    default:
        return 16;
    }
}

u32 bc_texel_bytes(u8 kind) {
    return kind == BC_KIND_BC6H_UNSIGNED || kind == BC_KIND_BC6H_SIGNED ? 8 : 4;
}

size_t bc_surface_bytes(u8 kind, u32 width, u32 height) {
    // Partial blocks count as whole: 5x5 needs 2 by 2 blocks, 32 bytes for BC1.
    size_t bx = (width + BC_BLOCK_DIM - 1) / BC_BLOCK_DIM, by = (height + BC_BLOCK_DIM - 1) / BC_BLOCK_DIM;
    return bx * by * bc_block_bytes(kind);
}

void bc6h_block(const u8* block, bool is_signed, u8 out[128]);

namespace {

// One block of the kind into 16 texels of bc_texel_bytes(kind) bytes.
void bc_block(u8 kind, const u8* b, u8* out) {
    u8 ch[2][16];
    switch (kind) {
    case BC_KIND_BC1_OPAQUE:
        colour_rows(b, true, 0xFF000000u, out, 16);
        break;
    case BC_KIND_BC1_ALPHA:
        colour_rows(b, true, 0, out, 16);
        break;
    case BC_KIND_BC2: {
        // The colour half comes first because it writes alpha 255 everywhere, which the loop below
        // then replaces.
        colour_block(b + 8, false, out);
        u64 a = rd64(b);
        // Times 17 stretches 4 bits to the full byte: 15 becomes 255.
        for (u32 i = 0; i < BC_TEXELS; i++) out[i * 4 + 3] = (u8)(((a >> (4 * i)) & 15) * 17);
        break;
    }
    case BC_KIND_BC3:
        colour_block(b + 8, false, out);
        channel_block(b, false, ch[0]);
        for (u32 i = 0; i < BC_TEXELS; i++) out[i * 4 + 3] = ch[0][i];
        break;
    case BC_KIND_BC4_UNSIGNED:
    case BC_KIND_BC4_SIGNED:
    case BC_KIND_BC5_UNSIGNED:
    case BC_KIND_BC5_SIGNED: {
        bool sgn = kind == BC_KIND_BC4_SIGNED || kind == BC_KIND_BC5_SIGNED;
        bool two = kind == BC_KIND_BC5_UNSIGNED || kind == BC_KIND_BC5_SIGNED;
        channel_block(b, sgn, ch[0]);
        // BC4 blocks are 8 bytes long, so b + 8 would already belong to the next block.
        if (two) channel_block(b + 8, sgn, ch[1]);
        for (u32 i = 0; i < BC_TEXELS; i++) {
            out[i * 4 + 0] = ch[0][i];
            out[i * 4 + 1] = two ? ch[1][i] : 0;
            out[i * 4 + 2] = 0;
            out[i * 4 + 3] = sgn ? 127 : 255;
        }
        break;
    }
    case BC_KIND_BC6H_UNSIGNED:
    case BC_KIND_BC6H_SIGNED:
        bc6h_block(b, kind == BC_KIND_BC6H_SIGNED, out);
        break;
    case BC_KIND_BC7:
        bc7_block(b, out);
        break;
    default:
        memset(out, 0, BC_TEXELS * 4);
        break;
    }
}

}  // namespace

void bc_decode(u8 kind, const u8* blocks, u32 width, u32 height, u8* dst) {
    if (width == 0 || height == 0) return;
    u32 tb = bc_texel_bytes(kind), bb = bc_block_bytes(kind);
    u32 bx = (width + BC_BLOCK_DIM - 1) / BC_BLOCK_DIM, by = (height + BC_BLOCK_DIM - 1) / BC_BLOCK_DIM;
    size_t row_bytes = (size_t)width * tb;
    alignas(16) u8 tmp[BC_TEXELS * 8];
    bool bc1 = kind == BC_KIND_BC1_OPAQUE || kind == BC_KIND_BC1_ALPHA;
    u32 alpha_or = kind == BC_KIND_BC1_OPAQUE ? 0xFF000000u : 0;
    for (u32 y = 0; y < by; y++) {
        u32 rows = std::min(BC_BLOCK_DIM, height - y * BC_BLOCK_DIM);
        for (u32 x = 0; x < bx; x++) {
            // Whole BC1 blocks, the common case, go straight into the destination.
            if (bc1 && rows == BC_BLOCK_DIM && (x + 1) * BC_BLOCK_DIM <= width) {
                colour_rows(blocks + ((size_t)y * bx + x) * bb, true, alpha_or,
                            dst + (size_t)y * BC_BLOCK_DIM * row_bytes + (size_t)x * BC_BLOCK_DIM * tb, row_bytes);
                continue;
            }
            bc_block(kind, blocks + ((size_t)y * bx + x) * bb, tmp);
            u32 cols = std::min(BC_BLOCK_DIM, width - x * BC_BLOCK_DIM);
            u8* d = dst + (size_t)y * BC_BLOCK_DIM * row_bytes + (size_t)x * BC_BLOCK_DIM * tb;
            // Texels beyond the surface edge are left out: at width 6 the second block copies 2
            // columns, so neither the next row nor memory past dst is overwritten.
            for (u32 r = 0; r < rows; r++) memcpy(d + r * row_bytes, tmp + r * BC_BLOCK_DIM * tb, cols * tb);
        }
    }
}
