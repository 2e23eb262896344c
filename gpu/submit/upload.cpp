// The transient upload ring and the readback buffer.
#include "gpu/submit/upload.h"

#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"

#define LOG_AREA "[vk] "

namespace {

constexpr u64 MIB = 1ull << 20;
constexpr u64 CHUNK_MIN = 64 * MIB;
constexpr u64 READBACK_STEP = 16 * MIB;
constexpr u64 READBACK_MAX = 1ull << 48;
constexpr u64 PIECE_ALIGN = 16;
// Past this offset a new submission moves to a finished chunk and starts at its beginning. A
// chunk filled to its end before it is left touches all its pages: a game uploading a little each
// frame would grow the process by the whole chunk over an hour (on a CPU device, and in pinned
// system memory elsewhere). Moving on at a submission boundary keeps the pages in use to the
// first MiB (plus one submission's pieces) of two chunks.
constexpr u64 RING_ROTATE_AT = 1 * MIB;

struct RingChunk {
    VkBuffer buffer;
    VmaAllocation allocation;
    u8* mapped;
    u64 size;
    u64 head;
    u64 seq;
};

std::vector<RingChunk> chunks;
RingChunk* s_active;  // null before the first allocation
bool s_sysmem;        // device-local memory ran out: system memory from now on
bool s_budget_logged;

struct ReadbackRegion {
    u64 begin, end, seq;
};
struct RetiredBuffer {
    VkBuffer buffer;
    VmaAllocation allocation;
    u64 seq;
};
VkBuffer rb_buffer;
VmaAllocation rb_alloc;
u8* rb_mapped;
u64 rb_capacity;
u64 rb_head;
// Regions handed out and possibly in flight, in the order handed out (so their numbers ascend).
std::deque<ReadbackRegion> rb_live;
std::vector<RetiredBuffer> rb_retired;

u64 round_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

TransientAlloc take(RingChunk* c, u64 off, u64 len, u64 seq) {
    c->head = off + len;
    c->seq = seq;
    stat_add(g_rstat.stat_upload_bytes, len);
    return {c->buffer, off, c->mapped + off};
}

RingChunk* finished_chunk(u64 len) {
    u64 v = vk_completed_seq();
    for (RingChunk& c : chunks)
        if (&c != s_active && c.seq <= v && c.size >= len) return &c;
    return nullptr;
}

VkBufferCreateInfo chunk_info(u64 size) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return bi;
}

VmaAllocationCreateInfo chunk_alloc_info(VmaMemoryUsage usage) {
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    ai.usage = usage;
    return ai;
}

