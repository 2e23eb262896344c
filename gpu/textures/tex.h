// The texture cache: one host Vulkan image per NVN texture the renderer touches, described by a
// TexBackend hanging off the texture; render-scale allocation of the game's main targets, shadow
// map and ambient-occlusion targets; and deferred destruction of every Vulkan object that recorded
// work may still use. Everything here runs on the thread that records Vulkan work, without locks,
// except where a declaration says otherwise.
#pragma once
#include <vulkan/vulkan.h>

#include "nvn/objects.h"
#include "plat/types.h"

VK_DEFINE_HANDLE(VmaAllocation)

struct TexBackend {
    VkImage image;
    VmaAllocation allocation;
    VkFormat format;  // as created; may differ from the NVN format's own
    VkImageViewType view_type;
    u32 width, height, depth, layers, levels, samples;
    VkImageAspectFlags aspect;
    u8 gpu_owned;  // the content no longer follows guest memory
    u8 hashed;
    u8 dynamic;
    u64 full_hash, sample_hash;
    u64 check_frame, full_hash_frame;
    u32 watch_stamp;
    u8 scaled, presented, ao, shadow;
    u64 first_write_frame, frame_fresh_frame;
    i32 level_gen;
    float drawn_x, drawn_y;
    float alloc_x, alloc_y;
    void* pending_pixels;  // under pending_lock
    u32 pending_width, pending_height, pending_pitch;
    u8 pending_nv12;
    u32 pending_chroma_offset;
    u8 astc_w, astc_h, astc_srgb;  // non-zero: the image holds CPU-decoded ASTC
    u8 bc_kind;                    // non-zero: the image holds CPU-decoded BC (BC_KIND_*)
    i32 live_slot;                 // 1 + index in the live list, 0 when not listed
    VkFormat view_formats[2];
    u8 view_format_count;  // 0 any compatible format, 1 own format only, 2 the pair
    u8 cube_compatible;    // the image may be viewed as cubes
};

// ---- Records and images ---------------------------------------------------------------------------

// The texture's record, made with its image on first use; a scaled target whose allocation scale
// changed gets a new image.
TexBackend* tex_backend(NvnTexture* t);
// Creates the record's image (both non-null).
void create_image(NvnTexture* t, TexBackend* b);
// Records a barrier moving every level and layer from UNDEFINED to GENERAL.
void vk_image_init_layout(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect);

// Live textures with a record, and their image statistics.
u32 tex_live_count();
NvnTexture* tex_live_at(u32 i);
int vk_tex_live();
u64 vk_tex_live_bytes();

// ---- Render scale ---------------------------------------------------------------------------------

void renderer_set_scale(float x, float y);
void renderer_set_alloc_scale(float x, float y);
void renderer_get_scale(float* x, float* y);
// The NVN format and guest size of a texture (0 for a null texture).
u32 renderer_texture_nvn_format(const NvnTexture* t);
void renderer_texture_size(const NvnTexture* t, u32* width, u32* height);
void renderer_mark_gpu_owned(NvnTexture* t);
bool renderer_is_gpu_owned(NvnTexture* t);
// The drawn scale of a scaled target, else 1 and 1 (t may be null).
void renderer_texture_scale(NvnTexture* t, float* x, float* y);
// Drawn over allocated scale of a scaled target, else 1 and 1 (t may be null).
void renderer_texture_fraction(NvnTexture* t, float* x, float* y);
float renderer_ao_blur_scale(NvnTexture* t);
bool renderer_texture_presented(NvnTexture* t);
void renderer_texture_mark_presented(NvnTexture* t);

// Whether the target must be cleared at the start of this pass (t may be null): drawn below its
// allocation and not yet cleared this frame; first seen after a level change; presented, drawn at
// unequal scales and not yet written this frame.
bool renderer_texture_frame_fresh(NvnTexture* t);
bool renderer_texture_level_fresh(NvnTexture* t);
bool renderer_texture_first_write(NvnTexture* t);
// Compares the game's level name with the last one; a new level may bump the level generation.
// Game thread.
void vk_level_change_check();
i32 tex_level_gen();

// ---- Pure decisions -------------------------------------------------------------------------------

// A main-view render target (2D, single-sampled, compressible, about 16:9, at least 32 by 16).
bool tex_scalable(u32 target, u32 samples, u32 flags, u32 width, u32 height);

struct TexShape {
    VkImageType type;
    VkImageViewType view_type;
    u32 width, height, depth, layers, levels, samples;
};
// The image shape of a texture whose extent (already scaled) is w by h.
TexShape tex_shape(u32 target, u32 w, u32 h, u32 depth, u32 levels, u32 samples);

