// NVN memory pools and buffers: names for ranges of the game's own memory. Nothing is allocated or
// copied for the storage itself; a pool remembers where it lies, a buffer is a pool address plus
// an offset, and the renderer asks the listed pools for the flags at an address.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

// Handlers take the game's arguments from the emulated registers and leave their answer in x0. A
// builder collects values in guest memory, and an initialize call then turns them into a pool
// record on the host or into a buffer object written straight into guest memory. Initializing a
// pool also copies its range into a fixed list, which address lookups scan without touching the
// records. Buffers resolve their address once, from the pool's record, so the pool has to be
// initialized first. The second half is the record allocator: a locked, circular list of host
// blocks that can be freed one at a time or all together at a reset.
#define LOG_AREA "[pool] "

namespace {

// The program's fields in the game's memory-pool builder.
struct PoolBuilder {
    u64 device;
    u32 flags;
    // Spells out the gap after the 4-byte flags at offset 8, so that storage lies at offset 16 in
    // the game's object.
    u32 pad;
    u64 storage;
    u64 size;
};
// Stays in the builder unless the game calls SetFlags after SetDefaults.
constexpr u32 POOL_DEFAULT_FLAGS = 9;

// Overlays guest memory, so the order and width of the fields must stay as they are: four 8-byte
// words, 32 bytes in all.
struct BufferBuilder {
    u64 device;
    u64 pool;  // the game's pool object
    u64 offset;
    u64 size;
};

// The game's buffer object: a buffer has no host record.
struct BufferObject {
    // Worked out at initialization as pool storage plus offset; the getter and the flush use it
    // without going back to the pool.
    u64 address;
    // The guest address of the game's pool object, not the host record's pointer.
    u64 pool;
    u64 offset;
    u64 size;
    u64 debug_id;
};

// Holds copies of the values, so a lookup by address never follows a pointer to a host record.
struct ListedPool {
    u64 storage, size;
    u32 flags;
};
ListedPool pools[NVN_POOLS_LISTED];
// Written after the entry it counts, so a reader never sees a partly written entry.
std::atomic<i32> npools{0};
std::atomic<u64> next_debug_id{1};

// These accessors share the (cpu, call) shape that NVN_FIELD_SET and NVN_FIELD_GET expect. The
// whole struct is checked to lie in guest memory before any field is touched.
PoolBuilder* pool_builder(GuestCpu* cpu, const char* call) { return nvn_guest_obj<PoolBuilder>(cpu->x[0], call); }
BufferBuilder* buffer_builder(GuestCpu* cpu, const char* call) {
    return nvn_guest_obj<BufferBuilder>(cpu->x[0], call);
}
BufferObject* buffer_object(GuestCpu* cpu, const char* call) { return nvn_guest_obj<BufferObject>(cpu->x[0], call); }
// Callers must handle null, which they take to mean a pool without a host record.
NvnMemoryPool* pool_record(u64 object, const char* call) {
    return reinterpret_cast<NvnMemoryPool*>(nvn_object_record(object, call));
}

// ---- Memory pool builder ----------------------------------------------------------------------------

int hle_nvnMemoryPoolBuilderSetDefaults(GuestCpu* cpu) {
    *pool_builder(cpu, "nvnMemoryPoolBuilderSetDefaults") = PoolBuilder{0, POOL_DEFAULT_FLAGS, 0, 0, 0};
    return 0;
}
// Defines the handler hle_nvnMemoryPoolBuilderSetDevice, which the table at the end registers by
// that name; a renamed entry must change in both places.
NVN_FIELD_SET(nvnMemoryPoolBuilderSetDevice, pool_builder, device, u64)
NVN_FIELD_SET(nvnMemoryPoolBuilderSetFlags, pool_builder, flags, u32)
int hle_nvnMemoryPoolBuilderSetStorage(GuestCpu* cpu) {
    PoolBuilder* b = pool_builder(cpu, "nvnMemoryPoolBuilderSetStorage");
    b->storage = cpu->x[1];
    b->size = cpu->x[2];
    return 0;
}
// x0 is the builder's address on entry and the answer on return, so the object is looked up before
// x0 is overwritten.
NVN_FIELD_GET(nvnMemoryPoolBuilderGetDevice, pool_builder, device)
NVN_FIELD_GET(nvnMemoryPoolBuilderGetFlags, pool_builder, flags)
NVN_FIELD_GET(nvnMemoryPoolBuilderGetMemory, pool_builder, storage)
NVN_FIELD_GET(nvnMemoryPoolBuilderGetSize, pool_builder, size)

// ---- Memory pool ------------------------------------------------------------------------------------

int hle_nvnMemoryPoolInitialize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnMemoryPoolInitialize");
    PoolBuilder* b = nvn_guest_obj<PoolBuilder>(cpu->x[1], "nvnMemoryPoolInitialize");
    // The record is a snapshot of the builder: changing or reusing the builder afterwards does not
    // affect this pool.
    NvnMemoryPool* p = static_cast<NvnMemoryPool*>(nvn_alloc_record(sizeof(NvnMemoryPool), "a memory pool"));
    *p = NvnMemoryPool{b->storage, b->size, b->flags};
    // Storage outside guest memory would let later writes through this pool reach host memory.
    if (p->size && !nvn_guest_span_ok(p->storage, p->size))
        RT_LOG_CAPPED(16, LOG_AREA "pool storage %llx + %llu lies outside guest memory: texel writes refused\n",
                      (unsigned long long)p->storage, (unsigned long long)p->size);
    *object = reinterpret_cast<u64>(p);
    // The variable only has to exist; its value is not looked at. Sizes are cut to whole KB, so
    // 1535 bytes prints as 1.
    if (getenv("YQVUZURA_LOG_BINDS"))
        rt_log(LOG_AREA "%llx + %llu KB flags %#x\n", (unsigned long long)p->storage,
               (unsigned long long)(p->size >> 10), p->flags);
    // Once all 256 entries are taken, a further pool still gets its record and works through its
    // object, but the address lookups do not find it.
    i32 n = npools.load(std::memory_order_relaxed);
    if (n < (i32)NVN_POOLS_LISTED) {
        pools[n] = ListedPool{p->storage, p->size, p->flags};
        // The release store pairs with the acquire loads in the lookups: a thread that sees the
        // new count also sees the entry filled in just above.
        npools.store(n + 1, std::memory_order_release);
    }
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnMemoryPoolFinalize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnMemoryPoolFinalize");
    NvnMemoryPool* p = reinterpret_cast<NvnMemoryPool*>(*object);
    // The size has to be read before the record is freed. The begin and end calls bracket the
    // release, and a pool object whose word is 0 reports a size of 0.
    interp_free_begin(0, p ? p->size : 0);
    nvn_free_record(p);
    *object = 0;
    interp_free_end();
    return 0;
}

