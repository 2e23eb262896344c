// NVN texture builders, textures and views. A texture's host record starts with its block-linear
// layout and is its identity for the whole renderer; its texels stay in the game's memory pool.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

// Answers the game's texture-builder, texture and texture-view calls, taking arguments from the
// guest registers and giving results back in x0 or through guest pointers. Builders and views are
// plain structs in the game's own memory; nvnTextureInitialize copies a builder into a host
// record, works out its layout and address, and stores the record's pointer in the game's object.
// Later texture calls turn that object back into the record, and texel writes go on to
// write_texels. Finalizing clears the game's pointer first, then the record is removed from the
// texture-pool slots naming it, reported to the backend and freed, in that order.
#define LOG_AREA "[nvn] "

namespace {

// The program's fields in the game's texture builder.
struct TextureBuilder {
    u64 device;
    u32 flags;
    u32 target;
    // What height and depth mean depends on the target: height is the layer count of a 1D array,
    // and depth is slices for 3D but layers for the other array targets. shape_by_target sorts
    // this out.
    u32 width, height, depth;
    u32 levels;
    u32 format;
    u32 samples;
    u8 swizzle[4];
    u32 depth_stencil_mode;
    // Bytes from one row to the next; sizes and copies use it only for textures with the linear
    // flag.
    u64 stride;
    // The guest address of the pool object, not its host record. It is resolved when a texture is
    // initialized, not when it is set.
    u64 pool;
    u64 offset;
    u64 packaged_data;
    // The 64-bit word read from the game's layout, not a pointer to it; 0 means none was given.
    u64 packaged_layout;
    u32 gl_name;
};
// The struct is laid straight over guest memory, so its size must match the fields the game's
// object holds. The fields take 92 bytes, which the 8-byte alignment of the u64 members rounds up
// to 96.
static_assert(sizeof(TextureBuilder) == 96);

// Block-linear storage starts on a whole 512-byte GOB.
constexpr u32 STORAGE_ALIGN_BLOCK_LINEAR = 512, STORAGE_ALIGN_LINEAR = 32;
constexpr u32 PACKAGED_LOG_MAX = 4000;
constexpr int EMPTIED_LOG_MAX = 8;
// Characters kept of a label, without the terminator, so debug_label needs room for one more.
constexpr u32 LABEL_MAX = 63;

// Counts textures finalized while still in a slot, and goes on counting after the logging has
// stopped.
std::atomic<int> g_emptied_logs{0};
// A running total over all pools and textures, read through nvn_pool_slots_scanned. Relaxed order
// is enough because no other data is published through it.
std::atomic<u64> g_slots_scanned{0};
std::atomic<u32> g_packaged_logs{0};

TextureBuilder* tex_builder(GuestCpu* cpu, const char* call) {
    return nvn_guest_obj<TextureBuilder>(cpu->x[0], call);
}
// The result can be null; the callers here check for that before they use it.
NvnTexture* tex_record(u64 object, const char* call) {
    return reinterpret_cast<NvnTexture*>(nvn_object_record(object, call));
}
NvnViewDesc* view_of(GuestCpu* cpu, const char* call) { return nvn_guest_obj<NvnViewDesc>(cpu->x[0], call); }

bool is_linear(u32 flags) { return flags & NVN_TEXTURE_FLAG_LINEAR; }

// Layout height, depth and layers by target.
void shape_by_target(const TextureBuilder* b, TegraLayout* l) {
    // Start from a plain 2D shape, so that the cases below change only what differs.
    l->height = b->height;
    l->depth = 1;
    l->layers = 1;
    // A 1D array of width 256 and height 10 becomes height 1 with 10 layers; a 2D array of depth 6
    // becomes depth 1 with 6 layers. Only a 3D target keeps more than one slice, which
    // write_texels relies on to tell slices from layers.
    switch (b->target) {
        case NVN_TARGET_1D: l->height = 1; break;
        case NVN_TARGET_3D: l->depth = b->depth; break;
        case NVN_TARGET_1D_ARRAY:
            l->height = 1;
            l->layers = b->height;
            break;
        case NVN_TARGET_2D_ARRAY:
        case NVN_TARGET_2D_MULTISAMPLE_ARRAY:
        // Depth is taken as the layer count as it stands, for cube arrays too: it is not
        // multiplied by the number of faces.
        case NVN_TARGET_CUBEMAP_ARRAY: l->layers = b->depth; break;
        // A single cube always has its faces as layers, whatever depth the builder holds.
        case NVN_TARGET_CUBEMAP: l->layers = NVN_CUBE_FACES; break;
        default: break;
    }
    // An array target with a count of 0 still gets one layer, as the layout requires at least 1.
    if (!l->layers) l->layers = 1;
}

// The one path from builder to layout, shared by the size query, texture creation and
// builder_layout, so that they agree on block shape and level count. The steps are ordered: the
// full mip chain depends on width, height and depth, and tegra_layout_init needs those and the
// format.
void builder_layout_of(const TextureBuilder* b, TegraLayout* l) {
    l->format = nvn_format_info(b->format);
    l->width = b->width;
    shape_by_target(b, l);
    // A count past the full mip chain names levels no texture has; the storage-size loops and the
    // uploads would walk every one of them.
    l->levels = std::clamp(b->levels, 1u, tegra_full_levels(l));
    tegra_layout_init(l);
    u64 p = b->packaged_layout;
    // The packaged block height has to be applied after tegra_layout_init, which would otherwise
    // overwrite it. Only the low 32 bits are compared: a word of 4 gives blocks of 16 GOBs, or 128
    // rows, while a low half above 5 leaves the computed height alone. Block depth is never taken
    // from the word.
    if (p && (u32)p <= TEGRA_MAX_BLOCK_HEIGHT) l->block_height = (u32)p;
    // The counter comes last in the condition, so it moves only while the variable is set and a
    // packaged layout is present.
    if (p && getenv("YQVUZURA_LOG_PACKAGED") && g_packaged_logs.fetch_add(1) < PACKAGED_LOG_MAX)
        rt_log(LOG_AREA "packaged layout %016llx fmt %#x %ux%u lv %u -> default bh %u\n", (unsigned long long)p,
               b->format, l->width, l->height, l->levels, l->block_height);
}

// Picks one of three rules, with the buffer target tested first, so a buffer is sized by its width
// even when the linear flag is set. 1024 elements of 4 bytes need 4096 bytes.
u64 builder_storage_size(const TextureBuilder* b) {
    if (b->target == NVN_TARGET_BUFFER) return (u64)b->width * nvn_format_info(b->format)->bytes_per_block;
    if (is_linear(b->flags)) {
        u64 size;
        // A linear texture needs height times stride: 720 rows of 5120 bytes make 3686400. If the
        // product overflows, the answer is the largest 64-bit value rather than a small wrapped
        // one that would look as if it fitted.
        return __builtin_mul_overflow((u64)b->height, b->stride, &size) ? ~0ull : size;
    }
    TegraLayout l{};
    builder_layout_of(b, &l);
    return tegra_total_size(&l);
}

// ---- Texture builder: plain fields ------------------------------------------------------------------

#define TB_SET(entry, field, type) NVN_FIELD_SET(entry, tex_builder, field, type)
#define TB_GET(entry, field) NVN_FIELD_GET(entry, tex_builder, field)

// These calls each move one field. Those that touch several fields, convert values or read through
// a guest pointer are written out below.
TB_SET(nvnTextureBuilderSetDevice, device, u64)
TB_SET(nvnTextureBuilderSetFlags, flags, u32)
TB_SET(nvnTextureBuilderSetTarget, target, u32)
TB_SET(nvnTextureBuilderSetWidth, width, u32)
TB_SET(nvnTextureBuilderSetHeight, height, u32)
TB_SET(nvnTextureBuilderSetDepth, depth, u32)
TB_SET(nvnTextureBuilderSetLevels, levels, u32)
TB_SET(nvnTextureBuilderSetFormat, format, u32)
TB_SET(nvnTextureBuilderSetSamples, samples, u32)
TB_SET(nvnTextureBuilderSetDepthStencilMode, depth_stencil_mode, u32)
TB_SET(nvnTextureBuilderSetStride, stride, u64)
TB_SET(nvnTextureBuilderSetPackagedTextureData, packaged_data, u64)
TB_SET(nvnTextureBuilderSetGLTextureName, gl_name, u32)
TB_GET(nvnTextureBuilderGetDevice, device)
TB_GET(nvnTextureBuilderGetFlags, flags)
TB_GET(nvnTextureBuilderGetTarget, target)
TB_GET(nvnTextureBuilderGetWidth, width)
TB_GET(nvnTextureBuilderGetHeight, height)
TB_GET(nvnTextureBuilderGetDepth, depth)
TB_GET(nvnTextureBuilderGetLevels, levels)
TB_GET(nvnTextureBuilderGetFormat, format)
TB_GET(nvnTextureBuilderGetSamples, samples)
TB_GET(nvnTextureBuilderGetDepthStencilMode, depth_stencil_mode)
TB_GET(nvnTextureBuilderGetStride, stride)
TB_GET(nvnTextureBuilderGetMemoryPool, pool)
TB_GET(nvnTextureBuilderGetMemoryOffset, offset)
TB_GET(nvnTextureBuilderGetPackagedTextureData, packaged_data)
TB_GET(nvnTextureBuilderGetGLTextureName, gl_name)

int hle_nvnTextureBuilderSetDefaults(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetDefaults");
    // Read before the whole struct is cleared, because the device is the one setting that survives
    // a reset to defaults.
    u64 device = b->device;
    *b = TextureBuilder{};
    b->device = device;
    b->target = NVN_TARGET_2D;
    // Clearing leaves these at 0, so they are raised to 1 to make a fresh builder describe a valid
    // one-texel texture.
    b->width = b->height = b->depth = 1;
    b->levels = 1;
    const u8 identity[4] = {2, 3, 4, 5};
    memcpy(b->swizzle, identity, 4);
    return 0;
}
int hle_nvnTextureBuilderSetSwizzle(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetSwizzle");
    // The four channel selectors arrive in x1 to x4 and are narrowed to a byte each.
    for (int i = 0; i < 4; i++) b->swizzle[i] = (u8)cpu->x[1 + i];
    return 0;
}
int hle_nvnTextureBuilderGetSwizzle(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderGetSwizzle");
    // Here x1 to x4 are guest addresses, and each stored byte is widened to the 32-bit value
    // written there.
    for (int i = 0; i < 4; i++) nvn_put<u32>(cpu->x[1 + i], b->swizzle[i], "nvnTextureBuilderGetSwizzle");
    return 0;
}
int hle_nvnTextureBuilderSetStorage(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetStorage");
    // Both values are only recorded. The address is worked out in nvnTextureInitialize, so a
    // builder can be moved to another pool or offset between textures.
    b->pool = cpu->x[1];
    b->offset = cpu->x[2];
    return 0;
}
int hle_nvnTextureBuilderSetPackagedTextureLayout(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetPackagedTextureLayout");
    // The word is read now, so later changes to the game's layout object do not affect this
    // builder. A null pointer drops an earlier layout and brings back the computed block height.
    b->packaged_layout = cpu->x[1] ? *nvn_guest_obj<u64>(cpu->x[1], "nvnTextureBuilderSetPackagedTextureLayout") : 0;
    return 0;
}
int hle_nvnTextureBuilderSetSize1D(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetSize1D");
    b->width = (u32)cpu->x[1];
    // The unused dimensions are reset, or a builder reused after a larger size would carry its old
    // height and depth into the next texture.
    b->height = b->depth = 1;
    return 0;
}
int hle_nvnTextureBuilderSetSize2D(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetSize2D");
    b->width = (u32)cpu->x[1];
    b->height = (u32)cpu->x[2];
    b->depth = 1;
    return 0;
}
int hle_nvnTextureBuilderSetSize3D(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderSetSize3D");
    b->width = (u32)cpu->x[1];
    b->height = (u32)cpu->x[2];
    // Stored as given and interpreted later by target, so the game may set size and target in
    // either order.
    b->depth = (u32)cpu->x[3];
    return 0;
}
int hle_nvnTextureBuilderGetStorageSize(GuestCpu* cpu) {
    // x0 is both the builder's address and the result; the builder is read before the answer
    // overwrites it.
    cpu->x[0] = builder_storage_size(tex_builder(cpu, "nvnTextureBuilderGetStorageSize"));
    return 0;
}
int hle_nvnTextureBuilderGetStorageAlignment(GuestCpu* cpu) {
    TextureBuilder* b = tex_builder(cpu, "nvnTextureBuilderGetStorageAlignment");
    // Buffers take the smaller alignment even without the linear flag, since they have no GOBs to
    // align.
    cpu->x[0] = is_linear(b->flags) || b->target == NVN_TARGET_BUFFER ? STORAGE_ALIGN_LINEAR : STORAGE_ALIGN_BLOCK_LINEAR;
    return 0;
}

// ---- Texture ----------------------------------------------------------------------------------------

// A texture whose storage reaches past its pool: logged, since texel writes will refuse it.
void check_in_pool(const NvnTexture* t) {
    // Without a pool record there are no bounds to compare with.
    if (!t->pool) return;
    u64 need = tegra_total_size(&t->layout);
    // The offset is tested first so that the subtraction cannot go below zero, and no sum is
    // formed that could wrap. With a pool of 65536 bytes and an offset of 61440, 4096 bytes
    // remain, so a texture needing 8192 is logged. The texture is still created.
    if (t->offset > t->pool_size || need > t->pool_size - t->offset)
        RT_LOG_CAPPED(16, LOG_AREA "texture %ux%u fmt %#x at offset %llu needs %llu bytes of its %llu-byte pool\n",
                      t->width, t->height, t->format, (unsigned long long)t->offset, (unsigned long long)need,
                      (unsigned long long)t->pool_size);
}

int hle_nvnTextureInitialize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnTextureInitialize");
    // The fields are copied one by one and the builder is not modified, so the game can change it
    // and use it again for the next texture.
    const TextureBuilder* b = nvn_guest_obj<TextureBuilder>(cpu->x[1], "nvnTextureInitialize");
    // The record belongs to the host from here on and is released by nvn_texture_destroy.
    NvnTexture* t = static_cast<NvnTexture*>(nvn_alloc_record(sizeof(NvnTexture), "a texture"));
    t->target = b->target;
    t->flags = b->flags;
    t->width = b->width;
    t->height = b->height;
    // Width, height and depth keep the builder's raw values for the getters; the target's meaning
    // is applied only in t->layout. A 2D array of 6 layers therefore reports depth 6 while its
    // layout has depth 1.
    t->depth = b->depth;
    t->format = b->format;
    t->samples = b->samples;
    memcpy(t->swizzle, b->swizzle, 4);
    t->depth_stencil_mode = b->depth_stencil_mode;
    t->stride = b->stride;
    t->offset = b->offset;
    if (b->pool) {
        t->pool = reinterpret_cast<NvnMemoryPool*>(nvn_object_record(b->pool, "nvnTextureInitialize"));
        // Kept apart from the record because nvnTextureGetMemoryPool must hand the game back its
        // own object.
        t->pool_object = b->pool;
        if (t->pool) {
            // The texture's address is fixed here as pool start plus offset. The pool's start and
            // size are copied beside it, and those copies are what the texel writes check their
            // range against.
            t->address = t->pool->storage + b->offset;
            t->pool_storage = t->pool->storage;
            t->pool_size = t->pool->size;
        }
    }
    builder_layout_of(b, &t->layout);
    // The clamped count, not the builder's: a 256x256 texture asked for 20 levels has a full chain
    // of 9, and nvnTextureGetLevels reports 9.
    t->levels = t->layout.levels;
    t->debug_id = nvn_next_debug_id();
    // Has to follow both the pool fields and the layout, since it compares one with the other.
    check_in_pool(t);
    if (t->flags & NVN_TEXTURE_FLAG_VIDEO)
        rt_log(LOG_AREA "video texture %p: %ux%u fmt %#x flags %#x target %u addr %llx stride %llu\n", (void*)t,
               t->width, t->height, t->format, t->flags, t->target, (unsigned long long)t->address,
               (unsigned long long)t->stride);
    *object = reinterpret_cast<u64>(t);
    // The answer is 1 even when the check above has logged a texture too large for its pool.
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnTextureFinalize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnTextureFinalize");
    // The pointer is taken before the game's object is zeroed. Finalizing the same object again
    // then finds 0 and returns without a second destroy.
    NvnTexture* t = reinterpret_cast<NvnTexture*>(*object);
    *object = 0;
    if (!t) return 0;
    // When rq_on() holds, the destroy is handed to rq_destroy_texture; otherwise it runs right
    // here, before the call returns.
    if (rq_on()) {
        rq_destroy_texture(t);
    } else {
        // This object lives to the end of the branch, so it is in force for the whole of the
        // destroy call.
        RqDirect direct(true);
        nvn_texture_destroy(t);
    }
    return 0;
}

