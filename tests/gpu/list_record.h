// One record of the program's command-list format, written by hand at an address: the shared core
// of the executor tests' and benchmarks' list writers.
#pragma once
#include <cstring>
#include <initializer_list>

#include "nvn/cmd_format.h"

namespace zvt {

// A record of size bytes at r with the given slots (x1.. in order), the rest zero; returns r for the
// payload.
inline u8* list_record(u8* r, u32 op, u32 size, std::initializer_list<u64> slots) {
    memset(r, 0, size);
    memcpy(r, &op, 4);
    memcpy(r + 4, &size, 4);
    u32 i = 1;
    for (u64 s : slots) memcpy(r + 8 * i++, &s, 8);
    return r;
}

}  // namespace zvt
