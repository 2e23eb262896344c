// The guest heap on the GPU: the mode decided once, host imports of the heap (whole or in chunks),
// the chunk table lazy shaders read, the chunk sets bound to draws and dispatches, and GPU copies
// between guest memory and buffers.
#include <vk_mem_alloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "translator/maxwell.h"

// Owns the Vulkan buffers laid over the guest heap and the descriptor sets that show them to
// shaders. The mode is decided once and published in atomics; later calls branch on gc_lazy and
// gc_n. With lazy chunks, binds, copies and pointer scans call gc_import, which bumps gc_gen, and
// gmem_chunk_set then rebuilds the address table and its sets. Otherwise gmem_grow keeps one
// import that is replaced when the heap grows. The decision must come before the first import,
// because gmem_grow fixes its own on/off state from it.
#define LOG_AREA "[vk] "

namespace {

// Must stay a power of two, since gmem_heap_limit uses it as a mask.
constexpr u64 HEAP_ROUND = 0x10000;
constexpr int SCAN_MAX = 48;
constexpr int SET_CACHE = 32;
constexpr int IMPORT_FAIL_LINES = 8;
constexpr u32 HANDLE_HOST_ALLOCATION = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;

// One lazily imported piece of the heap; a null buffer means it is not imported. failed_gen holds
// the window generation of a refused import plus one, so the zeroed state means no failure even
// while the generation is 0.
struct GcChunk {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u64 size;
    u64 address;
    u64 failed_gen;
};

// A descriptor set and the four direct chunk indices it was written for; -1 marks a binding that
// holds the dummy buffer.
struct SetEntry {
    VkDescriptorSet set;
    int key[GC_DIRECT];
};

// The decision, published once; read by any thread.
std::once_flag s_decide_once;
std::atomic<int> s_shift{0}, s_n{0};
std::atomic<bool> s_lazy{false}, s_fs_miss{false}, s_mirror{false};
// -1 until gmir_on has decided with a device present, then 0 or 1.
std::atomic<int> s_gmir{-1};

GcChunk gc[GC_MAX_CHUNKS];
// Goes up with every chunk import and every reset; a set or table built under another value is
// stale.
std::atomic<u32> gc_gen{0};
std::atomic<int> gc_imported_count{0};
std::atomic<u64> gc_imported_bytes{0};
u8 gc_remembered[GC_MAX_CHUNKS];
// Heap limit at the last pass over the remembered chunks; while it is unchanged, the pass is
// skipped.
u64 gc_remembered_heap;
bool gc_remember_read;
int gc_scanned;
int gc_import_failures;

VkBuffer gmem_buf;
VkDeviceMemory gmem_mem;
u64 gmem_size;
int gmem_off = -1;  // -1 undecided
std::atomic<int> heap_cc{-1};
int cache_clean_env = -2;  // -2 unread, -1 unset, else the value

VkBuffer gc_dummy;
VmaAllocation gc_dummy_mem;
VkBuffer gc_miss_buf;
VmaAllocation gc_miss_mem;
u32* gc_miss;
VkDescriptorSetLayout gc_layout;

SetEntry set_cache[SET_CACHE];
int set_count, set_next;
VkDescriptorSet gc_set;
u64 gc_set_seq;
u32 gc_set_gen;
VkBuffer gc_set_buf;
// The chunk address table shared by the lazy sets of one submission and one gc_gen value.
TransientAlloc gc_table;

int s_direct = -1;

u64 chunk_size() { return 1ull << s_shift.load(std::memory_order_relaxed); }

// Start and size of chunk i (the last ends at the window's end).
u64 chunk_start(int i) { return (u64)i << s_shift.load(std::memory_order_relaxed); }
u64 chunk_bytes(int i) {
    u64 s = chunk_start(i), n = chunk_size();
    return s + n > GMEM_WINDOW ? GMEM_WINDOW - s : n;
}

// Creates a buffer that stays mapped for its whole life. VMA's automatic usage needs one of the
// HOST_ACCESS flags for a mapped allocation, so callers must pass one in flags.
VkBuffer make_host_buffer(u64 size, VkBufferUsageFlags usage, VmaAllocationCreateFlags flags,
                          VkMemoryPropertyFlags required, VmaAllocation* mem, void** mapped, const char* call) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = flags | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ai.requiredFlags = required;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    VkResult r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, mem, &info);
    if (r != VK_SUCCESS) vk_fail(call, r, __FILE__, __LINE__);
    *mapped = info.pMappedData;
    return buf;
}

// Counters restart at 0 and the lowest missed words at 0xFFFFFFFF, so that the first miss is lower
// than the stored value. The halves are 4096 bytes each, with the second starting at u32 index
// 1024.
void miss_reset() {
    if (!gc_miss) return;
    memset(gc_miss, 0, 4 * GC_MAX_CHUNKS);
    memset(gc_miss + GC_MAX_CHUNKS, 0xFF, 4 * GC_MAX_CHUNKS);
}

