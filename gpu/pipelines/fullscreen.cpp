// Full-screen-triangle graphics pipelines shared by the movie conversion and the post passes.
#include "gpu/pipelines/fullscreen.h"

#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

VkResult vk_fullscreen_pipeline(const VkFullscreenDesc& d, VkPipeline* out) {
    VkPipelineShaderStageCreateInfo st[2]{};
    st[0].sType = st[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vk_builtin_shader(d.vert);
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = vk_builtin_shader(d.frag);
    st[0].pName = st[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are fixed in the pipeline even though the rectangles themselves are dynamic.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att{};
    // Blending stays disabled from the zeroed struct, so the shader's output replaces the target.
    att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                         VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    u32 colors = d.color != VK_FORMAT_UNDEFINED ? 1 : 0;
    cb.attachmentCount = colors;
    cb.pAttachments = &att;
    VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // The vertex input state is last in the array, so a count of 2 leaves it out.
    dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = colors;
    ri.pColorAttachmentFormats = &d.color;
    ri.depthAttachmentFormat = d.depth;
    ri.stencilAttachmentFormat = d.stencil;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // The attachment formats come from this chained struct in place of a render pass, as dynamic
    // rendering requires.
    ci.pNext = &ri;
    ci.stageCount = 2;
    ci.pStages = st;
    // Vulkan ignores this pointer when vertex input is dynamic; otherwise vi describes no bindings
    // and no attributes.
    ci.pVertexInputState = g_vk.dyn_vertex ? nullptr : &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = d.depth_stencil;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = d.layout;
    *out = VK_NULL_HANDLE;
    PlatLeakUnchecked driver_held;
    VkResult r = vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, out);
    // Callers can test *out alone, whatever the failed call left in it.
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

VkPipelineLayout vk_fullscreen_layout(VkShaderStageFlags push_stages, u32 push_bytes, VkDescriptorSetLayout* set) {
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                   nullptr};
    VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    // The set layout has to exist first, because the pipeline layout below reads it through the
    // same pointer.
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &sl, nullptr, set));
    // The range is always declared, so push_bytes must be a non-zero multiple of 4. The stages
    // given here must also be the push_stages of the draw.
    VkPushConstantRange pc{push_stages, 0, push_bytes};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, set, 1, &pc};
    VkPipelineLayout layout;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &layout));
    return layout;
}

VkDescriptorSet vk_fullscreen_set(VkDescriptorSetLayout layout, VkImageView view, VkSampler sampler) {
    VkDescriptorSet set = vk_alloc_set(layout);
    // The image must be in the general layout when the draw executes; no transition is recorded
    // here.
    VkDescriptorImageInfo ii{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    rec_vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
    return set;
}

void vk_fullscreen_draw(VkCommandBuffer cb, const VkFullscreenDraw& d) {
    // Each draw takes its own set, so changing the view between draws does not rewrite a set that
    // an earlier recorded draw uses.
    VkDescriptorSet set = vk_fullscreen_set(d.set_layout, d.view, d.sampler);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipe);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 1, &set, 0, nullptr);
    // The height is positive here, so the image is not flipped as it is by set_viewport.
    VkViewport vp{(float)d.rect.offset.x, (float)d.rect.offset.y, (float)d.rect.extent.width,
                  (float)d.rect.extent.height, 0, 1};
    rec_vkCmdSetViewport(cb, 0, 1, &vp);
    rec_vkCmdSetScissor(cb, 0, 1, &d.rect);
    rec_vkCmdPushConstants(cb, d.layout, d.push_stages, 0, d.push_bytes, d.push);
    // A pipeline with dynamic vertex input needs it set before the draw, even when there is
    // nothing to fetch.
    if (g_vk.dyn_vertex) rec_vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
    // Three vertices without any buffer: the vertex shader has to produce the positions itself.
    rec_vkCmdDraw(cb, 3, 1, 0, 0);
}