int hle_nvnMemoryPoolGetBufferAddress(GuestCpu* cpu) {
    NvnMemoryPool* p = pool_record(cpu->x[0], "nvnMemoryPoolGetBufferAddress");
    // The answer is the guest address the game gave as storage, or 0 without a record.
    cpu->x[0] = p ? p->storage : 0;
    return 0;
}
int hle_nvnMemoryPoolGetSize(GuestCpu* cpu) {
    NvnMemoryPool* p = pool_record(cpu->x[0], "nvnMemoryPoolGetSize");
    cpu->x[0] = p ? p->size : 0;
    return 0;
}
int hle_nvnMemoryPoolGetFlags(GuestCpu* cpu) {
    NvnMemoryPool* p = pool_record(cpu->x[0], "nvnMemoryPoolGetFlags");
    cpu->x[0] = p ? p->flags : 0;
    return 0;
}
int hle_nvnMemoryPoolFlushMappedRange(GuestCpu* cpu) {
    NvnMemoryPool* p = pool_record(cpu->x[0], "nvnMemoryPoolFlushMappedRange");
    // x1 is relative to the start of the pool and x2 is a length, so the backend is handed an
    // absolute address.
    if (p) nvn_backend().pool_written(p->storage + cpu->x[1], cpu->x[2]);
    return 0;
}

