// The NVN objects over guest memory: memory pools and buffers, textures and views, samplers and
// their pools, programs and windows. Each object with host state keeps its host record's pointer
// in the first word of the game's object; builders, views, buffers and state objects keep their
// fields in the game's object itself.
#pragma once
#include <cstddef>
#include <cstring>

#include "guest/code/cpu.h"
#include "nvn/cmdbuf.h"
#include "nvn/tegra.h"
#include "plat/types.h"

struct TexBackend;

// ---- Memory pools and buffers -----------------------------------------------------------------------

struct NvnMemoryPool {
    u64 storage;
    u64 size;
    u32 flags;
};

// Only the first pools initialised in the process are listed for nvn_pool_flags_at.
constexpr u32 NVN_POOLS_LISTED = 256;
constexpr u32 NVN_POOL_NOT_LISTED = 0xFFFFFFFF;

// The flags of the newest listed pool whose range holds the address, or 0xFFFFFFFF.
u32 nvn_pool_flags_at(u64 addr);
// Bytes from the address to the end of the newest listed pool holding it; 0 when none does.
u64 nvn_pool_bytes_from(u64 addr);
// Every buffer and texture takes the next debug id (from 1).
u64 nvn_next_debug_id();

// ---- Textures ---------------------------------------------------------------------------------------

// Texture flags this module interprets.
constexpr u32 NVN_TEXTURE_FLAG_VIDEO = 0x2;
constexpr u32 NVN_TEXTURE_FLAG_LINEAR = 0x10;
// Targets that shape a texture's layout.
enum : u32 {
    NVN_TARGET_1D = 0,
    NVN_TARGET_2D = 1,
    NVN_TARGET_3D = 2,
    NVN_TARGET_1D_ARRAY = 3,
    NVN_TARGET_2D_ARRAY = 4,
    NVN_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TARGET_CUBEMAP = 8,
    NVN_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TARGET_BUFFER = 10,
};
constexpr u32 NVN_CUBE_FACES = 6;

struct NvnTexture {
    TegraLayout layout;  // first: a texture record is also its layout
    u32 target;
    u32 format;
    u32 flags;
    u32 width, height, depth;  // as the builder gave them, not shaped by the target
    u32 levels;
    u32 samples;
    u32 depth_stencil_mode;
    u8 swizzle[4];
    u64 stride;
    u64 address;  // 0 without a pool
    NvnMemoryPool* pool;
    u64 pool_object;
    u64 offset;
    TexBackend* backend;
    u64 debug_id;
    i32 slot_count;  // texture-pool slots naming it; under g_pool_lock
    char debug_label[64];
    // The pool's range when the texture was made: texel writes never leave it.
    u64 pool_storage, pool_size;
};

// The game's texture view as the program keeps it (the first 28 of its 40 bytes).
struct NvnViewDesc {
    u32 flags;  // NVN_VIEW_HAS_*
    u16 base_level, level_count;
    u16 base_layer, layer_count;
    u32 format;
    u32 target;
    u32 depth_stencil_mode;
    u8 swizzle[4];
};
static_assert(sizeof(NvnViewDesc) == NVN_VIEW_DESC_SIZE);
enum : u32 {
    NVN_VIEW_HAS_LEVELS = 1u << 0,
    NVN_VIEW_HAS_LAYERS = 1u << 1,
    NVN_VIEW_HAS_FORMAT = 1u << 2,
    NVN_VIEW_HAS_SWIZZLE = 1u << 3,
    NVN_VIEW_HAS_DS_MODE = 1u << 4,
    NVN_VIEW_HAS_TARGET = 1u << 5,
};
constexpr u32 NVN_VIEW_OBJECT_SIZE = 40;

// Builds a layout from the game's texture builder object (L zeroed or fresh).
void builder_layout(u64 builder, TegraLayout* l);
// Empties the pool slots naming the texture, releases the texture cache's state and frees it.
void nvn_texture_destroy(NvnTexture* t);
// Texture-pool slots looked at so far by the finalizations of textures that pools named.
u64 nvn_pool_slots_scanned();
// The format of an initialized texture's host record.
u32 nvn_texture_format(const NvnTexture* tex);
// The texel write of both WriteTexels entry points: x0 texture, x1 view, x2 region, x3 data.
void write_texels(GuestCpu* cpu, u64 row_stride, u64 image_stride);

// ---- Samplers, texture pools and sampler pools ------------------------------------------------------

struct NvnSampler {
    u32 min_filter, mag_filter;
    u32 wrap_s, wrap_t, wrap_r;
    u32 compare_mode, compare_func;
    u32 reduction_filter;
    float min_lod, max_lod, lod_bias, max_anisotropy;
    u8 border_color[16];
    u64 vk_sampler;  // 0: the texture cache keeps Vulkan samplers by state, not in records
};
static_assert(sizeof(NvnSampler) == 72);

struct NvnTextureSlot {
    NvnTexture* texture;  // null when empty; under g_pool_lock
    NvnViewDesc view;
    u8 has_view;
    i32 finalized_format;  // format + 1 of the texture this slot named when it was finalized
};

