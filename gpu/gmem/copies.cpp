// Shader-memory copies: without host import, the ranges a draw or dispatch binds are copied into
// gmir_buf. Read-only ranges go through a ring, copied anew per submission; ranges a compute shader
// stores into live in copy slots whose CPU changes are carried in word by word and whose GPU
// changes are merged back into guest memory once the submission finished, the CPU's words winning.
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

// Gives shaders a table that maps guest ranges to offsets in one mapped buffer, and brings compute
// stores back to the guest. gmir_table merges the bound ranges, finds or makes a slot or ring copy
// for each and notes the slots that will be stored into. After the dispatch, gmir_after_dispatch
// copies those slots into readback regions tagged with the pending submission. Once that
// submission has completed, gmir_merge_locked compares each region with its baseline and writes
// the GPU's changes to guest memory. Slots, ring and memo are worked on under gmir_lock, which the
// internal helpers expect to be held already.
#define LOG_AREA "[vk] "

namespace {

constexpr int FIFO = 4096;
constexpr int MEMO = 64;
constexpr int STORED_MAX = 16;
constexpr int UBUF_SLOTS = 18;
constexpr u64 RING_PIECE_MAX = 16ull << 20;
constexpr int SLOT_ATTEMPTS = 8;
constexpr u64 IDLE_SUBMISSIONS = 600;
constexpr int BRIDGE_WORDS = 16;
// In words. It has to stay a power of two, because gmir_merge_words uses it as a mask.
constexpr u64 MERGE_BLOCK = 64;

// A guest range [start, end) with its live copy at offset in gmir_buf, followed by its readback
// regions. The malloc'd arrays belong to the slot and go in slot_free.
struct GmirSlot {
    u64 start, end, offset;
    // Submission numbers: the last dispatch that stored, the last use of any sort, and the last
    // time CPU changes were carried in.
    u64 last_store, last_use, last_sync;
    // The guest words as the live copy last received them or the merge last took them; a guest
    // word that differs was changed by the CPU.
    u32* shadow;
    u64 reg_off[GMIR_REGIONS];
    // The submission whose result the region holds; 0 marks the region free.
    u64 reg_seq[GMIR_REGIONS];
    // The shadow as it was when the region was taken. Only words that differ from it count as GPU
    // stores.
    u32* reg_start[GMIR_REGIONS];
    // One bit per word, set when a CPU change was uploaded after the region's submission, so that
    // the older GPU result can't overwrite it.
    u8* reg_bits[GMIR_REGIONS];
    u8 in_use;
};

// A piece of the ring, in buffer offsets, and the submission that reads it.
struct FifoEntry {
    u64 start, end, seq;
};
struct MemoEntry {
    u64 start, end, seq, offset;
};
struct Range {
    u64 start, end;
    bool ro;
};

std::mutex gmir_lock;
VkBuffer gmir_buf;
VmaAllocation gmir_mem;
u8* gmir_ptr;
GmirSlot gmir_slot[GMIR_SLOTS];
FifoEntry gmir_fifo[FIFO];
u64 gmir_ft, gmir_fh;  // tail and head, counting up
u64 gmir_head;
MemoEntry gmir_memo[MEMO];
int gmir_memo_at;
// Filled by gmir_table when stores is set and used up by the gmir_after_dispatch that follows. A
// slot can appear more than once.
GmirSlot* gmir_stored[STORED_MAX];
int gmir_nstored;

u64 round256(u64 v) { return (v + 255) & ~255ull; }
u64 slot_len(const GmirSlot& s) { return s.end - s.start; }
u32* guest_words(u64 a) { return (u32*)(uintptr_t)a; }

// Makes host writes visible to the device when the memory type isn't coherent.
void flush(u64 off, u64 len) { vmaFlushAllocation(g_vk.vma, gmir_mem, off, len); }

void slot_free(GmirSlot* s) {
    free(s->shadow);
    for (int k = 0; k < GMIR_REGIONS; k++) {
        free(s->reg_start[k]);
        free(s->reg_bits[k]);
    }
    *s = GmirSlot{};
}

// Appends the guest ranges of n bindings; false when one was outside the window (logged).
void collect(int stage, const SbufRange* b, int n, bool ro, bool log, Range* out, int* count) {
    for (int i = 0; i < n; i++) {
        if (!b[i].address || !b[i].size) continue;
        if (b[i].address < GMEM_BASE || b[i].size > GMEM_GUEST_END - b[i].address) {
            if (log)
                RT_LOG_CAPPED(20, LOG_AREA "gmem copies: stage %d buffer %d %llx+%llx outside the heap: reads zero\n",
                              stage, i, (unsigned long long)b[i].address, (unsigned long long)b[i].size);
            continue;
        }
        // Widened to whole words: address 0x1003 with size 2 becomes [0x1000, 0x1008).
        u64 s = b[i].address & ~3ull, e = (b[i].address + b[i].size + 3) & ~3ull;
        if (e > GMEM_GUEST_END) e = GMEM_GUEST_END;
        out[(*count)++] = Range{s, e, ro};
    }
}

// Sorted by start, overlapping ranges merged.
int merge_ranges(Range* r, int n) {
    std::sort(r, r + n, [](const Range& a, const Range& b) { return a.start < b.start; });
    int m = 0;
    for (int i = 0; i < n; i++) {
        // Ranges that only touch stay apart: [0, 16) and [8, 32) become [0, 32), but [0, 16) and
        // [16, 32) remain two. A merged range is read-only only if both parts were.
        if (m && r[i].start < r[m - 1].end) {
            r[m - 1].end = std::max(r[m - 1].end, r[i].end);
            r[m - 1].ro = r[m - 1].ro && r[i].ro;
        } else {
            r[m++] = r[i];
        }
    }
    return m;
}

// The slot must contain the whole range; a partial overlap doesn't count, since the table gives
// one offset for a range.
GmirSlot* find_slot(u64 s, u64 e) {
    for (GmirSlot& slot : gmir_slot)
        if (slot.in_use && slot.start <= s && e <= slot.end) return &slot;
    return nullptr;
}

// The lowest store-area offset with room for 5 * f bytes that no slot in use overlaps.
bool store_room(u64 f, u64* out) {
    // The ring takes the front of the buffer. The 5 stands for the live copy plus the regions at
    // (k + 1) * f, so GMIR_REGIONS can't exceed 4 without changing it here and below.
    u64 o = GMIR_RING_BYTES;
    for (bool moved = true; moved;) {
        moved = false;
        if (o + 5 * f > GMIR_BYTES) return false;
        for (const GmirSlot& s : gmir_slot) {
            if (!s.in_use) continue;
            u64 so = s.offset, se = s.offset + 5 * round256(slot_len(s));
            if (o < se && so < o + 5 * f) {
                // Jumping past this slot may land in one already checked, so the scan runs again
                // until nothing moves. The offset only grows, which ends the loop.
                o = se;
                moved = true;
            }
        }
    }
    *out = o;
    return true;
}

// Makes a slot for [s, e) with the guest's present contents, evicting old slots if the table or
// the store area is full. Null when every attempt fails.
GmirSlot* new_slot(u64 s, u64 e, u64 w) {
    u64 f = round256(e - s);
    // Frees slots unused for over 600 submissions: at w = 1000, those last used before 400. The
    // test keeps the subtraction from going below zero.
    if (w >= IDLE_SUBMISSIONS + 1) gmir_slot_reclaim(vk_pending_seq() - 1 - (IDLE_SUBMISSIONS - 1), false);
    for (int attempt = 0; attempt < SLOT_ATTEMPTS; attempt++) {
        GmirSlot* free_slot = nullptr;
        for (GmirSlot& slot : gmir_slot)
            if (!slot.in_use) {
                free_slot = &slot;
                break;
            }
        u64 o = 0;
        if (free_slot && store_room(f, &o)) {
            GmirSlot& n = *free_slot;
            u64 len = e - s;
            n = GmirSlot{};
            n.start = s;
            n.end = e;
            n.offset = o;
            n.shadow = (u32*)malloc(len ? len : 4);
            for (int k = 0; k < GMIR_REGIONS; k++) {
                n.reg_off[k] = o + (u64)(k + 1) * f;
                n.reg_start[k] = (u32*)malloc(len ? len : 4);
                // A bit for each 4-byte word: 100 bytes are 25 words and get 100 / 32 + 1 = 4
                // bytes.
                n.reg_bits[k] = (u8*)calloc(len / 32 + 1, 1);
            }
            n.in_use = 1;
            for (u64 i = 0; i < len / 4; i++) n.shadow[i] = __atomic_load_n(&guest_words(s)[i], __ATOMIC_RELAXED);
            // Copied from the shadow, not from the guest again: a CPU write in between would
            // otherwise reach the copy without the shadow knowing. Writing directly is possible
            // because gmir_slot_reclaim frees only slots whose last use has completed.
            memcpy(gmir_ptr + o, n.shadow, len);
            flush(o, len);
            n.last_sync = w;
            stat_add(g_rstat.stat_upload_bytes, len);
            return &n;
        }
        // With 0 as the limit no slot counts as idle, so each failed attempt evicts at most the
        // least recently used one.
        gmir_slot_reclaim(0, true);
    }
    RT_LOG_CAPPED(20, LOG_AREA "gmem copies: no slot for %llx+%llx: its stores are lost\n", (unsigned long long)s,
                  (unsigned long long)(e - s));
    return nullptr;
}

// A ring copy of [s, e) for submission w; false when it does not fit.
bool ring_copy(u64 s, u64 e, u64 w, u64* out) {
    // The same range asked for again in one submission shares the first copy, so CPU writes made
    // in between are not picked up.
    for (const MemoEntry& m : gmir_memo)
        if (m.seq == w && m.start == s && m.end == e) {
            *out = m.offset;
            return true;
        }
    u64 f = round256(e - s);
    if (f > RING_PIECE_MAX) return false;
    u64 done = vk_completed_seq();
    while (gmir_ft < gmir_fh && gmir_fifo[gmir_ft % FIFO].seq <= done) gmir_ft++;
    if (gmir_fh - gmir_ft >= FIFO) return false;
    u64 o = gmir_head;
    // A piece has to be contiguous, so one that would cross the ring's end starts over at 0.
    if (o + f > GMIR_RING_BYTES) o = 0;
    u64 wait = 0;
    for (u64 i = gmir_ft; i < gmir_fh; i++) {
        const FifoEntry& q = gmir_fifo[i % FIFO];
        if (q.start >= o + f || o >= q.end) continue;
        // That piece belongs to the submission still being recorded, and waiting for work not yet
        // submitted would never end.
        if (q.seq >= w) return false;
        // The latest overlapping submission is enough to wait for; the earlier ones are done by
        // then.
        wait = std::max(wait, q.seq);
    }
    if (wait) {
        vk_wait_why("gmem copies ring");
        vk_wait_seq(wait);
    }
    gmir_fifo[gmir_fh++ % FIFO] = FifoEntry{o, o + f, w};
    gmir_head = o + f;
    const u32* src = guest_words(s);
    u32* dst = (u32*)(gmir_ptr + o);
    for (u64 i = 0; i < (e - s) / 4; i++) dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    flush(o, e - s);
    stat_add(g_rstat.stat_upload_bytes, e - s);
    gmir_memo[gmir_memo_at] = MemoEntry{s, e, w, o};
    gmir_memo_at = (gmir_memo_at + 1) % MEMO;
    *out = o;
    return true;
}

struct RunCtx {
    GmirSlot* slot;
    VkCommandBuffer cb;
    u64 a;
    u64 bytes;
};

// Called by gmir_diff_runs for each run. It goes through a transient buffer and a recorded copy
// because earlier submissions may still be using the live copy.
void upload_run(u64 first, u64 count, void* p) {
    RunCtx* c = (RunCtx*)p;
    GmirSlot* s = c->slot;
    TransientAlloc t = vk_transient(count ? 4 * count : 16, 16);
    u32* dst = (u32*)t.mapped;
    const u32* g = guest_words(s->start);
    for (u64 i = 0; i < count; i++) {
        // Read once, so the upload and the shadow get the same value even if the CPU is writing
        // the word.
        u32 v = __atomic_load_n(&g[first + i], __ATOMIC_RELAXED);
        dst[i] = v;
        s->shadow[first + i] = v;
    }
    VkBufferCopy r{t.offset, s->offset + 4 * first, 4 * count};
    rec_vkCmdCopyBuffer(c->cb, t.buffer, gmir_buf, 1, &r);
    for (int k = 0; k < GMIR_REGIONS; k++) {
        // Free regions and those of the current submission are passed over; in older results these
        // words now belong to the CPU.
        if (!s->reg_seq[k] || s->reg_seq[k] >= c->a) continue;
        for (u64 i = first; i < first + count; i++) s->reg_bits[k][i >> 3] |= (u8)(1u << (i & 7));
    }
    c->bytes += 4 * count;
}

// Carries the CPU's writes into the live copy, at most once per submission, recording the copies
// into cb.
void cpu_changes(GmirSlot* s, VkCommandBuffer cb) {
    u64 a = vk_pending_seq();
    if (s->last_sync == a) return;
    s->last_sync = a;
    u64 words = slot_len(*s) / 4;
    const u32* g = guest_words(s->start);
    if (!memcmp(g, s->shadow, 4 * words)) return;
    // Bridging also uploads unchanged words between two changes. While a region awaits its merge,
    // such a word may have been stored by the GPU, and the guest's stale value would overwrite it,
    // so only changed words may go.
    bool bridge = true;
    for (int k = 0; k < GMIR_REGIONS; k++) bridge &= s->reg_seq[k] == 0;
    RunCtx ctx{s, cb, a, 0};
    if (gmir_diff_runs(g, s->shadow, words, bridge, upload_run, &ctx)) vk_barrier_ex(cb, 0);
    stat_add(g_rstat.stat_upload_bytes, ctx.bytes);
}

}  // namespace

