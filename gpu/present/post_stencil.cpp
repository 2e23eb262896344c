// The SMAA stencil's format: the first stencil format the device renders to, probed once.
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/post.h"

// Asks the device about three stencil formats in a fixed order and keeps the outcome, good or bad,
// so later calls return at once and the failure is logged a single time.
#define LOG_AREA "[vk] "

namespace {

bool g_stencil_none;
VkFormat g_stencil_format;

}  // namespace

VkFormat post_stencil_format() {
    // VK_FORMAT_UNDEFINED is 0, so the format alone cannot tell "not probed" from "none found";
    // the flag does.
    if (g_stencil_format || g_stencil_none) return g_stencil_format;
    for (VkFormat f : {VK_FORMAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        VkFormatProperties p;
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &p);
        if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return g_stencil_format = f;
    }
    rt_log(LOG_AREA "SMAA stencil: no stencil format, off\n");
    g_stencil_none = true;
    return VK_FORMAT_UNDEFINED;
}

void post_stencil_image_note(u32 w, u32 h, VkFormat f) {
    rt_log(LOG_AREA "SMAA stencil image %ux%u format %d\n", w, h, (int)f);
}
