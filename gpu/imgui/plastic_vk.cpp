// The plastic pieces on the GPU: one quad per piece shaded from signed distance fields, recorded
// directly into the command buffer the ImGui back end records, and the 64 x 32 copy of the game
// image that tells the pieces how bright the scene is.
#include "gpu/imgui/plastic_vk.h"

#include <vk_mem_alloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/imgui/imgui_backend.h"
#include "gpu/imgui/plastic_shaders.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "ui/plastic.h"

namespace {

// The copy's image extent, render area, viewport and scissor all come from these two, so they stay
// in step when the size changes.
constexpr u32 BG_W = 64, BG_H = 32;
// Four floats: vk_plastic_bg pushes this many bytes straight from its uv array.
constexpr u32 BG_PUSH_BYTES = 16;
// Calls with a GPU reading that make up one report; the call that stores the baseline is not
// counted.
constexpr int PERF_REPORT_CALLS = 240;

// ---- Vulkan side: created once, kept until the process ends ------------------------------------

VkShaderModule m_vs, m_fs, m_bg_fs, m_bg_vs;
// The pieces share one set written once, while the small copy's set is allocated and written on
// each call, so the two layouts are separate objects although both hold a single sampled image.
VkDescriptorSetLayout piece_set_layout, bg_set_layout;
VkPipelineLayout piece_layout, bg_layout;
VkImage bg_img;
VmaAllocation bg_mem;
VkImageView bg_view;
VkDescriptorPool pool;
VkDescriptorSet piece_set;
VkPipeline bg_pipe, piece_pipe;
// The colour format piece_pipe was built for; vk_plastic_draw compares it with the swapchain's to
// decide on a rebuild.
VkFormat piece_fmt;
// -1 before the first vk_plastic_init, 0 after a failed one, 1 when ready. A failure is remembered
// and not retried.
int done = -1;
// Counts each successful make_pipeline, the small copy's pipeline included, so it reads 1 after a
// successful init and 2 after the first piece is drawn.
int g_pipes_made;

// ---- UI side: the current frame ---------------------------------------------------------------

int built = -1;
// Set by each plastic_frame_begin_vk; while it is false draw_cb returns without recording.
bool g_piece_ok;
// Framebuffer pixels per ImGui unit: a 3840 wide framebuffer over a 1920 wide display gives 2.
float g_fbs = 1;
// By index: 0 and 1 framebuffer size, 2 and 3 mouse in framebuffer pixels or -1, 4 design scale in
// framebuffer pixels, 5 glare, 6 is 1 when this frame rendered the small copy, 7 a zero whose
// place in the push data vk_plastic_draw fills with the rotation.
float g_frame[8];  // f0, f1
// Negative until perf_repeat has read the environment.
int g_repeat = -1;

// Builds a pipeline layout with one sampled image at binding 0 of set 0 and one push range of push
// bytes from offset 0. The set layout goes out through the pointer because sets are allocated from
// it later.
VkPipelineLayout make_layout(VkDescriptorSetLayout* set_layout, VkShaderStageFlags binding_stages, u32 push) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = binding_stages;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, set_layout));
    // The range is visible to both stages, and Vulkan wants a push to name every stage of the
    // range it touches, so both vkCmdPushConstants calls pass the same two flags.
    VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push};
    VkPipelineLayoutCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pi.setLayoutCount = 1;
    pi.pSetLayouts = set_layout;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &pr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pi, nullptr, &layout));
    return layout;
}

// One builder for both pipelines. blend picks the whole variant: true is a blended four-vertex
// strip for a piece, false an opaque three-vertex triangle for the small copy. Returns null on
// failure, and the caller has to check for it.
VkPipeline make_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat format, bool blend) {
    VkPipelineShaderStageCreateInfo st[2]{};
    st[0].sType = st[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = fs;
    st[1].pName = "main";
    // Left empty: no vertex buffers are bound, so the vertex shaders must work out positions
    // without attributes.
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // Must agree with the draw calls: vk_plastic_draw draws 4 vertices as a strip, vk_plastic_bg
    // draws 3 as a list.
    ia.topology = blend ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here; the rectangles are dynamic state and must be set before each
    // draw.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState att{};
    att.blendEnable = blend ? VK_TRUE : VK_FALSE;
    // The pieces are premultiplied.
    att.srcColorBlendFactor = att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    // The colour already carries its alpha, so it is added unscaled: 0.25 at alpha 0.5 over 0.8
    // gives 0.25 + 0.8 * 0.5 = 0.65.
    att.dstColorBlendFactor = att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    att.colorBlendOp = att.alphaBlendOp = VK_BLEND_OP_ADD;
    att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                         VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // The vertex input state stands last in dyn so that a count of 2 leaves it out on devices
    // without it. With a count of 3 the empty vi above is ignored, and both draw functions must
    // set an empty vertex input themselves.
    dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Dynamic rendering: there is no render pass object, so the attachment format is chained in
    // here and must match the image being rendered to.
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &pi, nullptr, &p) != VK_SUCCESS) {
        fprintf(stderr, "[plastic] pipeline failed\n");
        return VK_NULL_HANDLE;
    }
    g_pipes_made++;
    return p;
}

