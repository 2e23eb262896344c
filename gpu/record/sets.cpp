// Descriptor sets: placeholders handed out at once and made real on the recorder thread, pools per
// submission slot that are reset whole, and per-layout recycling of sets across uses of a slot.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/record/internal.h"

// Hands out Vulkan descriptor sets from the pools of a slot and takes them all back when the slot
// is reset. On the fast path a request returns a placeholder at once and pushes a packet; when
// that runs, the real handle lands in s_rset, where rec_real_set finds it. Sets are kept per
// layout across soft resets, while a hard reset empties pools and entries alike. Writes are noted
// against tracked sets and compared with earlier uses at the bind, so they must be noted before
// it. A slot may be reset only once the GPU is done with its sets.
#define LOG_AREA "[vk] "

namespace {

constexpr u32 MAX_POOLS = 16;
constexpr u32 POOL_MAX_SETS = 8192;
constexpr u32 RECYCLE_ENTRIES = 1024;
// With more layouts than this in a slot the reset is a hard one, which empties the table. That
// keeps at least a quarter of the 1024 entries free after a soft reset, so probing ends early.
constexpr u32 RECYCLE_SOFT_LIMIT = 768;
constexpr u32 MAX_BATCH = 32;
// A power of two, so that the mask picks the entry: id 262144 lands on entry 0 again. A
// placeholder must be resolved before 262144 newer ones have been filled in.
constexpr u32 RSET_SIZE = 1u << 18;
constexpr u32 RSET_MASK = RSET_SIZE - 1;

// A recycled set's bindings: those written in earlier uses and in the current one, so a set that
// would carry an earlier use's descriptors into a draw is caught at its bind.
struct WriteRange {
    u32 binding, element, count;
};
struct SetLife {
    u64 prev, cur;  // bit b: binding b was written (bit 63 stands for 63 and above)
    // Null until this use is moved to a fresh set; from then on its writes and binds go to this
    // handle.
    VkDescriptorSet swapped;
    std::vector<WriteRange> written;
    bool recycled;
};

struct SetRecycleEntry {
    VkDescriptorSetLayout layout;  // null: free
    u32 next;                      // sets handed out since the last reset
    u32 count;                     // sets held
    // The first next sets are in use, those from there up to count are waiting. A hard reset
    // leaves the vector's length alone, so count and not size() tells which handles are valid.
    std::vector<VkDescriptorSet> sets;
    std::vector<SetLife> lives;
};

struct DescPoolSlot {
    VkDescriptorPool pools[MAX_POOLS];
    i32 npools;
    // The pool being allocated from. Pools before it have refused a request; when it equals
    // npools, the next request has to create one.
    i32 cur;
    SetRecycleEntry* recycle;
    // Indices of the filled entries, so that resets and layout removal visit these alone and not
    // the whole table.
    u16 used[RECYCLE_ENTRIES];
    i32 nused;
    // Some pool was allocated from since the last hard reset; without it the Vulkan reset calls
    // are skipped.
    u8 dirty;
    // A set was handed out that no recycle entry holds, or a layout was forgotten. Rewinding the
    // entries would not get such sets back, so the next reset must be a hard one.
    u8 fresh;
};

// Indices rather than a pointer, because the lives vector may move when its entry grows.
struct LifeRef {
    u16 slot, entry;
    u32 index;
};

DescPoolSlot s_pools[REC_POOL_SLOTS];
VkDescriptorSet s_rset[RSET_SIZE];
u32 s_rset_next;
// Recycled sets by handle; touched only by whoever runs the pools (see rec_alloc_set).
std::unordered_map<VkDescriptorSet, LifeRef> s_lives;

// The cache starts at -1, so the environment is read once per switch and later changes have no
// effect. Presence alone counts: a variable set to an empty string is still on.
bool env_present(int* cache, const char* name) {
    if (*cache < 0) *cache = getenv(name) != nullptr;
    return *cache != 0;
}
int s_no_batch = -1, s_no_recycle = -1, s_no_reuse = -1;

u64 binding_bit(u32 binding) { return 1ull << std::min(binding, 63u); }

SetLife& life_of(const LifeRef& r) { return s_pools[r.slot].recycle[r.entry].lives[r.index]; }

// Starts a new use of a set. If a recycled set had bindings 0 and 2 written in its first use (5)
// and binding 1 in its second (2), the third starts with prev 7. A newly allocated set starts from
// 0, whatever this element held before.
void begin_life(SetLife* l, bool recycled) {
    l->prev = recycled ? l->prev | l->cur : 0;
    l->cur = 0;
    l->written.clear();
    l->swapped = VK_NULL_HANDLE;
    l->recycled = recycled;
}

VkDescriptorPool create_pool() {
    bool no_reuse = env_present(&s_no_reuse, "YQVUZURA_VK_NO_SET_REUSE");
    VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, no_reuse ? 32768u : 8192u},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 16384},
    };
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = POOL_MAX_SETS;
    // With reuse off the last size, the dynamic uniform buffers, is left out, and plain uniform
    // buffers get 32768 descriptors instead of 8192.
    ci.poolSizeCount = no_reuse ? 5 : 6;
    ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkResult r = g_rec_vk.CreateDescriptorPool(g_vk.dev, &ci, nullptr, &pool);
    if (r != VK_SUCCESS)
        rec_vk_fail("vkCreateDescriptorPool(g_vk.dev, &ci, NULL, &s->pools[s->npools++])", r, false, __FILE__,
                    __LINE__);
    return pool;
}

