// Command memory and recording: the host record of an NVN command buffer, how a record is
// reserved in the game's command memory (with the game's out-of-memory callback), and the argument
// capture every record writer shares.
//
// Everything here runs on the guest thread that records the command buffer; one command buffer is
// recorded by one thread at a time (NVN's rule), so nothing is locked.
#pragma once
#include <cstring>

#include "guest/code/cpu.h"
#include "guest/kernel/kernel.h"
#include "nvn/cmd_format.h"
#include "plat/types.h"

// One per initialized command buffer; its pointer is the first word of the game's object.
struct NvnCmdMemory {
    u64 base;           // current block, 0 until the game adds memory
    u64 capacity;
    u64 used;
    u64 start;          // first record of the current recording
    u64 callback;       // guest function, 0 when none
    u64 callback_data;
    u8 recording;
    u64 object;         // the game's command-buffer object
};

// Every block keeps this much free after its last record, so that the continuation record always
// fits when the game adds a block in the middle of a recording.
constexpr u64 NVN_CMD_MARGIN = 88;
// The out-of-command-memory event handed to the game's callback in x1.
constexpr u64 NVN_CMD_EVENT_OUT_OF_COMMAND_MEMORY = 0;
// The control-memory queries answer fixed values: control memory is not used.
constexpr u64 NVN_CONTROL_MEMORY_SIZE = 65536;

// Guest memory [addr, addr + len) lies wholly inside the guest range.
inline bool nvn_guest_span_ok(u64 addr, u64 len) {
    return addr >= KERNEL_ASLR_BASE && addr < KERNEL_ALIAS_END && len <= KERNEL_ALIAS_END - addr;
}
// Fatal: a call was handed memory that is not the game's.
[[noreturn]] void nvn_guest_fail(u64 addr, u64 len, const char* call);
// Fatal (with the call's name) unless [addr, addr + len) is guest memory; for pointers the game
// hands in to be read from or written to.
inline void nvn_guest_check(u64 addr, u64 len, const char* call) {
    if (!nvn_guest_span_ok(addr, len)) [[unlikely]]
        nvn_guest_fail(addr, len, call);
}

// The host record pointer kept in the first word of a guest object; 0 for a null object. Fatal for
// an object outside guest memory.
inline u64 nvn_object_record(u64 object, const char* call) {
    if (!object) return 0;
    nvn_guest_check(object, 8, call);
    return *reinterpret_cast<const u64*>(object);
}

// Fatal: a call on a command buffer that was never initialized.
[[noreturn]] void cmdbuf_uninitialized(u64 object, const char* call);
// The command buffer's host record, from x0 of the call; fatal when the object was never
// initialized (or its pointer lies outside guest memory).
inline NvnCmdMemory* cmdbuf_of(GuestCpu* cpu, const char* call) {
    u64 m = nvn_object_record(cpu->x[0], call);
    if (!m) [[unlikely]]
        cmdbuf_uninitialized(cpu->x[0], call);
    return reinterpret_cast<NvnCmdMemory*>(m);
}

// The call's arguments as a writer captures them before any room is made (the memory callback
// runs game code on the same registers). x[0] is the command-buffer object.
struct CmdArgs {
    u64 x[8];
    u32 s[4];  // bit patterns of s0..s3
};

// Argument kinds of x1..x7, one letter each: 'p' 64-bit (pointers, addresses, sizes), 'i' signed
// 32-bit, 'u' unsigned 32-bit or enum, 'b' boolean. The console's calling convention leaves the
// upper bits of narrow arguments undefined, so narrow ones are cut to their width (signed ones
// sign-extended, booleans made 0 or 1). Slots past the kinds keep the raw register.
[[gnu::always_inline]] inline u64 cmd_narrow(u64 v, char kind) {
    switch (kind) {
        case 'i': return (u64)(i64)(i32)(u32)v;
        case 'u': return (u32)v;
        case 'b': return (v & 0xFF) != 0;
        default: return v;
    }
}
[[gnu::always_inline]] inline CmdArgs cmd_args(const GuestCpu* cpu, const char* kinds) {
    CmdArgs a;
    memcpy(a.x, cpu->x, sizeof a.x);
    for (int i = 0; i < 4; i++) memcpy(&a.s[i], cpu->v[i], 4);
    const size_t n = __builtin_strlen(kinds);
#pragma GCC unroll 7
    for (u32 i = 0; i < NVN_CMD_SLOTS; i++)
        if (i < n) a.x[i + 1] = cmd_narrow(a.x[i + 1], kinds[i]);
    return a;
}

