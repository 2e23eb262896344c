// Content hashes of guest textures and the examination schedule that decides when they run. Pure.
#include <cstring>

#include "gpu/textures/tex.h"

namespace {

constexpr u64 P = 0x100000001b3ull;  // FNV-1a prime
constexpr u64 G = 0x9e3779b97f4a7c15ull;
constexpr u64 LANE_SEEDS[7] = {0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull,
                               0x85ebca77c2b2ae63ull, 0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull,
                               0x94d049bb133111ebull};
constexpr u64 SAMPLE_SEED = 0x14650fb0739d0383ull;
constexpr u64 SAMPLE_WHOLE_BYTES = 65536;  // at or below: the sample is the full hash
constexpr u32 SAMPLE_SHIFT = 12;           // about 4096 words are sampled
constexpr u32 EXAM_PHASES = 8;
constexpr u64 EXAM_PHASE_GRAIN = 64;
constexpr u64 FULL_HASH_PERIOD = 120;

inline u64 word(const u8* p) {
    u64 w;
    memcpy(&w, p, 8);
    return w;
}

inline u64 lane_step(u64 lane, u64 w) {
    lane = (lane ^ w) * P;
    return lane ^ (lane >> 29);
}

}  // namespace

// The lanes live in registers and each takes one multiply per block: about eight bytes a cycle,
// the pace of memory. Left to itself the compiler turns the multiplies into vector shift-and-add
// chains through a stack array, a third of that.
__attribute__((optimize("no-tree-vectorize"))) u64 tex_hash_full(const void* data, u64 n) {
    const u8* p = static_cast<const u8*>(data);
    u64 l0 = n ^ G, l1 = LANE_SEEDS[0], l2 = LANE_SEEDS[1], l3 = LANE_SEEDS[2];
    u64 l4 = LANE_SEEDS[3], l5 = LANE_SEEDS[4], l6 = LANE_SEEDS[5], l7 = LANE_SEEDS[6];
    u64 blocks = n / 64;
    for (u64 b = 0; b < blocks; b++, p += 64) {
        l0 = lane_step(l0, word(p)), l1 = lane_step(l1, word(p + 8));
        l2 = lane_step(l2, word(p + 16)), l3 = lane_step(l3, word(p + 24));
        l4 = lane_step(l4, word(p + 32)), l5 = lane_step(l5, word(p + 40));
        l6 = lane_step(l6, word(p + 48)), l7 = lane_step(l7, word(p + 56));
    }
    const u64 l[8] = {l0, l1, l2, l3, l4, l5, l6, l7};
    u64 x = l[0] * G;
    for (int k = 1; k < 8; k++) x = ((x >> 32) ^ l[k] ^ x) * G;
    x ^= x >> 32;
    for (u64 i = blocks * 64; i < n; i++) x = (x ^ *p++) * P;
    return x ^ (x >> 31);
}

u64 tex_hash_sample(const void* data, u64 n) {
    if (n <= SAMPLE_WHOLE_BYTES) return tex_hash_full(data, n);
    const u8* b = static_cast<const u8*>(data);
    u64 s = n >> SAMPLE_SHIFT;
    u64 a0 = n ^ SAMPLE_SEED, a1 = LANE_SEEDS[0], a2 = LANE_SEEDS[1], a3 = LANE_SEEDS[2];
    u64 p = 0;
    for (; p + 3 * s + 8 <= n; p += 4 * s) {
        a0 = (a0 ^ word(b + p)) * P;
        a1 = (a1 ^ word(b + p + s)) * P;
        a2 = (a2 ^ word(b + p + 2 * s)) * P;
        a3 = (a3 ^ word(b + p + 3 * s)) * P;
    }
    for (; p < n; p += s) {
        if (p + 8 <= n) {
            a0 = (a0 ^ word(b + p)) * P;
        } else {
            for (u64 i = p; i < n; i++) a0 = (a0 ^ b[i]) * P;
        }
    }
    u64 x = a1 ^ ((a0 ^ (a0 >> 29)) * G);
    x = a2 ^ ((x ^ (x >> 29)) * G);
    x = a3 ^ ((x ^ (x >> 29)) * G);
    return x ^ (x >> 31);
}

__attribute__((optimize("no-tree-vectorize"))) u64 hash_full(const void* data, u64 n) {
    const u8* p = static_cast<const u8*>(data);
    u64 l0 = n ^ G, l1 = LANE_SEEDS[0], l2 = LANE_SEEDS[1], l3 = LANE_SEEDS[2];
    u64 blocks = n / 32;
    for (u64 b = 0; b < blocks; b++, p += 32) {
        l0 = lane_step(l0, word(p)), l1 = lane_step(l1, word(p + 8));
        l2 = lane_step(l2, word(p + 16)), l3 = lane_step(l3, word(p + 24));
    }
    u64 x = l0 ^ (l3 * LANE_SEEDS[1]) ^ (l2 * LANE_SEEDS[0]) ^ (l1 * G);
    for (u64 i = blocks * 32; i < n; i++) x = (x ^ *p++) * P;
    return x ^ (x >> 31);
}

u64 tex_hash_byte_sample(const void* data, u64 n) {
    const u8* p = static_cast<const u8*>(data);
    u64 x = SAMPLE_SEED;
    u64 stride = (n > 4096 ? n : 4096) >> SAMPLE_SHIFT;
    for (u64 i = 0; i < n; i += stride) x = (x ^ p[i]) * P;
    return x ^ n;
}

u32 tex_exam_phase(u64 identity, u64 frame) { return (u32)((identity / EXAM_PHASE_GRAIN + frame) % EXAM_PHASES); }

u64 tex_exam_identity(const NvnTexture* t) { return t->address / TEX_WATCH_SPAN * EXAM_PHASE_GRAIN; }

bool tex_exam_due(const TexBackend* b, u64 identity, u64 frame) {
    if (!b->hashed) return true;
    if (b->check_frame == frame) return false;
    return b->dynamic || tex_exam_phase(identity, frame) == 0;
}

TexExamPlan tex_exam_plan(const TexBackend* b, bool always_full, int written, u64 frame, u64 budget, u64 n) {
    TexExamPlan p{};
    p.budget = budget;
    p.full = b->dynamic || !b->hashed || always_full || written > 0;
    p.young_or_poor = frame - b->full_hash_frame < FULL_HASH_PERIOD || budget < n;
    if (!p.full && !p.young_or_poor) {
        p.budget -= n;
        p.full = true;
    }
    if (written == 0 && b->hashed) {
        // The periodic full check still runs over a quiet watch: it also catches what the watch
        // cannot see, so only a record checked lately (or one the budget cannot pay) stops here.
        if (p.young_or_poor) {
            p.skip = true;
            p.full = false;
        } else if (b->dynamic) {
            p.budget -= p.budget >= n ? n : p.budget;
        }
    }
    return p;
}
