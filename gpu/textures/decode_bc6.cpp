// BC6H: all 14 modes of the Direct3D format, with their endpoint transforms, sign extension and
// unquantisation, decoded to IEEE half floats. No library on this platform decodes BC6H, so it is
// written here from the format's definition. Reserved mode codes give (0, 0, 0, 1.0).
#include <cstring>

#include "gpu/textures/decode.h"
#include "gpu/textures/decode_bptc.h"

namespace {

// Decodes one 16-byte block into 16 texels of four half floats, 128 bytes in all. The mode bits
// pick a row of a table whose text layout, parsed once into a list of bit positions, says where
// each header bit belongs, so one loop serves all modes. The gathered fields become two endpoints
// per region, which are rebuilt from deltas where the mode stores them so, unquantised, and
// blended by the indices. The bits are read strictly forwards, so the whole header must be
// consumed before the first index.
constexpr u16 HALF_ONE = 0x3C00;
constexpr u32 TEXELS = 16;
constexpr u32 MODES = 14;
// The longest header with its mode bits: 82 bits and 46 index bits (16 * 3 less two anchors) fill
// the 128. Layouts omit the mode bits, so at most 80 entries are used.
constexpr u32 MAX_HEADER_BITS = 82;

// Endpoint fields: channel (r, g, b) times endpoint (w, x, y, z), then the partition.
enum Field : u8 { RW, RX, RY, RZ, GW, GX, GY, GZ, BW, BX, BY, BZ, PART, FIELDS };

// When transformed is set, x, y and z are signed differences from w, delta_bits wide for their
// channel; otherwise they are plain values of endpoint_bits.
struct Bc6Mode {
    u8 code, code_bits;
    u8 transformed;
    u8 endpoint_bits;
    u8 delta_bits[3];
    u8 regions;
    // Where the header's bits go, in stream order after the mode bits: "<field><from>[:<to>]"
    // items, each bit from `from` to `to` inclusive (descending when to < from).
    const char* layout;
};

// mode_index relies on this order: the two modes with 2-bit codes come first, so that their code
// equals their row.
const Bc6Mode k_modes[MODES] = {
    {0x00, 2, 1, 10, {5, 5, 5}, 2,
     "gy4 by4 bz4 rw0:9 gw0:9 bw0:9 rx0:4 gz4 gy0:3 gx0:4 bz0 gz0:3 bx0:4 bz1 by0:3 ry0:4 bz2 rz0:4 bz3 d0:4"},
    {0x01, 2, 1, 7, {6, 6, 6}, 2,
     "gy5 gz4 gz5 rw0:6 bz0 bz1 by4 gw0:6 by5 bz2 gy4 bw0:6 bz3 bz5 bz4 rx0:5 gy0:3 gx0:5 gz0:3 bx0:5 by0:3 ry0:5 "
     "rz0:5 d0:4"},
    {0x02, 5, 1, 11, {5, 4, 4}, 2,
     "rw0:9 gw0:9 bw0:9 rx0:4 rw10 gy0:3 gx0:3 gw10 bz0 gz0:3 bx0:3 bw10 bz1 by0:3 ry0:4 bz2 rz0:4 bz3 d0:4"},
    {0x06, 5, 1, 11, {4, 5, 4}, 2,
     "rw0:9 gw0:9 bw0:9 rx0:3 rw10 gz4 gy0:3 gx0:4 gw10 gz0:3 bx0:3 bw10 bz1 by0:3 ry0:3 bz0 bz2 rz0:3 gy4 bz3 d0:4"},
    {0x0A, 5, 1, 11, {4, 4, 5}, 2,
     "rw0:9 gw0:9 bw0:9 rx0:3 rw10 by4 gy0:3 gx0:3 gw10 bz0 gz0:3 bx0:4 bw10 by0:3 ry0:3 bz1 bz2 rz0:3 bz4 bz3 d0:4"},
    {0x0E, 5, 1, 9, {5, 5, 5}, 2,
     "rw0:8 by4 gw0:8 gy4 bw0:8 bz4 rx0:4 gz4 gy0:3 gx0:4 bz0 gz0:3 bx0:4 bz1 by0:3 ry0:4 bz2 rz0:4 bz3 d0:4"},
    {0x12, 5, 1, 8, {6, 5, 5}, 2,
     "rw0:7 gz4 by4 gw0:7 bz2 gy4 bw0:7 bz3 bz4 rx0:5 gy0:3 gx0:4 bz0 gz0:3 bx0:4 bz1 by0:3 ry0:5 rz0:5 d0:4"},
    {0x16, 5, 1, 8, {5, 6, 5}, 2,
     "rw0:7 bz0 by4 gw0:7 gy5 gy4 bw0:7 gz5 bz4 rx0:4 gz4 gy0:3 gx0:5 gz0:3 bx0:4 bz1 by0:3 ry0:4 bz2 rz0:4 bz3 d0:4"},
    {0x1A, 5, 1, 8, {5, 5, 6}, 2,
     "rw0:7 bz1 by4 gw0:7 by5 gy4 bw0:7 bz5 bz4 rx0:4 gz4 gy0:3 gx0:4 bz0 gz0:3 bx0:5 by0:3 ry0:4 bz2 rz0:4 bz3 d0:4"},
    {0x1E, 5, 0, 6, {6, 6, 6}, 2,
     "rw0:5 gz4 bz0 bz1 by4 gw0:5 gy5 by5 bz2 gy4 bw0:5 gz5 bz3 bz5 bz4 rx0:5 gy0:3 gx0:5 gz0:3 bx0:5 by0:3 ry0:5 "
     "rz0:5 d0:4"},
    {0x03, 5, 0, 10, {10, 10, 10}, 1, "rw0:9 gw0:9 bw0:9 rx0:9 gx0:9 bx0:9"},
    {0x07, 5, 1, 11, {9, 9, 9}, 1, "rw0:9 gw0:9 bw0:9 rx0:8 rw10 gx0:8 gw10 bx0:8 bw10"},
    {0x0B, 5, 1, 12, {8, 8, 8}, 1, "rw0:9 gw0:9 bw0:9 rx0:7 rw11:10 gx0:7 gw11:10 bx0:7 bw11:10"},
    {0x0F, 5, 1, 16, {4, 4, 4}, 1, "rw0:9 gw0:9 bw0:9 rx0:3 rw15:10 gx0:3 gw15:10 bx0:3 bw15:10"},
};

struct Placement {
    u8 field, bit;
};
struct ModeLayout {
    Placement bits[MAX_HEADER_BITS];
    u32 count;
};

// Leaves p on the first character that is not a digit, where parse_layout goes on.
int parse_uint(const char*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return v;
}

Field field_of(char channel, char endpoint) {
    if (channel == 'd') return PART;
    int c = channel == 'r' ? 0 : channel == 'g' ? 1 : 2;
    int e = endpoint == 'w' ? 0 : endpoint == 'x' ? 1 : endpoint == 'y' ? 2 : 3;
    // Depends on the order of Field: 'b' and 'y' give 2 * 4 + 2 = 10, which is BY.
    return (Field)(c * 4 + e);
}

ModeLayout parse_layout(const char* p) {
    ModeLayout l{};
    while (*p) {
        if (*p == ' ') {
            p++;
            continue;
        }
        char channel = *p++;
        // The partition has no endpoint letter; its bit number follows the 'd' directly.
        char endpoint = channel == 'd' ? 0 : *p++;
        int from = parse_uint(p), to = from;
        if (*p == ':') p++, to = parse_uint(p);
        int step = to >= from ? 1 : -1;
        // The end test sits inside the loop because `to` is included: "rw11:10" sends the next
        // stream bit to bit 11 of RW and the one after to bit 10, and a single-bit item runs once.
        for (int b = from;; b += step) {
            l.bits[l.count++] = Placement{(u8)field_of(channel, endpoint), (u8)b};
            if (b == to) break;
        }
    }
    return l;
}

const ModeLayout* layouts() {
    // Built on the first call and kept; C++ makes the initialisation of a local static happen once
    // even when threads race to it.
    static const struct Table {
        ModeLayout m[MODES];
        Table() {
            for (u32 i = 0; i < MODES; i++) m[i] = parse_layout(k_modes[i].layout);
        }
    } s_table;
    return s_table.m;
}

int mode_index(const u8* block) {
    u32 two = block[0] & 3;
    // Low bits 00 and 01 are complete codes, so the next three bits are already data and must not
    // be compared.
    if (two < 2) return (int)two;
    u32 five = block[0] & 0x1F;
    for (u32 i = 2; i < MODES; i++)
        if (k_modes[i].code == five) return (int)i;
    return -1;
}

inline int sign_extend(u32 v, u32 bits) {
    u32 m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    // Flipping the sign bit and subtracting it extends the sign: for 5 bits, 0x1F becomes 15 - 16
    // = -1 and 0x0F becomes 31 - 16 = 15.
    return (int)((v ^ m) - m);
}

int unquantize(int c, u32 bits, bool is_signed) {
    if (!is_signed) {
        if (bits >= 15) return c;
        if (c == 0) return 0;
        // Zero and the largest code map exactly to the ends of the range; the rest land mid-step,
        // so 512 in 10 bits gives 32800.
        if (c == (1 << bits) - 1) return 0xFFFF;
        return ((c << 16) + 0x8000) >> bits;
    }
    if (bits >= 16) return c;
    bool neg = c < 0;
    // Works on the magnitude so both signs scale alike. In 10 bits, 511 gives 0x7FFF, and both
    // -511 and -512 give -0x7FFF.
    if (neg) c = -c;
    int u;
    if (c == 0) u = 0;
    else if (c >= (1 << (bits - 1)) - 1) u = 0x7FFF;
    else u = ((c << 15) + 0x4000) >> (bits - 1);
    return neg ? -u : u;
}

// Scales so that the result, taken as half-float bits, stays finite at full range: 0xFFFF unsigned
// and 0x7FFF signed both give 0x7BFF, the largest finite half.
u16 finish(int v, bool is_signed) {
    if (!is_signed) return (u16)((v * 31) >> 6);
    int m = v < 0 ? -(((-v) * 31) >> 5) : (v * 31) >> 5;
    // Halves are sign and magnitude, not two's complement, so the sign bit is set by hand; a tiny
    // negative that scales to 0 becomes plain zero.
    return m < 0 ? (u16)(0x8000 | -m) : (u16)m;
}

void reserved(u8 out[128]) {
    const u16 texel[4] = {0, 0, 0, HALF_ONE};
    for (u32 i = 0; i < TEXELS; i++) memcpy(out + i * 8, texel, 8);
}

}  // namespace

