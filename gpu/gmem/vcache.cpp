// The vertex cache: static geometry drawn every frame lives in device memory, refreshed only where
// the CPU wrote, instead of being read across the bus from imported guest memory by every draw.
#include "gpu/gmem/vcache.h"

#include <cstdlib>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/gmem/gmem.h"
#include "gpu/stats/stats.h"

#define LOG_AREA "[vk] "

u32 vc_epoch = 1;

namespace {

constexpr u64 PAGE = VC_PAGE;

struct VcDead {
    VkBuffer buffer;
    VmaAllocation alloc;
    u64 seq;
};

VcEntry g_vc_tab[VC_ENTRIES];
VcDead g_vc_dead[VC_DEAD_MAX];
int g_vc_ndead;
u64 g_vc_bytes;
// Entries listed for the submission being recorded.
u64 g_vc_pend_seq;
int g_vc_npend;
// Bumped whenever an entry goes: a remembered hit is good only while nothing went.
u64 g_vc_drops;

// Hits remembered by range, as the copy memo remembers copies: a frame's draws bind the ranges of
// a few hundred materials again and again within a submission, and a remembered hit skips the
// import check, the probe and the submission's list. Good only while the submission, the entries
// (nothing went) and the GPU-written pages stay as they were.
struct KnownHit {
    u64 addr, len, seq, drops;
    u32 epoch;
    int entry;
};
constexpr u32 KNOWN_HITS = 4096;
KnownHit g_known[KNOWN_HITS];

KnownHit& known_slot(u64 addr, u64 len) {
    u64 h = addr * 0x9E3779B97F4A7C15ull ^ len * 0xC2B2AE3D27D4EB4Full;
    return g_known[(h ^ (h >> 32)) & (KNOWN_HITS - 1)];
}

u64 entry_size(const VcEntry& e) { return e.rec.end - e.rec.start; }

// Read once: unset is on; otherwise its number decides. Without page tracking the cache could not
// tell which pages to refresh, so it stays off.
bool vcache_on() {
    static int s_on = -1;
    if (s_on < 0) {
        const char* v = getenv("YQVUZURA_VK_VCACHE");
        s_on = !v || vk_env_nonzero(v);
        if (s_on && !pt_init()) {
            rt_log(LOG_AREA "vertex cache off: no page write tracking\n");
            s_on = 0;
        }
    }
    return s_on == 1;
}

// The whole pages of the heap a guest range touches, as offsets from the heap's base.
void page_range(u64 addr, u64 len, u64* lo, u64* hi) {
    *lo = (addr - GMEM_BASE) & ~(PAGE - 1);
    *hi = (addr - GMEM_BASE + len + PAGE - 1) & ~(PAGE - 1);
}

u32 slot_of(u64 lo, u64 hi) {
    u64 key = (lo * 0x9e3779b97f4a7c15ull) ^ (hi * 0xc2b2ae3d27d4eb4full);
    return (u32)(((key >> 32) ^ key) % VC_ENTRIES);
}

bool make_buffer(VcEntry* e, u64 lo, u64 hi) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = hi - lo;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = VK_NULL_HANDLE;
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &b, &a, nullptr) != VK_SUCCESS) {
        *e = VcEntry{};
        return false;
    }
    // Generation 0: the first flush copies the whole range. The epoch differs from the current one
    // so the first use looks at the GPU-written pages.
    *e = VcEntry{VcRecord{lo, hi, 0, b}, 0, vc_epoch - 1, 0, a};
    g_vc_bytes += hi - lo;
    return true;
}

// Probes for [lo, hi); on a miss *slot names the entry to fill (-1 none) and *taken whether it
// holds an entry that must be retired first.
int probe(u64 lo, u64 hi, u64 s, int* slot, bool* taken) {
    u32 at = slot_of(lo, hi);
    int free_at = -1, old_at = -1;
    for (int k = 0; k < VC_PROBES; k++) {
        int i = (int)((at + (u32)k) % VC_ENTRIES);
        const VcEntry& e = g_vc_tab[i];
        if (!e.rec.buffer) {
            if (free_at < 0) free_at = i;
            continue;
        }
        if (e.rec.start == lo && e.rec.end == hi) return i;
        if (e.last_seq < s && (old_at < 0 || e.last_seq < g_vc_tab[old_at].last_seq)) old_at = i;
    }
    *slot = free_at >= 0 ? free_at : old_at;
    *taken = free_at < 0;
    return -1;
}

// Fills slot (found by the probe; taken: it holds an entry to retire first) with a new entry.
int add_entry(u64 lo, u64 hi, u64 s, int slot, bool taken) {
    if (g_vc_pend_seq == s && g_vc_npend == VC_MAX_PENDING) return -1;
    if (g_vc_ndead) vc_free_dead(false);
    if (slot < 0 || (taken && !vc_drop(slot))) return -1;
    if (!vc_make_room(hi - lo, VC_BYTES_MAX, s)) return -1;
    return make_buffer(&g_vc_tab[slot], lo, hi) ? slot : -1;
}