int hle_nvnTextureSetDebugLabel(GuestCpu* cpu) {
    NvnTexture* t = tex_record(cpu->x[0], "nvnTextureSetDebugLabel");
    u64 label = cpu->x[1];
    if (!t || !label) return 0;
    size_t n = 0;
    // Read byte by byte so a label at the end of guest memory is never read past.
    while (n < LABEL_MAX && nvn_guest_span_ok(label + n, 1) && reinterpret_cast<const char*>(label)[n]) n++;
    // n is at most LABEL_MAX, so a longer label is cut and the terminator still lands at index 63
    // at the latest. An empty label clears the earlier one.
    memcpy(t->debug_label, reinterpret_cast<const char*>(label), n);
    t->debug_label[n] = 0;
    return 0;
}

// Builds a getter whose expression may use t freely, as it is evaluated only when the record was
// found; otherwise the game gets 0.
#define TX_GET(entry, expr)                                       \
    int hle_##entry(GuestCpu* cpu) {                              \
        const NvnTexture* t = tex_record(cpu->x[0], #entry);      \
        cpu->x[0] = t ? (u64)(expr) : 0;                          \
        return 0;                                                 \
    }
TX_GET(nvnTextureGetFlags, t->flags)
TX_GET(nvnTextureGetTarget, t->target)
TX_GET(nvnTextureGetWidth, t->width)
TX_GET(nvnTextureGetHeight, t->height)
TX_GET(nvnTextureGetDepth, t->depth)
TX_GET(nvnTextureGetLevels, t->levels)
TX_GET(nvnTextureGetFormat, t->format)
TX_GET(nvnTextureGetSamples, t->samples)
TX_GET(nvnTextureGetDepthStencilMode, t->depth_stencil_mode)
TX_GET(nvnTextureGetStride, t->stride)
TX_GET(nvnTextureGetMemoryPool, t->pool_object)
TX_GET(nvnTextureGetMemoryOffset, t->offset)
TX_GET(nvnTextureGetDebugID, t->debug_id)
TX_GET(nvnTextureGetTextureAddress, t->address)
TX_GET(nvnTextureGetStorageSize, tegra_total_size(&t->layout))

