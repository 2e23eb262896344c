// The vertex cache: device-local copies of the guest pages draws read vertex and index data from.
// A copy is made whole before the first submission that uses it; afterwards only the pages the CPU
// wrote since are copied again (vc_flush, before each submission). Pages a shader may write are
// never served from a copy.
//
// Only the thread that executes command lists uses the cache.
#pragma once
#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include "gpu/submit/submit.h"
#include "plat/types.h"

constexpr int VC_ENTRIES = 8192;
constexpr int VC_PROBES = 16;
constexpr int VC_DEAD_MAX = 1024;
constexpr u64 VC_BYTES_MAX = 0x30000000;    // 768 MiB of copies at most
constexpr u64 VC_LOOKUP_MAX = 0x4000000;    // larger ranges are bound from guest memory

// One cached page range. rec holds the window offsets [start, end), the copy generation vc_flush
// keeps and the buffer (null: the entry is free).
struct VcEntry {
    VcRecord rec;
    u64 last_seq;        // the last submission that used it
    u32 epoch;           // vc_epoch when the GPU-written pages were last looked at
    u8 bypass;           // a page of the range may be written by a shader
    VmaAllocation alloc;
};

// Bumped whenever pages are newly marked as possibly written by a shader.
extern u32 vc_epoch;

// A device-local copy of the pages of [addr, addr + len), brought up to date before the submission
// being recorded runs: buf and off (addr's offset in its page) name the data.
bool vcache_lookup(u64 addr, u64 len, VkBuffer* buf, u64* off);
// Retires entry i (its buffer is destroyed once its last submission finished); false when the
// dead list stays full.
bool vc_drop(int i);
// Destroys retired buffers whose submission finished (all of them with all).
void vc_free_dead(bool all);
// On a reboot of the game, with the GPU idle: every entry and retired buffer goes.
void vcache_reset();

// The entry to retire for room: the used one (non-null buffer) with the smallest last submission
// below s, the lowest index on ties; -1 when none.
int vc_oldest(const VcEntry* tab, int n, u64 s);
// Retires the oldest entries not used by submission s until need more bytes fit under cap; false
// when no entry can go.
bool vc_make_room(u64 need, u64 cap, u64 s);

struct VcacheStats {
    int entries;    // entries holding a buffer
    u64 bytes;      // their total size
    int dead;       // retired buffers waiting for their submission
};
VcacheStats vcache_stats();
// The entry serving the page range of [addr, addr + len), or null.
const VcEntry* vcache_entry(u64 addr, u64 len);
