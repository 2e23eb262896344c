// The hash of symbol names shared by the loader's symbol index and the HLE registry's name index.
//
// Symbol names come from the game's modules, which are outside input: with a fixed hash a module
// could carry hundreds of thousands of names chosen to share one probe chain and turn every index
// build quadratic. So the hash is SipHash-1-3 under a key drawn at random once per process; a
// module cannot aim at a key it never sees.
#pragma once
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "plat/types.h"

namespace name_hash_detail {

struct Key {
    u64 k0, k1;
};

inline u64 rotl(u64 x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(u64& v0, u64& v1, u64& v2, u64& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

inline Key make_key() {
    Key k{};
    if (getrandom(&k, sizeof k, 0) != (ssize_t)sizeof k) {
        // No entropy source (a very old kernel): the clock and the process id still keep the key
        // from being known ahead.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        k.k0 ^= (u64)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (u64)getpid();
        k.k1 ^= (u64)ts.tv_sec * 0xC2B2AE3D27D4EB4Full ^ (u64)(uintptr_t)&k;
    }
    return k;
}

// Drawn once per process, on first use.
inline const Key& key() {
    static const Key k = make_key();
    return k;
}

}  // namespace name_hash_detail

inline u64 rt_name_hash(const char* s, size_t len) {
    using namespace name_hash_detail;
    const Key& k = key();
    u64 v0 = k.k0 ^ 0x736f6d6570736575ull, v1 = k.k1 ^ 0x646f72616e646f6dull;
    u64 v2 = k.k0 ^ 0x6c7967656e657261ull, v3 = k.k1 ^ 0x7465646279746573ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        u64 m;
        memcpy(&m, s + i, 8);
        v3 ^= m;
        round(v0, v1, v2, v3);
        v0 ^= m;
    }
    u64 b = (u64)len << 56;
    if (i < len) {
        u64 w = 0;
        memcpy(&w, s + i, len - i);
        b |= w;
    }
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}