int hle_nvnTextureGetSwizzle(GuestCpu* cpu) {
    const NvnTexture* t = tex_record(cpu->x[0], "nvnTextureGetSwizzle");
    // All four outputs are written even when there is no record, so the game reads zeros and not
    // whatever its variables held before.
    for (int i = 0; i < 4; i++) nvn_put<u32>(cpu->x[1 + i], t ? t->swizzle[i] : 0, "nvnTextureGetSwizzle");
    return 0;
}
int hle_nvnTextureCompare(GuestCpu* cpu) {
    // Compares the two object addresses, not the textures' contents: two textures built alike are
    // still different.
    cpu->x[0] = cpu->x[0] == cpu->x[1];
    return 0;
}
int hle_nvnTextureWriteTexels(GuestCpu* cpu) {
    // Zero strides mean tightly packed data, and the write derives them from the region. For 64x64
    // texels in 4x4 blocks of 8 bytes, a row is 16 blocks or 128 bytes and an image is 16 such
    // rows, 2048 bytes.
    write_texels(cpu, 0, 0);
    return 0;
}
int hle_nvnTextureWriteTexelsStrided(GuestCpu* cpu) {
    // x4 is the row stride and x5 the image stride, both in bytes. Either may be 0 on its own and
    // is then derived as for packed data.
    write_texels(cpu, cpu->x[4], cpu->x[5]);
    return 0;
}
int hle_nvnTextureReadTexels(GuestCpu*) {
    rt_log(LOG_AREA "ReadTexels not implemented\n");
    return 0;
}