// Makes the two buffers that lazy sets bind whatever the heap looks like; gc_dummy doubles as the
// flag that both exist. They outlive gmem_reset, which only clears the miss counters.
void make_fixed_buffers() {
    if (gc_dummy) return;
    void* p = nullptr;
    gc_dummy = make_host_buffer(GC_DUMMY_BYTES, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, 0, &gc_dummy_mem, &p,
                                "vmaCreateBuffer(gc_dummy)");
    memset(p, 0, GC_DUMMY_BYTES);
    // No memory property was required for the dummy, so its zeros may sit in non-coherent memory
    // and need the flush.
    vmaFlushAllocation(g_vk.vma, gc_dummy_mem, 0, VK_WHOLE_SIZE);
    // Coherent memory is required here because gc_take_misses reads the counters without
    // invalidating anything first.
    gc_miss_buf = make_host_buffer(GC_MISS_BYTES, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                   &gc_miss_mem, &p, "vmaCreateBuffer(gc_miss_buf)");
    gc_miss = (u32*)p;
    miss_reset();
}

// Returns whether the variable overrides the detected coherence and puts the override in value.
// The environment is read once; afterwards cache_clean_env is -1 for no override, or 0 or 1.
bool cache_clean_forced(bool* value) {
    if (cache_clean_env == -2) {
        const char* v = getenv("YQVUZURA_VK_CACHE_CLEAN");
        cache_clean_env = vk_env_has_text(v) ? (strtoll(v, nullptr, 10) != 0) : -1;
    }
    *value = cache_clean_env == 1;
    return cache_clean_env >= 0;
}

void note_coherence(u32 type) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    bool not_coherent = !(mp.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    bool forced_value = false;
    bool forced = cache_clean_forced(&forced_value);
    if (forced) not_coherent = forced_value;
    int v = not_coherent ? 1 : 0;
    // The exchange makes the log line appear only when the answer changes, not for each imported
    // chunk.
    if (heap_cc.exchange(v) != v)
        rt_log(LOG_AREA "guest heap import: memory type %u, %s%s\n", type,
               not_coherent ? "not coherent: CPU caches written back / invalidated around the GPU's use" : "coherent",
               forced ? " (YQVUZURA_VK_CACHE_CLEAN)" : "");
}

// Imports host pages as device memory and reports the memory type used. Vulkan wants both ptr and
// size to be multiples of the device's minImportedHostPointerAlignment, which callers have to
// respect. The type is the lowest bit the driver offers for this pointer: bits 0b1100 select type
// 2.
VkResult import_memory(void* ptr, u64 size, bool device_address, VkDeviceMemory* mem, u32* type) {
    auto props_fn = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
        g_vk.dev, "vkGetMemoryHostPointerPropertiesEXT");
    if (!props_fn) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    VkMemoryHostPointerPropertiesEXT hp{};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    if (props_fn(g_vk.dev, (VkExternalMemoryHandleTypeFlagBits)HANDLE_HOST_ALLOCATION, ptr, &hp) != VK_SUCCESS ||
        hp.memoryTypeBits == 0)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    *type = (u32)__builtin_ctz(hp.memoryTypeBits);
    VkImportMemoryHostPointerInfoEXT imp{};
    imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
    imp.handleType = (VkExternalMemoryHandleTypeFlagBits)HANDLE_HOST_ALLOCATION;
    imp.pHostPointer = ptr;
    VkMemoryAllocateFlagsInfo fl{};
    fl.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    fl.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    // The device address flag is chained in only on request; a buffer created with device address
    // usage must be bound to memory allocated with it.
    if (device_address) imp.pNext = &fl;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.pNext = &imp;
    ai.allocationSize = size;
    ai.memoryTypeIndex = *type;
    return vkAllocateMemory(g_vk.dev, &ai, nullptr, mem);
}

u64 snap_floor() { return snap_ring_end(); }

}  // namespace

// ---- The decision ---------------------------------------------------------------------------------

namespace {

// The initializers are positional, so their order must follow the fields of GmemFacts. With gmir
// false the facts describe what a host import alone would lead to.
GmemFacts device_facts(bool gmir) {
    const VkPhysicalDeviceLimits& l = g_vk.props.limits;
    GmemFacts f{gmir,
                g_vk.host_import != 0,
                g_vk.gmem_lazy != 0,
                g_vk.gmem_bda != 0,
                g_vk.shader_stores != 0,
                l.maxStorageBufferRange,
                l.maxPerStageDescriptorStorageBuffers,
                l.maxDescriptorSetStorageBuffers,
                getenv("YQVUZURA_VK_GMEM_CHUNK_MB"),
                getenv("YQVUZURA_VK_GMEM_FS_MISS")};
    // A variable that is set but has no text counts as unset; target_shift would otherwise parse
    // it as 0 and give up chunks.
    if (f.env_chunk_mb && !*f.env_chunk_mb) f.env_chunk_mb = nullptr;
    return f;
}

}  // namespace