// ---- Buffer builder and buffer ----------------------------------------------------------------------

NVN_FIELD_SET(nvnBufferBuilderSetDevice, buffer_builder, device, u64)
int hle_nvnBufferBuilderSetDefaults(GuestCpu* cpu) {
    BufferBuilder* b = buffer_builder(cpu, "nvnBufferBuilderSetDefaults");
    // Unlike the pool builder's defaults, this leaves the device field as it was.
    b->pool = b->offset = b->size = 0;
    return 0;
}
int hle_nvnBufferBuilderSetStorage(GuestCpu* cpu) {
    BufferBuilder* b = buffer_builder(cpu, "nvnBufferBuilderSetStorage");
    b->pool = cpu->x[1];
    b->offset = cpu->x[2];
    b->size = cpu->x[3];
    return 0;
}
NVN_FIELD_GET(nvnBufferBuilderGetDevice, buffer_builder, device)
NVN_FIELD_GET(nvnBufferBuilderGetMemoryPool, buffer_builder, pool)
NVN_FIELD_GET(nvnBufferBuilderGetMemoryOffset, buffer_builder, offset)
NVN_FIELD_GET(nvnBufferBuilderGetSize, buffer_builder, size)

int hle_nvnBufferInitialize(GuestCpu* cpu) {
    BufferObject* o = buffer_object(cpu, "nvnBufferInitialize");
    BufferBuilder* b = nvn_guest_obj<BufferBuilder>(cpu->x[1], "nvnBufferInitialize");
    NvnMemoryPool* p = pool_record(b->pool, "nvnBufferInitialize");
    // Both cases are only logged; the buffer is still made and the call still answers 1. Testing
    // the offset first keeps p->size - b->offset from wrapping. With a pool of 0x1000 bytes,
    // offset 0xF00 and size 0x200, only 0x100 bytes remain, so the message is logged.
    if (!p)
        RT_LOG_CAPPED(16, LOG_AREA "buffer over a pool that was never initialized: address %llx\n",
                      (unsigned long long)b->offset);
    else if (b->offset > p->size || b->size > p->size - b->offset)
        RT_LOG_CAPPED(16, LOG_AREA "buffer at offset %llu size %llu reaches past its %llu-byte pool\n",
                      (unsigned long long)b->offset, (unsigned long long)b->size, (unsigned long long)p->size);
    *o = BufferObject{(p ? p->storage : 0) + b->offset, b->pool, b->offset, b->size, nvn_next_debug_id()};
    cpu->x[0] = 1;
    return 0;
}

NVN_FIELD_GET(nvnBufferGetAddress, buffer_object, address)
NVN_FIELD_GET(nvnBufferGetMemoryPool, buffer_object, pool)
NVN_FIELD_GET(nvnBufferGetMemoryOffset, buffer_object, offset)
NVN_FIELD_GET(nvnBufferGetSize, buffer_object, size)
NVN_FIELD_GET(nvnBufferGetDebugID, buffer_object, debug_id)
int hle_nvnBufferFlushMappedRange(GuestCpu* cpu) {
    BufferObject* o = buffer_object(cpu, "nvnBufferFlushMappedRange");
    // Here x1 is relative to the buffer, whose address already includes its offset into the pool.
    nvn_backend().pool_written(o->address + cpu->x[1], cpu->x[2]);
    return 0;
}

}  // namespace

u32 nvn_pool_flags_at(u64 addr) {
    // Scans from the newest entry down, so where ranges overlap the pool initialized last wins.
    // Comparing the distance from the start avoids storage + size, which could overflow. For
    // storage 0x1000 and size 0x100, address 0x10FF is 0xFF in and matches, while 0x1100 is 0x100
    // in and does not.
    for (i32 i = npools.load(std::memory_order_acquire) - 1; i >= 0; i--)
        if (addr >= pools[i].storage && addr - pools[i].storage < pools[i].size) return pools[i].flags;
    return NVN_POOL_NOT_LISTED;
}