// The small copy's image, kept in the GENERAL layout; false when the allocator has no room.
bool make_bg_image() {
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {BG_W, BG_H, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source too, so that the copy can be read back and checked.
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(g_vk.vma, &ci, &ai, &bg_img, &bg_mem, nullptr) != VK_SUCCESS) return false;
    // A new image has no usable layout. It is moved to GENERAL once, and since the attachment and
    // the descriptor both name that layout, no later transition is needed.
    vk_image_init_layout(vk_upload_cmd(), bg_img, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = bg_img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &bg_view));
    return true;
}

// The pieces' one set: the small copy, linear, GENERAL.
void make_piece_set() {
    // Room for exactly one set with one image. The set is written once and stays valid because
    // bg_view is not recreated; make_bg_image has to run first.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &pool));
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &piece_set_layout;
    VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, &piece_set));
    VkDescriptorImageInfo ii{vk_default_sampler(1), bg_view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = piece_set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
}

// Reads the count once and keeps it. Unset, non-numeric, zero and negative values all give 1; "8"
// gives 8.
int perf_repeat() {
    if (g_repeat < 0) {
        const char* e = getenv("YQVUZURA_UI_PERF_REPEAT");
        int n = e ? atoi(e) : 1;
        g_repeat = n < 2 ? 1 : n;
    }
    return g_repeat;
}

}  // namespace

// Order matters: layouts come before the pipeline and image view before the set that refers to it.
// The pieces' own pipeline is left to vk_plastic_draw, since it depends on the swapchain format,
// which can change.
bool vk_plastic_init(const char* vs, const char* fs, const char* bg_fs) {
    if (done >= 0) return done == 1;
    // Marked as failed up front, so that each early return below leaves a lasting failure behind.
    done = 0;
    m_vs = vk_compile_glsl(vs, VK_SHADER_VERTEX, "plastic.vert");
    m_fs = vk_compile_glsl(fs, VK_SHADER_FRAGMENT, "plastic.frag");
    m_bg_fs = vk_compile_glsl(bg_fs, VK_SHADER_FRAGMENT, "plastic_bg.frag");
    m_bg_vs = vk_builtin_shader("post.vert");
    if (!m_vs || !m_fs || !m_bg_fs) return false;
    piece_layout = make_layout(&piece_set_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               PLASTIC_PUSH_BYTES);
    bg_layout = make_layout(&bg_set_layout, VK_SHADER_STAGE_FRAGMENT_BIT, BG_PUSH_BYTES);
    bg_pipe = make_pipeline(m_bg_vs, m_bg_fs, bg_layout, VK_FORMAT_R8G8B8A8_UNORM, false);
    if (!make_bg_image()) return false;
    make_piece_set();
    done = bg_pipe ? 1 : 0;
    return done == 1;
}

// Shrinks the game image into bg_img with one draw, going through the recorder. The frame's own
// rendering is suspended around it, because Vulkan does not allow one rendering to begin inside
// another.
void vk_plastic_bg(VkImageView view, const float uv[4]) {
    if (!view || !bg_pipe) return;
    VkCommandBuffer cb = vk_cmd();
    vk_frame_suspend();
    VkRenderingAttachmentInfo at{};
    at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    at.imageView = bg_view;
    at.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Old texels are not loaded, so the draw has to cover the whole area.
    at.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {BG_W, BG_H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &at;
    rec_vkCmdBeginRendering(cb, &ri);
    // The game image's view may differ from call to call, so a set is written each time instead of
    // being kept like piece_set.
    VkDescriptorSet set = vk_alloc_set(bg_set_layout);
    VkDescriptorImageInfo ii{vk_default_sampler(1), view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    rec_vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bg_pipe);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bg_layout, 0, 1, &set, 0, nullptr);
    VkViewport vp{0, 0, (float)BG_W, (float)BG_H, 0, 1};
    VkRect2D sc{{0, 0}, {BG_W, BG_H}};
    rec_vkCmdSetViewport(cb, 0, 1, &vp);
    rec_vkCmdSetScissor(cb, 0, 1, &sc);
    rec_vkCmdPushConstants(cb, bg_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           BG_PUSH_BYTES, uv);
    if (g_vk.dyn_vertex) rec_vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
    rec_vkCmdDraw(cb, 3, 1, 0, 0);
    rec_vkCmdEndRendering(cb);
    // Makes the finished copy visible to the pieces' sampling later on; without it they could read
    // texels still being written.
    vk_full_barrier(cb);
    vk_frame_resume();
    // The pieces that sample the copy are recorded directly into a command buffer of this
    // submission: the recorder must have replayed the copy before the first of them is recorded.
    rec_drain();
}