// Calls emit(first, count, ctx) for each run of differing words and returns the number of runs.
// With bridge, differences at words 10 and 20 of 100 make one run of 11 words; without it, two
// runs of one. emit may update the shadow within its run, as the scan has already passed it.
int gmir_diff_runs(const u32* guest, const u32* shadow, u64 words, bool bridge, GmirRunFn emit, void* ctx) {
    int runs = 0;
    u64 i = 0;
    while (i < words) {
        // Find the next difference a memcmp at a time.
        u64 step = 64;
        while (i < words) {
            u64 n = std::min(step, words - i);
            if (memcmp(guest + i, shadow + i, 4 * n)) break;
            i += n;
        }
        while (i < words && __atomic_load_n(&guest[i], __ATOMIC_RELAXED) == shadow[i]) i++;
        if (i >= words) break;
        u64 first = i;
        while (i < words) {
            if (__atomic_load_n(&guest[i], __ATOMIC_RELAXED) != shadow[i]) {
                i++;
                continue;
            }
            // Near the end there are fewer than 16 words to look ahead at, so the run stops at the
            // first equal word.
            if (!bridge || i + BRIDGE_WORDS >= words) break;
            if (!memcmp(guest + i, shadow + i, 4 * BRIDGE_WORDS)) break;
            i++;
        }
        emit(first, i - first, ctx);
        runs++;
    }
    return runs;
}

