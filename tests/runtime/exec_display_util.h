// The suite set-up shared by executor tests on the device: a private folder as working directory
// holding the settings file, a hidden window without message boxes, the guest range reserved.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/dstate.h"
#include "runtime/nvn/vulkan/pipes.h"
#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/shaders.h"
#include "tests/runtime/exec_test_util.h"
#include "tests/test_util.h"

namespace zvt {

// Makes the folder (prefix names it) and opens the window; the caller deletes the folder after
// leaving it.
inline void exec_display_suite_setup(TempDir** dir, const char* prefix) {
    *dir = new TempDir(nullptr, prefix);
    ASSERT_FALSE((*dir)->path.empty());
    ASSERT_EQ(chdir((*dir)->path.c_str()), 0);
    setenv("YQVUZURA_SETTINGS", (**dir / "zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_HIDDEN", "1", 1);
    setenv("YQVUZURA_NO_MSGBOX", "1", 1);
    exec_reserve_guest();
    ui_window_init();
}

inline void exec_display_suite_teardown(TempDir* dir) {
    (void)!chdir("/");
    delete dir;
}

// A graphics pipeline of hand-written GLSL for one RGBA8 target, with the executor's dynamic state
// and no vertex input.
inline VkPipeline make_graphics_pipe(const char* vs, const char* fs, VkPipelineLayout layout,
                                     VkPrimitiveTopology topology) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vk_compile_glsl(vs, VK_SHADER_VERTEX, "test.vert");
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = vk_compile_glsl(fs, VK_SHADER_FRAGMENT, "test.frag");
    VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
    auto rendering = vk_rec<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &fmt;
    auto vi = vk_rec<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = vk_rec<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = topology;
    auto vp = vk_rec<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = vp.scissorCount = 1;
    auto rs = vk_rec<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.lineWidth = 1.0f;
    auto ms = vk_rec<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    auto ds = vk_rec<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = 0xF;
    auto cb = vk_rec<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    VkDynamicState dyn_states[PIPE_DYNAMIC_STATES];
    auto dyn = vk_rec<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dyn.dynamicStateCount = pipe_dynamic_states(dyn_states);
    dyn.pDynamicStates = dyn_states;
    auto ci = vk_rec<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.pNext = &rendering;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dyn;
    ci.layout = layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
    return pipe;
}

// Every dynamic state a draw sets, through the state filter: a w x h viewport, no depth, stencil,
// culling or blending.
inline void set_draw_state(u32 w, u32 h, VkPrimitiveTopology topology) {
    set_viewport(0, 0, (float)w, (float)h, 0, 1);
    apply_scissor();
    ss_depth_test(false);
    ss_depth_write(false);
    ss_depth_compare(VK_COMPARE_OP_ALWAYS);
    ss_stencil_test(false);
    ss_stencil(VK_STENCIL_FACE_FRONT_AND_BACK, SsStencilFace{VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                                                             VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 255, 255, 0});
    const float zero[4] = {0, 0, 0, 0};
    ss_blend_constants(zero);
    ss_depth_bias_enable(false);
    ss_depth_bias(0, 0, 0);
    ss_cull_mode(VK_CULL_MODE_NONE);
    ss_front_face(VK_FRONT_FACE_COUNTER_CLOCKWISE);
    ss_topology(topology);
    ss_primitive_restart(false);
    if (g_vk.dyn_vertex) ss_vertex_input(VertexInputState{});
}

}  // namespace zvt