// Records with plain vkCmd calls, since cb is already being recorded by the ImGui back end. Its
// pipeline, set, viewport, scissor and push constants stay in effect on return.
void vk_plastic_draw(VkCommandBuffer cb, const void* push, u32 len, i32 x, i32 y, i32 w, i32 h, float fbw,
                     float fbh, int repeat) {
    if (!m_vs) return;
    // True on the first piece and after a swapchain format change. A failed build leaves
    // piece_pipe null, so the next piece tries again.
    if (!piece_pipe || piece_fmt != g_vk.sc_format) {
        // The old pipeline may still be in a submission the GPU has not finished.
        if (piece_pipe) vk_defer_pipeline(piece_pipe);
        piece_fmt = g_vk.sc_format;
        piece_pipe = make_pipeline(m_vs, m_fs, piece_layout, piece_fmt, true);
        if (!piece_pipe) return;
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, piece_pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, piece_layout, 0, 1, &piece_set, 0, nullptr);
    VkViewport vp;
    vk_sc_viewport(&vp, 0, 0, fbw, fbh);
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc;
    vk_sc_rect(&sc, x, y, w, h);
    vkCmdSetScissor(cb, 0, 1, &sc);
    float data[PLASTIC_PUSH_BYTES / 4] = {};
    // Longer data is cut to 112 bytes. Shorter data pushes only its own bytes, which must be a
    // non-zero multiple of 4 for Vulkan.
    u32 n = len < PLASTIC_PUSH_BYTES ? len : PLASTIC_PUSH_BYTES;
    memcpy(data, push, n);
    // Float 27 is the w of the seventh vec4 (6 * 4 + 3), the place draw_cb fills from g_frame[7].
    // Short data does not reach it and gets no rotation.
    if (len >= PLASTIC_PUSH_BYTES) data[27] = (float)vk_sc_rotation();
    vkCmdPushConstants(cb, piece_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, n, data);
    if (g_vk.dyn_vertex && g_vk.set_vertex_input) g_vk.set_vertex_input(cb, 0, nullptr, 0, nullptr);
    // Repeats multiply the shading cost for measurement. They also blend over each other: a piece
    // of alpha 0.5 drawn twice covers 0.75.
    for (int i = 0; i < repeat; i++) vkCmdDraw(cb, 4, 1, 0, 0);
}

// Assembles the shaders and runs vk_plastic_init on the first call only, then refreshes the state
// draw_cb reads. After a failed init each later frame returns early and no pieces are drawn.
void plastic_frame_begin_vk(VkImageView view, const float uv[4], float fbw, float fbh, ImVec2 mouse, float scale) {
    if (built < 0) {
        std::string head = std::string(k_plastic_header) + k_plastic_library + k_plastic_push;
        std::string vs = head + k_plastic_vert_main;
        std::string fs = head + k_plastic_frag_main;
        built = vk_plastic_init(vs.c_str(), fs.c_str(), k_plastic_bg_frag) ? 1 : 0;
    }
    g_piece_ok = built > 0;
    if (!g_piece_ok) return;
    // Without an ImGui context, or with a display of zero width, the scale falls back to 1 and the
    // division is avoided.
    float dw = ImGui::GetCurrentContext() ? ImGui::GetIO().DisplaySize.x : 0;
    g_fbs = dw > 0 ? fbw / dw : 1;
    // ImGui reports a missing mouse as a huge negative position; either coordinate below zero
    // becomes a plain -1 for both, not scaled.
    bool no_mouse = mouse.x < 0 || mouse.y < 0;
    g_frame[0] = fbw;
    g_frame[1] = fbh;
    g_frame[2] = no_mouse ? -1 : mouse.x * g_fbs;
    g_frame[3] = no_mouse ? -1 : mouse.y * g_fbs;
    g_frame[4] = scale * g_fbs;
    g_frame[5] = plastic_theme()->glare;
    // Cleared each frame and raised only once the copy is rendered, so a frame without a game
    // image does not pass off an older copy as current.
    g_frame[6] = 0;
    g_frame[7] = 0;
    if (view) {
        vk_plastic_bg(view, uv);
        g_frame[6] = 1;
    }
}