// The acquire load is the quick path once a decision exists. Before there is a device the answer
// is false and nothing is stored, so a later call can still decide.
bool gmir_on() {
    int v = s_gmir.load(std::memory_order_acquire);
    if (v >= 0) return v != 0;
    if (!g_vk.dev) return false;
    static std::once_flag once;
    // This must not go through gmem_chunk_decide: that function calls gmir_on from inside its own
    // call_once, and entering it again from here would wait on itself. Asking gmem_decide_mode
    // directly avoids the loop, and the log lines of that trial run are discarded.
    std::call_once(once, [] {
        const char* no_gmem = getenv("YQVUZURA_VK_NO_GMEM");
        // The mode host import would take, only to learn whether it reaches the whole heap.
        bool host_short = g_vk.host_import && gmem_decide_mode(device_facts(false)).short_range;
        GmirFacts f{true, g_vk.host_import != 0, vk_env_has_text(no_gmem) ? no_gmem : nullptr,
                    getenv("YQVUZURA_VK_GMEM_MIRROR"), host_short};
        std::string line;
        bool on = gmir_decide(f, &line);
        if (!line.empty()) rt_log("%s", line.c_str());
        s_gmir.store(on ? 1 : 0, std::memory_order_release);
    });
    return s_gmir.load(std::memory_order_acquire) != 0;
}

void gmem_chunk_decide() {
    // Facts are read here once and for good. A call before the device exists would freeze the mode
    // on empty limits, which is why backend_guest_heap_prepare checks g_vk.dev first.
    std::call_once(s_decide_once, [] {
        GmemMode m = gmem_decide_mode(device_facts(gmir_on()));
        for (const std::string& line : m.log) rt_log("%s", line.c_str());
        s_shift.store(m.shift);
        s_n.store(m.n);
        s_lazy.store(m.lazy);
        s_fs_miss.store(m.fs_miss);
        s_mirror.store(m.mirror, std::memory_order_release);
    });
}

void backend_guest_heap_prepare() {
    if (g_vk.dev) gmem_chunk_decide();
}

int gc_shift() { return s_shift.load(std::memory_order_relaxed); }
int gc_n() { return s_n.load(std::memory_order_relaxed); }
bool gc_lazy() { return s_lazy.load(std::memory_order_relaxed); }

void gmem_translator_switches() {
    // Makes sure the values copied below are the final ones, even if translation is the first to
    // ask for the mode.
    gmem_chunk_decide();
    maxwell_gmem_base = GMEM_BASE;
    maxwell_gmem_size = GMEM_WINDOW;
    maxwell_gmem_chunk_shift = (u32)gc_shift();
    maxwell_gmem_lazy = gc_lazy();
    maxwell_gmem_fs_miss = s_fs_miss.load();
    maxwell_gmem_mirror = s_mirror.load();
}

// ---- Imports ---------------------------------------------------------------------------------------

u64 gmem_heap_limit() {
    // Rounds up to the next 64 KiB: 0x12345 bytes in use become 0x20000.
    u64 used = (kernel_heap_size() + HEAP_ROUND - 1) & ~(HEAP_ROUND - 1);
    u64 floor = snap_floor();
    // The snapshot ring may end above the used heap, and shaders read snapshots through the same
    // import, so the limit is raised to cover it.
    if (used < floor) used = floor;
    return used < GMEM_WINDOW ? used : GMEM_WINDOW;
}

int gmem_heap_cc() { return heap_cc.load(std::memory_order_relaxed); }

// Puts a buffer over host memory without copying it. On success the caller owns both handles; on
// failure buf and mem are left as they were and whatever was created here is released.
VkResult host_import_ptr(void* ptr, u64 size, VkBuffer* buf, VkDeviceMemory* mem, bool device_address) {
    u64 a = (u64)(uintptr_t)ptr;
    // Only guest memory of the window is ever handed to the GPU this way.
    if (a < GMEM_BASE || size == 0 || size > GMEM_GUEST_END - a) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    u32 type = 0;
    VkDeviceMemory m = VK_NULL_HANDLE;
    VkResult r = import_memory(ptr, size, device_address, &m, &type);
    if (r != VK_SUCCESS) return r;
    note_coherence(type);
    VkExternalMemoryBufferCreateInfo ext{};
    ext.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    ext.handleTypes = HANDLE_HOST_ALLOCATION;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = &ext;
    bi.size = size;
    // One import serves copies, storage, index and vertex reads alike, so the same buffer can be
    // used for all of them.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (device_address) bi.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    r = vkCreateBuffer(g_vk.dev, &bi, nullptr, &b);
    if (r == VK_SUCCESS) r = vkBindBufferMemory(g_vk.dev, b, m, 0);
    if (r != VK_SUCCESS) {
        // The buffer goes before the memory it may be bound to.
        if (b) vkDestroyBuffer(g_vk.dev, b, nullptr);
        vkFreeMemory(g_vk.dev, m, nullptr);
        return r;
    }
    *buf = b;
    *mem = m;
    return VK_SUCCESS;
}

