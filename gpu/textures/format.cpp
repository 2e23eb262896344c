// The device half of the format table: which mapped formats this device holds, the choice for NVN
// format 53, and depth-comparison support.
#include <cstdlib>

#include "plat/log.h"
#include "nvn/format_table.h"
#include "gpu/device/device.h"
#include "gpu/textures/seams.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

// Answers what the Vulkan device can do with a format and picks substitutes where it falls short.
// Image formats come from the shared table and are then tested against the device's optimal-tiling
// features, with plain RGBA8 as the fallback. The 24-bit depth choice and the depth-comparison
// answers are kept after the first query, and the format choices also work before a physical
// device exists.
#define LOG_AREA "[vk] "

namespace {

// Once this many formats are remembered, further ones still get a right answer but ask the driver
// on every call.
constexpr u32 DEPTH_COMPARE_CACHE = 16;

struct DepthCompare {
    VkFormat format;
    bool supported;
};
DepthCompare g_dc[DEPTH_COMPARE_CACHE];
u32 g_ndc;

}  // namespace

VkFormatFeatureFlags tex_optimal_features(VkFormat f) {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &p);
    return p.optimalTilingFeatures;
}

VkImageAspectFlags tex_aspect_of(u32 nvn_format) {
    if (nvn_format == NVN_FORMAT_STENCIL8) return VK_IMAGE_ASPECT_STENCIL_BIT;
    // The combined formats are tested before the depth check below, which would report the depth
    // aspect alone.
    if (nvn_format == NVN_FORMAT_DEPTH24_STENCIL8 || nvn_format == NVN_FORMAT_DEPTH32F_STENCIL8)
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    return renderer_format_is_depth(nvn_format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

VkFormat depth24_stencil8() {
    static VkFormat s_choice = VK_FORMAT_UNDEFINED;
    if (s_choice != VK_FORMAT_UNDEFINED) return s_choice;
    // Before the device exists (tools and tests without one) the format every device holds.
    if (!g_vk.phys) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                      VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // The switch can only move away from the 24-bit format, never force it onto a device without it.
    const char* env = getenv("YQVUZURA_VK_D24");
    // All the needed features must be present; a format that can be rendered to but not blitted,
    // for instance, is turned down.
    bool has = (tex_optimal_features(VK_FORMAT_D24_UNORM_S8_UINT) & need) == need;
    // An unset variable leaves the 24-bit format allowed. Text that does not begin with a number
    // reads as 0 and turns it off.
    bool off = env && atoi(env) == 0;
    VkFormat f = has && !off ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
    rt_log(LOG_AREA "depth24 stencil8: %s\n", f == VK_FORMAT_D24_UNORM_S8_UINT ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT");
    s_choice = f;
    return f;
}

VkFormat vk_format(u32 nvn_format) { return (VkFormat)(u32)fmt_of(nvn_format); }

VkFormat vk_image_format(u32 nvn_format, u32* aspect) {
    if (aspect) *aspect = tex_aspect_of(nvn_format);
    VkFormat f = (VkFormat)(u32)fmt_of(nvn_format);
    if (!g_vk.phys) return f;
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // An image must at least be sampled and filled by copies. The aspect is derived from the NVN
    // format, not from the format returned here.
    return (tex_optimal_features(f) & need) == need ? f : VK_FORMAT_R8G8B8A8_UNORM;
}

bool vk_format_depth_compare(VkFormat f) {
    for (u32 i = 0; i < g_ndc; i++)
        if (g_dc[i].format == f) return g_dc[i].supported;
    // The depth-comparison bit exists only in the 64-bit feature flags, which the driver fills in
    // through this chained structure.
    VkFormatProperties3 p3{};
    p3.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
    VkFormatProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
    p2.pNext = &p3;
    vkGetPhysicalDeviceFormatProperties2(g_vk.phys, f, &p2);
    bool ok = (p3.optimalTilingFeatures & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT) != 0;
    if (g_ndc < DEPTH_COMPARE_CACHE) g_dc[g_ndc++] = DepthCompare{f, ok};
    return ok;
}

bool vk_tex_depth_compare(const NvnTexture* t) {
    const TexBackend* b = t ? t->backend : nullptr;
    // A null texture, one without a record or one without a depth aspect answers false without
    // asking the device.
    if (!b || !(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return false;
    return vk_format_depth_compare(b->format);
}