// n sets (n <= 32) of the layout into out; false when every pool is full and n > 1.
bool alloc_sets(DescPoolSlot* s, VkDescriptorSetLayout layout, u32 n, VkDescriptorSet* out) {
    VkDescriptorSetLayout layouts[MAX_BATCH];
    std::fill(layouts, layouts + n, layout);
    for (;;) {
        if (s->cur == s->npools) {
            if (s->npools == (i32)MAX_POOLS) {
                if (n > 1) return false;
                rec_fatal("descriptor pools exhausted\n");
            }
            s->pools[s->npools] = create_pool();
            s->npools++;
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = s->pools[s->cur];
        ai.descriptorSetCount = n;
        ai.pSetLayouts = layouts;
        rec_count(REC_SET_ALLOC_CALLS, 1);
        if (g_rec_vk.AllocateDescriptorSets(g_vk.dev, &ai, out) == VK_SUCCESS) {
            s->dirty = 1;
            rec_count(REC_SETS_ALLOCATED, n);
            return true;
        }
        // A pool that refuses once is passed over until the next hard reset, even if a smaller
        // request would still fit. As cur is now above 0, that next reset can't be a soft one.
        s->cur++;
    }
}

VkDescriptorSet alloc_fresh(DescPoolSlot* s, VkDescriptorSetLayout layout) {
    s->fresh = 1;
    VkDescriptorSet set = VK_NULL_HANDLE;
    alloc_sets(s, layout, 1, &set);
    return set;
}

// The layout's recycle entry, or null when the table is full.
SetRecycleEntry* recycle_entry(DescPoolSlot* s, VkDescriptorSetLayout layout, u16* index) {
    // The parentheses zero the table, and a null layout is what marks an entry as free.
    if (!s->recycle) s->recycle = new SetRecycleEntry[RECYCLE_ENTRIES]();
    u64 l = (u64)layout;
    u64 h = ((l ^ (l >> 17)) * 0x379B97F4A7C15ull) >> 40;
    for (u32 k = 0; k < RECYCLE_ENTRIES; k++) {
        u16 i = (u16)((h + k) % RECYCLE_ENTRIES);
        SetRecycleEntry* e = &s->recycle[i];
        if (e->layout == layout) {
            *index = i;
            return e;
        }
        // A free entry ends the search: entries are not freed one by one, so the layout can't sit
        // further along the probe.
        if (!e->layout) {
            e->layout = layout;
            e->next = e->count = 0;
            s->used[s->nused++] = i;
            *index = i;
            return e;
        }
    }
    return nullptr;
}

VkDescriptorSet pools_alloc(DescPoolSlot* s, VkDescriptorSetLayout layout) {
    rec_count(REC_SET_REQUESTS, 1);
    bool batch = rec_set_batch(), recycle = rec_set_recycle();
    if (!batch && !recycle) return alloc_fresh(s, layout);
    u16 ei = 0;
    SetRecycleEntry* e = recycle_entry(s, layout, &ei);
    if (!e) return alloc_fresh(s, layout);
    if (e->next < e->count) {
        begin_life(&e->lives[e->next], true);
        return e->sets[e->next++];
    }
    // Batches double what the entry holds, up to 32 at a time: the count goes 1, 2, 4, 8, 16, 32,
    // 64, 96. A layout used once thus costs one set, and a busy one needs few driver calls.
    u32 g = (e->count == 0 || !batch) ? 1 : std::min(e->count, MAX_BATCH);
    if (e->sets.capacity() < e->count + g) e->sets.reserve(std::max<size_t>(32, e->sets.capacity() * 2));
    e->sets.resize(e->count + g);
    if (!alloc_sets(s, layout, g, &e->sets[e->count])) {
        g = 1;
        e->sets.resize(e->count + 1);
        alloc_sets(s, layout, 1, &e->sets[e->count]);
    }
    e->lives.resize(e->count + g);
    for (u32 i = e->count; i < e->count + g; i++) {
        begin_life(&e->lives[i], false);
        // With recycling off nothing enters s_lives, and the noting of writes and the check at the
        // bind return early.
        if (recycle) s_lives[e->sets[i]] = LifeRef{(u16)(s - s_pools), ei, i};
    }
    e->count += g;
    return e->sets[e->next++];
}

// The soft path keeps every set allocated and only rewinds the entries, so the next use gets the
// same handles in the same order. It needs all sets to come from the first pool and to sit in
// entries; otherwise the pools are reset and the entries emptied.
void pools_reset(DescPoolSlot* s) {
    if (rec_set_recycle() && s->cur == 0 && !s->fresh && s->nused <= (i32)RECYCLE_SOFT_LIMIT) {
        for (i32 i = 0; i < s->nused; i++) s->recycle[s->used[i]].next = 0;
        return;
    }
    if (s->dirty) {
        u64 t0 = g_rec.prof ? plat_now_ns() : 0;
        // Pools past cur have not been allocated from since the last hard reset and need no call.
        i32 n = std::min(s->cur + 1, s->npools);
        for (i32 i = 0; i < n; i++) g_rec_vk.ResetDescriptorPool(g_vk.dev, s->pools[i], 0);
        rec_count(REC_POOL_RESETS, (u64)n);
        if (t0) rec_count(REC_POOL_RESET_NS, plat_now_ns() - t0);
    }
    s->cur = 0;
    s->dirty = s->fresh = 0;
    for (i32 i = 0; i < s->nused; i++) {
        SetRecycleEntry& e = s->recycle[s->used[i]];
        // The driver may give the same handle values out again after a pool reset; a stale
        // reference would then tie a new set to the wrong life.
        for (u32 k = 0; k < e.count; k++) s_lives.erase(e.sets[k]);
        e.layout = VK_NULL_HANDLE;
        e.next = e.count = 0;
    }
    s->nused = 0;
}

struct AllocSet {
    VkDescriptorSetLayout layout;
    u32 slot, id;
};

void alloc_set_run(void* p) {
    AllocSet* a = (AllocSet*)p;
    s_rset[a->id & RSET_MASK] = pools_alloc(&s_pools[a->slot], a->layout);
}

void reset_pools_run(void* p) { pools_reset(&s_pools[*(u32*)p]); }

// Stands in a recycle entry whose layout was destroyed, so probing goes on past it; no layout has
// this handle. The slot's next reset is a hard one and clears it.
const VkDescriptorSetLayout DEAD_LAYOUT = (VkDescriptorSetLayout)~0ull;

// Must run before the layout is destroyed. Vulkan may give a later layout the same handle value,
// and a lookup would then return sets made for the old one. The sets themselves stay in their pool
// until the hard reset that fresh brings about.
void forget_layout(VkDescriptorSetLayout layout) {
    for (DescPoolSlot& s : s_pools) {
        for (i32 i = 0; i < s.nused; i++) {
            SetRecycleEntry& e = s.recycle[s.used[i]];
            if (e.layout != layout) continue;
            for (u32 k = 0; k < e.count; k++) s_lives.erase(e.sets[k]);
            e.layout = DEAD_LAYOUT;
            e.next = e.count = 0;
            e.sets.clear();
            e.lives.clear();
            s.fresh = 1;
        }
    }
}

void destroy_layout_run(void* p) {
    VkDescriptorSetLayout layout;
    memcpy(&layout, p, sizeof layout);
    forget_layout(layout);
    vkDestroyDescriptorSetLayout(g_vk.dev, layout, nullptr);
}

void check_slot(u32 slot) {
    if (slot >= REC_POOL_SLOTS) rec_fatal(LOG_AREA "recorder: descriptor pool slot %u out of range\n", slot);
}

// Moves a recycled set that lacks bindings of its earlier uses onto a fresh set holding only what
// this use wrote; the fresh set forces the slot's next reset to be a hard one.
VkDescriptorSet swap_to_fresh(VkDescriptorSet real, SetLife* l, const LifeRef& r) {
    DescPoolSlot* s = &s_pools[r.slot];
    VkDescriptorSet fresh = alloc_fresh(s, s->recycle[r.entry].layout);
    std::vector<VkCopyDescriptorSet> copies(l->written.size());
    for (size_t i = 0; i < copies.size(); i++) {
        const WriteRange& w = l->written[i];
        copies[i] = VkCopyDescriptorSet{VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, real, w.binding, w.element,
                                        fresh, w.binding, w.element, w.count};
    }
    if (!copies.empty()) g_rec_vk.UpdateDescriptorSets(g_vk.dev, 0, nullptr, (u32)copies.size(), copies.data());
    l->swapped = fresh;
    return fresh;
}

}  // namespace

