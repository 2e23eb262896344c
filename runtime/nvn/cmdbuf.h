// Command memory and recording: the host record of an NVN command buffer, how a record is
// reserved in the game's command memory (with the game's out-of-memory callback), and the argument
// capture every record writer shares.
//
// Everything here runs on the guest thread that records the command buffer; one command buffer is
// recorded by one thread at a time (NVN's rule), so nothing is locked.
#pragma once
#include "runtime/cpu.h"
#include "runtime/nvn/cmd_format.h"
#include "runtime/types.h"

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

// The command buffer's host record, from x0 of the call; fatal when the object was never
// initialized (or its pointer lies outside guest memory).
NvnCmdMemory* cmdbuf_of(GuestCpu* cpu, const char* call);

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
CmdArgs cmd_args(const GuestCpu* cpu, const char* kinds);

// Reserves a fixed record of `size` bytes, zeroed whole, with its header and the base slots copied
// from a; returns its address. Fatal when no command memory can be had.
u8* cmd_fixed(GuestCpu* cpu, NvnCmdMemory* m, u32 op, u32 size, const CmdArgs& a);
// Reserves a variable record for `count` entries of `elem` bytes copied from guest address src
// (zero-filled when src is null), header and base slots filled. Returns null, after a log line,
// when the payload could never be one record (the call is then dropped).
u8* cmd_var(GuestCpu* cpu, NvnCmdMemory* m, u32 op, const CmdArgs& a, u64 count, u32 elem, u64 src);

// The host record pointer kept in the first word of a guest object; 0 for a null object. Fatal for
// an object outside guest memory.
u64 nvn_object_record(u64 object, const char* call);
// Guest memory [addr, addr + len) lies wholly inside the guest range.
bool nvn_guest_span_ok(u64 addr, u64 len);
// Fatal (with the call's name) unless [addr, addr + len) is guest memory; for pointers the game
// hands in to be read from or written to.
void nvn_guest_check(u64 addr, u64 len, const char* call);

// The process-wide copy strides recorded in NVN_OP_COPY_STRIDES records.
u64 cmdbuf_copy_row_stride();
u64 cmdbuf_copy_image_stride();
void cmdbuf_set_copy_strides(u64 row, u64 image);
// Reset hook: both strides back to 0 after every game teardown.
void cmdbuf_reset();