// Writes one region's GPU stores into the guest and returns how many words were written. With
// shadow 5 and GPU value 7, a guest word still at 5 becomes 7; one the CPU has set to 9 stays 9.
u64 gmir_merge_words(u32* guest, u32* shadow, const u32* region, const u32* start, const u8* cpu_bits,
                     u32** newer, int nnewer, u64 words) {
    u64 written = 0;
    for (u64 i = 0; i < words; i++) {
        // Stretches the GPU left alone are skipped a memcmp at a time.
        if ((i & (MERGE_BLOCK - 1)) == 0 && i + MERGE_BLOCK <= words &&
            !memcmp(region + i, start + i, 4 * MERGE_BLOCK)) {
            i += MERGE_BLOCK - 1;
            continue;
        }
        u32 g = region[i];
        // Either the GPU left the word alone or a later CPU upload has replaced it.
        if (g == start[i] || (cpu_bits[i >> 3] >> (i & 7)) & 1) continue;
        u32 expect = shadow[i];
        // A CPU write the bitmap has not seen yet wins too.
        if (__atomic_compare_exchange_n(&guest[i], &expect, g, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) written++;
        // Set even when the exchange failed: the live copy holds the GPU's value, so a differing
        // guest word is then seen as a CPU change and uploaded at the next sync.
        shadow[i] = g;
        // Later regions already contain this store. Moving their baselines keeps it from counting
        // as a new one and overwriting what the CPU writes meanwhile.
        for (int k = 0; k < nnewer; k++) newer[k][i] = g;
    }
    return written;
}

void gmir_init() {
    if (gmir_buf) return;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = GMIR_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // Random access rather than sequential writes, because the CPU also reads the regions back.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    VkResult r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &gmir_buf, &gmir_mem, &info);
    if (r != VK_SUCCESS) vk_fail("vmaCreateBuffer(gmir_buf)", r, __FILE__, __LINE__);
    gmir_ptr = (u8*)info.pMappedData;
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    VkMemoryPropertyFlags fl = mp.memoryTypes[info.memoryType].propertyFlags;
    rt_log(LOG_AREA "shader global memory copies: %llu MB, memory type %u (%s%s)\n",
           (unsigned long long)(GMIR_BYTES >> 20), info.memoryType,
           fl & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT ? "device-local, " : "",
           fl & VK_MEMORY_PROPERTY_HOST_CACHED_BIT ? "cached" : "uncached");
}

VkBuffer gmir_buffer() { return gmir_buf; }

// Fills the table for one stage's bindings. Each entry has four u32: the word offset in the
// window, the length in bytes, the word offset in gmir_buf and 0. A range at GMEM_BASE + 0x100 of
// 64 bytes, copied to offset 512, gives 64, 64, 128, 0.
void gmir_table(int stage, bool stores, VkCommandBuffer cb, const SbufRange* sbufs, const SbufRange* ubufs,
                u8 table[GMAP_BYTES]) {
    gmir_init();
    memset(table, 0, GMAP_BYTES);
    if (stores) gmir_nstored = 0;
    Range r[GMEM_SBUF_SLOTS + UBUF_SLOTS];
    int n = 0;
    collect(stage, sbufs, GMEM_SBUF_SLOTS, false, true, r, &n);
    if (stage == GMEM_STAGE_COMPUTE && ubufs) collect(stage, ubufs, UBUF_SLOTS, true, false, r, &n);
    n = merge_ranges(r, n);
    // Too many ranges: the uniform buffers are given up to make room for the storage buffers.
    // Logging is off because the first pass has reported the bad ones.
    if (n > GMAP_RANGES && stage == GMEM_STAGE_COMPUTE && ubufs) {
        n = 0;
        collect(stage, sbufs, GMEM_SBUF_SLOTS, false, false, r, &n);
        n = merge_ranges(r, n);
    }
    // The ranges are sorted, so the ones cut are those at the highest addresses.
    if (n > GMAP_RANGES) n = GMAP_RANGES;
    std::lock_guard<std::mutex> g(gmir_lock);
    u64 w = vk_pending_seq();
    u32* t = (u32*)table;
    u32 entries = 0;
    for (int i = 0; i < n; i++) {
        u64 s = r[i].start, e = r[i].end;
        // An existing slot also serves read-only ranges, as it may hold GPU stores that have not
        // reached guest memory, which a ring copy would miss.
        GmirSlot* slot = find_slot(s, e);
        // If no slot can be made, the range falls back to a ring copy, which can be read but is
        // never merged back.
        if (!slot && stores && !r[i].ro) slot = new_slot(s, e, w);
        u64 off = 0;
        if (slot) {
            // With no command buffer given, changes go into the upload commands, and only if no
            // dispatch of the pending submission has stored into the slot.
            if (cb) cpu_changes(slot, cb);
            else if (slot->last_store < w) cpu_changes(slot, vk_upload_cmd());
            // Keeps the slot from being reclaimed until this submission completes.
            slot->last_use = w;
            if (stores && !r[i].ro && gmir_nstored < STORED_MAX) gmir_stored[gmir_nstored++] = slot;
            off = slot->offset + (s - slot->start);
        } else if (!ring_copy(s, e, w, &off)) {
            RT_LOG_CAPPED(20, LOG_AREA "gmem copies: stage %d range %llx+%llx doesn't fit: reads zero\n", stage,
                          (unsigned long long)s, (unsigned long long)(e - s));
            continue;
        }
        // Shaders look words up: the range's start is a word offset of the window.
        t[4 * entries] = (u32)((s - GMEM_BASE) / 4);
        t[4 * entries + 1] = (u32)(e - s);
        t[4 * entries + 2] = (u32)(off / 4);
        t[4 * entries + 3] = 0;
        entries++;
    }
    // The number of valid entries follows the space for the last one; unused entries stay zero.
    t[GMAP_RANGES * 4] = entries;
}

// Finds the slot copy of a vertex range and gives its byte offset in gmir_buf. On false, off is
// left untouched.
bool gmir_vertex_slot(u64 addr, u64 len, u64* off) {
    if (!gmir_buf) return false;
    std::lock_guard<std::mutex> g(gmir_lock);
    GmirSlot* slot = find_slot(addr, addr + len);
    if (!slot) return false;
    u64 w = vk_pending_seq();
    // The draw reads the copy: the CPU's changes since the last sync go in ahead of it.
    if (slot->last_sync < w) cpu_changes(slot, vk_upload_cmd());
    slot->last_use = w;
    *off = slot->offset + (addr - slot->start);
    return true;
}

// Records the copy of each stored-into slot to a readback region. It must follow the dispatch
// whose gmir_table call had stores set, with the first barrier making the shader's writes visible
// to the copy.
void gmir_after_dispatch(VkCommandBuffer cb) {
    if (!gmir_nstored) return;
    vk_barrier_ex(cb, 0);
    std::unique_lock<std::mutex> g(gmir_lock);
    for (int i = 0; i < gmir_nstored; i++) {
        GmirSlot* s = gmir_stored[i];
        bool seen = false;
        for (int j = 0; j < i; j++) seen |= gmir_stored[j] == s;
        if (seen || !s->in_use) continue;
        u64 b = vk_pending_seq();
        int k = -1;
        for (;;) {
            // A region already tagged with this submission is used again. It keeps its first
            // baseline, so the comparison covers the stores of all its dispatches.
            for (int q = GMIR_REGIONS - 1; q >= 0 && k < 0; q--)
                if (s->reg_seq[q] == b) k = q;
            bool fresh = false;
            if (k < 0)
                for (int q = 0; q < GMIR_REGIONS && k < 0; q++)
                    if (!s->reg_seq[q]) k = q, fresh = true;
            if (k >= 0) {
                if (fresh) {
                    memcpy(s->reg_start[k], s->shadow, slot_len(*s));
                    memset(s->reg_bits[k], 0, slot_len(*s) / 32 + 1);
                }
                break;
            }
            u64 oldest = s->reg_seq[0];
            for (int q = 1; q < GMIR_REGIONS; q++) oldest = std::min(oldest, s->reg_seq[q]);
            if (oldest >= b) break;
            // All regions hold earlier results: wait for the oldest and merge it to free one. The
            // lock is dropped so that other threads aren't held up during the wait.
            g.unlock();
            vk_wait_why("gmem copies readback");
            vk_wait_seq(oldest);
            g.lock();
            gmir_merge_locked();
        }
        if (k < 0) continue;
        VkBufferCopy c{s->offset, s->reg_off[k], slot_len(*s)};
        if (c.size) rec_vkCmdCopyBuffer(cb, gmir_buf, gmir_buf, 1, &c);
        s->reg_seq[k] = b;
        s->last_store = b;
    }
    gmir_nstored = 0;
    g.unlock();
    vk_barrier_ex(cb, 0);
}

// Merges every region whose submission has completed and frees it. The caller holds gmir_lock.
void gmir_merge_locked() {
    if (!gmir_buf) return;
    u64 done = vk_completed_seq();
    for (GmirSlot& s : gmir_slot) {
        if (!s.in_use) continue;
        for (;;) {
            int k = -1;
            // Oldest first, so that a later result of the same slot is compared with a baseline
            // that already has the earlier stores.
            for (int q = 0; q < GMIR_REGIONS; q++)
                if (s.reg_seq[q] && s.reg_seq[q] <= done && (k < 0 || s.reg_seq[q] < s.reg_seq[k])) k = q;
            if (k < 0) break;
            u64 len = slot_len(s) & ~3ull;
            // On non-coherent memory the CPU could otherwise read stale bytes from its cache.
            vmaInvalidateAllocation(g_vk.vma, gmir_mem, s.reg_off[k], len);
            u32* newer[GMIR_REGIONS];
            int nn = 0;
            for (int q = 0; q < GMIR_REGIONS; q++)
                if (q != k && s.reg_seq[q] > s.reg_seq[k]) newer[nn++] = s.reg_start[q];
            gmir_merge_words(guest_words(s.start), s.shadow, (const u32*)(gmir_ptr + s.reg_off[k]), s.reg_start[k],
                             s.reg_bits[k], newer, nn, len / 4);
            s.reg_seq[k] = 0;
        }
    }
}

// Takes the lock itself. std::mutex isn't recursive, so code that already holds it has to call
// gmir_merge_locked.
void gmir_merge_if_present() {
    if (!gmir_buf) return;
    std::lock_guard<std::mutex> g(gmir_lock);
    gmir_merge_locked();
}

// Frees slots last used before the given submission or, with force and none of those, the least
// recently used one. Returns whether any was freed; the caller holds gmir_lock.
bool gmir_slot_reclaim(u64 before, bool force) {
    u64 done = vk_completed_seq();
    GmirSlot* oldest = nullptr;
    bool freed = false;
    for (GmirSlot& s : gmir_slot) {
        if (!s.in_use || s.last_use > done) continue;
        bool busy = false;
        // A tagged region still has stores to merge, and freeing the slot would lose them.
        for (int q = 0; q < GMIR_REGIONS; q++) busy |= s.reg_seq[q] != 0;
        if (busy) continue;
        if (s.last_use < before) {
            slot_free(&s);
            freed = true;
        } else if (!oldest || s.last_use < oldest->last_use) {
            oldest = &s;
        }
    }
    if (force && !freed && oldest) {
        slot_free(oldest);
        freed = true;
    }
    return freed;
}

int gmir_slots_used() {
    std::lock_guard<std::mutex> g(gmir_lock);
    int n = 0;
    for (const GmirSlot& s : gmir_slot) n += s.in_use;
    return n;
}

// Empties slots, ring and memo but keeps the buffer. Unmerged regions are dropped and last_use
// isn't checked, so the GPU must be done with the copies.
void gmir_reset() {
    std::lock_guard<std::mutex> g(gmir_lock);
    for (GmirSlot& s : gmir_slot)
        if (s.in_use) slot_free(&s);
    gmir_ft = gmir_fh = gmir_head = 0;
    memset(gmir_memo, 0, sizeof gmir_memo);
    gmir_memo_at = 0;
    gmir_nstored = 0;
}