// Repeated calls are cheap: an imported chunk returns at once, and so does one that was refused
// while the window generation is the same. A chunk is imported at full size even when the heap
// limit ends inside it, but one that starts at or past the limit is refused and can be asked for
// again after the heap grows.
bool gc_import(int i) {
    if (i < 0 || i >= gc_n() || chunk_start(i) >= gmem_heap_limit()) return false;
    GcChunk& c = gc[i];
    u64 start = chunk_start(i), size = chunk_bytes(i);
    if (c.buffer && c.size >= size) return true;
    u64 gen = kernel_window_gen();
    // Example: a refusal at generation 4 stores 5, so calls return here until kernel_window_gen
    // gives something other than 4.
    if (c.failed_gen == gen + 1) return false;
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (host_import_ptr((void*)(uintptr_t)(GMEM_BASE + start), size, &b, &m, true) != VK_SUCCESS) {
        rt_log(LOG_AREA "host import of %llu MB at heap +%llu MB refused\n", (unsigned long long)(size >> 20),
               (unsigned long long)(start >> 20));
        c.failed_gen = gen + 1;
        if (gc_import_failures++ < IMPORT_FAIL_LINES)
            rt_log(LOG_AREA "guest heap chunk %d (%llu MB at +%llu MB): import failed\n", i,
                   (unsigned long long)(size >> 20), (unsigned long long)(start >> 20));
        return false;
    }
    if (c.buffer) {
        vk_defer_buffer(c.buffer, c.memory);
        gc_imported_bytes.fetch_sub(c.size);
    } else {
        gc_imported_count.fetch_add(1);
    }
    VkBufferDeviceAddressInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    ai.buffer = b;
    // Replaces the whole record, which also clears failed_gen.
    c = GcChunk{b, m, size, vkGetBufferDeviceAddress(g_vk.dev, &ai), 0};
    gc_imported_bytes.fetch_add(size);
    // Tells gmem_chunk_set that its cached sets and the uploaded table lack this chunk.
    gc_gen.fetch_add(1);
    return true;
}

bool gc_imported(int i) { return i >= 0 && i < gc_n() && gc[i].buffer != VK_NULL_HANDLE; }
bool gc_lazy_active() { return gc_lazy() && gc_n() > 0; }
int gc_chunk_count() { return gc_n(); }
u64 gc_chunk_offset(int i) { return chunk_start(i); }
GcChunkInfo gc_chunk(int i) {
    if (!gc_imported(i)) return GcChunkInfo{};
    return GcChunkInfo{gc[i].buffer, gc[i].size, gc[i].address};
}

// Without a miss buffer or with an index out of range the answer is 0 misses and 0xFFFFFFFF, the
// same as for a chunk with no misses. Count and lowest word are taken by two separate exchanges,
// not as a pair.
u32 gc_take_misses(int i, u32* lowest) {
    *lowest = 0xFFFFFFFF;
    if (!gc_miss || i < 0 || i >= GC_MAX_CHUNKS) return 0;
    u32 n = __atomic_exchange_n(&gc_miss[i], 0u, __ATOMIC_RELAXED);
    *lowest = __atomic_exchange_n(&gc_miss[GC_MAX_CHUNKS + i], 0xFFFFFFFFu, __ATOMIC_RELAXED);
    return n;
}

ChunkStats gc_stats() {
    return ChunkStats{gc_imported_count.load(std::memory_order_relaxed),
                      gc_imported_bytes.load(std::memory_order_relaxed), gc_n() > 0, gc_lazy()};
}

void gc_remember(int i) {
    if (i < 0 || i >= GC_MAX_CHUNKS || gc_remembered[i]) return;
    // Marking first means a chunk costs one rewrite of the file per process; the marks survive
    // gmem_reset.
    gc_remembered[i] = 1;
    gc_remember_write(gc_remembered, GC_MAX_CHUNKS, gc_shift());
}

namespace {

// Imports the used heap whole, or a larger import when the heap grew; off for good after a failure.
void gmem_grow() {
    // Settled at the first call and kept. Lazy mode turns the whole import off, so gc_lazy must
    // already hold its final value here.
    if (gmem_off < 0) {
        const char* no_gmem = getenv("YQVUZURA_VK_NO_GMEM");
        gmem_off = (vk_env_has_text(no_gmem) || !g_vk.host_import) ? 1 : gc_lazy() ? 1 : 0;
    }
    u64 limit = gmem_heap_limit();
    // The import only ever grows; a limit that shrinks keeps the larger buffer.
    if (!gmem_off && gmem_size < limit) {
        VkBuffer b = VK_NULL_HANDLE;
        VkDeviceMemory m = VK_NULL_HANDLE;
        if (host_import_ptr((void*)(uintptr_t)GMEM_BASE, limit, &b, &m, false) != VK_SUCCESS) {
            rt_log(LOG_AREA "host import of %llu MB at heap +%llu MB refused\n", (unsigned long long)(limit >> 20), 0ull);
            rt_log(LOG_AREA "guest heap import failed (%llu MB): shader global memory reads return zero\n",
                   (unsigned long long)(limit >> 20));
            // Stops further attempts. A smaller import made earlier stays in place and goes on
            // being used.
            gmem_off = 1;
        } else {
            // Work already recorded may still refer to the old buffer, so it is handed over for
            // deferred release instead of being destroyed here.
            if (gmem_buf) vk_defer_buffer(gmem_buf, gmem_mem);
            gmem_buf = b;
            gmem_mem = m;
            gmem_size = limit;
            rt_log(LOG_AREA "guest heap imported for shader global memory: %llu MB\n", (unsigned long long)(limit >> 20));
        }
    }
}

}  // namespace

GmemRange gmem_info() {
    gmem_grow();
    if (gmem_buf) return GmemRange{gmem_buf, 0, gmem_size};
    // The page comes from transient memory, which may hold older data, so it is zeroed on each
    // call.
    TransientAlloc t = vk_transient(GC_DUMMY_BYTES, 256);
    memset(t.mapped, 0, GC_DUMMY_BYTES);
    return GmemRange{t.buffer, t.offset, GC_DUMMY_BYTES};
}

