// Command lists the executor benchmarks write by hand into guest memory, record by record.
#pragma once
#include <cstring>
#include <initializer_list>

#include "runtime/nvn/cmd_format.h"
#include "tests/runtime/list_record.h"

struct BenchListWriter {
    u64 at;
    u32 records = 0;
    explicit BenchListWriter(u64 where) : at(where) {}
    // A record of size bytes with the given slots (x1.. in order); returns it for the payload.
    u8* rec(u32 op, u32 size, std::initializer_list<u64> slots) {
        u8* r = zvt::list_record(reinterpret_cast<u8*>(at), op, size, slots);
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
