// Geometry copies for in-between replays: while a frame is recorded for interpolation, the vertex
// and index ranges its draws bind from guest memory are copied aside, so a replay of the frame
// draws the frame's geometry even after the game has rewritten the data for its next frame.
//
// Only the thread that executes command lists uses them.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

constexpr int IV_BUFFERS = 64;
constexpr u64 IV_BUFFER_BYTES = 2ull << 20;
constexpr u64 IV_COPY_MAX = 1ull << 20;
constexpr u64 IV_SMALL = 64ull << 10;   // larger ranges only from CPU-written, GPU-uncached pools
constexpr int IV_WINDOW = 32;           // log entries a replay looks ahead

// One copy of the frame: guest range, where it lies in buffer `buffer` (an index).
struct IvCopy {
    u64 addr;
    u64 len;
    u64 pos;
    i32 buffer;
};

// Replayed vertex or index data served from a copy, and looked for but not found.
extern u64 iv_binds, iv_missed;

// During a replay: the recorded copy of [addr, addr + len) that comes next in the frame's order.
bool iv_replay_find(u64 addr, u64 len, VkBuffer* buf, u64* off);
// The same copy as bytes, for data the draw reads on the CPU (index lists it rewrites); null when
// there is none.
const void* iv_replay_bytes(u64 addr, u64 len);
// While recording: copies [addr, addr + len), which a draw reads from guest memory, for the frame's
// replays.
void iv_record(u64 addr, u64 len);
// A replay starts over from the frame's first copy.
void iv_replay_rewind();

// The index of the first entry of log[from, n) with addr and len, looking at most IV_WINDOW entries
// ahead; -1 when none.
int iv_find(const IvCopy* log, u32 n, u32 from, u64 addr, u64 len);
// Whether a range of len bytes in a pool with these flags is copied (small ranges always).
bool iv_wanted(u64 len, u32 pool_flags);

struct IvStats {
    int buffers;       // copy buffers made
    u32 copies;        // log entries of the current serial
    u64 serial;        // the tape serial they belong to
    u64 bytes;         // copied for them (entries that share a copy count it once)
};
IvStats iv_stats();