// An empty range is never covered. Without lazy chunks this only compares with the present import
// and does not grow it; with lazy chunks it imports what the range needs and then checks the
// result.
bool gmem_covers(u64 o, u64 l) {
    if (l == 0) return false;
    // Comparing o with gmem_size - l, after l is known to fit, keeps the test from overflowing as
    // o + l could.
    if (!gc_lazy()) return gmem_buf && l <= gmem_size && o <= gmem_size - l;
    u64 limit = gmem_heap_limit();
    if (o > limit || l > limit - o) return false;
    int sh = gc_shift();
    int first = (int)(o >> sh);
    // Uses the last byte, not the end: with 16 MiB chunks, offset 0xFFFF00 and length 0x200 end at
    // byte 0x10000FF, so chunks 0 and 1 are needed.
    int last = (int)((o + l - 1) >> sh);
    // Also tries the chunk after the last one. Its failure does not matter, because the loop below
    // checks only the chunks the range touches.
    for (int c = first; c <= last + 1 && c < gc_n(); c++) gc_import(c);
    for (int c = first; c <= (int)((o + l - 1) >> sh); c++)
        if (!gc_imported(c)) return false;
    return true;
}

// ---- Copies between guest memory and buffers ----------------------------------------------------

namespace {

// A piece no import serves: guest bytes still reach a buffer through the upload ring (the CPU can
// always read them); GPU bytes for guest memory are dropped.
void copy_unserved(VkCommandBuffer cb, VkBuffer buf, const VkBufferCopy& r, bool into_guest) {
    if (into_guest) return;
    TransientAlloc t = vk_transient_copy((const void*)(uintptr_t)(GMEM_BASE + r.srcOffset), r.size, 16);
    VkBufferCopy c{t.offset, r.dstOffset, r.size};
    rec_vkCmdCopyBuffer(cb, t.buffer, buf, 1, &c);
}

// Copies a region that lies inside one chunk and turns its heap offset into an offset within that
// chunk's buffer. A region running past the chunk fails the size test and goes to copy_unserved,
// so callers must cut at chunk boundaries first.
void copy_piece(VkCommandBuffer cb, VkBuffer buf, VkBufferCopy r, bool into_guest) {
    u64 heap = into_guest ? r.dstOffset : r.srcOffset;
    int sh = gc_shift();
    int c = (int)(heap >> sh);
    // The index test comes first, as it guards the access to gc[c]; the import is tried only for a
    // chunk without a buffer.
    bool ok = c < gc_n() && (gc[c].buffer || gc_import(c)) && heap - chunk_start(c) + r.size <= gc[c].size;
    if (!ok) return copy_unserved(cb, buf, r, into_guest);
    u64 in_chunk = heap - chunk_start(c);
    if (into_guest) {
        r.dstOffset = in_chunk;
        rec_vkCmdCopyBuffer(cb, buf, gc[c].buffer, 1, &r);
    } else {
        r.srcOffset = in_chunk;
        rec_vkCmdCopyBuffer(cb, gc[c].buffer, buf, 1, &r);
    }
}

}  // namespace

// Regions that are empty or leave the 16 GiB window are skipped whole. Copies mode has no import,
// so reads of guest memory go through the upload path there and writes into it are dropped.
void gmem_copy(VkCommandBuffer cb, VkBuffer buf, const VkBufferCopy* regions, int count, bool into_guest) {
    if (!gc_lazy() && !gmir_on()) gmem_grow();
    for (int i = 0; i < count; i++) {
        VkBufferCopy r = regions[i];
        u64 heap = into_guest ? r.dstOffset : r.srcOffset;
        // Subtracting from the window size avoids an overflow that heap + size could have with
        // large values.
        if (r.size == 0 || heap >= GMEM_WINDOW || r.size > GMEM_WINDOW - heap) continue;
        if (!gc_lazy()) {
            // A region that only partly fits the import is not split; all of it takes the unserved
            // path.
            if (gmem_buf && heap + r.size <= gmem_size) {
                if (into_guest) rec_vkCmdCopyBuffer(cb, buf, gmem_buf, 1, &r);
                else rec_vkCmdCopyBuffer(cb, gmem_buf, buf, 1, &r);
            } else {
                copy_unserved(cb, buf, r, into_guest);
            }
            continue;
        }
        // Cut at chunk boundaries.
        u64 csize = chunk_size();
        while (r.size) {
            u64 h = into_guest ? r.dstOffset : r.srcOffset;
            // Bytes left until the next chunk boundary. With 16 MiB chunks, a copy of 0x3000 bytes
            // at 0xFFF000 becomes a piece of 0x1000 and then one of 0x2000. The mask works because
            // chunk sizes are powers of two.
            u64 piece = csize - (h & (csize - 1));
            if (piece > r.size) piece = r.size;
            VkBufferCopy p{r.srcOffset, r.dstOffset, piece};
            copy_piece(cb, buf, p, into_guest);
            r.srcOffset += piece;
            r.dstOffset += piece;
            r.size -= piece;
        }
    }
}

