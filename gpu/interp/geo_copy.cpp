// Geometry copies for in-between replays: the frame's vertex and index ranges, copied at draw time
// into host-visible buffers that live until a later frame's copies need them and the GPU is done.
#include "gpu/interp/geo_copy.h"

#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/interp/interp.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/exec/internal.h"
#include "gpu/gmem/gmem.h"
#include "gpu/submit/submit.h"


u64 iv_binds, iv_missed;

namespace {

// NVN memory pool flags that mark a pool the CPU writes and the GPU reads uncached: its large
// ranges are rewritten every frame and worth keeping for a replay.
enum : u32 { POOL_CPU_NO_ACCESS = 0x1, POOL_CPU_UNCACHED = 0x2, POOL_GPU_UNCACHED = 0x10 };
constexpr u64 IV_ALIGN = 256;
static_assert(IV_COPY_MAX <= IV_BUFFER_BYTES, "an empty buffer takes any copy");
constexpr u32 IV_LOG_FIRST = 1024;

struct IvBuffer {
    VkBuffer buffer;
    VmaAllocation alloc;
    u8* mapped;
    u64 used;
    u64 last_seq;
    u64 serial;
};

IvBuffer g_ivc[IV_BUFFERS];
int g_nivc;
int g_iv_active = -1;
std::vector<IvCopy> g_iv_log;
u64 g_iv_serial;
u32 g_iv_rp;
u64 g_iv_bytes;

// Read once: unset is on; otherwise its number decides.
bool geo_copy_on() {
    static int s_on = -1;
    if (s_on < 0) {
        const char* v = getenv("YQVUZURA_INTERP_GEO_COPY");
        s_on = !v || vk_env_nonzero(v);
    }
    return s_on == 1;
}

bool make_buffer(IvBuffer* b) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = IV_BUFFER_BYTES;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &b->buffer, &b->alloc, &info) != VK_SUCCESS) {
        *b = IvBuffer{};
        return false;
    }
    b->mapped = (u8*)info.pMappedData;
    return true;
}

// Where the next copy goes in a buffer with used bytes taken.
u64 next_pos(u64 used) { return (used + IV_ALIGN - 1) & ~(IV_ALIGN - 1); }

// The buffer this serial's next copy of len bytes (at most IV_COPY_MAX) goes to; -1 when none can
// take it.
int pick_buffer(u64 len, u64 serial) {
    if (g_iv_active >= 0) {
        const IvBuffer& a = g_ivc[g_iv_active];
        if (a.serial == serial && next_pos(a.used) + len <= IV_BUFFER_BYTES) return g_iv_active;
    }
    u64 done = vk_completed_seq();
    for (int i = 0; i < g_nivc; i++) {
        IvBuffer& b = g_ivc[i];
        if (b.serial == serial || b.last_seq > done) continue;
        b.used = 0;
        b.serial = serial;
        return g_iv_active = i;
    }
    if (g_nivc == IV_BUFFERS || !make_buffer(&g_ivc[g_nivc])) return -1;
    g_ivc[g_nivc].serial = serial;
    return g_iv_active = g_nivc++;
}

// The last copy of each range, direct-mapped: the draws of one submission that bind one range
// (instances of a mesh, a shared vertex stream) share one copy. Guest memory a submission reads does
// not change while it is recorded unless the executor writes it, which bumps the copy generation;
// so a copy with the same tag holds what a new one would.
struct IvMemo {
    u64 addr, len, tag;
    u32 entry;  // in g_iv_log
};
constexpr u32 IV_MEMO_SLOTS = 256;
IvMemo g_iv_memo[IV_MEMO_SLOTS];