// ---- Texture view -----------------------------------------------------------------------------------

int hle_nvnTextureViewSetDefaults(GuestCpu* cpu) {
    // Clears the whole object the game reserves, flags included, which leaves a view that
    // overrides nothing.
    memset(nvn_guest_obj<u8[NVN_VIEW_OBJECT_SIZE]>(cpu->x[0], "nvnTextureViewSetDefaults"), 0, NVN_VIEW_OBJECT_SIZE);
    return 0;
}
int hle_nvnTextureViewSetLevels(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetLevels");
    // The flag is what makes the values count: a texel write uses base_level only when it is set,
    // and level 0 otherwise.
    v->flags |= NVN_VIEW_HAS_LEVELS;
    v->base_level = (u16)cpu->x[1];
    v->level_count = (u16)cpu->x[2];
    return 0;
}
int hle_nvnTextureViewSetLayers(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetLayers");
    // For textures that are not 3D, a texel write adds the base layer to the region's z to find
    // the first layer.
    v->flags |= NVN_VIEW_HAS_LAYERS;
    v->base_layer = (u16)cpu->x[1];
    v->layer_count = (u16)cpu->x[2];
    return 0;
}
int hle_nvnTextureViewSetFormat(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetFormat");
    v->flags |= NVN_VIEW_HAS_FORMAT;
    v->format = (u32)cpu->x[1];
    return 0;
}
int hle_nvnTextureViewSetSwizzle(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetSwizzle");
    v->flags |= NVN_VIEW_HAS_SWIZZLE;
    // One byte per channel, as in the builder, so the getter has to widen them again.
    for (int i = 0; i < 4; i++) v->swizzle[i] = (u8)cpu->x[1 + i];
    return 0;
}
int hle_nvnTextureViewSetDepthStencilMode(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetDepthStencilMode");
    v->flags |= NVN_VIEW_HAS_DS_MODE;
    v->depth_stencil_mode = (u32)cpu->x[1];
    return 0;
}
int hle_nvnTextureViewSetTarget(GuestCpu* cpu) {
    NvnViewDesc* v = view_of(cpu, "nvnTextureViewSetTarget");
    v->flags |= NVN_VIEW_HAS_TARGET;
    v->target = (u32)cpu->x[1];
    return 0;
}
int hle_nvnTextureViewGetLevels(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetLevels");
    nvn_put<u32>(cpu->x[1], v->base_level, "nvnTextureViewGetLevels");
    nvn_put<u32>(cpu->x[2], v->level_count, "nvnTextureViewGetLevels");
    // The values are written out in either case; x0 tells the game whether they were set. After
    // SetDefaults it gets two zeros and an answer of 0.
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_LEVELS) != 0;
    return 0;
}
int hle_nvnTextureViewGetLayers(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetLayers");
    nvn_put<u32>(cpu->x[1], v->base_layer, "nvnTextureViewGetLayers");
    nvn_put<u32>(cpu->x[2], v->layer_count, "nvnTextureViewGetLayers");
    // Same contract as for levels: x0 says whether the layer range is an override.
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_LAYERS) != 0;
    return 0;
}
int hle_nvnTextureViewGetFormat(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetFormat");
    nvn_put<u32>(cpu->x[1], v->format, "nvnTextureViewGetFormat");
    // Format 0 alone would be ambiguous, so the flag and not the value decides the answer.
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_FORMAT) != 0;
    return 0;
}
int hle_nvnTextureViewGetSwizzle(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetSwizzle");
    for (int i = 0; i < 4; i++) nvn_put<u32>(cpu->x[1 + i], v->swizzle[i], "nvnTextureViewGetSwizzle");
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_SWIZZLE) != 0;
    return 0;
}
int hle_nvnTextureViewGetDepthStencilMode(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetDepthStencilMode");
    nvn_put<u32>(cpu->x[1], v->depth_stencil_mode, "nvnTextureViewGetDepthStencilMode");
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_DS_MODE) != 0;
    return 0;
}
int hle_nvnTextureViewGetTarget(GuestCpu* cpu) {
    const NvnViewDesc* v = view_of(cpu, "nvnTextureViewGetTarget");
    nvn_put<u32>(cpu->x[1], v->target, "nvnTextureViewGetTarget");
    cpu->x[0] = (v->flags & NVN_VIEW_HAS_TARGET) != 0;
    return 0;
}
int hle_nvnTextureViewCompare(GuestCpu* cpu) {
    const NvnViewDesc* a = view_of(cpu, "nvnTextureViewCompare");
    const NvnViewDesc* b = nvn_guest_obj<NvnViewDesc>(cpu->x[1], "nvnTextureViewCompare");
    // A byte comparison of the whole descriptor, flags included. Two views are equal only if the
    // same things were set to the same values, and a value counts even when its flag is clear.
    cpu->x[0] = memcmp(a, b, sizeof(NvnViewDesc)) == 0;
    return 0;
}