bool rec_set_batch() { return !env_present(&s_no_batch, "YQVUZURA_VK_NO_SET_BATCH"); }
bool rec_set_recycle() { return !env_present(&s_no_recycle, "YQVUZURA_VK_NO_SET_RECYCLE"); }

VkDescriptorSet rec_alloc_set(u32 slot, VkDescriptorSetLayout layout) {
    check_slot(slot);
    if (!rec_on_fast()) return pools_alloc(&s_pools[slot], layout);
    RecProf prof;
    u32 id = s_rset_next++;
    *(AllocSet*)rec_push(alloc_set_run, sizeof(AllocSet), 0) = AllocSet{layout, slot, id};
    rec_publish();
    return (VkDescriptorSet)(REC_SET_PLACEHOLDER | id);
}

void rec_reset_pools(u32 slot) {
    check_slot(slot);
    if (!rec_on_fast()) return pools_reset(&s_pools[slot]);
    RecProf prof;
    *(u32*)rec_push(reset_pools_run, sizeof(u32), 0) = slot;
    rec_publish();
}

// Goes through the same packets as allocations, so a set requested earlier with this layout is
// allocated before the layout goes away.
void rec_destroy_set_layout(VkDescriptorSetLayout layout) {
    if (!layout) return;
    if (!rec_on_fast()) return destroy_layout_run(&layout);
    RecProf prof;
    memcpy(rec_push(destroy_layout_run, sizeof layout, 0), &layout, sizeof layout);
    rec_publish();
}

