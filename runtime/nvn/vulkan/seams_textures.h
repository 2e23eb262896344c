// What the executor, pipeline preparation and layouts need from the texture cache: the format
// table, backend images, views, samplers and the render-scale queries.
//
// SEAM: the texture cache is built separately; seams_textures.cpp gives weak stand-ins with these
// signatures (no texture has an image, every view is missing), replaced at link time by the
// texture cache's own definitions.
#pragma once
#include <vulkan/vulkan.h>

#include "runtime/types.h"

struct NvnTexture;
struct NvnSamplerPool;
struct NvnTexturePool;

// VkFormat of an NVN texture format used as a render target (VK_FORMAT_UNDEFINED when unknown).
VkFormat vk_image_format(u32 nvn_format);
// VkFormat of an NVN format set on a texture view.
VkFormat vk_format(u32 nvn_format);
// The NVN format is a depth or depth-stencil format.
bool renderer_format_is_depth(u32 nvn_format);

// The host image of a texture; the leading fields of the texture cache's own record.
struct TexBackend {
    VkImage image;
    void* allocation;
    VkFormat format;
    VkImageViewType view_type;
    u32 width, height, depth, layers, levels, samples;
    VkImageAspectFlags aspect;
};
// The texture's backend record, made on first use; null when the texture cannot have an image.
TexBackend* tex_backend(NvnTexture* tex);
// A view of the texture as the 28-byte view descriptor selects (has_view 0: the whole texture);
// image_type 0 asks for an attachment view. Null when none can be made.
VkImageView vk_view(NvnTexture* tex, const u8* view_desc, bool has_view, int flags, int image_type);
// The format an attachment of this image format is used with.
VkFormat vk_view_format(VkFormat format);
// A colour attachment for passes that need one without a target (R8_UNORM).
VkImageView vk_dummy_color_view(u32 width, u32 height, u32 samples);
// The NVN format and guest size of a texture.
u32 renderer_texture_nvn_format(const NvnTexture* tex);
void renderer_texture_size(const NvnTexture* tex, u32* width, u32* height);
// The image's content no longer follows guest memory.
void renderer_mark_gpu_owned(NvnTexture* tex);
// Each answers true once per level generation, frame, or first write of the frame.
bool renderer_texture_level_fresh(NvnTexture* tex);
bool renderer_texture_frame_fresh(NvnTexture* tex);
bool renderer_texture_first_write(NvnTexture* tex);
// The scale the texture is drawn at (1, 1 unscaled).
void renderer_texture_scale(NvnTexture* tex, float* sx, float* sy);

// What the shader reads for texture binding t of a stage: sampler, view and layout, and the
// texture's render scale, size and fraction. Null view or sampler: nothing usable is bound.
struct StageTexture {
    VkDescriptorImageInfo info;
    float scale[2];
    u32 size[2];
    float fraction[2];
};
struct XlatResult;
StageTexture texture_info(u32 stage, const XlatResult* xr, u32 t);
// Bumped whenever a texture view or a copy alias changes: descriptor sets holding views are void.
u64 vk_view_gen();
