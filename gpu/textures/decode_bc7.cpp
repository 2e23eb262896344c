// BC7 and the partition tables BC6H shares with it.
#include <cstring>
#include <utility>

#include "gpu/textures/decode.h"
#include "gpu/textures/decode_bptc.h"

// Subset of each texel, two bits per texel (texel i at bits 2i), for the 64 two-subset and the 64
// three-subset partitions of the format.
const u32 k_bptc_part2[64] = {
    0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450,
    0x55545040, 0x54504000, 0x50400000, 0x55555450, 0x55544000, 0x54400000,
    0x55555440, 0x55550000, 0x55555500, 0x55000000, 0x55150100, 0x00004054,
    0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
    0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500,
    0x15014054, 0x05414150, 0x44444444, 0x55005500, 0x11441144, 0x05055050,
    0x05500550, 0x11114444, 0x41144114, 0x44111144, 0x15055054, 0x01055040,
    0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
    0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450,
    0x05415014, 0x14054150, 0x41050514, 0x41505014, 0x40011554, 0x54150140,
    0x50505500, 0x00555050, 0x15151010, 0x54540404,
};
// Here the two-bit fields also take the value 2, for the third subset.
const u32 k_bptc_part3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050,
    0x5555A0A0, 0x5A5A5050, 0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090,
    0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250, 0xA5945040, 0x0A425054,
    0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414,
    0x50A4A450, 0x6A5A0200, 0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424,
    0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50, 0x500AA550, 0xAAAA4444,
    0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580,
    0xAA141414, 0x96960000, 0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000,
    0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};
