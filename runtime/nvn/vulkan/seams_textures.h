// What the executor, pipeline preparation and layouts need from the texture cache (the format
// table, backend images, views, samplers and the render-scale queries) and from the shader
// resources per stage (texture_info).
//
// SEAM: the shader resources per stage are built separately; seams_textures.cpp gives a weak
// texture_info with this signature (nothing usable is bound), replaced at link time by the owner's.
#pragma once
#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/tex.h"
#include "runtime/types.h"

struct NvnTexture;
struct NvnSamplerPool;
struct NvnTexturePool;

// The VkFormat holding an NVN format on this device (RGBA8 when the device lacks the mapped one);
// writes its aspect mask when `aspect` is given.
VkFormat vk_image_format(u32 nvn_format, u32* aspect = nullptr);
// VkFormat of an NVN format set on a texture view.
VkFormat vk_format(u32 nvn_format);
// The NVN format is a depth or depth-stencil format.
bool renderer_format_is_depth(u32 nvn_format);

// The texture's backend record, made on first use; null when the texture cannot have an image.
TexBackend* tex_backend(NvnTexture* tex);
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
