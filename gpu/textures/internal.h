// What the texture cache's files share among themselves, and what it needs of its neighbours.
#pragma once
#include "gpu/textures/tex.h"

// Appends the texture (whose record was just made) to the live list.
void tex_live_add(NvnTexture* t);
// Removes the texture from the live list, keeping it dense.
void tex_live_remove(NvnTexture* t);
// Takes an image's allocation off the live image statistics.
void tex_live_forget_image(VmaAllocation allocation);

// The device's optimal-tiling features of a format.
VkFormatFeatureFlags tex_optimal_features(VkFormat f);
// The image aspects of an NVN format: stencil for 49, depth for 50 to 52, both for 53 and 54.
VkImageAspectFlags tex_aspect_of(u32 nvn_format);
// Bumps the view generation (views were dropped).
void tex_view_gen_bump();

// The guest bytes the texture spans: its block-linear size, or for a linear texture its rows a
// stride apart ((rows - 1) * stride + one row).
u64 tex_guest_bytes(const NvnTexture* t);
// Bytes of the texture's n that lie in guest memory and in its pool, from its address on.
u64 tex_readable_bytes(const NvnTexture* t, u64 n);
// Records the copies that fill the record's image from the texture's guest bytes (n in all, of
// which `readable` may be read; levels reaching past that are skipped).
void tex_upload(NvnTexture* t, TexBackend* b, u64 n, u64 readable);
// Applies the record's pending CPU frame, if any (takes it under the pending lock).
void tex_apply_pending(TexBackend* b);
// Frees the record's pending frame (the record is going away).
void tex_drop_pending(TexBackend* b);

// Frame interpolation: a texture is gone (it may hold the texture in a recorded frame).
void interp_texture_destroyed(NvnTexture* t);
// Texture copies: drop the copy aliases involving the texture, or all of them.
void vk_alias_texture_destroyed(NvnTexture* t);
void vk_alias_reset();
