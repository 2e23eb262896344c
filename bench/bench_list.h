// Command lists the executor benchmarks write by hand into guest memory, record by record.
#pragma once
#include <cstring>
#include <initializer_list>

#include "nvn/cmd_format.h"
#include "tests/gpu/list_record.h"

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
    // The program bound for every stage, then one RGBA32F attribute read from one stream of vertices
    // (stride 16, bytes long).
    void program_and_vertices(const void* program, u64 vertices, u64 bytes) {
        rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)program, 0x1F});
        const u32 attr = 46;  // RGBA32F from stream 0
        var(NVN_OP_VERTEX_ATTRIB_STATE, &attr, 4, {1});
        const u32 stream[2] = {16, 0};
        var(NVN_OP_VERTEX_STREAM_STATE, stream, 8, {1});
        const u64 vb[2] = {vertices, bytes};
        var(NVN_OP_VERTEX_BUFFERS, vb, sizeof vb, {0, 1});
    }
};
