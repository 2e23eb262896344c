// SEAM: weak stand-ins for the parts of the texture cache not built yet (see seams_textures.h):
// views of game textures and the guest-synced texture state.
#include "runtime/nvn/vulkan/seams_textures.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM VkFormat vk_format(u32 nvn) { return vk_image_format(nvn); }

ZV_SEAM VkImageView vk_view(NvnTexture*, const u8*, bool, int, int) { return VK_NULL_HANDLE; }
ZV_SEAM VkImageView vk_dummy_view(int) { return VK_NULL_HANDLE; }
ZV_SEAM VkImageView vk_dummy_depth_view(int) { return VK_NULL_HANDLE; }
ZV_SEAM VkImageView vk_dummy_color_view(u32, u32, u32) { return VK_NULL_HANDLE; }
ZV_SEAM u32 renderer_texture_nvn_format(const NvnTexture*) { return 0; }
ZV_SEAM void renderer_texture_size(const NvnTexture*, u32* width, u32* height) { *width = *height = 0; }
