// Helpers of the executor tests: command lists written by hand into guest memory, record by
// record, in the program's command-list format.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "nvn/cmd_format.h"
#include "plat/plat.h"
#include "tests/gpu/list_record.h"
#include "tests/guest_range.h"

namespace zvt {

// A list in a private stretch of guest memory: each test names its own base.
struct ListWriter {
    u64 base, at, limit;
    explicit ListWriter(u64 where, u64 size = 0x100000) : base(where), at(where), limit(where + size) {
        reserve_guest();
        memset(reinterpret_cast<void*>(base), 0, size);
    }
    NvnCmdHandle handle() const { return base; }
    // A record of size bytes with the given slots (x1.. in order); returns it for the payload.
    u8* rec(u32 op, u32 size = NVN_CMD_BASE_SIZE, std::initializer_list<u64> slots = {}) {
        EXPECT_LE(at + size, limit) << "test list overflows";
        u8* r = list_record(reinterpret_cast<u8*>(at), op, size, slots);
        at += size;
        return r;
    }
    // A variable record carrying payload bytes.
    u8* var(u32 op, const void* data, u64 bytes, std::initializer_list<u64> slots) {
        u8* r = rec(op, (u32)nvn_cmd_var_size(bytes), slots);
        memcpy(r + NVN_CMD_PAYLOAD_AT, data, bytes);
        return r;
    }
    void end() { rec(NVN_OP_END); }
    void floats(u8* r, std::initializer_list<float> f) {
        u32 i = 0;
        for (float v : f) memcpy(r + NVN_CMD_FLOAT_AT + 4 * i++, &v, 4);
    }
    // SetRenderTargets with colour textures (views absent) and a depth texture.
    void targets(std::initializer_list<NvnTexture*> color, NvnTexture* depth, const u8* view0 = nullptr) {
        NvnCmdTargets t{};
        u32 i = 0;
        for (NvnTexture* c : color) t.color[i++] = c;
        if (view0) {
            memcpy(t.color_view[0], view0, NVN_VIEW_DESC_SIZE);
            t.color_has_view[0] = 1;
        }
        t.depth = depth;
        u8* r = rec(NVN_OP_RENDER_TARGETS, NVN_CMD_SIZE_TARGETS, {(u64)color.size()});
        memcpy(r + NVN_CMD_PAYLOAD_AT, &t, sizeof t);
    }
    void scissor(i32 x, i32 y, i32 w, i32 h) {
        i32 s[4] = {x, y, w, h};
        var(NVN_OP_SCISSORS, s, sizeof s, {0, 1});
    }
    void clear_color(u32 index, const float rgba[4], u32 mask) {
        u8* r = rec(NVN_OP_CLEAR_COLOR, NVN_CMD_SIZE_96, {index, 0, mask, 0, 0, NVN_CLEAR_FLOAT});
        memcpy(r + NVN_CMD_PAYLOAD_AT, rgba, 16);
    }
    void clear_depth_stencil(float depth, bool depth_mask, u32 stencil, u32 stencil_mask) {
        u8* r = rec(NVN_OP_CLEAR_DEPTH_STENCIL, NVN_CMD_BASE_SIZE, {depth_mask, stencil, stencil_mask});
        floats(r, {depth});
    }
    void clear_texture(NvnTexture* tex, std::initializer_list<i32> region, const float rgba[4], u32 mask) {
        u8* r = rec(NVN_OP_CLEAR_TEXTURE, NVN_CMD_SIZE_CLEAR_TEX, {0, 0, 0, 0, mask, 0, NVN_CLEAR_FLOAT});
        NvnCmdTexRef ref{};
        ref.tex = tex;
        u32 i = 0;
        for (i32 v : region) ref.region[i++] = v;
        memcpy(r + NVN_CMD_PAYLOAD_AT, &ref, sizeof ref);
        memcpy(r + NVN_CMD_SIZE_TEXREF, rgba, 16);
    }
};

}  // namespace zvt
