// The stock back end in namespace stock: its functions and types share their names with the
// program's copy, which the benchmark links too. Everything the stock file includes is included
// first, at global scope, so that only its own code lands in the namespace.
#include "bench/gpu/imgui_stock_vk.h"

#include <stdio.h>

#include "gpu/device/device.h"

namespace stock {
#include "imgui_impl_vulkan.cpp"
}  // namespace stock

bool stock_vk_init(VkFormat format) {
    static VkFormat s_format;
    s_format = format;
    stock::ImGui_ImplVulkan_InitInfo ii{};
    ii.ApiVersion = VK_API_VERSION_1_3;
    ii.Instance = g_vk.instance;
    ii.PhysicalDevice = g_vk.phys;
    ii.Device = g_vk.dev;
    ii.QueueFamily = g_vk.qfamily;
    ii.Queue = g_vk.queue;
    ii.DescriptorPoolSize = 64;
    ii.MinImageCount = 2;
    ii.ImageCount = 4;
    ii.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    ii.UseDynamicRendering = true;
    ii.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ii.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    ii.PipelineRenderingCreateInfo.pColorAttachmentFormats = &s_format;
    return stock::ImGui_ImplVulkan_Init(&ii);
}

void stock_vk_render(ImDrawData* draw_data, VkCommandBuffer cmd) {
    stock::ImGui_ImplVulkan_RenderDrawData(draw_data, cmd, VK_NULL_HANDLE);
}