// What the allocator would pick for a chunk, and that heap's budget.
RingFacts ring_facts(u64 size) {
    RingFacts f{};
    f.system_only = s_sysmem;
    f.env_bar = getenv("YQVUZURA_VK_RING_BAR") != nullptr;
    f.env_sysmem = getenv("YQVUZURA_VK_RING_SYSMEM") != nullptr;
    f.size = size;
    if (f.system_only || f.env_bar) return f;
    VkBufferCreateInfo bi = chunk_info(size);
    VmaAllocationCreateInfo ai = chunk_alloc_info(VMA_MEMORY_USAGE_AUTO);
    u32 type = 0;
    VkMemoryPropertyFlags flags = 0;
    if (vmaFindMemoryTypeIndexForBufferInfo(g_vk.vma, &bi, &ai, &type) == VK_SUCCESS)
        vmaGetMemoryTypeProperties(g_vk.vma, type, &flags);
    f.device_local = (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
    if (!f.device_local) return f;
    const VkPhysicalDeviceMemoryProperties* mp = nullptr;
    vmaGetMemoryProperties(g_vk.vma, &mp);
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(g_vk.vma, budgets);
    f.heap_usage = budgets[mp->memoryTypes[type].heapIndex].usage;
    f.heap_budget = budgets[mp->memoryTypes[type].heapIndex].budget;
    return f;
}

// *first_time: the budget rule chose system memory for the first time.
VmaMemoryUsage chunk_usage(u64 size, bool* first_time) {
    RingFacts f = ring_facts(size);
    RingChoice c = ring_memory_decide(f);
    if (c == RING_HOST_OVER_BUDGET && !s_budget_logged) {
        s_budget_logged = true;
        *first_time = true;
        rt_log(LOG_AREA "transient ring: device-local window %llu of %llu MB budget in use: new chunks in system "
                        "memory\n",
               (unsigned long long)(f.heap_usage / MIB), (unsigned long long)(f.heap_budget / MIB));
    }
    return c == RING_AUTO ? VMA_MEMORY_USAGE_AUTO : VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
}

void log_memory_type(const VmaAllocationInfo& info) {
    VkMemoryPropertyFlags f = 0;
    vmaGetMemoryTypeProperties(g_vk.vma, info.memoryType, &f);
    rt_log(LOG_AREA "transient ring: memory type %u (%s%s%s)\n", info.memoryType,
           (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device-local " : "system memory ",
           (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ? "host-visible " : "",
           (f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? "cached" : "");
}

// A new chunk of at least len bytes, or null when there is no memory for one.
RingChunk* new_chunk(u64 len) {
    u64 size = len > CHUNK_MIN ? len : CHUNK_MIN;
    bool log_type = chunks.empty();
    VmaMemoryUsage usage = chunk_usage(size, &log_type);
    VkBufferCreateInfo bi = chunk_info(size);
    VmaAllocationCreateInfo ai = chunk_alloc_info(usage);
    RingChunk c{};
    VmaAllocationInfo info{};
    VkResult r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &c.buffer, &c.allocation, &info);
    bool oom = r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY;
    if (oom && usage != VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
        rt_log(LOG_AREA "transient ring: device-local memory full after %d chunks, system memory from now on\n",
               (int)chunks.size());
        vk_log_memory("ring chunk failed");
        s_sysmem = true;
        log_type = true;
        ai = chunk_alloc_info(VMA_MEMORY_USAGE_AUTO_PREFER_HOST);
        r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &c.buffer, &c.allocation, &info);
    }
    if (r != VK_SUCCESS) {
        rt_log(LOG_AREA "transient ring: no memory for chunk %d (%llu MB, error %d)\n", (int)chunks.size(),
               (unsigned long long)(size / MIB), (int)r);
        vk_log_memory("ring chunk failed");
        return nullptr;
    }
    if (log_type) log_memory_type(info);
    c.mapped = (u8*)info.pMappedData;
    c.size = size;
    // The active chunk is addressed by pointer: keep its index across the growth.
    ptrdiff_t active = s_active ? s_active - chunks.data() : -1;
    chunks.push_back(c);
    if (active >= 0) s_active = chunks.data() + active;
    return &chunks.back();
}

[[noreturn]] void out_of_upload_memory(u64 len) {
    rt_fatal_msg("the graphics card ran out of memory for uploads (%llu MB needed, %d chunks in use)\n",
                 (unsigned long long)(len / MIB), (int)chunks.size());
    rt_fatal_trace();
}

TransientAlloc transient_slow(u64 len, u64 seq) {
    RingChunk* c = finished_chunk(len);
    if (!c) c = new_chunk(len);
    if (!c) {
        vk_wait_seq(renderer_issued_seq());
        c = finished_chunk(len);
        if (!c) out_of_upload_memory(len);
        RT_LOG_CAPPED(5, LOG_AREA "transient ring: reused chunk %d after waiting for the GPU\n",
                      (int)(c - chunks.data()));
    }
    s_active = c;
    return take(c, 0, len, seq);
}

// ---- Readback -----------------------------------------------------------------------------------

void readback_release_retired() {
    if (rb_retired.empty()) return;
    u64 v = vk_completed_seq();
    for (size_t i = 0; i < rb_retired.size();) {
        if (rb_retired[i].seq > v) {
            i++;
            continue;
        }
        vmaDestroyBuffer(g_vk.vma, rb_retired[i].buffer, rb_retired[i].allocation);
        rb_retired[i] = rb_retired.back();
        rb_retired.pop_back();
    }
}

// A bigger buffer. The old one may still be named by copies recorded into the pending submission,
// so it is destroyed only once that submission completed.
void readback_grow(u64 need) {
    if (rb_buffer) {
        vk_wait_seq(renderer_issued_seq());
        rb_retired.push_back({rb_buffer, rb_alloc, vk_pending_seq()});
    }
    rb_capacity = round_up(need, READBACK_STEP);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = rb_capacity;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info));
    rb_buffer = buf;
    rb_alloc = mem;
    rb_mapped = (u8*)info.pMappedData;
    rb_head = 0;
    rb_live.clear();
}