// Turns one queued PlasticShape into push constants and a scissor in framebuffer pixels, then
// hands both to vk_plastic_draw. It relies on plastic_frame_begin_vk having run for this frame.
// Callback data smaller than a PlasticShape is skipped.
void draw_cb(const ImDrawList*, const ImDrawCmd* cmd) {
    if (!g_piece_ok || !cmd->UserCallbackData || cmd->UserCallbackDataSize < (int)sizeof(PlasticShape)) return;
    // ImGui's back end sets this pointer only while it renders draw data; outside of that there is
    // no command buffer to record into.
    auto* rs = (const ImGui_ImplVulkan_RenderState*)ImGui::GetPlatformIO().Renderer_RenderState;
    if (!rs) return;
    PlasticShape s;
    // Copied out because ImGui keeps callback data in a byte buffer that promises no alignment.
    memcpy(&s, cmd->UserCallbackData, sizeof s);
    const float fbw = g_frame[0], fbh = g_frame[1];
    float x0 = cmd->ClipRect.x * g_fbs, y0 = cmd->ClipRect.y * g_fbs;
    float x1 = cmd->ClipRect.z * g_fbs, y1 = cmd->ClipRect.w * g_fbs;
    // A scissor offset may not be negative. The comparison is also false for a NaN, which
    // therefore becomes 0.
    x0 = x0 > 0 ? x0 : 0;
    y0 = y0 > 0 ? y0 : 0;
    x1 = x1 < fbw ? x1 : fbw;  // a NaN maximum becomes the size
    y1 = y1 < fbh ? y1 : fbh;
    // An empty or fully clipped rectangle ends here, before its size could turn negative.
    if (!(x1 > x0) || !(y1 > y0)) return;
    // For kind 0 q2 is a length and is scaled to pixels like the others; for other kinds it is
    // passed on unscaled.
    const bool slab = s.kind < 0.5f;
    // Seven vec4 in the order the shaders' push block expects: 20 floats of the piece, then the 8
    // of g_frame, 28 floats or 112 bytes. Lengths are scaled by g_fbs; colours, gloss and kind are
    // not.
    const float push[PLASTIC_PUSH_BYTES / 4] = {
        s.min.x * g_fbs, s.min.y * g_fbs, s.max.x * g_fbs, s.max.y * g_fbs,
        s.col.x, s.col.y, s.col.z, s.col.w,
        s.col2.x, s.col2.y, s.col2.z, s.col2.w,
        s.radius * g_fbs, s.depth * g_fbs, s.gloss, s.kind,
        s.w * g_fbs, slab ? s.q2 * g_fbs : s.q2, 0, 0,
        g_frame[0], g_frame[1], g_frame[2], g_frame[3],
        g_frame[4], g_frame[5], g_frame[6], g_frame[7],
    };
    vk_plastic_draw(rs->CommandBuffer, push, PLASTIC_PUSH_BYTES, (i32)x0, (i32)y0, (i32)(x1 - x0), (i32)(y1 - y0),
                    fbw, fbh, perf_repeat());
}

// Averages the GPU time between two cumulative readings. Element 1 is used as nanoseconds and
// element 3 as a frame count: 96,000,000 ns more over 240 more frames prints 0.400 ms.
void plastic_perf_note_vk(bool open) {
    static int s_on = -1;
    static bool s_have;
    static i64 s_last[4];
    static int s_calls, s_open;
    if (!rt_env_set_flag(&s_on, "YQVUZURA_UI_PERF")) return;
    i64 now[4];
    if (!vk_gpu_split_ns(now)) return;
    // The first reading only serves as the baseline to subtract from.
    if (!s_have) {
        memcpy(s_last, now, sizeof s_last);
        s_have = true;
        return;
    }
    s_open += open ? 1 : 0;
    if (++s_calls < PERF_REPORT_CALLS) return;
    // With no new frames nothing is printed and no division by zero occurs; the baseline stays, so
    // the next report spans both stretches.
    if (now[3] > s_last[3]) {
        // "open" needs the menu open in every counted call; a single closed one makes it "mixed".
        const char* state = s_open == s_calls ? "open" : s_open > 0 ? "mixed" : "closed";
        double frames = (double)(now[3] - s_last[3]);
        fprintf(stderr, "[plastic] perf: menu %s repeat %d: window GPU %.3f ms avg (%.0f frames)\n", state,
                perf_repeat(), (double)(now[1] - s_last[1]) / 1e6 / frames, frames);
        memcpy(s_last, now, sizeof s_last);
    }
    s_calls = s_open = 0;
}

VkImage vk_plastic_bg_image() { return bg_img; }
int vk_plastic_pipelines_made() { return g_pipes_made; }