u64 nvn_pool_bytes_from(u64 addr) {
    // Follows the same search order as nvn_pool_flags_at, so both answer for the same pool. With
    // storage 0x1000 and size 0x100, address 0x10F0 gives 0x100 - 0xF0 = 0x10 bytes.
    for (i32 i = npools.load(std::memory_order_acquire) - 1; i >= 0; i--)
        if (addr >= pools[i].storage && addr - pools[i].storage < pools[i].size)
            return pools[i].size - (addr - pools[i].storage);
    return 0;
}

// fetch_add returns the value before the increment, so threads asking at once get different ids.
u64 nvn_next_debug_id() { return next_debug_id.fetch_add(1); }

int nvn_answer_zero(GuestCpu* cpu) {
    cpu->x[0] = 0;
    return 0;
}
int nvn_answer_one(GuestCpu* cpu) {
    cpu->x[0] = 1;
    return 0;
}
// Leaves x0 as the game passed it, so it suits entries whose answer does not matter.
int nvn_nothing(GuestCpu*) { return 0; }

namespace {

// The list every record hangs in; the header keeps the record 16-byte aligned.
struct alignas(16) RecordHead {
    RecordHead* prev;
    RecordHead* next;
};
std::mutex g_records_lock;
// The sentinel of a circular list: it points at itself when empty, so linking and unlinking need
// no special case for the first or last record.
RecordHead g_records{&g_records, &g_records};

}  // namespace

void* nvn_try_alloc_records(size_t count, size_t size) {
    // The division keeps header + count * size from wrapping round to a small allocation. Zero
    // counts and sizes also answer null, which nvn_alloc_record treats like running out of memory.
    if (count == 0 || size == 0 || count > (SIZE_MAX - sizeof(RecordHead)) / size) return nullptr;
    RecordHead* h = static_cast<RecordHead*>(calloc(1, sizeof(RecordHead) + count * size));
    if (!h) return nullptr;
    std::lock_guard<std::mutex> g(g_records_lock);
    // New records go in right behind the sentinel. The list is circular, so this also works when
    // g_records.next is the sentinel itself.
    h->prev = &g_records;
    h->next = g_records.next;
    g_records.next->prev = h;
    g_records.next = h;
    // Callers get the memory just past the header; nvn_free_record steps back by one header to
    // find it again.
    return h + 1;
}

void* nvn_alloc_record(size_t size, const char* what) {
    void* p = nvn_try_alloc_records(1, size);
    if (!p) {
        char msg[128];
        snprintf(msg, sizeof msg, "nvn: out of host memory for %s", what);
        rt_fatal_msg(msg);
        rt_fatal_trace();
    }
    return p;
}