// Pages a shader may write are read where they lie: a copy would miss the GPU's writes.
bool bypassed(VcEntry* e) {
    if (e->epoch != vc_epoch) {
        e->bypass = pt_gpu_marked(e->rec.start, e->rec.end);
        e->epoch = vc_epoch;
    }
    return e->bypass;
}

bool note_use(VcEntry* e, u64 s) {
    if (e->last_seq == s) return true;
    if (g_vc_pend_seq != s) g_vc_pend_seq = s, g_vc_npend = 0;
    if (!vc_pend(&e->rec)) return false;
    g_vc_npend++;
    e->last_seq = s;
    return true;
}

}  // namespace

namespace {

// The lookup past a remembered hit, kept out of line so that the remembered hit pays for no more
// than its own check.
__attribute__((noinline)) bool lookup_entry(u64 addr, u64 len, VkBuffer* buf, u64* off, KnownHit& m) {
    if (!vcache_on() || len > VC_LOOKUP_MAX || addr < GMEM_BASE || len > GMEM_GUEST_END - addr) return false;
    u64 lo, hi;
    page_range(addr, len, &lo, &hi);
    if (!gmem_covers(lo, hi - lo)) return false;
    u64 s = vk_pending_seq();
    int slot;
    bool taken;
    int i = probe(lo, hi, s, &slot, &taken);
    if (i < 0) i = add_entry(lo, hi, s, slot, taken);
    if (i < 0) return false;
    VcEntry* e = &g_vc_tab[i];
    if (bypassed(e)) {
        stat_add(g_rstat.prof_vc_bypass, 1);
        return false;
    }
    if (!note_use(e, s)) return false;
    stat_add(g_rstat.prof_vc_hits, 1);
    m = KnownHit{addr, len, s, g_vc_drops, vc_epoch, i};
    *buf = e->rec.buffer;
    *off = addr & (PAGE - 1);
    return true;
}

}  // namespace

bool vcache_lookup(u64 addr, u64 len, VkBuffer* buf, u64* off) {
    KnownHit& m = known_slot(addr, len);
    if (m.addr == addr && m.len == len && m.seq == vk_pending_seq() && m.drops == g_vc_drops && m.epoch == vc_epoch) {
        stat_add(g_rstat.prof_vc_hits, 1);
        *buf = g_vc_tab[m.entry].rec.buffer;
        *off = addr & (PAGE - 1);
        return true;
    }
    return lookup_entry(addr, len, buf, off, m);
}

bool vc_drop(int i) {
    if (g_vc_ndead == VC_DEAD_MAX) {
        vk_wait_why("vertex cache");
        vk_wait_seq(vk_pending_seq() - 1);
        vc_free_dead(false);
        if (g_vc_ndead == VC_DEAD_MAX) return false;
    }
    VcEntry& e = g_vc_tab[i];
    g_vc_dead[g_vc_ndead++] = VcDead{e.rec.buffer, e.alloc, e.last_seq};
    g_vc_bytes -= entry_size(e);
    e = VcEntry{};
    g_vc_drops++;
    return true;
}

void vc_free_dead(bool all) {
    u64 done = vk_completed_seq();
    int kept = 0;
    for (int i = 0; i < g_vc_ndead; i++) {
        VcDead& d = g_vc_dead[i];
        if (all || d.seq <= done)
            vmaDestroyBuffer(g_vk.vma, d.buffer, d.alloc);
        else
            g_vc_dead[kept++] = d;
    }
    g_vc_ndead = kept;
}

int vc_oldest(const VcEntry* tab, int n, u64 s) {
    int best = -1;
    for (int i = 0; i < n; i++) {
        if (!tab[i].rec.buffer || tab[i].last_seq >= s) continue;
        if (best < 0 || tab[i].last_seq < tab[best].last_seq) best = i;
    }
    return best;
}

bool vc_make_room(u64 need, u64 cap, u64 s) {
    while (g_vc_bytes + need > cap) {
        int i = vc_oldest(g_vc_tab, VC_ENTRIES, s);
        if (i < 0 || !vc_drop(i)) return false;
    }
    return true;
}

void vcache_reset() {
    for (VcEntry& e : g_vc_tab) {
        if (e.rec.buffer) vmaDestroyBuffer(g_vk.vma, e.rec.buffer, e.alloc);
        e = VcEntry{};
    }
    g_vc_pend_seq = 0;
    g_vc_npend = 0;
    vc_pend_clear();
    vc_free_dead(true);
    g_vc_bytes = 0;
    g_vc_drops++;
    vc_epoch++;
}

VcacheStats vcache_stats() {
    VcacheStats st{0, g_vc_bytes, g_vc_ndead};
    for (const VcEntry& e : g_vc_tab) st.entries += e.rec.buffer != VK_NULL_HANDLE;
    return st;
}

const VcEntry* vcache_entry(u64 addr, u64 len) {
    if (addr < GMEM_BASE || !len || len > GMEM_GUEST_END - addr) return nullptr;
    u64 lo, hi;
    page_range(addr, len, &lo, &hi);
    int slot;
    bool taken;
    int i = probe(lo, hi, ~0ull, &slot, &taken);
    return i < 0 ? nullptr : &g_vc_tab[i];
}