enum : u8 { TEX_FMT_NATIVE = 0, TEX_FMT_DECODED = 1, TEX_FMT_RGBA8 = 2 };
struct TexFormatChoice {
    VkFormat format;
    u8 astc_w, astc_h, astc_srgb, bc_kind;
    u8 how;  // TEX_FMT_*
};
// The host format of an NVN format whose format word is `word`: its own when the device holds it,
// a CPU-decoded RGBA format for ASTC and BC, else RGBA8.
TexFormatChoice tex_choose_format(u32 nvn_format, u64 word, bool supported, bool cpu_bc, bool cpu_astc);
// The BC kind of a Vulkan BC format, 0 for any other.
u8 tex_bc_kind(VkFormat f);
// Bytes an upload stages per texel of a guest format (its entry) for an image of format `image`:
// 4 when a 1- to 3-byte colour texel goes to a 4-byte image texel (the upload widens it), else the
// guest's own size.
u32 tex_staged_texel(const NvnFormatInfo* guest, VkFormat image);

// ---- Guest texture sync --------------------------------------------------------------------------

// The texture's record with its image up to date: makes the record if needed, applies a pending
// CPU frame, then either marks the image GPU-owned (mark set: the GPU is about to write it, or it
// is presented) or brings it up to date with guest memory. Null for a null texture.
TexBackend* vk_tex(NvnTexture* t, int mark);
// vk_tex at an explicit frame (vk_tex passes the renderer's frame counter).
TexBackend* tex_sync(NvnTexture* t, int mark, u64 frame);
// A movie player's frame for the texture, applied by its next vk_tex (movie player's thread).
void renderer_upload_rgba(NvnTexture* t, const void* pixels, u32 width, u32 height, u32 pitch);
// False when the texture's format cannot take a GPU-converted NV12 frame: the caller then converts
// the frame itself and hands it over with renderer_upload_rgba.
bool renderer_upload_nv12(NvnTexture* t, const void* frame, u32 width, u32 height, u32 pitch, u32 chroma_offset);

// Content hashes (64-bit, never stored outside the process): the full hash over every byte, a
// sample of about 4096 words spread over the bytes (the full hash up to 64 KiB), and the plain pair
// used when YQVUZURA_TEX_FASTHASH is 0.
u64 tex_hash_full(const void* data, u64 n);
u64 tex_hash_sample(const void* data, u64 n);
u64 hash_full(const void* data, u64 n);
u64 tex_hash_byte_sample(const void* data, u64 n);

// The examination schedule. A record is examined at most once a frame; a static one only on the
// frames where its phase (from its identity) is 0, one frame in eight.
u32 tex_exam_phase(u64 identity, u64 frame);
// Textures that start in the same span of guest memory share a phase, so that the span's one page
// watch query per frame answers for all of them.
constexpr u64 TEX_WATCH_SPAN = 16ull << 20;
u64 tex_exam_identity(const NvnTexture* t);
bool tex_exam_due(const TexBackend* b, u64 identity, u64 frame);
struct TexExamPlan {
    bool skip;           // the page watch vouches that nothing changed and no periodic check is due
    bool full;           // hash every byte now
    bool young_or_poor;  // fully hashed in the last 120 frames, or the frame's budget cannot pay
    u64 budget;          // the frame's full-hash budget left afterwards
};
// What an examination does, given the page watch's answer for the texture's bytes (`written`: -1
// when it cannot answer, 0 when no page was written since the last look, above 0 when one was).
// Dynamic, never-hashed and written records hash fully; a static one also when its last full hash
// is 120 frames old and the frame's budget still pays for its n bytes (a dynamic one due so pays
// too). A hashed record the watch answers 0 for is skipped unless that periodic check is due.
TexExamPlan tex_exam_plan(const TexBackend* b, bool always_full, int written, u64 frame, u64 budget, u64 n);

// ---- Deferred destruction -------------------------------------------------------------------------

// Each hands an object to the dead list stamped with the submission being recorded and returns
// the stamp; the object is destroyed by the first collection after the GPU completed it.
u64 vk_defer_image(VkImage image, VmaAllocation allocation);
u64 vk_defer_view(VkImageView view);
u64 vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory);
u64 vk_defer_sampler(VkSampler sampler);
u64 vk_defer_pipeline(VkPipeline pipeline);
// Destroys every dead object whose submission the GPU completed; returns how many are left.
int vk_collect_dead();
// Counter of view generations: bumped whenever an image goes, so memoised views are never reused.
u32 vk_view_gen();
// Releases the record's image (also for recreation).
void destroy_image(TexBackend* b);
// Releases the texture's record; the game finalized the texture.
void backend_texture_destroyed(NvnTexture* t);
// Releases every record and every sampler between two boots.
void vk_textures_reset();