// Carries the texture and the running count through the untyped user pointer of the pool visit.
struct Forget {
    NvnTexture* t;
    int emptied;
};

// Empties the pool's slots naming the texture; false once none is left to find.
bool forget_in_pool(NvnTexturePool* pool, void* user) {
    Forget* f = static_cast<Forget*>(user);
    NvnTextureSlot* slots = static_cast<NvnTextureSlot*>(pool->slots);
    // Only up to the highest slot ever registered: the rest of a large pool never named anything.
    i32 end = std::min(pool->used, pool->slot_count), i = 0;
    // Stops at the texture's last slot. This relies on slot_count matching the slots that name the
    // texture: if it were too low, a slot would be left pointing at a freed record.
    for (; i < end && f->t->slot_count > 0; i++) {
        if (slots[i].texture != f->t) continue;
        slots[i].texture = nullptr;
        slots[i].has_view = 0;
        // The format is stored plus one, so that format 0 can still be told from a field holding
        // 0.
        slots[i].finalized_format = (i32)f->t->format + 1;
        f->t->slot_count--;
        f->emptied++;
    }
    // i is the number of slots looked at: if the last match was at index 5, the loop leaves it at
    // 6. Adding once after the loop keeps the atomic out of the scan.
    g_slots_scanned.fetch_add((u64)i, std::memory_order_relaxed);
    return f->t->slot_count > 0;
}

