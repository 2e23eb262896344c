// What the executor, pipeline preparation and layouts need from the texture cache: the format
// table, backend images, views, samplers and the render-scale queries.
//
// SEAM: the texture cache is built separately; seams_textures.cpp gives weak stand-ins with these
// signatures (no texture has an image, every view is missing), replaced at link time by the
// texture cache's own definitions.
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
// A view of the texture as the 28-byte view descriptor selects (has_view 0: the whole texture);
// image_type 0 asks for an attachment view. Null when none can be made.
VkImageView vk_view(NvnTexture* tex, const u8* view_desc, bool has_view, int flags, int image_type);
// 1 x 1 placeholders of a shader texture kind (0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube
// array, 6 1D array): colour, and depth for depth-compare samplers.
VkImageView vk_dummy_view(int kind);
VkImageView vk_dummy_depth_view(int kind);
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

// texture_info and StageTexture are the shader resources' own (stage.h).
#include "runtime/nvn/vulkan/stage.h"