// Treats each 8-byte step of the data as a possible pointer and ignores trailing bytes that do not
// fill a word. A number that merely looks like a heap address imports its chunk too, which is one
// reason for the cap. Only successful imports count toward SCAN_MAX, and gmem_reset starts the
// count over.
void gc_scan_pointers(const void* data, u64 length) {
    if (!gc_lazy() || gc_scanned >= SCAN_MAX) return;
    const u8* p = (const u8*)data;
    u64 limit = gmem_heap_limit();
    int sh = gc_shift();
    for (u64 o = 0; o + 8 <= length; o += 8) {
        u64 w;
        // The data need not be aligned for a u64, so the word is copied out instead of read
        // through a cast pointer.
        memcpy(&w, p + o, 8);
        if (w < GMEM_BASE || w - GMEM_BASE >= limit) continue;
        int c = (int)((w - GMEM_BASE) >> sh);
        if (c >= gc_n() || gc_imported(c)) continue;
        // Reached when the cap is hit in the middle of a scan; later calls already return at the
        // top.
        if (gc_scanned >= SCAN_MAX) {
            RT_LOG_CAPPED(1, LOG_AREA "guest heap: %d chunks imported for pointers in uniform buffers: no more\n",
                          SCAN_MAX);
            return;
        }
        if (!gc_import(c)) continue;
        gc_scanned++;
        // Remembering the chunk lets a later run import it at the start, before any shader misses
        // it.
        gc_remember(c);
        rt_log(LOG_AREA "guest heap chunk %d (+%llu MB): a pointer in a uniform buffer (%llx): imported\n", c,
               (unsigned long long)(chunk_start(c) >> 20), (unsigned long long)w);
    }
}

// ---- Chunk sets ----------------------------------------------------------------------------------

VkDescriptorSetLayout gmem_chunk_layout() {
    // Pipeline builders on any thread may ask first.
    static std::once_flag once;
    std::call_once(once, [] {
        gmem_chunk_decide();
        VkDescriptorSetLayoutBinding b[GC_MAX_CHUNKS];
        // Lazy mode has six bindings: 0 the address table, 1 the miss counters, 2 to 5 the direct
        // chunks. Windows take one binding each. With neither, a single binding is kept so the set
        // still has a layout. gmem_chunk_set writes in this same order, so the two must change
        // together.
        u32 n = gc_lazy() ? 2 + GC_DIRECT : (u32)gc_n();
        if (n == 0) n = 1;
        for (u32 i = 0; i < n; i++) {
            b[i] = {};
            b[i].binding = i;
            b[i].descriptorType =
                gc_lazy() && i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            b[i].descriptorCount = 1;
            b[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.bindingCount = n;
        ci.pBindings = b;
        VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, nullptr, &gc_layout));
    });
    return gc_layout;
}

namespace {

// Imports the remembered chunks, and does it again when the heap limit moves, because chunks past
// the old limit were refused. gmem_reset zeroes gc_remembered_heap, which brings them back after a
// reboot of the game.
void remembered_import() {
    u64 limit = gmem_heap_limit();
    if (limit == gc_remembered_heap) return;
    gc_remembered_heap = limit;
    static int s_remember = -1;
    if (!gc_remember_read && rt_env_flag(&s_remember, "YQVUZURA_VK_GMEM_REMEMBER")) {
        gc_remember_read = true;
        int added = gc_remember_load(gc_remembered, GC_MAX_CHUNKS, gc_shift(), gc_n());
        if (added)
            rt_log(LOG_AREA "guest heap: %d chunks shaders reached without a bind last time (%s): imported at "
                            "the start\n",
                   added, GC_REMEMBER_FILE);
    }
    for (int i = 0; i < gc_n(); i++)
        if (gc_remembered[i] && !gc_imported(i)) gc_import(i);
}

// Each chunk has 16 bytes: a device address in the first 8, the size in 32-bit words in the next
// 4, and 4 bytes left at zero. Chunk 2 has its address at byte 32 and its size at byte 40; a 16
// MiB chunk counts 0x400000 words. Chunks without an import stay all zero.
void upload_table() {
    gc_table = vk_transient(GC_TABLE_BYTES, 256);
    u32* t = (u32*)gc_table.mapped;
    memset(t, 0, GC_TABLE_BYTES);
    for (int i = 0; i < gc_n(); i++) {
        if (!gc[i].buffer) continue;
        memcpy(&t[4 * i], &gc[i].address, 8);
        t[4 * i + 2] = (u32)(gc[i].size / 4);
    }
}

u64 storage_range(u64 size) {
    u64 max = g_vk.props.limits.maxStorageBufferRange;
    // A descriptor range may not exceed the device limit. The cut also keeps whole words: a limit
    // of 0xFFFFFFFF gives 0xFFFFFFFC.
    if (max && size > max) return max & ~3ull;
    return size;
}

}  // namespace

