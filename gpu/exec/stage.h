// Shader resources per stage: the blocks and buffer ranges a translated stage reads, built from
// the executor state. Executing thread only.
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/submit/upload.h"
#include "plat/types.h"

struct XlatTexSlot;

constexpr u32 STAGE_DRIVER_MAX = 2048;
constexpr u32 STAGE_COMPUTE_DRIVER_MIN = 1280;
constexpr u32 STAGE_DYNAMIC_UBO_MAX = 65536;

// The 64-bit texture handle the shader would read for a texture slot of the stage, 0 when unknown.
u64 shader_texture_handle(u32 stage, const XlatTexSlot& slot);
// Bytes of an NVN uniform buffer bound with bound_size that a shader reading shader_size bytes
// (0: 256) gets: the bound size cut to what the shader reads (64 KiB when it indexes the buffer),
// at least 16.
u32 stage_ubo_length(u64 bound_size, u32 shader_size, bool indexed);
// The driver block of a stage (binding 0) for a shader reading shader_size bytes of constant
// buffer 0 (0: 256): the compute form carries the group counts and all uniform and storage ranges,
// the others the storage ranges that fall inside the block. Writes up to 2048 bytes to out and
// returns how many are uploaded.
u32 stage_driver_block(u32 stage, u32 shader_size, u32 gx, u32 gy, u32 gz, u8 out[STAGE_DRIVER_MAX]);
// Storage descriptors of a graphics stage's driver block of size s.
u32 stage_driver_descriptors(u32 stage, u32 s);
// len bytes of guest memory at addr in the upload ring, uploaded once per submission until an
// UpdateUniformBuffer runs (the memo goes by address and length, not by contents). lazy_scan: the
// shader reaches guest memory through lazily imported chunks, so guest pointers in the data import
// theirs (once per data and heap limit unless YQVUZURA_VK_NO_SCAN_ONCE is set).
TransientAlloc stage_guest_upload(u64 addr, u64 len, bool lazy_scan = false);

// One 16-byte range entry of the driver block: 64-bit address, low half of the size, 0.
void stage_put_range(u8* at, u64 addr, u64 size);

struct StageStats {
    u64 uploads;      // guest ranges uploaded
    u64 memo_hits;    // guest ranges served from the memo
    u64 driver_uploads, driver_reused;  // graphics driver blocks (lean mode)
    u64 scans_skipped;                  // pointer scans of uniform data found unnecessary
};
void stage_count_driver(bool reused);
StageStats stage_stats();

struct ShaderProgram;
struct XlatResult;

// What stage_set builds one stage's descriptor set from.
struct StageSetArgs {
    ShaderProgram* program;
    VkDescriptorSetLayout layout;
    u32 set_index;             // 0 vertex or compute, 1 fragment
    u32 stage;                 // NVN stage number
    const XlatResult* xr;      // the stage's translation
    const float* rscale;       // 4 floats of render-scale data, or null
    const u8* tint;            // 64 bytes of tint data, or null
    u32 groups[3];             // compute group counts
    u32* dyn_offsets;          // where dynamic offsets are appended, or null
    u32* dyn_count;
    // The draw's own image infos of the fragment textures (bindings 32-95), or null; the draw
    // notes their scale entries itself (stage_tex_note).
    const VkDescriptorImageInfo* frag_images;
};
// The stage's descriptor set, reused whole when nothing it holds changed in this submission.
VkDescriptorSet stage_set(const StageSetArgs& a);
// Frees the program's descriptor-set memos (the program is being freed).
void stage_set_memos_free(ShaderProgram* p);

struct StageSetStats {
    u64 sets_new, sets_reused;
};
StageSetStats stage_set_stats();
// On a reboot: every memoised set and constant upload goes.
void stage_reset();

// What the shader reads for texture binding t of a stage: sampler, view and layout, and the
// texture's render scale, size and fraction.
struct StageTexture {
    VkDescriptorImageInfo info;
    float scale[2];
    u32 size[2];
    float fraction[2];
};
// Resolves texture binding t through the handle the shader reads, the bound pools and the
// frame's view memo; anything that cannot be resolved gets a dummy view and the default sampler.
StageTexture texture_info(u32 stage, const XlatResult* xr, u32 t);
struct NvnTexture;
// The texture of the pool slot the binding's handle names, or null.
NvnTexture* shader_texture_object(u32 stage, const XlatTexSlot& slot);
// The view memo's hash of a 28-byte view descriptor (0 for none) and its index for a kind,
// descriptor hash and texture address.
u64 texture_view_hash(const u8* desc);
u32 texture_memo_index(int kind, u64 desc_hash, u64 address);

// Why a depth-compare binding cannot sample its texture, from what texture_info found.
struct ShadowFacts {
    int kind;
    u64 handle;
    bool has_slot, finalized, has_texture;
    bool has_view, real_view;  // a view, and one that is not the kind's dummy
    bool can_compare, depth_aspect, feedback;
    u32 samples;
};
// -1 when the texture can be sampled with compare, else the cause (index into the cause texts).
int shadow_cause(const ShadowFacts& f);
const char* shadow_cause_text(int cause);

// What a texture binding the shader does not have reads: the linear default sampler and the 2D
// dummy view, scale and fraction 1.
StageTexture stage_texture_default();
// Keeps binding t's render scale, size and fraction for the stage's scale block.
void stage_tex_note(u32 stage, u32 t, const StageTexture& tx);