// Empties every texture-pool slot naming t; returns how many. Caller holds the pool lock.
int pool_entries_forget(NvnTexture* t) {
    Forget f{t, 0};
    // A texture in no slot skips the visit altogether, so destroying it costs no scan.
    if (t->slot_count > 0) nvn_texture_pools_visit(forget_in_pool, &f);
    return f.emptied;
}

}  // namespace

// The way in for code outside this file, which has only the builder's guest address and cannot see
// TextureBuilder.
void builder_layout(u64 builder, TegraLayout* l) {
    builder_layout_of(nvn_guest_obj<TextureBuilder>(builder, "builder_layout"), l);
}

u32 nvn_texture_format(const NvnTexture* tex) { return tex ? tex->format : 0; }

u64 nvn_pool_slots_scanned() { return g_slots_scanned.load(std::memory_order_relaxed); }

// The single end of a texture record, whether reached directly from nvnTextureFinalize or by
// another caller; null is accepted and ignored.
void nvn_texture_destroy(NvnTexture* t) {
    if (!t) return;
    // The lock covers only the emptying of the slots and is released before the logging and the
    // backend call.
    nvn_pool_lock();
    int emptied = pool_entries_forget(t);
    nvn_pool_unlock();
    if (emptied) {
        // fetch_add returns the earlier count, so n is this texture's own number even with several
        // threads. The eighth line adds that no more will follow, and the ninth is not printed.
        int n = g_emptied_logs.fetch_add(1) + 1;
        if (n <= EMPTIED_LOG_MAX)
            rt_log(LOG_AREA "texture %ux%u fmt %#x finalized while in %d texture pool slot(s): emptied%s\n", t->width,
                   t->height, t->format, emptied, n == EMPTIED_LOG_MAX ? " (further ones not logged)" : "");
    }
    // The backend is told while the record still exists, because the pointer is how it knows the
    // texture. Freeing first would let a new record take the same address before the old one was
    // forgotten.
    nvn_backend().texture_destroyed(t);
    nvn_free_record(t);
}

