// Graphics pipelines for one full-screen triangle drawn with two built-in shaders (render thread).
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// What differs between full-screen pipelines. The fixed part: no vertex buffers, a triangle list,
// one viewport and scissor (dynamic), no culling, one sample and one colour target written whole
// (none when its format is VK_FORMAT_UNDEFINED: a depth-only pass).
struct VkFullscreenDesc {
    const char* vert;  // built-in shader names
    const char* frag;
    VkPipelineLayout layout;
    VkFormat color;
    VkFormat depth;                                             // VK_FORMAT_UNDEFINED when none
    VkFormat stencil;                                           // VK_FORMAT_UNDEFINED when none
    const VkPipelineDepthStencilStateCreateInfo* depth_stencil;  // null when none
};

// Creates the pipeline into *out; the device's result, with *out null on failure.
VkResult vk_fullscreen_pipeline(const VkFullscreenDesc& d, VkPipeline* out);

// A pipeline layout whose one set holds a combined image sampler at binding 0 (made into *set), with
// push_bytes of push constants for the stages given. Creation failure is fatal.
VkPipelineLayout vk_fullscreen_layout(VkShaderStageFlags push_stages, u32 push_bytes, VkDescriptorSetLayout* set);
// A set of that layout for the current submission, binding 0 = view with sampler (general layout).
VkDescriptorSet vk_fullscreen_set(VkDescriptorSetLayout layout, VkImageView view, VkSampler sampler);

// One full-screen triangle inside an open rendering: the pipeline, a set of view and sampler, the
// viewport and scissor on rect, the push constants, an empty vertex input when it is dynamic.
struct VkFullscreenDraw {
    VkPipeline pipe;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    VkImageView view;
    VkSampler sampler;
    VkRect2D rect;
    VkShaderStageFlags push_stages;
    u32 push_bytes;
    const void* push;
};
void vk_fullscreen_draw(VkCommandBuffer cb, const VkFullscreenDraw& d);