// Counts sets in use and waiting alike, over all slots. Sets that came from alloc_fresh are in no
// entry and are left out.
u32 rec_sets_held(VkDescriptorSetLayout layout) {
    u32 n = 0;
    for (const DescPoolSlot& s : s_pools)
        for (i32 i = 0; i < s.nused; i++)
            if (s.recycle[s.used[i]].layout == layout) n += s.recycle[s.used[i]].count;
    return n;
}

// A placeholder resolves correctly only once its allocation packet has run; other handles pass
// through.
VkDescriptorSet rec_real_set(VkDescriptorSet s) {
    return rec_is_placeholder(s) ? s_rset[(u64)s & RSET_MASK] : s;
}

bool rec_sets_tracked() { return !s_lives.empty(); }

// Expects real handles, since s_lives is keyed by them, and has to run before the update is issued
// because it may change dstSet.
void rec_sets_note_writes(VkWriteDescriptorSet* writes, u32 count) {
    if (s_lives.empty()) return;
    for (u32 i = 0; i < count; i++) {
        auto it = s_lives.find(writes[i].dstSet);
        if (it == s_lives.end()) continue;
        SetLife& l = life_of(it->second);
        // After a swap the old set is no longer bound, so a write left on it would be lost to the
        // draw.
        if (l.swapped) writes[i].dstSet = l.swapped;
        l.cur |= binding_bit(writes[i].dstBinding);
        l.written.push_back({writes[i].dstBinding, writes[i].dstArrayElement, writes[i].descriptorCount});
    }
}

VkDescriptorSet rec_sets_for_bind(VkDescriptorSet real) {
    if (s_lives.empty()) return real;
    auto it = s_lives.find(real);
    if (it == s_lives.end()) return real;
    SetLife& l = life_of(it->second);
    if (l.swapped) return l.swapped;
    // With prev 7 and cur 3, binding 2 still holds an earlier use's descriptor, 7 & ~3 = 4, and
    // the set is swapped. With cur 7 or 15 everything old has been overwritten and the set itself
    // can be bound.
    if (!l.recycled || !(l.prev & ~l.cur)) return real;
    return swap_to_fresh(real, &l, it->second);
}
