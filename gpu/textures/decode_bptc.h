// What the two BPTC formats (BC6H and BC7) share: the bit reader and the partition tables.
#pragma once
#include <utility>

#include "plat/types.h"

// Reads a 128-bit block from its lowest bit up.
class BptcBits {
public:
    explicit BptcBits(const u8* block) {
        for (int i = 0; i < 8; i++) {
            lo_ |= (u64)block[i] << (8 * i);
            hi_ |= (u64)block[8 + i] << (8 * i);
        }
    }
    // The next n bits (n <= 32); past bit 127 reads zeros.
    u32 take(u32 n) {
        if (n == 0) return 0;
        u32 v = (u32)(lo_ & ((1ull << n) - 1));
        skip(n);
        return v;
    }
    void skip(u32 n) {
        if (n >= 64) {
            lo_ = hi_ >> (n - 64 < 64 ? n - 64 : 63);
            hi_ = 0;
            return;
        }
        if (n == 0) return;
        lo_ = (lo_ >> n) | (hi_ << (64 - n));
        hi_ >>= n;
    }

private:
    u64 lo_ = 0, hi_ = 0;
};

// The weights (0 to 64) of 2-, 3- and 4-bit indices.
const u8* bptc_weights(u32 index_bits);
// The subset (0 to 2) of a texel of a partition of a block with 1, 2 or 3 subsets.
u32 bptc_subset(u32 subsets, u32 partition, u32 texel);
// Whether the texel is the anchor of its subset, stored with one index bit less.
bool bptc_is_anchor(u32 subsets, u32 partition, u32 texel);