// The handlers are local to this file, so these entries are what ties them to the names the game
// calls; a new handler needs its line here as well.
HLE_IMPL("nvnTextureBuilderSetDevice", hle_nvnTextureBuilderSetDevice);
HLE_IMPL("nvnTextureBuilderSetDefaults", hle_nvnTextureBuilderSetDefaults);
HLE_IMPL("nvnTextureBuilderSetFlags", hle_nvnTextureBuilderSetFlags);
HLE_IMPL("nvnTextureBuilderSetTarget", hle_nvnTextureBuilderSetTarget);
HLE_IMPL("nvnTextureBuilderSetWidth", hle_nvnTextureBuilderSetWidth);
HLE_IMPL("nvnTextureBuilderSetHeight", hle_nvnTextureBuilderSetHeight);
HLE_IMPL("nvnTextureBuilderSetDepth", hle_nvnTextureBuilderSetDepth);
HLE_IMPL("nvnTextureBuilderSetSize1D", hle_nvnTextureBuilderSetSize1D);
HLE_IMPL("nvnTextureBuilderSetSize2D", hle_nvnTextureBuilderSetSize2D);
HLE_IMPL("nvnTextureBuilderSetSize3D", hle_nvnTextureBuilderSetSize3D);
HLE_IMPL("nvnTextureBuilderSetLevels", hle_nvnTextureBuilderSetLevels);
HLE_IMPL("nvnTextureBuilderSetFormat", hle_nvnTextureBuilderSetFormat);
HLE_IMPL("nvnTextureBuilderSetSamples", hle_nvnTextureBuilderSetSamples);
HLE_IMPL("nvnTextureBuilderSetSwizzle", hle_nvnTextureBuilderSetSwizzle);
HLE_IMPL("nvnTextureBuilderSetDepthStencilMode", hle_nvnTextureBuilderSetDepthStencilMode);
HLE_IMPL("nvnTextureBuilderSetStride", hle_nvnTextureBuilderSetStride);
HLE_IMPL("nvnTextureBuilderSetStorage", hle_nvnTextureBuilderSetStorage);
HLE_IMPL("nvnTextureBuilderSetPackagedTextureData", hle_nvnTextureBuilderSetPackagedTextureData);
HLE_IMPL("nvnTextureBuilderSetPackagedTextureLayout", hle_nvnTextureBuilderSetPackagedTextureLayout);
HLE_IMPL("nvnTextureBuilderSetGLTextureName", hle_nvnTextureBuilderSetGLTextureName);
HLE_IMPL("nvnTextureBuilderGetDevice", hle_nvnTextureBuilderGetDevice);
HLE_IMPL("nvnTextureBuilderGetFlags", hle_nvnTextureBuilderGetFlags);
HLE_IMPL("nvnTextureBuilderGetTarget", hle_nvnTextureBuilderGetTarget);
HLE_IMPL("nvnTextureBuilderGetWidth", hle_nvnTextureBuilderGetWidth);
HLE_IMPL("nvnTextureBuilderGetHeight", hle_nvnTextureBuilderGetHeight);
HLE_IMPL("nvnTextureBuilderGetDepth", hle_nvnTextureBuilderGetDepth);
HLE_IMPL("nvnTextureBuilderGetLevels", hle_nvnTextureBuilderGetLevels);
HLE_IMPL("nvnTextureBuilderGetFormat", hle_nvnTextureBuilderGetFormat);
HLE_IMPL("nvnTextureBuilderGetSamples", hle_nvnTextureBuilderGetSamples);
HLE_IMPL("nvnTextureBuilderGetSwizzle", hle_nvnTextureBuilderGetSwizzle);
HLE_IMPL("nvnTextureBuilderGetDepthStencilMode", hle_nvnTextureBuilderGetDepthStencilMode);
HLE_IMPL("nvnTextureBuilderGetStride", hle_nvnTextureBuilderGetStride);
HLE_IMPL("nvnTextureBuilderGetMemoryPool", hle_nvnTextureBuilderGetMemoryPool);
HLE_IMPL("nvnTextureBuilderGetMemoryOffset", hle_nvnTextureBuilderGetMemoryOffset);
HLE_IMPL("nvnTextureBuilderGetPackagedTextureData", hle_nvnTextureBuilderGetPackagedTextureData);
HLE_IMPL("nvnTextureBuilderGetPackagedTextureLayout", nvn_answer_zero);
HLE_IMPL("nvnTextureBuilderGetGLTextureName", hle_nvnTextureBuilderGetGLTextureName);
HLE_IMPL("nvnTextureBuilderGetStorageSize", hle_nvnTextureBuilderGetStorageSize);
HLE_IMPL("nvnTextureBuilderGetStorageAlignment", hle_nvnTextureBuilderGetStorageAlignment);
HLE_IMPL("nvnTextureBuilderGetSparseTileLayout", nvn_answer_zero);
HLE_IMPL("nvnTextureBuilderGetZCullStorageSize", nvn_answer_zero);
HLE_IMPL("nvnTextureBuilderGetStorageClass", nvn_answer_zero);
HLE_IMPL("nvnTextureBuilderGetRawStorageClass", nvn_answer_zero);