void readback_drop_finished() {
    u64 v = vk_completed_seq();
    while (!rb_live.empty() && rb_live.front().seq <= v) rb_live.pop_front();
}

// The first piece of a new submission, past RING_ROTATE_AT: a chunk the GPU is done with (a
// second chunk is made the first time), or null to go on in the active one.
RingChunk* rotated_chunk(u64 len) {
    if (RingChunk* c = finished_chunk(len)) return c;
    return chunks.size() < 2 ? new_chunk(len) : nullptr;
}

}  // namespace

RingChoice ring_memory_decide(const RingFacts& f) {
    if (f.system_only) return RING_HOST;
    if (!f.env_bar && f.device_local && f.heap_usage + f.size > f.heap_budget / 2) return RING_HOST_OVER_BUDGET;
    return f.env_sysmem ? RING_HOST : RING_AUTO;
}

TransientAlloc vk_transient(u64 len, u64 align) {
    u64 seq = vk_pending_seq();
    if (s_active && s_active->seq != seq && s_active->head >= RING_ROTATE_AT) {
        if (RingChunk* c = rotated_chunk(len)) {
            s_active = c;
            return take(c, 0, len, seq);
        }
    }
    if (s_active) {
        u64 a = align > PIECE_ALIGN ? align : PIECE_ALIGN;
        u64 off = round_up(s_active->head, a);
        // Written so that no length, however absurd, wraps round into a fit.
        if (off <= s_active->size && len <= s_active->size - off) return take(s_active, off, len, seq);
    }
    return transient_slow(len, seq);
}

TransientAlloc vk_transient_copy(const void* src, u64 len, u64 align) {
    TransientAlloc t = vk_transient(len ? len : PIECE_ALIGN, align);
    if (len) memcpy(t.mapped, src, len);
    return t;
}

int vk_ring_chunks() { return (int)chunks.size(); }
u64 vk_ring_chunk_size(int i) { return i >= 0 && i < (int)chunks.size() ? chunks[i].size : 0; }
u64 vk_readback_capacity() { return rb_capacity; }

TransientAlloc vk_readback(u64 len) {
    // No buffer can be that large; the same failure a refused allocation would give.
    if (len > READBACK_MAX)
        vk_fail("vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info)", VK_ERROR_OUT_OF_DEVICE_MEMORY, __FILE__,
                __LINE__);
    u64 need = round_up(len ? len : 1, PIECE_ALIGN);
    if (need > rb_capacity) readback_grow(need);
    readback_release_retired();
    readback_drop_finished();
    u64 seq = vk_pending_seq();
    u64 off = rb_head + need <= rb_capacity ? rb_head : 0;
    u64 blocked_by = 0;
    for (const ReadbackRegion& r : rb_live) {
        if (r.end <= off || r.begin >= off + need) continue;
        // Space taken by the submission being recorded cannot be waited for: a bigger buffer.
        if (r.seq >= seq) {
            readback_grow(rb_capacity + need);
            off = 0;
            blocked_by = 0;
            break;
        }
        if (r.seq > blocked_by) blocked_by = r.seq;
    }
    if (blocked_by) {
        vk_wait_seq(blocked_by);
        readback_drop_finished();
    }
    rb_live.push_back({off, off + need, seq});
    rb_head = off + need;
    return {rb_buffer, off, rb_mapped + off};
}
