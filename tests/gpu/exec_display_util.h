// The suite set-up shared by executor tests on the device: a private folder as working directory
// holding the settings file, a hidden window without message boxes, the guest range reserved.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "gpu/device/device.h"
#include "gpu/pipelines/dstate.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "tests/gpu/exec_test_util.h"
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
    zvt::reserve_guest();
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
    VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = 0xF;
    ExecPipeDesc d{vk_compile_glsl(vs, VK_SHADER_VERTEX, "test.vert"), vk_compile_glsl(fs, VK_SHADER_FRAGMENT, "test.frag"),
                   layout, 1, &fmt, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, 1, topology, &blend};
    VkPipeline pipe = VK_NULL_HANDLE;
    EXPECT_EQ(exec_dynamic_pipeline(d, &pipe), VK_SUCCESS);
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