void bc6h_block(const u8* block, bool is_signed, u8 out[128]) {
    int mi = mode_index(block);
    if (mi < 0) {
        reserved(out);
        return;
    }
    const Bc6Mode& m = k_modes[mi];
    const ModeLayout& l = layouts()[mi];
    BptcBits bits(block);
    bits.skip(m.code_bits);
    u32 f[FIELDS] = {};
    // The fields must start at zero, since each stream bit is ORed into place and a field's bits
    // may be scattered over the header.
    for (u32 i = 0; i < l.count; i++) f[l.bits[i].field] |= bits.take(1) << l.bits[i].bit;
    u32 partition = f[PART];

    // e[endpoint][channel]: endpoints w, x, y, z are the first region's pair, then the second's.
    int e[4][3];
    u32 eb = m.endpoint_bits;
    for (u32 c = 0; c < 3; c++) {
        u32 db = m.delta_bits[c];
        for (u32 k = 0; k < 4; k++) {
            u32 v = f[c * 4 + k];
            if (k == 0) e[k][c] = is_signed ? sign_extend(v, eb) : (int)v;
            else if (m.transformed) e[k][c] = sign_extend(v, db);
            else e[k][c] = is_signed ? sign_extend(v, eb) : (int)v;
        }
        if (m.transformed) {
            for (u32 k = 1; k < 4; k++) {
                // The sum wraps at the endpoint's width: in 10 bits, 1023 plus a delta of 1 is 0.
                // It needs the raw w, so unquantising waits until all four are rebuilt.
                u32 v = (u32)(e[0][c] + e[k][c]) & ((1u << eb) - 1);
                e[k][c] = is_signed ? sign_extend(v, eb) : (int)v;
            }
        }
        for (u32 k = 0; k < 4; k++) e[k][c] = unquantize(e[k][c], eb, is_signed);
    }

    u32 subsets = m.regions;
    u32 index_bits = subsets == 2 ? 3 : 4;
    const u8* weights = bptc_weights(index_bits);
    for (u32 t = 0; t < TEXELS; t++) {
        // An anchor's top index bit is implied to be zero and is not stored. Reading it in full
        // would shift every later index.
        u32 idx = bits.take(index_bits - (bptc_is_anchor(subsets, partition, t) ? 1u : 0u));
        u32 s = bptc_subset(subsets, partition, t);
        u32 w = weights[idx];
        u16 texel[4];
        for (u32 c = 0; c < 3; c++) {
            // Region s owns endpoints 2s and 2s + 1. The blend is done on unquantised integers,
            // before finish: 0 and 65535 at weight 27 give 27648.
            int v = (e[2 * s][c] * (int)(64 - w) + e[2 * s + 1][c] * (int)w + 32) >> 6;
            texel[c] = finish(v, is_signed);
        }
        texel[3] = HALF_ONE;
        memcpy(out + t * 8, texel, 8);
    }
}