void nvn_free_record(void* record) {
    if (!record) return;
    // Only valid for pointers from the two allocators above, since any other has no header in
    // front of it.
    RecordHead* h = static_cast<RecordHead*>(record) - 1;
    {
        std::lock_guard<std::mutex> g(g_records_lock);
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    // The block is already out of the list, so it can be freed without holding the lock.
    free(h);
}

// At a reboot the game's objects are gone with its memory, finalized or not (windows and
// descriptor pools have no host-side finalize at all): their records go too.
void nvn_records_reset() {
    std::lock_guard<std::mutex> g(g_records_lock);
    for (RecordHead* h = g_records.next; h != &g_records;) {
        // The link is read before the free, because it lives in the block being released.
        RecordHead* next = h->next;
        free(h);
        h = next;
    }
    // Makes the list empty again; otherwise the next allocation would link itself to freed blocks.
    g_records.prev = g_records.next = &g_records;
}
RT_RESET(nvn_records_reset, RESET_NVN_RECORDS);

HLE_IMPL("nvnMemoryPoolBuilderSetDefaults", hle_nvnMemoryPoolBuilderSetDefaults);
HLE_IMPL("nvnMemoryPoolBuilderSetDevice", hle_nvnMemoryPoolBuilderSetDevice);
HLE_IMPL("nvnMemoryPoolBuilderSetFlags", hle_nvnMemoryPoolBuilderSetFlags);
HLE_IMPL("nvnMemoryPoolBuilderSetStorage", hle_nvnMemoryPoolBuilderSetStorage);
HLE_IMPL("nvnMemoryPoolBuilderGetDevice", hle_nvnMemoryPoolBuilderGetDevice);
HLE_IMPL("nvnMemoryPoolBuilderGetFlags", hle_nvnMemoryPoolBuilderGetFlags);
HLE_IMPL("nvnMemoryPoolBuilderGetMemory", hle_nvnMemoryPoolBuilderGetMemory);
HLE_IMPL("nvnMemoryPoolBuilderGetSize", hle_nvnMemoryPoolBuilderGetSize);
HLE_IMPL("nvnMemoryPoolInitialize", hle_nvnMemoryPoolInitialize);
HLE_IMPL("nvnMemoryPoolFinalize", hle_nvnMemoryPoolFinalize);
// Mapping needs no work of its own: the pool's storage is already memory the game can address, so
// this shares the address getter.
HLE_IMPL("nvnMemoryPoolMap", hle_nvnMemoryPoolGetBufferAddress);
HLE_IMPL("nvnMemoryPoolGetBufferAddress", hle_nvnMemoryPoolGetBufferAddress);
HLE_IMPL("nvnMemoryPoolGetSize", hle_nvnMemoryPoolGetSize);
HLE_IMPL("nvnMemoryPoolGetFlags", hle_nvnMemoryPoolGetFlags);
HLE_IMPL("nvnMemoryPoolFlushMappedRange", hle_nvnMemoryPoolFlushMappedRange);
HLE_IMPL("nvnMemoryPoolInvalidateMappedRange", nvn_nothing);
HLE_IMPL("nvnMemoryPoolSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnMemoryPoolMapVirtual", nvn_answer_one);

HLE_IMPL("nvnBufferBuilderSetDevice", hle_nvnBufferBuilderSetDevice);
HLE_IMPL("nvnBufferBuilderSetDefaults", hle_nvnBufferBuilderSetDefaults);
HLE_IMPL("nvnBufferBuilderSetStorage", hle_nvnBufferBuilderSetStorage);
HLE_IMPL("nvnBufferBuilderGetDevice", hle_nvnBufferBuilderGetDevice);
HLE_IMPL("nvnBufferBuilderGetMemoryPool", hle_nvnBufferBuilderGetMemoryPool);
HLE_IMPL("nvnBufferBuilderGetMemoryOffset", hle_nvnBufferBuilderGetMemoryOffset);
HLE_IMPL("nvnBufferBuilderGetSize", hle_nvnBufferBuilderGetSize);
HLE_IMPL("nvnBufferInitialize", hle_nvnBufferInitialize);
HLE_IMPL("nvnBufferMap", hle_nvnBufferGetAddress);
HLE_IMPL("nvnBufferGetAddress", hle_nvnBufferGetAddress);
HLE_IMPL("nvnBufferGetMemoryPool", hle_nvnBufferGetMemoryPool);
HLE_IMPL("nvnBufferGetMemoryOffset", hle_nvnBufferGetMemoryOffset);
HLE_IMPL("nvnBufferGetSize", hle_nvnBufferGetSize);
HLE_IMPL("nvnBufferGetDebugID", hle_nvnBufferGetDebugID);
HLE_IMPL("nvnBufferFlushMappedRange", hle_nvnBufferFlushMappedRange);
// A buffer owns no host record, so there is nothing to release here.
HLE_IMPL("nvnBufferFinalize", nvn_nothing);
HLE_IMPL("nvnBufferSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnBufferInvalidateMappedRange", nvn_nothing);
