// SEAM: weak stand-ins for the texture cache (see seams_textures.h): the common colour and depth
// formats only, and no texture has an image or a view.
#include "runtime/nvn/vulkan/seams_textures.h"

#define ZV_SEAM __attribute__((weak))

namespace {

struct FormatRow {
    u32 nvn;
    VkFormat vk;
};
const FormatRow k_seam_formats[] = {
    {1, VK_FORMAT_R8_UNORM},           {10, VK_FORMAT_R32_SFLOAT},
    {11, VK_FORMAT_R32_UINT},          {13, VK_FORMAT_R8G8_UNORM},
    {17, VK_FORMAT_R16G16_SFLOAT},     {22, VK_FORMAT_R32G32_SFLOAT},
    {37, VK_FORMAT_R8G8B8A8_UNORM},    {39, VK_FORMAT_R8G8B8A8_UINT},
    {41, VK_FORMAT_R16G16B16A16_SFLOAT}, {46, VK_FORMAT_R32G32B32A32_SFLOAT},
    {51, VK_FORMAT_D16_UNORM},         {52, VK_FORMAT_X8_D24_UNORM_PACK32},
    {53, VK_FORMAT_D32_SFLOAT},        {54, VK_FORMAT_D24_UNORM_S8_UINT},
    {55, VK_FORMAT_D32_SFLOAT_S8_UINT},
};

}  // namespace

ZV_SEAM VkFormat vk_image_format(u32 nvn) {
    for (const FormatRow& r : k_seam_formats)
        if (r.nvn == nvn) return r.vk;
    return VK_FORMAT_UNDEFINED;
}
ZV_SEAM VkFormat vk_format(u32 nvn) { return vk_image_format(nvn); }
ZV_SEAM bool renderer_format_is_depth(u32 nvn) { return nvn >= 51 && nvn <= 55; }

ZV_SEAM TexBackend* tex_backend(NvnTexture*) { return nullptr; }
ZV_SEAM VkImageView vk_view(NvnTexture*, const u8*, bool, int, int) { return VK_NULL_HANDLE; }
ZV_SEAM VkFormat vk_view_format(VkFormat format) { return format; }
ZV_SEAM VkImageView vk_dummy_color_view(u32, u32, u32) { return VK_NULL_HANDLE; }
ZV_SEAM u32 renderer_texture_nvn_format(const NvnTexture*) { return 0; }
ZV_SEAM void renderer_texture_size(const NvnTexture*, u32* width, u32* height) { *width = *height = 0; }
ZV_SEAM void renderer_mark_gpu_owned(NvnTexture*) {}
ZV_SEAM bool renderer_texture_level_fresh(NvnTexture*) { return false; }
ZV_SEAM bool renderer_texture_frame_fresh(NvnTexture*) { return false; }
ZV_SEAM bool renderer_texture_first_write(NvnTexture*) { return false; }
ZV_SEAM void renderer_texture_scale(NvnTexture*, float* sx, float* sy) { *sx = *sy = 1.0f; }
ZV_SEAM StageTexture texture_info(u32, const XlatResult*, u32) {
    StageTexture t{};
    t.scale[0] = t.scale[1] = t.fraction[0] = t.fraction[1] = 1.0f;
    return t;
}
ZV_SEAM u64 vk_view_gen() { return 0; }
