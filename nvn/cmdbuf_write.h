// Small steps shared by the command-buffer record writers.
#pragma once
#include <cstring>

#include "nvn/cmdbuf.h"

inline void cmd_put64(u8* r, u32 at, u64 v) { memcpy(r + at, &v, 8); }
inline void cmd_put32(u8* r, u32 at, u32 v) { memcpy(r + at, &v, 4); }
inline void cmd_putf(u8* r, u32 at, float v) { memcpy(r + at, &v, 4); }

// The base slots written straight from the registers, narrowed by kind. Unrolled, the kinds of a
// literal fold into plain stores.
[[gnu::always_inline]] inline void cmd_slots_from_regs(u8* r, const GuestCpu* cpu, const char* kinds) {
    const size_t n = __builtin_strlen(kinds);
#pragma GCC unroll 7
    for (u32 i = 1; i <= NVN_CMD_SLOTS; i++) cmd_put64(r, 8 * i, cmd_narrow(cpu->x[i], i <= n ? kinds[i - 1] : 'p'));
    for (u32 f = 0; f < 4; f++) memcpy(r + NVN_CMD_FLOAT_AT + 4 * f, cpu->v[f], 4);
}

// A record of the base layout only: the call's (narrowed) arguments in their slots. The common
// case, room in the current block, writes the slots straight from the registers (a draw is
// recorded thousands of times a frame); only when the game's callback may run are the arguments
// captured first.
[[gnu::always_inline]] inline u8* cmd_plain(GuestCpu* cpu, const char* call, u32 op, const char* kinds) {
    NvnCmdMemory* m = cmdbuf_of(cpu, call);
    if (!m->base || m->used + NVN_CMD_BASE_SIZE + NVN_CMD_MARGIN > m->capacity) [[unlikely]] {
        CmdArgs a = cmd_args(cpu, kinds);
        return cmd_fixed(cpu, m, op, NVN_CMD_BASE_SIZE, a);
    }
    u8* r = cmd_reserve(cpu, m, op, NVN_CMD_BASE_SIZE);
    cmd_slots_from_regs(r, cpu, kinds);
    return r;
}

// A variable record of `elem`-byte entries: the count in x<count_slot> (a signed one of 0 or less
// carries nothing and is stored as 0), the guest array in x<ptr_slot>. Null when the call was
// dropped.
[[gnu::always_inline]] inline u8* cmd_array(GuestCpu* cpu, const char* call, u32 op, const char* kinds, u32 count_slot,
                                             u32 ptr_slot, u32 elem) {
    NvnCmdMemory* m = cmdbuf_of(cpu, call);
    char count_kind = kinds[count_slot - 1];
    u64 count = cmd_narrow(cpu->x[count_slot], count_kind);
    if (count_kind == 'i' && (i64)count < 0) count = 0;
    u64 src = cpu->x[ptr_slot];
    u64 payload = count <= UINT32_MAX / elem ? count * elem : UINT64_MAX;
    bool fits =
        m->base && payload <= m->capacity && m->used + nvn_cmd_var_size(payload) + NVN_CMD_MARGIN <= m->capacity;
    if (!fits) {
        // The callback may run: the arguments are captured before it can change the registers.
        CmdArgs a = cmd_args(cpu, kinds);
        a.x[count_slot] = count;
        return cmd_var(cpu, m, op, a, count, elem, src);
    }
    if (src && payload) nvn_guest_check(src, payload, call);
    u8* r = cmd_reserve(cpu, m, op, (u32)nvn_cmd_var_size(payload));
    cmd_slots_from_regs(r, cpu, kinds);
    cmd_put64(r, 8 * count_slot, count);
    if (src) memcpy(r + NVN_CMD_PAYLOAD_AT, reinterpret_cast<const void*>(src), payload);
    else memset(r + NVN_CMD_PAYLOAD_AT, 0, payload);
    return r;
}

// Fills a texture reference from the guest texture, view and copy-region objects (any may be 0)
// and tells the texture cache when the view reinterprets the texture's format.
void cmd_tex_ref(NvnCmdTexRef* out, u64 texture, u64 view, u64 region, const char* call);
// Tells the texture cache when a view (28 bytes) of an existing texture selects another format.
void nvn_note_view_format(NvnTexture* tex, const u8* view);

// An entry point whose whole work is one writer step that takes the entry's name, with its HLE
// row: CMD_ENTRY(nvnCommandBufferSetLineWidth, cmd_plain, NVN_OP_LINE_WIDTH, "");
#define CMD_ENTRY(entry, step, ...)     \
    int hle_##entry(GuestCpu* cpu) {    \
        step(cpu, #entry, __VA_ARGS__); \
        return 0;                       \
    }                                   \
    HLE_IMPL(#entry, hle_##entry)