// The FenceSync records of each recorded list, noted as they are written so that a submit need
// not read the list (cmdbuf_fences.cpp). begin after the recording's first record, end with its
// END record, next_block when a block is added in the middle of a recording.
void cmd_fences_begin(const NvnCmdMemory* m);
void cmd_fences_note(const NvnCmdMemory* m, const u8* record);
void cmd_fences_note_call(const NvnCmdMemory* m);
void cmd_fences_next_block(const NvnCmdMemory* m);
void cmd_fences_end(const NvnCmdMemory* m, const u8* end_record);
// Visits the FenceSync records of a list recorded whole by a command buffer that calls no other
// list and still holds what was recorded, in list order; false (nothing visited) for any other
// list, which must then be walked.
bool nvn_cmd_known_fences(NvnCmdHandle list, NvnCmdVisit visit, void* user);

// Makes room for `size` bytes when the current block has none: the game's callback adds blocks
// (twice at most); fatal when none can be had. Returns where the record goes.
u8* cmd_make_room(GuestCpu* cpu, NvnCmdMemory* m, u32 size);

// Reserves `size` bytes at the end of the list and writes the header; returns the record.
[[gnu::always_inline]] inline u8* cmd_reserve(GuestCpu* cpu, NvnCmdMemory* m, u32 op, u32 size) {
    u8* r = reinterpret_cast<u8*>(m->base + m->used);
    if (!m->base || m->used + size + NVN_CMD_MARGIN > m->capacity) [[unlikely]]
        r = cmd_make_room(cpu, m, size);
    m->used += size;
    const u32 header[2] = {op, size};
    memcpy(r, header, sizeof header);
    return r;
}

inline void cmd_put_base_slots(u8* r, const CmdArgs& a) {
    memcpy(r + 8, &a.x[1], 8 * NVN_CMD_SLOTS);
    memcpy(r + NVN_CMD_FLOAT_AT, a.s, sizeof a.s);
}

// Reserves a fixed record of `size` bytes, zeroed whole, with its header and the base slots copied
// from a; returns its address. Fatal when no command memory can be had.
[[gnu::always_inline]] inline u8* cmd_fixed(GuestCpu* cpu, NvnCmdMemory* m, u32 op, u32 size, const CmdArgs& a) {
    u8* r = cmd_reserve(cpu, m, op, size);
    cmd_put_base_slots(r, a);
    if (size > NVN_CMD_BASE_SIZE) memset(r + NVN_CMD_PAYLOAD_AT, 0, size - NVN_CMD_PAYLOAD_AT);
    return r;
}
// Reserves a variable record for `count` entries of `elem` bytes copied from guest address src
// (zero-filled when src is null), header and base slots filled. Returns null, after a log line,
// when the payload could never be one record (the call is then dropped).
u8* cmd_var(GuestCpu* cpu, NvnCmdMemory* m, u32 op, const CmdArgs& a, u64 count, u32 elem, u64 src);

// A numeric switch read now: the number YQVUZURA_... holds, `unset` when it is unset or empty.
i64 nvn_env_int(const char* name, i64 unset);

// The draw trace of an indexed draw of `index_count` indices (YQVUZURA_TRACE_COUNT).
void trace_draw(const GuestCpu* cpu, u64 index_count);

// The process-wide copy strides recorded in NVN_OP_COPY_STRIDES records.
u64 cmdbuf_copy_row_stride();
u64 cmdbuf_copy_image_stride();
void cmdbuf_set_copy_strides(u64 row, u64 image);
// Reset hook: both strides back to 0 after every game teardown.
void cmdbuf_reset();
