// The hash of symbol names shared by the loader's symbol index and the HLE registry's name index.
#pragma once
#include <cstddef>
#include <cstring>

#include "runtime/types.h"

// Eight bytes per step: symbol names are long and share long prefixes ("_ZN2nn...", "nvn...").
inline u64 rt_name_hash(const char* s, size_t len) {
    const u64 k = 0x9E3779B97F4A7C15ull;
    u64 h = len * k;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        u64 w;
        memcpy(&w, s + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    if (i < len) {
        u64 w = 0;
        memcpy(&w, s + i, len - i);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    h *= k;
    return h ^ (h >> 29);
}