// ---- Views and samplers ---------------------------------------------------------------------------

// The cached view of a record's image (a TexBackend or any record laid out like one); null after a
// log line when Vulkan refuses it. components: four VkComponentSwizzle values.
VkImageView vk_image_view(const TexBackend* r, VkImageViewType type, VkFormat format, u32 base_level, u32 level_count,
                          u32 base_layer, u32 layer_count, const u32 components[4], VkImageAspectFlags aspect);
// The format a view of the record may use: its own when lean usage refuses the one asked for.
VkFormat vk_view_format(const TexBackend* r, VkFormat f);
// Drops every cached view of the record (they go to deferred destruction).
void vk_views_forget(const TexBackend* r);
// The default sampler: 0 nearest, 1 linear; clamp to edge, level 0 only.
VkSampler vk_default_sampler(int linear);
// The Vulkan sampler of an NVN sampler state (the record's handle field is not read): one per
// distinct state, made on first use; unused ones go to deferred destruction.
VkSampler vk_sampler(const NvnSampler* n);
// The dead list's end of a sampler.
void vk_sampler_destroyed(VkSampler s);
// Samplers vk_sampler made that are not destroyed yet (cached or on the dead list).
u32 vk_samplers_live();
// Hands every cached sampler to deferred destruction (between two boots).
void vk_samplers_reset();
// The create info of an NVN sampler under the given switches (border filled when a custom border
// colour is chained).
VkSamplerCreateInfo vk_sampler_info(const NvnSampler* n, float lod_min_env, bool sampler_test, bool no_shadow,
                                    bool custom_border, VkSamplerCustomBorderColorCreateInfoEXT* border);

// The view type a shader's texture kind declares (0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube
// array, 6 1D array; anything else 2D).
VkImageViewType tex_kind_view_type(int kind);

// What decides the view of a texture: its record, its own NVN format and swizzle, the 28-byte
// view descriptor (counted only when use_desc is set), and who asks.
struct TexViewFacts {
    VkFormat format;
    VkImageViewType view_type;
    u32 width, height, levels, layers, samples;
    VkImageAspectFlags aspect;
    u8 cube_compatible;
    u32 nvn_format;
    u8 swizzle[4];
    const u8* desc;
    bool use_desc;
    bool target;  // a view the GPU renders into
    int kind;     // the shader's texture kind (sampled views)
};
enum : u8 {
    TEX_VIEW_MAKE = 0,      // make the view below
    TEX_VIEW_NONE = 1,      // no view can serve (a 3D target)
    TEX_VIEW_DUMMY = 2,     // the placeholder of the kind (multisampled textures)
    TEX_VIEW_MISMATCH = 3,  // the placeholder, after a log line
};
struct TexViewPlan {
    u8 outcome;  // TEX_VIEW_*
    u8 refused_format;  // the descriptor's format could not reinterpret the texture's
    VkFormat refused_vk;
    VkImageViewType type;
    VkFormat format;
    u32 base_level, level_count, base_layer, layer_count;
    u32 components[4];
    VkImageAspectFlags aspect;
};
TexViewPlan tex_view_plan(const TexViewFacts& f);

// A view of the texture as the 28-byte view descriptor selects (use_desc false: the whole
// texture). target set: a one-level, one-layer 2D view the GPU renders into (the texture becomes
// GPU-owned); otherwise the view a shader declaring texture kind `kind` samples. Null when none can
// be made; kind mismatches and multisampled textures get the placeholder of the kind.
VkImageView vk_view(NvnTexture* t, const u8* desc, bool use_desc, int target, int kind);
// 1 by 1 placeholders cleared to (0, 0, 0, 0), and to depth 1.0 for depth-compare samplers.
VkImageView vk_dummy_view(int kind);
VkImageView vk_dummy_depth_view(int kind);
// An R8 colour attachment at least width by height with exactly that sample count, for passes
// without a colour target; null when it cannot be made.
VkImageView vk_dummy_color_view(u32 width, u32 height, u32 samples);

// ---- Formats on this device -----------------------------------------------------------------------

// The format supports depth-comparison sampling (cached for the first 16 formats asked about).
bool vk_format_depth_compare(VkFormat f);
// The texture's image has a depth aspect whose format supports depth-comparison sampling.
bool vk_tex_depth_compare(const NvnTexture* t);