// Returns a set that matches the present imports, reusing one only within the same pending
// submission and the same gc_gen. Lazy sets are looked up by key; the other modes need a single
// set. Chunks have to be imported before the call, since a key entry that is not imported gets the
// dummy buffer.
VkDescriptorSet gmem_chunk_set(const int key[GC_DIRECT]) {
    make_fixed_buffers();
    bool lazy = gc_lazy();
    // Comes before gc_gen is read, because these imports raise it and the set built below has to
    // include them.
    if (lazy) remembered_import();
    u64 pending = vk_pending_seq();
    u32 gen = gc_gen.load();
    if (gc_set_seq == pending && gc_set_gen == gen) {
        if (lazy) {
            // Growing the whole import does not touch gc_gen, so the non-lazy branch after this
            // one compares the buffer handle as well.
            for (int i = 0; i < set_count; i++)
                if (!memcmp(set_cache[i].key, key, sizeof set_cache[i].key)) return set_cache[i].set;
        } else if (gc_set && gc_set_buf == gmem_buf) {
            return gc_set;
        }
    } else {
        // A new submission or a new import makes all cached sets stale; a set_count of 0 also
        // makes the lazy path upload a fresh table.
        set_count = set_next = 0;
        gc_set = VK_NULL_HANDLE;
    }
    VkDescriptorSet set = vk_alloc_set(gmem_chunk_layout());
    VkDescriptorBufferInfo infos[GC_MAX_CHUNKS];
    VkWriteDescriptorSet writes[GC_MAX_CHUNKS];
    u32 n = 0;
    // Appends one descriptor; n is both the array index and the binding number, so the order of
    // calls decides the bindings. The arrays have fixed storage, so the pointers into infos hold
    // until the update.
    auto put = [&](VkDescriptorType type, VkBuffer b, u64 off, u64 range) {
        infos[n] = {b, off, range};
        writes[n] = {};
        writes[n].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[n].dstSet = set;
        writes[n].dstBinding = n;
        writes[n].descriptorCount = 1;
        writes[n].descriptorType = type;
        writes[n].pBufferInfo = &infos[n];
        n++;
    };
    if (lazy) {
        // Only the first set after the cache was cleared uploads the table; the following ones
        // point at the same copy.
        if (set_count == 0) upload_table();
        put(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, gc_table.buffer, gc_table.offset, GC_TABLE_BYTES);
        put(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gc_miss_buf, 0, GC_MISS_BYTES);
        for (int k = 0; k < GC_DIRECT; k++) {
            // gc_imported refuses -1, so unused key entries end up with the dummy and every
            // binding of the layout is written.
            int c = key[k];
            if (gc_imported(c)) put(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gc[c].buffer, 0, storage_range(gc[c].size));
            else put(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gc_dummy, 0, GC_DUMMY_BYTES);
        }
    } else {
        GmemRange g = gc_n() ? gmem_info() : GmemRange{};
        for (int i = 0; i < (gc_n() ? gc_n() : 1); i++) {
            u64 off = (u64)i << gc_shift();
            // The zero page gmem_info may return is not gmem_buf, so it fails this test and the
            // dummy is bound. Windows past the end of the import get the dummy too.
            if (gc_n() && g.buffer == gmem_buf && gmem_buf && off < gmem_size) {
                // The last window is cut at the import's end: with 1 GiB windows and 2.5 GiB
                // imported, windows 0 and 1 are full and window 2 covers 512 MiB.
                u64 range = gmem_size - off < chunk_size() ? gmem_size - off : chunk_size();
                put(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gmem_buf, off, storage_range(range));
            } else {
                put(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gc_dummy, 0, GC_DUMMY_BYTES);
            }
        }
    }
    rec_vkUpdateDescriptorSets(g_vk.dev, n, writes, 0, nullptr);
    if (lazy) {
        SetEntry e{set, {key[0], key[1], key[2], key[3]}};
        // Once 32 keys are cached, the oldest slot is overwritten in turn. The set that was in it
        // stays valid for commands already recorded and is merely no longer found.
        if (set_count < SET_CACHE) set_cache[set_count++] = e;
        else set_cache[set_next++ % SET_CACHE] = e;
    }
    gc_set = set;
    gc_set_seq = pending;
    gc_set_gen = gen;
    gc_set_buf = gmem_buf;
    return set;
}

namespace {

// Logs each distinct binding once and goes quiet after 64 of them. The key is a mix of the fields,
// so two bindings that collide share one line, which affects only the log.
void log_sbuf(int stage, int slot, const SbufRange& r) {
    static int s_log = -1;
    if (!rt_env_flag(&s_log, "YQVUZURA_LOG_GMEM_SBUF")) return;
    static u64 seen[64];
    static int nseen;
    u64 key = ((r.size << 40) | r.address) ^ (((u64)slot << 56) + ((u64)stage << 60));
    for (int i = 0; i < nseen; i++)
        if (seen[i] == key) return;
    if (nseen == 64) return;
    seen[nseen++] = key;
    rt_log(LOG_AREA "gmem sbuf stage %d slot %d: %llx + %llx (chunk %d)\n", stage, slot,
           (unsigned long long)r.address, (unsigned long long)r.size, (int)((r.address - GMEM_BASE) >> gc_shift()));
}

bool in_window(u64 a) { return a >= GMEM_BASE && a < GMEM_GUEST_END; }

// An empty range counts as touching the chunk of its address. With 16 MiB chunks, 0x20 bytes at
// offset 0xFFFFF0 end at 0x100000F, in chunk 1. The end is held inside the window.
int last_chunk_of(const SbufRange& r) {
    u64 o = r.address - GMEM_BASE;
    u64 end = r.size ? o + r.size - 1 : o;
    if (end >= GMEM_WINDOW) end = GMEM_WINDOW - 1;
    return (int)(end >> gc_shift());
}

}  // namespace