IvMemo& memo_slot(u64 addr, u64 len) {
    u64 h = (addr ^ len * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B97F4A7C15ull;
    return g_iv_memo[h >> 56];
}

// Guest memory as the submission being recorded sees it, in the frame being recorded.
u64 contents_tag(u64 serial) { return exec_contents_tag() ^ serial * 0xD6E8FEB86659FD93ull; }

bool recording_wanted(u64 len) {
    return g_interp_log && !g_interp_replaying && len && len <= IV_COPY_MAX && geo_copy_on() && interp_wanted() == 2;
}

}  // namespace

int iv_find(const IvCopy* log, u32 n, u32 from, u64 addr, u64 len) {
    for (u32 i = from; i < n && i - from < (u32)IV_WINDOW; i++)
        if (log[i].addr == addr && log[i].len == len) return (int)i;
    return -1;
}

bool iv_wanted(u64 len, u32 pool_flags) {
    if (len <= IV_SMALL) return true;
    return (pool_flags & (POOL_CPU_NO_ACCESS | POOL_CPU_UNCACHED | POOL_GPU_UNCACHED)) ==
           (POOL_CPU_UNCACHED | POOL_GPU_UNCACHED);
}

namespace {

// The next recorded copy of the range in the frame's order, or null.
const IvCopy* replay_next(u64 addr, u64 len) {
    if (g_iv_serial != interp_frame_serial()) return nullptr;
    int i = iv_find(g_iv_log.data(), (u32)g_iv_log.size(), g_iv_rp, addr, len);
    if (i < 0) {
        iv_missed++;
        return nullptr;
    }
    g_iv_rp = (u32)i + 1;
    const IvCopy& c = g_iv_log[(size_t)i];
    IvBuffer& b = g_ivc[c.buffer];
    // Its buffer went to a later frame's copies: guest memory is all there is.
    if (b.serial != g_iv_serial) return nullptr;
    b.last_seq = vk_pending_seq();
    iv_binds++;
    return &c;
}

}  // namespace

bool iv_replay_find(u64 addr, u64 len, VkBuffer* buf, u64* off) {
    const IvCopy* c = replay_next(addr, len);
    if (!c) return false;
    *buf = g_ivc[c->buffer].buffer;
    *off = c->pos;
    return true;
}

const void* iv_replay_bytes(u64 addr, u64 len) {
    const IvCopy* c = replay_next(addr, len);
    return c ? g_ivc[c->buffer].mapped + c->pos : nullptr;
}

void iv_record(u64 addr, u64 len) {
    if (!recording_wanted(len)) return;
    // The log belongs to the frame being recorded even when this range is not kept: its replays
    // then count the range as missed.
    u64 serial = interp_frame_serial();
    if (g_iv_serial != serial) {
        g_iv_serial = serial;
        g_iv_log.clear();
        g_iv_bytes = 0;
    }
    if (len > IV_SMALL && !iv_wanted(len, nvn_pool_flags_at(addr))) return;
    u64 tag = contents_tag(serial);
    IvMemo& m = memo_slot(addr, len);
    if (m.tag == tag && m.addr == addr && m.len == len && m.entry < g_iv_log.size()) {
        IvCopy c = g_iv_log[m.entry];
        g_iv_log.push_back(c);
        return;
    }
    int k = pick_buffer(len, serial);
    if (k < 0) return;
    IvBuffer& b = g_ivc[k];
    u64 pos = next_pos(b.used);
    if (g_iv_log.capacity() == 0) g_iv_log.reserve(IV_LOG_FIRST);
    memcpy(b.mapped + pos, (const void*)(uintptr_t)addr, len);
    vmaFlushAllocation(g_vk.vma, b.alloc, pos, len);
    b.used = pos + len;
    g_iv_bytes += len;
    b.last_seq = vk_pending_seq();
    m = IvMemo{addr, len, tag, (u32)g_iv_log.size()};
    g_iv_log.push_back(IvCopy{addr, len, pos, k});
}

void iv_replay_rewind() { g_iv_rp = 0; }

IvStats iv_stats() { return IvStats{g_nivc, (u32)g_iv_log.size(), g_iv_serial, g_iv_bytes}; }