// The fix-up (anchor) texel of the second subset of two, and of the second and third of three.
const u8 k_bptc_anchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};
// Anchor of the second subset of three, indexed by partition; the first subset's is texel 0 and
// needs no table.
const u8 k_bptc_anchor3a[64] = {
    3,  3, 15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,  3,  3,  8,  15, 3, 3,
    6,  10, 5, 8,  8,  6,  8,  5,  15, 15, 8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
// Anchor of the third subset of three. Anchors must agree with the partition tables, because they
// decide how many bits each index occupies.
const u8 k_bptc_anchor3b[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};
// Each row climbs from 0 to 64, so the first index gives one endpoint exactly and the last index
// the other.
const u8 k_bptc_weights2[4] = {0, 21, 43, 64};
const u8 k_bptc_weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const u8 k_bptc_weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Any width other than 2 or 3 gets the 4-bit table, so callers must pass 2, 3 or 4, and the index
// must fit that width.
const u8* bptc_weights(u32 index_bits) {
    return index_bits == 2 ? k_bptc_weights2 : index_bits == 3 ? k_bptc_weights3 : k_bptc_weights4;
}

u32 bptc_subset(u32 subsets, u32 partition, u32 texel) {
    // Two-subset partition 0 at texel 2 is (0x50505050 >> 4) & 3 = 1, the second subset. The
    // partition must be below 64.
    if (subsets == 2) return (k_bptc_part2[partition] >> (2 * texel)) & 3;
    if (subsets == 3) return (k_bptc_part3[partition] >> (2 * texel)) & 3;
    return 0;
}

bool bptc_is_anchor(u32 subsets, u32 partition, u32 texel) {
    // Texel 0 anchors the first subset in every partition, and is the sole anchor of a block with
    // one subset.
    if (texel == 0) return true;
    if (subsets == 2) return texel == k_bptc_anchor2[partition];
    if (subsets == 3) return texel == k_bptc_anchor3a[partition] || texel == k_bptc_anchor3b[partition];
    return false;
}

namespace {

// Widths and counts of the fields in stream order; a zero width means the mode lacks that field,
// and reading it takes no bits.
struct Bc7Mode {
    u8 subsets, partition_bits, rotation_bits, selection_bits;
    u8 colour_bits, alpha_bits, endpoint_pbits, shared_pbits;
    u8 index_bits, index2_bits;
};
// The row is the mode number. In each mode the field widths, with the mode prefix and anchors
// counted, must add up to 128 bits.
const Bc7Mode k_bc7_modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Widens an n-bit value (n from 4 to 8) to 8 bits by replicating its top bits.
inline u8 widen(u32 v, u32 n) {
    v <<= 8 - n;
    // Full scale stays full scale: for 5 bits, 22 shifts to 0xB0 and its top bits fill the gap,
    // giving 0xB5, while 31 gives 0xFF. With n = 8 the value is unchanged.
    return (u8)(v | (v >> n));
}

// The added 32 rounds to nearest: 0 and 255 at weight 21 give 5387 >> 6 = 84.
inline u8 lerp6(u8 e0, u8 e1, u32 w) { return (u8)(((64 - w) * e0 + w * e1 + 32) >> 6); }

}  // namespace

void bc7_block(const u8* block, u8 out[64]) {
    // A first byte of zero names no mode, and counting its trailing zeros would be undefined, so
    // the block becomes transparent black.
    if (block[0] == 0) {
        memset(out, 0, 64);
        return;
    }
    // The mode is the number of zero bits before the first one: a byte ending in 1000 is mode 3,
    // and its prefix is four bits long.
    u32 mode = (u32)__builtin_ctz(block[0]);
    const Bc7Mode& m = k_bc7_modes[mode];
    BptcBits bits(block);
    bits.skip(mode + 1);
    u32 partition = bits.take(m.partition_bits);
    u32 rotation = bits.take(m.rotation_bits);
    u32 selection = bits.take(m.selection_bits);
    u32 ends = 2u * m.subsets;
    u8 e[6][4];
    // The stream holds the red of all endpoints, then all green, then all blue, so the channel
    // loop must be the outer one.
    for (u32 ch = 0; ch < 3; ch++)
        for (u32 i = 0; i < ends; i++) e[i][ch] = (u8)bits.take(m.colour_bits);
    // Modes without stored alpha are opaque; the widening below leaves this 255 alone.
    for (u32 i = 0; i < ends; i++) e[i][3] = m.alpha_bits ? (u8)bits.take(m.alpha_bits) : 255;
    u32 pbit[6] = {};
    if (m.endpoint_pbits)
        for (u32 i = 0; i < ends; i++) pbit[i] = bits.take(1);
    // Here one bit serves both endpoints of a subset, instead of one bit per endpoint.
    if (m.shared_pbits)
        for (u32 s = 0; s < m.subsets; s++) pbit[2 * s] = pbit[2 * s + 1] = bits.take(1);
    bool has_p = m.endpoint_pbits || m.shared_pbits;
    for (u32 i = 0; i < ends; i++) {
        // The p-bit becomes the lowest bit of each stored channel before widening, so a 7-bit
        // colour with its p-bit is already 8 bits.
        for (u32 ch = 0; ch < 3; ch++)
            e[i][ch] = has_p ? widen((e[i][ch] << 1) | pbit[i], m.colour_bits + 1u) : widen(e[i][ch], m.colour_bits);
        if (m.alpha_bits)
            e[i][3] = has_p ? widen((e[i][3] << 1) | pbit[i], m.alpha_bits + 1u) : widen(e[i][3], m.alpha_bits);
    }
    u8 idx[16], idx2[16] = {};
    // The first index set is stored whole before the second, so the two loops cannot be merged.
    for (u32 t = 0; t < 16; t++)
        idx[t] = (u8)bits.take(m.index_bits - (bptc_is_anchor(m.subsets, partition, t) ? 1u : 0u));
    // Modes with a second set have one subset, so texel 0 is its only anchor.
    if (m.index2_bits)
        for (u32 t = 0; t < 16; t++) idx2[t] = (u8)bits.take(m.index2_bits - (t == 0 ? 1u : 0u));
    // Mode 4's selection bit swaps which index set serves colour and which serves alpha.
    u32 cbits = m.index_bits, abits = m.index2_bits ? m.index2_bits : m.index_bits;
    // The widths swap together with the index sets chosen in the texel loop; a 3-bit index used
    // with the 2-bit weights would read past their end.
    if (selection) std::swap(cbits, abits);
    const u8* cw = bptc_weights(cbits);
    const u8* aw = bptc_weights(abits);
    for (u32 t = 0; t < 16; t++) {
        u32 s = bptc_subset(m.subsets, partition, t);
        const u8* e0 = e[2 * s];
        const u8* e1 = e[2 * s + 1];
        u32 ci = m.index2_bits && selection ? idx2[t] : idx[t];
        // Without a second set, alpha follows the same index as colour.
        u32 ai = m.index2_bits ? (selection ? idx[t] : idx2[t]) : idx[t];
        u8* o = out + t * 4;
        for (u32 ch = 0; ch < 3; ch++) o[ch] = lerp6(e0[ch], e1[ch], cw[ci]);
        o[3] = lerp6(e0[3], e1[3], aw[ai]);
        // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It must follow
        // interpolation, because the channel stored as alpha has its own precision and indices.
        if (rotation) std::swap(o[3], o[rotation - 1]);
    }
}