struct NvnTexturePool {
    u64 base;
    i32 slot_count;
    void* slots;  // NvnTextureSlot[] or NvnSampler[]
    i32 used = 0;  // texture pools: 1 + the highest slot a texture was registered in; under g_pool_lock
};
// Bytes of the pool's memory one texture or sampler descriptor takes on the console.
constexpr u64 NVN_DESCRIPTOR_SIZE = 32;

constexpr u32 NVN_POOL_LIST_SIZE = 64;

// Both lists, the texture-pool slot pointers and the textures' slot counts.
void nvn_pool_lock();
void nvn_pool_unlock();
// Visits the listed texture pools in list order, then those past the list, while `visit` answers
// true. Caller holds the pool lock.
void nvn_texture_pools_visit(bool (*visit)(NvnTexturePool* pool, void* user), void* user);
// Listed texture pool i (0..63), or null.
NvnTexturePool* nvn_texture_pool_listed(u32 i);
NvnTexturePool* nvn_sampler_pool_listed(u32 i);
// Logs (capped) a draw that samples a slot whose texture was finalized.
void nvn_dead_slot_sampled(const NvnTextureSlot* slot, u32 index);
// Forgets every listed pool (reset hook).
void desc_pools_reset();
// The object's host record, or null for a null object.
void* nvn_find_pool(void* unused, const void* object);

// ---- Programs ---------------------------------------------------------------------------------------

constexpr u32 NVN_PROGRAM_STAGES = 6;
// The bytes of code the draw path reads for a stage whose code size is 0.
constexpr u32 NVN_STAGE_CODE_UNSTATED = 0x10000;
enum : u32 { NVN_STAGE_VERTEX = 0, NVN_STAGE_FRAGMENT = 1, NVN_STAGE_COMPUTE = 5 };

struct NvnProgramStage {
    u32 stage;
    u64 data;
    u64 control;
    u32 code_size;    // the word at control + 0x700
    u32 second_size;  // the word at control + 0x6fc
};

// The shader hash and the draw path read stage entries at these offsets.
static_assert(sizeof(NvnProgramStage) == 32);
static_assert(offsetof(NvnProgramStage, data) == 8 && offsetof(NvnProgramStage, code_size) == 24 &&
              offsetof(NvnProgramStage, second_size) == 28);

struct NvnProgram {
    NvnProgramStage stages[NVN_PROGRAM_STAGES];
    u32 stage_mask;
};

// ---- Windows ----------------------------------------------------------------------------------------

constexpr u32 NVN_WINDOW_MAX_TEXTURES = 8;

struct NvnWindow {
    u64 textures[NVN_WINDOW_MAX_TEXTURES];  // the game's texture objects
    i32 texture_count;
    i32 active_count;
    i32 present_interval;
    i32 next_index;
    i32 crop[4];
};

// ---- Shared by the entry points of these objects ----------------------------------------------------

// The game's object at x0 (or any guest address), checked to lie in guest memory.
template <typename T>
inline T* nvn_guest_obj(u64 addr, const char* call) {
    nvn_guest_check(addr, sizeof(T), call);
    return reinterpret_cast<T*>(addr);
}
// An answer written through a pointer the game handed in.
template <typename T>
inline void nvn_put(u64 where, T v, const char* call) {
    nvn_guest_check(where, sizeof(T), call);
    memcpy(reinterpret_cast<void*>(where), &v, sizeof(T));
}
// A float answer: v0 is cleared, then its low 32 bits hold the value.
inline void nvn_answer_float(GuestCpu* cpu, float f) {
    memset(cpu->v[0], 0, 16);
    memcpy(cpu->v[0], &f, 4);
}
inline float nvn_float_arg(const GuestCpu* cpu, int i) {
    float f;
    memcpy(&f, cpu->v[i], 4);
    return f;
}
// Entry points that answer fixed values or do nothing.
int nvn_answer_zero(GuestCpu* cpu);
int nvn_answer_one(GuestCpu* cpu);
int nvn_nothing(GuestCpu* cpu);

// hle_<entry> storing x1 (cut to `type`) into a field, or answering a field in x0, of the object
// that `object(cpu, call)` returns.
#define NVN_FIELD_SET(entry, object, field, type)    \
    int hle_##entry(GuestCpu* cpu) {                 \
        object(cpu, #entry)->field = (type)cpu->x[1]; \
        return 0;                                    \
    }
#define NVN_FIELD_GET(entry, object, field)     \
    int hle_##entry(GuestCpu* cpu) {            \
        cpu->x[0] = object(cpu, #entry)->field; \
        return 0;                               \
    }

// A host record allocated zeroed; fatal when the host is out of memory. Every record the game's
// NVN objects own is listed, so a reboot frees what the torn-down game never finalized.
void* nvn_alloc_record(size_t size, const char* what);
// As nvn_alloc_record for count elements, but null (nothing allocated) when the host cannot hold
// them.
void* nvn_try_alloc_records(size_t count, size_t size);
// Frees a record of either allocator (null: nothing).
void nvn_free_record(void* record);
