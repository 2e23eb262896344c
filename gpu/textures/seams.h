// What the executor, pipeline preparation and layouts need from the texture cache (the format
// table, backend images, views, samplers and the render-scale queries) and from the shader
// resources per stage (texture_info, declared in stage.h).
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/textures/tex.h"
#include "plat/types.h"

struct NvnTexture;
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

// texture_info and StageTexture are the shader resources' own (stage.h).
#include "gpu/exec/stage.h"