// Works in two passes for lazy graphics: first import everything the bound ranges touch, then
// choose up to four chunks for direct bindings. The import pass must finish before gmem_chunk_set,
// so that the table and the descriptors contain the new chunks.
void gmem_chunk_bind(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout, u32 set_index,
                     u32 stage_mask, const SbufRange (*sbufs)[GMEM_SBUF_SLOTS]) {
    bool lazy = gc_lazy();
    for (int s = 0; s < GMEM_STAGES; s++) {
        if (!((stage_mask >> s) & 1)) continue;
        for (int k = 0; k < GMEM_SBUF_SLOTS; k++) {
            const SbufRange& r = sbufs[s][k];
            if (!in_window(r.address)) continue;
            log_sbuf(s, k, r);
            if (!lazy) continue;
            int first = (int)((r.address - GMEM_BASE) >> gc_shift());
            // Takes in one chunk beyond the range, as gmem_covers does, and the next line holds it
            // inside the valid indices.
            int last = last_chunk_of(r) + 1;
            if (last > gc_n() - 1) last = gc_n() - 1;
            for (int c = first; c <= last; c++) gc_import(c);
        }
    }
    int key[GC_DIRECT] = {-1, -1, -1, -1};
    // Compute and the non-lazy modes use no direct chunks, so the key stays at -1 and no push
    // constants are recorded.
    if (bp == VK_PIPELINE_BIND_POINT_COMPUTE || !lazy) {
        VkDescriptorSet set = gmem_chunk_set(key);
        rec_vkCmdBindDescriptorSets(cb, bp, layout, set_index, 1, &set, 0, nullptr);
        return;
    }
    if (s_direct < 0) {
        const char* v = getenv("YQVUZURA_VK_GMEM_DIRECT");
        s_direct = !(v && *v && strtoll(v, nullptr, 10) == 0);
        if (!s_direct)
            rt_log(LOG_AREA "lazy chunks: storage buffer chunks through the table too (YQVUZURA_VK_GMEM_DIRECT=0)\n");
    }
    u32 gd[GC_DIRECT * 4] = {};
    int picked = 0;
    u64 max = g_vk.props.limits.maxStorageBufferRange;
    // Only stages 0 and 1 are looked at for direct chunks; ranges beyond the first four distinct
    // chunks are reached through the table.
    for (int s = 0; s < 2 && s_direct; s++) {
        if (!((stage_mask >> s) & 1)) continue;
        for (int k = 0; k < GMEM_SBUF_SLOTS && picked < GC_DIRECT; k++) {
            const SbufRange& r = sbufs[s][k];
            if (!in_window(r.address)) continue;
            for (int c = (int)((r.address - GMEM_BASE) >> gc_shift()); c <= last_chunk_of(r) && picked < GC_DIRECT;
                 c++) {
                // A chunk whose import was refused takes no direct slot.
                if (c >= gc_n() || !gc_imported(c)) continue;
                bool dup = false;
                for (int j = 0; j < picked; j++) dup |= key[j] == c;
                if (dup) continue;
                key[picked] = c;
                u64 words = (max && gc[c].size > max ? max : gc[c].size) / 4;
                // An entry is the chunk's first word in the window, its word count and its device
                // address. Chunk 3 of 16 MiB starts at word 0xC00000. Counting in words keeps the
                // start within 32 bits for the whole 16 GiB window. The word count respects the
                // same range limit as the descriptor.
                gd[4 * picked] = (u32)(chunk_start(c) / 4);
                gd[4 * picked + 1] = (u32)words;
                memcpy(&gd[4 * picked + 2], &gc[c].address, 8);
                picked++;
            }
        }
    }
    VkDescriptorSet set = gmem_chunk_set(key);
    rec_vkCmdBindDescriptorSets(cb, bp, layout, set_index, 1, &set, 0, nullptr);
    // All four entries are pushed each time; unused ones carry a word count of 0, so nothing is
    // left over from an earlier draw.
    rec_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, GDIRECT_BYTES, gd);
}

// ---- Reset ---------------------------------------------------------------------------------------

void gmem_reset() {
    gmir_reset();
    if (gmem_buf) {
        vkDestroyBuffer(g_vk.dev, gmem_buf, nullptr);
        vkFreeMemory(g_vk.dev, gmem_mem, nullptr);
    }
    gmem_buf = VK_NULL_HANDLE;
    gmem_mem = VK_NULL_HANDLE;
    gmem_size = 0;
    for (int i = 0; i < gc_n(); i++) {
        if (gc[i].buffer) {
            vkDestroyBuffer(g_vk.dev, gc[i].buffer, nullptr);
            vkFreeMemory(g_vk.dev, gc[i].memory, nullptr);
        }
        // Clears failed_gen as well, so chunks refused earlier may be tried again.
        gc[i] = GcChunk{};
    }
    gc_imported_count.store(0);
    gc_scanned = 0;
    // Raised instead of zeroed, so that a set built before the reset cannot match by its
    // generation.
    gc_gen.fetch_add(1);
    gc_imported_bytes.store(0);
    gc_remembered_heap = 0;
    miss_reset();
    set_count = set_next = 0;
    gc_set = VK_NULL_HANDLE;
    pt_reset_gpu_marks();
    snap_reset();
}