HLE_IMPL("nvnTextureInitialize", hle_nvnTextureInitialize);
HLE_IMPL("nvnTextureFinalize", hle_nvnTextureFinalize);
HLE_IMPL("nvnTextureSetDebugLabel", hle_nvnTextureSetDebugLabel);
HLE_IMPL("nvnTextureGetFlags", hle_nvnTextureGetFlags);
HLE_IMPL("nvnTextureGetTarget", hle_nvnTextureGetTarget);
HLE_IMPL("nvnTextureGetWidth", hle_nvnTextureGetWidth);
HLE_IMPL("nvnTextureGetHeight", hle_nvnTextureGetHeight);
HLE_IMPL("nvnTextureGetDepth", hle_nvnTextureGetDepth);
HLE_IMPL("nvnTextureGetLevels", hle_nvnTextureGetLevels);
HLE_IMPL("nvnTextureGetFormat", hle_nvnTextureGetFormat);
HLE_IMPL("nvnTextureGetSamples", hle_nvnTextureGetSamples);
HLE_IMPL("nvnTextureGetSwizzle", hle_nvnTextureGetSwizzle);
HLE_IMPL("nvnTextureGetDepthStencilMode", hle_nvnTextureGetDepthStencilMode);
HLE_IMPL("nvnTextureGetStride", hle_nvnTextureGetStride);
HLE_IMPL("nvnTextureGetMemoryPool", hle_nvnTextureGetMemoryPool);
HLE_IMPL("nvnTextureGetMemoryOffset", hle_nvnTextureGetMemoryOffset);
HLE_IMPL("nvnTextureGetDebugID", hle_nvnTextureGetDebugID);
HLE_IMPL("nvnTextureGetTextureAddress", hle_nvnTextureGetTextureAddress);
HLE_IMPL("nvnTextureGetStorageSize", hle_nvnTextureGetStorageSize);
HLE_IMPL("nvnTextureGetViewOffset", nvn_answer_zero);
HLE_IMPL("nvnTextureGetStorageClass", nvn_answer_zero);
HLE_IMPL("nvnTextureGetRawStorageClass", nvn_answer_zero);
HLE_IMPL("nvnTextureGetSparseTileLayout", nvn_answer_zero);
HLE_IMPL("nvnTextureGetZCullStorageSize", nvn_answer_zero);
HLE_IMPL("nvnTextureCompare", hle_nvnTextureCompare);
HLE_IMPL("nvnTextureWriteTexels", hle_nvnTextureWriteTexels);
HLE_IMPL("nvnTextureWriteTexelsStrided", hle_nvnTextureWriteTexelsStrided);
HLE_IMPL("nvnTextureReadTexels", hle_nvnTextureReadTexels);
HLE_IMPL("nvnTextureReadTexelsStrided", nvn_nothing);
HLE_IMPL("nvnTextureFlushTexels", nvn_nothing);
HLE_IMPL("nvnTextureInvalidateTexels", nvn_nothing);

// None of the view handlers looks at a texture record. A view is only data in the game's memory
// until a call such as nvnTextureWriteTexels is given one.
HLE_IMPL("nvnTextureViewSetDefaults", hle_nvnTextureViewSetDefaults);
HLE_IMPL("nvnTextureViewSetLevels", hle_nvnTextureViewSetLevels);
HLE_IMPL("nvnTextureViewSetLayers", hle_nvnTextureViewSetLayers);
HLE_IMPL("nvnTextureViewSetFormat", hle_nvnTextureViewSetFormat);
HLE_IMPL("nvnTextureViewSetSwizzle", hle_nvnTextureViewSetSwizzle);
HLE_IMPL("nvnTextureViewSetDepthStencilMode", hle_nvnTextureViewSetDepthStencilMode);
HLE_IMPL("nvnTextureViewSetTarget", hle_nvnTextureViewSetTarget);
HLE_IMPL("nvnTextureViewGetLevels", hle_nvnTextureViewGetLevels);
HLE_IMPL("nvnTextureViewGetLayers", hle_nvnTextureViewGetLayers);
HLE_IMPL("nvnTextureViewGetFormat", hle_nvnTextureViewGetFormat);
HLE_IMPL("nvnTextureViewGetSwizzle", hle_nvnTextureViewGetSwizzle);
HLE_IMPL("nvnTextureViewGetDepthStencilMode", hle_nvnTextureViewGetDepthStencilMode);
HLE_IMPL("nvnTextureViewGetTarget", hle_nvnTextureViewGetTarget);
HLE_IMPL("nvnTextureViewCompare", hle_nvnTextureViewCompare);
