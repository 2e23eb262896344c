// Dear ImGui 1.92.2b's own Vulkan back end, compiled unchanged in a namespace of its own beside the
// program's copy, as the reference of the back end benchmark.
#pragma once
#include <imgui.h>
#include <vulkan/vulkan.h>

// Initialises the stock back end for the current ImGui context (which must have no renderer back
// end yet): dynamic rendering into one colour attachment of `format`.
bool stock_vk_init(VkFormat format);
// The stock ImGui_ImplVulkan_RenderDrawData for the current context.
void stock_vk_render(ImDrawData* draw_data, VkCommandBuffer cmd);
