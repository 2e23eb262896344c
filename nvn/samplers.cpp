// NVN samplers, texture pools and sampler pools, and the registration of textures, images and
// samplers into pool slots. Every pool is also listed in one of two process-wide lists, so that a
// dying texture can be removed from every slot that still names it.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

// These handlers answer the game's sampler and descriptor-pool calls. A game object holds the
// address of a host record in its first word, and builder settings are copied into that record at
// initialization, so the builder can be reused afterwards. Pool initialization sizes a slot array
// and lists the pool; registration then copies a sampler into a slot, or points a slot at a
// texture and counts that use on the texture. The texture pool lists, slots and per-texture counts
// are shared with code elsewhere that reaches them through the visit and listing functions, which
// take no lock themselves, so callers bracket them with nvn_pool_lock and nvn_pool_unlock.
#define LOG_AREA "[nvn] "

namespace {

// The program's fields in the game's sampler builder.
struct SamplerBuilder {
    // This struct lies over the game's own bytes, so field order and widths are fixed: device
    // takes 8 bytes, the eight byte fields reach 16, the four floats reach 32, and the border
    // colour ends at 48.
    u64 device;
    u8 min_filter, mag_filter;
    u8 wrap_s, wrap_t, wrap_r;
    u8 compare_mode, compare_func;
    u8 reduction_filter;
    float min_lod, max_lod, lod_bias, max_anisotropy;
    u8 border_color[16];
};
static_assert(sizeof(SamplerBuilder) == 48);

// The game's texture-pool or sampler-pool object: the record, then what the getters answer.
struct PoolObject {
    // The host record's address must stay the first field, since nvn_find_pool reads just the
    // first 8 bytes of the object.
    u64 record;
    u64 memory_pool;
    u64 offset;
    // This is the count the game asked for, which can be larger than the record's slot_count when
    // the memory or the host could not hold that many.
    i32 count;
};

// Enum values that are not zero by default are named here; nvnSamplerBuilderSetDefaults leaves the
// rest of the builder zeroed.
constexpr u32 SAMPLER_WRAP_DEFAULT = 1, SAMPLER_COMPARE_FUNC_DEFAULT = 4;
constexpr float SAMPLER_MAX_LOD_DEFAULT = 1000.0f;
constexpr int DEAD_SLOT_LOG_MAX = 8;

// Guards both pool lists, the unlisted pools, and the link between a texture slot and the
// slot_count of the texture it names. It is not recursive, so a thread that holds it must not call
// a handler that takes it.
std::mutex g_pool_lock;
NvnTexturePool* g_texture_pools[NVN_POOL_LIST_SIZE];
NvnTexturePool* g_sampler_pools[NVN_POOL_LIST_SIZE];
// Atomic because nvn_dead_slot_sampled counts without taking the pool lock.
std::atomic<int> g_dead_slot_logs{0};
// Texture pools past the 64 listed ones: kept only so that a dying texture leaves their slots too
// (a slot naming a freed texture would reach freed memory at the next draw).
std::vector<NvnTexturePool*> g_unlisted_texture_pools;

SamplerBuilder* sampler_builder(GuestCpu* cpu, const char* call) {
    return nvn_guest_obj<SamplerBuilder>(cpu->x[0], call);
}
// Reads the record address out of the game's object. The result can be null, and callers test for
// that before using it.
NvnSampler* sampler_record(u64 object, const char* call) {
    return reinterpret_cast<NvnSampler*>(nvn_object_record(object, call));
}

NvnSampler sampler_from(const SamplerBuilder* b) {
    // The record starts zeroed because nvnSamplerCompare compares whole records byte for byte: a
    // field left unset would make two samplers from one builder differ.
    NvnSampler s{};
    s.min_filter = b->min_filter;
    s.mag_filter = b->mag_filter;
    s.wrap_s = b->wrap_s;
    s.wrap_t = b->wrap_t;
    s.wrap_r = b->wrap_r;
    s.compare_mode = b->compare_mode;
    s.compare_func = b->compare_func;
    s.reduction_filter = b->reduction_filter;
    s.min_lod = b->min_lod;
    s.max_lod = b->max_lod;
    s.lod_bias = b->lod_bias;
    s.max_anisotropy = b->max_anisotropy;
    // The colour is moved as 16 raw bytes, so float, signed and unsigned colours keep their exact
    // bits.
    memcpy(s.border_color, b->border_color, 16);
    return s;
}

// ---- Getters shared by builder and sampler: the same shapes from either --------------------------

struct SamplerFields {
    // A common view of both sources with the byte enums widened to 32 bits, the width in which the
    // getters hand them back.
    u32 min_filter, mag_filter, wrap_s, wrap_t, wrap_r, compare_mode, compare_func, reduction_filter;
    float min_lod, max_lod, lod_bias, max_anisotropy;
    // Points into the builder or record it was taken from, so this view must not outlive that
    // source.
    const u8* border_color;
};
// The initializer is positional: its order must match the declaration of SamplerFields. Swapping
// two neighbours of the same type would still compile and would answer the wrong value.
SamplerFields fields_of(const SamplerBuilder* b) {
    return {b->min_filter, b->mag_filter, b->wrap_s, b->wrap_t, b->wrap_r, b->compare_mode, b->compare_func,
            b->reduction_filter, b->min_lod, b->max_lod, b->lod_bias, b->max_anisotropy, b->border_color};
}
SamplerFields fields_of(const NvnSampler* s) {
    return {s->min_filter, s->mag_filter, s->wrap_s, s->wrap_t, s->wrap_r, s->compare_mode, s->compare_func,
            s->reduction_filter, s->min_lod, s->max_lod, s->lod_bias, s->max_anisotropy, s->border_color};
}

// Selects which group of fields a getter answers, so that one switch serves the builder and the
// sampler entry points.
enum SamplerGetter { GET_MIN_MAG, GET_WRAP, GET_LOD_CLAMP, GET_LOD_BIAS, GET_COMPARE, GET_BORDER, GET_ANISO, GET_REDUCTION };

// Writes one group in the form its call expects. Groups of several values go through the pointers
// in x1 to x3, while a single value comes back as the call's result: floats through
// nvn_answer_float and the reduction filter in x0.
void answer_field(GuestCpu* cpu, const SamplerFields& f, SamplerGetter which, const char* call) {
    switch (which) {
        case GET_MIN_MAG:
            nvn_put<u32>(cpu->x[1], f.min_filter, call);
            nvn_put<u32>(cpu->x[2], f.mag_filter, call);
            break;
        case GET_WRAP:
            nvn_put<u32>(cpu->x[1], f.wrap_s, call);
            nvn_put<u32>(cpu->x[2], f.wrap_t, call);
            nvn_put<u32>(cpu->x[3], f.wrap_r, call);
            break;
        case GET_LOD_CLAMP:
            nvn_put<float>(cpu->x[1], f.min_lod, call);
            nvn_put<float>(cpu->x[2], f.max_lod, call);
            break;
        case GET_LOD_BIAS: nvn_answer_float(cpu, f.lod_bias); break;
        case GET_COMPARE:
            nvn_put<u32>(cpu->x[1], f.compare_mode, call);
            nvn_put<u32>(cpu->x[2], f.compare_func, call);
            break;
        case GET_BORDER:
            // memcpy writes straight to a game address, so the 16 bytes are checked first; the
            // other cases leave that to nvn_put.
            nvn_guest_check(cpu->x[1], 16, call);
            memcpy(reinterpret_cast<void*>(cpu->x[1]), f.border_color, 16);
            break;
        case GET_ANISO: nvn_answer_float(cpu, f.max_anisotropy); break;
        // Overwriting x0 is fine at this point, because the object address it held has already
        // been used to build the view.
        case GET_REDUCTION: cpu->x[0] = f.reduction_filter; break;
    }
}

// Defines a handler whose name is the entry with an hle_ prefix; the entry's text is also passed
// on as the call name. The builder is read in place, so a getter sees the latest setter's value.
#define SB_GETTER(entry, which)                                                 \
    int hle_##entry(GuestCpu* cpu) {                                            \
        answer_field(cpu, fields_of(sampler_builder(cpu, #entry)), which, #entry); \
        return 0;                                                               \
    }
// Unlike the builder version this goes through a host record, which may be null. In that case the
// handler returns without writing any output.
#define SAMPLER_GETTER(entry, which)                                            \
    int hle_##entry(GuestCpu* cpu) {                                            \
        const NvnSampler* s = sampler_record(cpu->x[0], #entry);                \
        if (s) answer_field(cpu, fields_of(s), which, #entry);                  \
        return 0;                                                               \
    }

// Each pair of builder and sampler getters shares a selector, so a change to one case in
// answer_field changes both entry points.
SB_GETTER(nvnSamplerBuilderGetMinMagFilter, GET_MIN_MAG)
SB_GETTER(nvnSamplerBuilderGetWrapMode, GET_WRAP)
SB_GETTER(nvnSamplerBuilderGetLodClamp, GET_LOD_CLAMP)
SB_GETTER(nvnSamplerBuilderGetLodBias, GET_LOD_BIAS)
SB_GETTER(nvnSamplerBuilderGetCompare, GET_COMPARE)
SB_GETTER(nvnSamplerBuilderGetBorderColor, GET_BORDER)
SB_GETTER(nvnSamplerBuilderGetMaxAnisotropy, GET_ANISO)
SB_GETTER(nvnSamplerBuilderGetReductionFilter, GET_REDUCTION)
SAMPLER_GETTER(nvnSamplerGetMinMagFilter, GET_MIN_MAG)
SAMPLER_GETTER(nvnSamplerGetWrapMode, GET_WRAP)
SAMPLER_GETTER(nvnSamplerGetLodClamp, GET_LOD_CLAMP)
SAMPLER_GETTER(nvnSamplerGetLodBias, GET_LOD_BIAS)
SAMPLER_GETTER(nvnSamplerGetCompare, GET_COMPARE)
SAMPLER_GETTER(nvnSamplerGetBorderColor, GET_BORDER)
SAMPLER_GETTER(nvnSamplerGetMaxAnisotropy, GET_ANISO)
SAMPLER_GETTER(nvnSamplerGetReductionFilter, GET_REDUCTION)

// ---- Sampler builder setters ------------------------------------------------------------------------

int hle_nvnSamplerBuilderSetDefaults(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetDefaults");
    // The device is saved across the wipe, so calling SetDevice before or after SetDefaults gives
    // the same builder.
    u64 device = b->device;
    *b = SamplerBuilder{};
    b->device = device;
    // The wipe has already set filters, compare mode, reduction filter, minimum LOD, LOD bias and
    // border colour to zero; the lines from here on set the fields whose default is something
    // else.
    b->wrap_s = b->wrap_t = b->wrap_r = SAMPLER_WRAP_DEFAULT;
    b->compare_func = SAMPLER_COMPARE_FUNC_DEFAULT;
    b->max_lod = SAMPLER_MAX_LOD_DEFAULT;
    b->max_anisotropy = 1.0f;
    return 0;
}
int hle_nvnSamplerBuilderSetDevice(GuestCpu* cpu) {
    sampler_builder(cpu, "nvnSamplerBuilderSetDevice")->device = cpu->x[1];
    return 0;
}
int hle_nvnSamplerBuilderGetDevice(GuestCpu* cpu) {
    cpu->x[0] = sampler_builder(cpu, "nvnSamplerBuilderGetDevice")->device;
    return 0;
}
int hle_nvnSamplerBuilderSetMinMagFilter(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetMinMagFilter");
    // Enums arrive in full registers but are stored as single bytes, so the upper bits are
    // dropped: 0x101 would be kept as 1.
    b->min_filter = (u8)cpu->x[1];
    b->mag_filter = (u8)cpu->x[2];
    return 0;
}
int hle_nvnSamplerBuilderSetWrapMode(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetWrapMode");
    b->wrap_s = (u8)cpu->x[1];
    b->wrap_t = (u8)cpu->x[2];
    b->wrap_r = (u8)cpu->x[3];
    return 0;
}
int hle_nvnSamplerBuilderSetLodClamp(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetLodClamp");
    // Float arguments are numbered apart from the integer registers, so the first one is index 0
    // even though x0 holds the builder. The two limits are stored as given, with no check that the
    // minimum is below the maximum.
    b->min_lod = nvn_float_arg(cpu, 0);
    b->max_lod = nvn_float_arg(cpu, 1);
    return 0;
}
int hle_nvnSamplerBuilderSetLodBias(GuestCpu* cpu) {
    sampler_builder(cpu, "nvnSamplerBuilderSetLodBias")->lod_bias = nvn_float_arg(cpu, 0);
    return 0;
}
int hle_nvnSamplerBuilderSetCompare(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetCompare");
    b->compare_mode = (u8)cpu->x[1];
    b->compare_func = (u8)cpu->x[2];
    return 0;
}
int hle_nvnSamplerBuilderSetBorderColor(GuestCpu* cpu) {
    SamplerBuilder* b = sampler_builder(cpu, "nvnSamplerBuilderSetBorderColor");
    // The source is a game pointer, so its 16 bytes are checked before the copy. The float, signed
    // and unsigned entry points all use this handler, which works because nothing is converted.
    nvn_guest_check(cpu->x[1], 16, "nvnSamplerBuilderSetBorderColor");
    memcpy(b->border_color, reinterpret_cast<const void*>(cpu->x[1]), 16);
    return 0;
}
int hle_nvnSamplerBuilderSetMaxAnisotropy(GuestCpu* cpu) {
    sampler_builder(cpu, "nvnSamplerBuilderSetMaxAnisotropy")->max_anisotropy = nvn_float_arg(cpu, 0);
    return 0;
}
int hle_nvnSamplerBuilderSetReductionFilter(GuestCpu* cpu) {
    sampler_builder(cpu, "nvnSamplerBuilderSetReductionFilter")->reduction_filter = (u8)cpu->x[1];
    return 0;
}
int hle_nvnSamplerBuilderGetLodSnap(GuestCpu* cpu) {
    // A constant, because the builder has no field for LOD snap and the matching setter is
    // registered to nvn_nothing.
    nvn_answer_float(cpu, 0.0f);
    return 0;
}

// ---- Sampler ----------------------------------------------------------------------------------------

int hle_nvnSamplerInitialize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnSamplerInitialize");
    const SamplerBuilder* b = nvn_guest_obj<SamplerBuilder>(cpu->x[1], "nvnSamplerInitialize");
    // The settings are copied into a new host record, so later changes to the builder do not reach
    // this sampler.
    NvnSampler* s = static_cast<NvnSampler*>(nvn_alloc_record(sizeof(NvnSampler), "a sampler"));
    *s = sampler_from(b);
    *object = reinterpret_cast<u64>(s);
    // Reports success to the game.
    cpu->x[0] = 1;
    return 0;
}
int hle_nvnSamplerFinalize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnSamplerFinalize");
    // The free and the clearing of the handle sit between the two interpolation hooks; keep both
    // inside the pair when changing this. Sampler pool slots are not touched, since they hold
    // copies of the record and stay valid after it is gone.
    interp_free_begin(1, 0);
    nvn_free_record(reinterpret_cast<NvnSampler*>(*object));
    *object = 0;
    interp_free_end();
    return 0;
}
int hle_nvnSamplerCompare(GuestCpu* cpu) {
    const NvnSampler* a = sampler_record(cpu->x[0], "nvnSamplerCompare");
    const NvnSampler* b = sampler_record(cpu->x[1], "nvnSamplerCompare");
    // With both records present the bytes decide. Otherwise the pointers are compared, which
    // answers 1 when both are null and 0 when just one is.
    cpu->x[0] = a && b ? memcmp(a, b, sizeof(NvnSampler)) == 0 : a == b;
    return 0;
}

// ---- Texture pools and sampler pools ----------------------------------------------------------------

// Slot counts the host cannot hold (a bad count) leave the pool without slots, logged.
void* alloc_slots(i32 count, size_t slot_size) {
    // This test must come before the cast to size_t, which would turn a count of -1 into an
    // enormous one.
    if (count <= 0) return nullptr;
    void* slots = nvn_try_alloc_records((size_t)count, slot_size);
    if (!slots) rt_log(LOG_AREA "no host memory for %d pool slots: the pool has none\n", count);
    return slots;
}

// The slots the pool's memory holds: a count past the descriptors that fit from the offset would
// have the host hold gigabytes for a few kilobytes of the game's.
i32 slots_held(const NvnMemoryPool* mp, u64 offset, i32 count, const char* call) {
    // Without a memory pool, or with an offset at or past its end, nothing fits. Testing the
    // offset first also keeps the unsigned subtraction from wrapping round.
    u64 fit = mp && offset < mp->size ? (mp->size - offset) / NVN_DESCRIPTOR_SIZE : 0;
    // Zero and negative counts pass through unchanged; alloc_slots turns them into a pool without
    // slots.
    if (count <= 0 || (u64)count <= fit) return count;
    RT_LOG_CAPPED(8, LOG_AREA "%s: %d descriptors from offset %#llx do not fit the pool's %llu bytes: %llu slots\n",
                  call, count, (unsigned long long)offset, (unsigned long long)(mp ? mp->size : 0),
                  (unsigned long long)fit);
    // The cast cannot overflow, since fit is smaller than a positive i32 count here. With room for
    // 10 descriptors and a count of 256, the pool gets 10 slots.
    return (i32)fit;
}

// Shared by both kinds of pool, which differ in the list they join and the size of a slot. The
// record is filled in completely before it is listed, so a walker holding the lock never meets a
// half-built pool.
int pool_initialize(GuestCpu* cpu, NvnTexturePool** list, size_t slot_size, const char* call) {
    PoolObject* o = nvn_guest_obj<PoolObject>(cpu->x[0], call);
    u64 memory_pool = cpu->x[1], offset = cpu->x[2];
    i32 count = (i32)cpu->x[3];
    const NvnMemoryPool* mp = reinterpret_cast<const NvnMemoryPool*>(nvn_object_record(memory_pool, call));
    NvnTexturePool* p = static_cast<NvnTexturePool*>(nvn_alloc_record(sizeof(NvnTexturePool), "a descriptor pool"));
    // The base is where the pool's descriptors start in the memory pool's storage. With no memory
    // pool it is just the offset, and the pool ends up with no slots.
    p->base = (mp ? mp->storage : 0) + offset;
    i32 held = slots_held(mp, offset, count, call);
    p->slots = alloc_slots(held, slot_size);
    // Registration checks its index against this number, so it must be 0 when there is no array;
    // otherwise a valid-looking index would go through a null pointer.
    p->slot_count = p->slots ? held : 0;
    *o = PoolObject{reinterpret_cast<u64>(p), memory_pool, offset, count};
    {
        // Finding a free entry and filling it must happen under one lock, or two pools could take
        // the same entry.
        std::lock_guard<std::mutex> g(g_pool_lock);
        u32 i = 0;
        while (i < NVN_POOL_LIST_SIZE && list[i]) i++;
        // When the list is full, a texture pool goes to the overflow vector. A sampler pool does
        // not need that, because its slots hold sampler copies and name no texture that could die.
        if (i < NVN_POOL_LIST_SIZE) list[i] = p;
        else if (list == g_texture_pools) g_unlisted_texture_pools.push_back(p);
    }
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnTexturePoolInitialize(GuestCpu* cpu) {
    return pool_initialize(cpu, g_texture_pools, sizeof(NvnTextureSlot), "nvnTexturePoolInitialize");
}
int hle_nvnSamplerPoolInitialize(GuestCpu* cpu) {
    return pool_initialize(cpu, g_sampler_pools, sizeof(NvnSampler), "nvnSamplerPoolInitialize");
}
int hle_nvnDescPoolGetMemoryPool(GuestCpu* cpu) {
    // Texture and sampler pools are both registered to these three getters, which works because
    // both use PoolObject. They read the game's object directly and do not need the host record.
    cpu->x[0] = nvn_guest_obj<PoolObject>(cpu->x[0], "nvnTexturePoolGetMemoryPool")->memory_pool;
    return 0;
}
int hle_nvnDescPoolGetMemoryOffset(GuestCpu* cpu) {
    cpu->x[0] = nvn_guest_obj<PoolObject>(cpu->x[0], "nvnTexturePoolGetMemoryOffset")->offset;
    return 0;
}
int hle_nvnDescPoolGetSize(GuestCpu* cpu) {
    // The count is sign-extended to the full register, so -1 is answered as 64 set bits. It is the
    // requested count, not the number of slots held.
    cpu->x[0] = (u64)(i64)nvn_guest_obj<PoolObject>(cpu->x[0], "nvnTexturePoolGetSize")->count;
    return 0;
}

NvnTexturePool* desc_pool(u64 object, const char* call) {
    return reinterpret_cast<NvnTexturePool*>(nvn_object_record(object, call));
}

// x0 pool, x1 index, x2 texture object, x3 view or 0.
int register_texture(GuestCpu* cpu) {
    NvnTexturePool* p = desc_pool(cpu->x[0], "nvnTexturePoolRegisterTexture");
    i32 index = (i32)cpu->x[1];
    // A missing pool or an index outside the slots is ignored without an error. Since slot_count
    // is 0 for a pool without slots, this test also protects the array access below.
    if (!p || index < 0 || index >= p->slot_count) return 0;
    NvnTexture* t = reinterpret_cast<NvnTexture*>(nvn_object_record(cpu->x[2], "nvnTexturePoolRegisterTexture"));
    // A zero x3 means the texture is used without a view of its own.
    const NvnViewDesc* v = cpu->x[3] ? nvn_guest_obj<NvnViewDesc>(cpu->x[3], "nvnTexturePoolRegisterTexture") : nullptr;
    NvnTextureSlot& slot = static_cast<NvnTextureSlot*>(p->slots)[index];
    {
        std::lock_guard<std::mutex> g(g_pool_lock);
        // The old texture gives up its use before the new one gains one, so registering the same
        // texture again leaves its count unchanged. The zero test keeps the count from going below
        // zero.
        if (slot.texture && slot.texture->slot_count != 0) slot.texture->slot_count--;
        // A null texture is allowed and simply empties the slot.
        slot.texture = t;
        if (t) t->slot_count++;
        // Tracks one past the highest index ever registered: after indices 2 and 7, used is 8,
        // even though slots between them may be empty.
        if (index >= p->used) p->used = index + 1;
        // Clears the mark of a texture that died in this slot, so nvn_dead_slot_sampled no longer
        // reports it.
        slot.finalized_format = 0;
        // When no view is given the old view bytes stay in the slot, so has_view must be tested
        // before view is read.
        slot.has_view = v != nullptr;
        if (v) slot.view = *v;
    }
    // Tells the back end about a view that reads the texture in a format other than its own. This
    // comes after the lock's scope has closed, so the back end is not called with the pool lock
    // held.
    if (v && t && (v->flags & NVN_VIEW_HAS_FORMAT) && v->format != t->format) nvn_backend().texture_view_format(t, v->format);
    return 0;
}

// The array is untyped in the record, so this cast is right just for pools made by
// nvnSamplerPoolInitialize. Null means no such slot, and both callers then do nothing.
NvnSampler* sampler_slot(u64 pool, i32 index, const char* call) {
    NvnTexturePool* p = desc_pool(pool, call);
    if (!p || index < 0 || index >= p->slot_count) return nullptr;
    return &static_cast<NvnSampler*>(p->slots)[index];
}
int hle_nvnSamplerPoolRegisterSampler(GuestCpu* cpu) {
    NvnSampler* slot = sampler_slot(cpu->x[0], (i32)cpu->x[1], "nvnSamplerPoolRegisterSampler");
    const NvnSampler* s = sampler_record(cpu->x[2], "nvnSamplerPoolRegisterSampler");
    // The sampler is copied by value, so the slot does not follow later changes to the object. A
    // null sampler resets the slot to zeros.
    if (slot) *slot = s ? *s : NvnSampler{};
    return 0;
}
int hle_nvnSamplerPoolRegisterSamplerBuilder(GuestCpu* cpu) {
    NvnSampler* slot = sampler_slot(cpu->x[0], (i32)cpu->x[1], "nvnSamplerPoolRegisterSamplerBuilder");
    // Builds the slot straight from a builder, with no sampler object in between. The builder is
    // not looked at when the slot is invalid.
    if (slot) *slot = sampler_from(nvn_guest_obj<SamplerBuilder>(cpu->x[2], "nvnSamplerPoolRegisterSamplerBuilder"));
    return 0;
}

}  // namespace

// Visits the listed texture pools and then the overflow ones, and stops altogether as soon as the
// callback returns false. It does not lock, because locking again in a thread that already holds
// the mutex would hang.
void nvn_texture_pools_visit(bool (*visit)(NvnTexturePool* pool, void* user), void* user) {
    for (NvnTexturePool* p : g_texture_pools)
        if (p && !visit(p, user)) return;
    for (NvnTexturePool* p : g_unlisted_texture_pools)
        if (!visit(p, user)) return;
}

void nvn_pool_lock() { g_pool_lock.lock(); }
void nvn_pool_unlock() { g_pool_lock.unlock(); }
// Null can mean an unused entry as well as an index past the end. Overflow pools cannot be reached
// this way; nvn_texture_pools_visit covers them.
NvnTexturePool* nvn_texture_pool_listed(u32 i) { return i < NVN_POOL_LIST_SIZE ? g_texture_pools[i] : nullptr; }
NvnTexturePool* nvn_sampler_pool_listed(u32 i) { return i < NVN_POOL_LIST_SIZE ? g_sampler_pools[i] : nullptr; }

// Reports a draw that reads a slot whose texture was finalized. A slot that was merely never
// filled, or was emptied on purpose, has no finalized_format and is passed over.
void nvn_dead_slot_sampled(const NvnTextureSlot* slot, u32 index) {
    if (!slot || slot->texture || !slot->finalized_format) return;
    // fetch_add returns the old value, so n is 1 for the first report. The eighth is the last one
    // printed and says that more will follow unlogged.
    int n = g_dead_slot_logs.fetch_add(1) + 1;
    if (n <= DEAD_SLOT_LOG_MAX)
        rt_log(LOG_AREA "draw samples texture pool slot %u, whose texture (fmt %#x) was finalized: nothing bound%s\n",
               index, (u32)(slot->finalized_format - 1), n == DEAD_SLOT_LOG_MAX ? " (further ones not logged)" : "");
}

// Empties the lists but does not free the pool records or their slots.
void desc_pools_reset() {
    std::lock_guard<std::mutex> g(g_pool_lock);
    memset(g_texture_pools, 0, sizeof g_texture_pools);
    memset(g_sampler_pools, 0, sizeof g_sampler_pools);
    g_unlisted_texture_pools.clear();
}
RT_RESET(desc_pools_reset, RESET_DESC_POOLS);

// The first parameter is unused. For a pool object, the first word is the host record's address; a
// null object answers null.
void* nvn_find_pool(void*, const void* object) {
    return object ? reinterpret_cast<void*>(*static_cast<const u64*>(object)) : nullptr;
}

HLE_IMPL("nvnSamplerBuilderSetDefaults", hle_nvnSamplerBuilderSetDefaults);
HLE_IMPL("nvnSamplerBuilderSetDevice", hle_nvnSamplerBuilderSetDevice);
HLE_IMPL("nvnSamplerBuilderGetDevice", hle_nvnSamplerBuilderGetDevice);
HLE_IMPL("nvnSamplerBuilderSetMinMagFilter", hle_nvnSamplerBuilderSetMinMagFilter);
HLE_IMPL("nvnSamplerBuilderGetMinMagFilter", hle_nvnSamplerBuilderGetMinMagFilter);
HLE_IMPL("nvnSamplerBuilderSetWrapMode", hle_nvnSamplerBuilderSetWrapMode);
HLE_IMPL("nvnSamplerBuilderGetWrapMode", hle_nvnSamplerBuilderGetWrapMode);
HLE_IMPL("nvnSamplerBuilderSetLodClamp", hle_nvnSamplerBuilderSetLodClamp);
HLE_IMPL("nvnSamplerBuilderGetLodClamp", hle_nvnSamplerBuilderGetLodClamp);
HLE_IMPL("nvnSamplerBuilderSetLodBias", hle_nvnSamplerBuilderSetLodBias);
HLE_IMPL("nvnSamplerBuilderGetLodBias", hle_nvnSamplerBuilderGetLodBias);
HLE_IMPL("nvnSamplerBuilderSetCompare", hle_nvnSamplerBuilderSetCompare);
HLE_IMPL("nvnSamplerBuilderGetCompare", hle_nvnSamplerBuilderGetCompare);
HLE_IMPL("nvnSamplerBuilderSetBorderColor", hle_nvnSamplerBuilderSetBorderColor);
// The three border colour variants share one handler because the bytes are stored as they come.
HLE_IMPL("nvnSamplerBuilderSetBorderColori", hle_nvnSamplerBuilderSetBorderColor);
HLE_IMPL("nvnSamplerBuilderSetBorderColorui", hle_nvnSamplerBuilderSetBorderColor);
HLE_IMPL("nvnSamplerBuilderGetBorderColor", hle_nvnSamplerBuilderGetBorderColor);
HLE_IMPL("nvnSamplerBuilderGetBorderColori", hle_nvnSamplerBuilderGetBorderColor);
HLE_IMPL("nvnSamplerBuilderGetBorderColorui", hle_nvnSamplerBuilderGetBorderColor);
HLE_IMPL("nvnSamplerBuilderSetMaxAnisotropy", hle_nvnSamplerBuilderSetMaxAnisotropy);
HLE_IMPL("nvnSamplerBuilderGetMaxAnisotropy", hle_nvnSamplerBuilderGetMaxAnisotropy);
HLE_IMPL("nvnSamplerBuilderSetReductionFilter", hle_nvnSamplerBuilderSetReductionFilter);
HLE_IMPL("nvnSamplerBuilderGetReductionFilter", hle_nvnSamplerBuilderGetReductionFilter);
HLE_IMPL("nvnSamplerBuilderSetLodSnap", nvn_nothing);
HLE_IMPL("nvnSamplerBuilderGetLodSnap", hle_nvnSamplerBuilderGetLodSnap);

HLE_IMPL("nvnSamplerInitialize", hle_nvnSamplerInitialize);
HLE_IMPL("nvnSamplerFinalize", hle_nvnSamplerFinalize);
HLE_IMPL("nvnSamplerGetMinMagFilter", hle_nvnSamplerGetMinMagFilter);
HLE_IMPL("nvnSamplerGetWrapMode", hle_nvnSamplerGetWrapMode);
HLE_IMPL("nvnSamplerGetLodClamp", hle_nvnSamplerGetLodClamp);
HLE_IMPL("nvnSamplerGetLodBias", hle_nvnSamplerGetLodBias);
HLE_IMPL("nvnSamplerGetCompare", hle_nvnSamplerGetCompare);
HLE_IMPL("nvnSamplerGetBorderColor", hle_nvnSamplerGetBorderColor);
HLE_IMPL("nvnSamplerGetBorderColori", hle_nvnSamplerGetBorderColor);
HLE_IMPL("nvnSamplerGetBorderColorui", hle_nvnSamplerGetBorderColor);
HLE_IMPL("nvnSamplerGetMaxAnisotropy", hle_nvnSamplerGetMaxAnisotropy);
HLE_IMPL("nvnSamplerGetReductionFilter", hle_nvnSamplerGetReductionFilter);
HLE_IMPL("nvnSamplerCompare", hle_nvnSamplerCompare);
HLE_IMPL("nvnSamplerSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnSamplerGetDebugID", nvn_nothing);

HLE_IMPL("nvnTexturePoolInitialize", hle_nvnTexturePoolInitialize);
HLE_IMPL("nvnSamplerPoolInitialize", hle_nvnSamplerPoolInitialize);
// Finalizing a pool runs no code of this file, so the pool stays in its list until
// desc_pools_reset.
HLE_IMPL("nvnTexturePoolFinalize", nvn_nothing);
HLE_IMPL("nvnSamplerPoolFinalize", nvn_nothing);
HLE_IMPL("nvnTexturePoolSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnSamplerPoolSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnTexturePoolGetMemoryPool", hle_nvnDescPoolGetMemoryPool);
HLE_IMPL("nvnSamplerPoolGetMemoryPool", hle_nvnDescPoolGetMemoryPool);
HLE_IMPL("nvnTexturePoolGetMemoryOffset", hle_nvnDescPoolGetMemoryOffset);
HLE_IMPL("nvnSamplerPoolGetMemoryOffset", hle_nvnDescPoolGetMemoryOffset);
HLE_IMPL("nvnTexturePoolGetSize", hle_nvnDescPoolGetSize);
HLE_IMPL("nvnSamplerPoolGetSize", hle_nvnDescPoolGetSize);
HLE_IMPL("nvnTexturePoolRegisterTexture", register_texture);
// Images go through the same registration as textures, into the same kind of slot.
HLE_IMPL("nvnTexturePoolRegisterImage", register_texture);
HLE_IMPL("nvnSamplerPoolRegisterSampler", hle_nvnSamplerPoolRegisterSampler);
HLE_IMPL("nvnSamplerPoolRegisterSamplerBuilder", hle_nvnSamplerPoolRegisterSamplerBuilder);
