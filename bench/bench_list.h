// Command lists the executor benchmarks write by hand into guest memory, record by record.
#pragma once
#include <cstring>
#include <initializer_list>

#include "runtime/nvn/cmd_format.h"

struct BenchListWriter {
    u64 at;
    u32 records = 0;
    explicit BenchListWriter(u64 where) : at(where) {}
    // A record of size bytes with the given slots (x1.. in order); returns it for the payload.
    u8* rec(u32 op, u32 size, std::initializer_list<u64> slots) {
        u8* r = reinterpret_cast<u8*>(at);
        memset(r, 0, size);
        memcpy(r, &op, 4);
        memcpy(r + 4, &size, 4);
        u32 i = 1;
        for (u64 s : slots) memcpy(r + 8 * i++, &s, 8);
        at += size;
        records++;
        return r;
    }
    // A variable record carrying payload bytes.
    void var(u32 op, const void* data, u64 bytes, std::initializer_list<u64> slots) {
        u8* r = rec(op, (u32)nvn_cmd_var_size(bytes), slots);
        memcpy(r + NVN_CMD_PAYLOAD_AT, data, bytes);
    }
};
