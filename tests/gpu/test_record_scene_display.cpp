// A small scene on lavapipe recorded through the recorder's wrappers: clears, two pipelines, a
// descriptor set from the deferred pools, push constants, copies. The program runs itself twice,
// once with the recorder on and once with it off; both pictures must be bit-identical, the
// validation layer silent, and steady frames must allocate no descriptor set and reset no pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "tests/plat/plat_self_run.h"
#include "tests/test_util.h"

namespace {

constexpr u32 W = 64, H = 48;
// Four bytes per pixel: 64 * 48 * 4 = 12288. The 256 bytes after it in READBACK receive the plain
// buffer copy, apart from the picture.
constexpr VkDeviceSize PIXELS = W * H * 4;
constexpr VkDeviceSize READBACK = PIXELS + 256;
constexpr int FRAMES = 6;
// Frames alternate between two slots, each with its own command buffer, uniform buffer and
// descriptor pools. Scene::ubo has two entries to match.
constexpr u32 SLOTS = 2;

// Builds corners from the vertex index, without vertex buffers. Indices 0 to 2 give (0,0), (1,0),
// (0,1) and indices 3 to 5 give (1,1), (0,1), (1,0). Drawing 3 vertices makes a triangle, and
// drawing 6 makes the full rectangle between rect.xy and rect.zw.
const char* k_vs = R"(#version 450
layout(push_constant) uniform P { vec4 color; vec4 rect; } pc;
void main() {
    vec2 c = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1);
    if (gl_VertexIndex >= 3) c = vec2(1.0) - vec2((gl_VertexIndex - 3) & 1, ((gl_VertexIndex - 3) >> 1) & 1);
    gl_Position = vec4(mix(pc.rect.xy, pc.rect.zw, c), 0.0, 1.0);
}
)";
const char* k_fs_push = R"(#version 450
layout(push_constant) uniform P { vec4 color; vec4 rect; } pc;
layout(location = 0) out vec4 o;
void main() { o = pc.color; }
)";
// Scales the uniform colour by the pixel position, so the quad is a gradient and a wrong colour or
// a shifted quad changes many pixels.
const char* k_fs_set = R"(#version 450
layout(set = 0, binding = 0) uniform U { vec4 color; } u;
layout(location = 0) out vec4 o;
void main() { o = u.color * vec4(gl_FragCoord.x / 64.0, gl_FragCoord.y / 48.0, 1.0, 1.0); }
)";

struct Buffer {
    VkBuffer buf;
    VkDeviceMemory mem;
    // Stays mapped after host_buffer returns, so the test writes and reads through it directly.
    void* map;
};

// Returns the first type that the resource allows and that has every wanted flag. Bit i of bits
// stands for type i, so 0b0110 allows types 1 and 2. With no match the result is ~0u, which is not
// a valid index.
u32 memory_type(u32 bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    for (u32 i = 0; i < mp.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    return ~0u;
}

// Only allocates; the caller binds the result to its buffer or image. The size comes from the
// requirements, as it can be larger than the size the resource was created with.
VkDeviceMemory bind_memory(VkMemoryRequirements req, VkMemoryPropertyFlags want) {
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                            memory_type(req.memoryTypeBits, want)};
    VkDeviceMemory mem;
    VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem));
    return mem;
}

Buffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    Buffer b{};
    VkBufferCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    ci.size = size;
    ci.usage = usage;
    VK_CHECK(vkCreateBuffer(g_vk.dev, &ci, nullptr, &b.buf));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, b.buf, &req);
    // Coherent memory lets the CPU write uniforms and read the picture without flush or invalidate
    // calls.
    b.mem = bind_memory(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VK_CHECK(vkBindBufferMemory(g_vk.dev, b.buf, b.mem, 0));
    VK_CHECK(vkMapMemory(g_vk.dev, b.mem, 0, size, 0, &b.map));
    return b;
}

struct Scene {
    VkImage image;
    VkImageView view;
    Buffer ubo[2], readback, src;
    VkDescriptorSetLayout set_layout;
    // Shared by both pipelines, so the push constant calls use the same layout and ranges
    // whichever pipeline is bound.
    VkPipelineLayout layout;
    VkPipeline pipe_push, pipe_set;
    VkCommandBuffer cbs[SLOTS];
};

// Both pipelines use the same vertex shader and differ only in the fragment shader. The second
// argument of vk_compile_glsl is 0 for the vertex stage and 1 for the fragment stage.
VkPipeline make_pipeline(VkPipelineLayout layout, const char* fs, const char* name) {
    VkShaderModule vm = vk_compile_glsl(k_vs, 0, "scene.vert");
    VkShaderModule fm = vk_compile_glsl(fs, 1, name);
    VkPipelineShaderStageCreateInfo st[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vm, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fm, "main", nullptr}};
    // Left without bindings or attributes, because the vertex shader works from gl_VertexIndex
    // alone.
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are still required although the viewport and scissor themselves are dynamic and
    // their pointers stay null.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att{};
    // Enables all four channels; with a zero mask the draws would leave the picture unchanged.
    att.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    // Every state listed here has to be set in the command buffer before the first draw, which
    // record_frame does for all three.
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 3;
    ds.pDynamicStates = dyn;
    VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
    // Replaces a render pass object, as the scene uses dynamic rendering. The format has to be the
    // one make_scene gives the image.
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &fmt;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &ri;
    ci.stageCount = 2;
    ci.pStages = st;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = layout;
    VkPipeline p;
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p));
    return p;
}

void make_scene(Scene& s) {
    VkImageCreateInfo ic{};
    ic.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ic.imageType = VK_IMAGE_TYPE_2D;
    ic.format = VK_FORMAT_R8G8B8A8_UNORM;
    ic.extent = {W, H, 1};
    ic.mipLevels = ic.arrayLayers = 1;
    ic.samples = VK_SAMPLE_COUNT_1_BIT;
    // Each use in a frame needs its bit: colour attachment for the draws, transfer destination for
    // the clear, transfer source for the copy to the readback buffer.
    ic.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VK_CHECK(vkCreateImage(g_vk.dev, &ic, nullptr, &s.image));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, s.image, &req);
    VK_CHECK(vkBindImageMemory(g_vk.dev, s.image, bind_memory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0));
    VkImageViewCreateInfo vc{};
    vc.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vc.image = s.image;
    vc.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vc.format = ic.format;
    vc.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vc, nullptr, &s.view));
    // One uniform buffer per slot, so a frame writes its colour into memory no other slot's frame
    // reads.
    for (Buffer& b : s.ubo) b = host_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    s.readback = host_buffer(READBACK, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    s.src = host_buffer(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // Word i holds the byte i four times, for example word 5 is 0x05050505. Any byte in the copied
    // tail thus tells which word it came from.
    for (u32 i = 0; i < 64; i++) ((u32*)s.src.map)[i] = i * 0x01010101u;
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo lc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &lc, nullptr, &s.set_layout));
    // 32 bytes are the two vec4 of the shaders' push block. The range names both stages, so each
    // push call has to name both as well.
    VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
    VkPipelineLayoutCreateInfo plc{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &s.set_layout, 1, &pr};
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &plc, nullptr, &s.layout));
    s.pipe_push = make_pipeline(s.layout, k_fs_push, "scene_push.frag");
    s.pipe_set = make_pipeline(s.layout, k_fs_set, "scene_set.frag");
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, SLOTS};
    VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, s.cbs));
}

// Waits for all earlier commands and covers all reads and writes, so one helper serves every
// layout change in the frame. Both structures are locals and d points at b, so the wrapper has to
// copy the two before this returns.
void image_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(cb, &d);
}

// Records one frame into the slot's command buffer; every pointer handed over is a local that
// goes out of scope (or is overwritten) before the replay can run.
void record_frame(Scene& s, u32 frame, u32 slot) {
    VkCommandBuffer cb = s.cbs[slot];
    // With a null pointer the wrapper begins the buffer for one-time submission.
    rec_vkBeginCommandBuffer(cb, nullptr);
    // Coming from the undefined layout drops the old contents, which is fine because the next
    // command clears the whole image. It also makes the first frame no special case.
    image_barrier(cb, s.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue clear{{0.1f, 0.2f, 0.3f, 1.0f}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rec_vkCmdClearColorImage(cb, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
    // A replay that read the caller's variable now would clear to something else, and the picture
    // would differ from the one made without the recorder.
    memset(&clear, 0xFF, sizeof clear);
    image_barrier(cb, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = s.view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Keeps what the clear above wrote, so the pixels outside the two shapes still show the clear
    // colour.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {W, H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    rec_vkCmdBeginRendering(cb, &ri);
    // ri still points at att, so this reaches a wrapper that copied only the outer structure.
    memset(&att, 0, sizeof att);
    VkViewport vp{0, 0, (float)W, (float)H, 0, 1};
    VkRect2D sc{{0, 0}, {W, H}};
    rec_vkCmdSetViewport(cb, 0, 1, &vp);
    rec_vkCmdSetScissor(cb, 0, 1, &sc);
    rec_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);

    // Pipeline one: a triangle coloured by push constants.
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipe_push);
    // The first four floats are the colour, the last four the rectangle. Blue follows the frame
    // number: frame 5 gives 5 % 4 = 1 and so 0.1. The three vertices land at (-0.9,-0.9),
    // (0.2,-0.9) and (-0.9,0.8).
    float pc[8] = {0.9f, 0.5f, 0.1f * (float)(frame % 4), 1.0f, -0.9f, -0.9f, 0.2f, 0.8f};
    rec_vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
    memset(pc, 0, sizeof pc);
    rec_vkCmdDraw(cb, 3, 1, 0, 0);

    // Pipeline two: a quad coloured through a deferred descriptor set.
    float* color = (float*)s.ubo[slot].map;
    // Written straight to mapped memory and not through the recorder. That is allowed only because
    // the slot's last submission has finished by now. In frame 5 the blue value is 0.5 + 0.25 =
    // 0.75.
    color[0] = 0.25f;
    color[1] = 0.75f;
    color[2] = 0.5f + 0.05f * (float)frame;
    color[3] = 1.0f;
    // Taken from the pools of this slot, which are reset only once the slot's work is done. The
    // set is requested first, then written, then bound.
    VkDescriptorSet set = rec_alloc_set(slot, s.set_layout);
    VkDescriptorBufferInfo bi{s.ubo[slot].buf, 0, 16};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                           VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bi, nullptr};
    rec_vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
    memset(&bi, 0, sizeof bi);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipe_set);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0, 1, &set, 0, nullptr);
    // The colour half stays zero, as this fragment shader takes its colour from the uniform
    // buffer. Only the rectangle in the second half is used.
    float quad[8] = {0, 0, 0, 0, 0.1f, -0.5f, 0.95f, 0.9f};
    rec_vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof quad, quad);
    rec_vkCmdDraw(cb, 6, 1, 0, 0);
    rec_vkCmdEndRendering(cb);

    image_barrier(cb, s.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    // The buffer row length stays zero, meaning tightly packed rows of 64 * 4 = 256 bytes. The
    // checks on the picture index it that way.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {W, H, 1};
    rec_vkCmdCopyImageToBuffer(cb, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.readback.buf, 1, &region);
    // Copies 128 bytes from source offset 16 to just behind the picture, so the tail begins with
    // source word 4.
    VkBufferCopy tail{16, PIXELS, 128};
    rec_vkCmdCopyBuffer(cb, s.src.buf, s.readback.buf, 1, &tail);
    memset(&region, 0, sizeof region);
    memset(&tail, 0, sizeof tail);
    rec_vkEndCommandBuffer(cb);
}

// The number has to rise from call to call, since a timeline semaphore may only move forward. The
// frames use 1000 to 1005, the recycled set test 2000 to 2002.
void submit_and_wait(VkCommandBuffer cb, u64 number) {
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, g_vk.timeline, number,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 1, &sig};
    rec_vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
    // First waits for the recorder thread to hand the submission to the queue, then below for the
    // GPU to signal the number. Only after both may the slot's resources be reused or the readback
    // memory read.
    rec_wait_submitted(number);
    EXPECT_GE(rec_submitted(), number);
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &g_vk.timeline, &number};
    VK_CHECK(vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX));
}

// A recycled set whose new use leaves out a binding of its earlier use is not bound as it is: the
// recorder moves what this use wrote onto a fresh set (a descriptor copy the validation layer
// checks), which makes the slot's next reset a hard one.
void recycled_set_with_a_binding_left_out(Scene& s) {
    // Two bindings, unlike the scene's own layout, so that a later use can leave one out.
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo lc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2, b};
    VkDescriptorSetLayout set_layout;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &lc, nullptr, &set_layout));
    VkPipelineLayoutCreateInfo plc{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 0, nullptr};
    VkPipelineLayout layout;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &plc, nullptr, &layout));
    const u32 slot = 0;
    RecStats st;
    // Uses 0 and 1 write both bindings, use 2 writes only binding 0. Binding 1 would then still
    // hold what use 1 wrote.
    for (u32 use = 0; use < 3; use++) {
        // Makes the slot's set available again; the previous use has been waited for at the end of
        // the loop body.
        rec_reset_pools(slot);
        VkDescriptorSet set = rec_alloc_set(slot, set_layout);
        for (u32 binding = 0; binding < (use < 2 ? 2u : 1u); binding++) {
            VkDescriptorBufferInfo bi{s.ubo[binding].buf, 0, 16};
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, binding, 0, 1,
                                   VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bi, nullptr};
            rec_vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
        }
        // Taking the statistics starts the counts again from zero. Drained first, the figures read
        // after the submission cover only the recording from the bind on.
        rec_drain();
        rec_stats_take(&st);
        VkCommandBuffer cb = s.cbs[slot];
        rec_vkBeginCommandBuffer(cb, nullptr);
        rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        rec_vkEndCommandBuffer(cb);
        submit_and_wait(cb, 2000 + use);
        rec_drain();
        rec_stats_take(&st);
        SCOPED_TRACE(use);
        // The one allocation in use 2 is the fresh set. It happens when the set is bound, not when
        // it is requested, which is why the counts are split at that point.
        EXPECT_EQ(st.set_alloc_calls, use == 2 ? 1u : 0u);
    }
    rec_reset_pools(slot);
    rec_drain();
    rec_stats_take(&st);
    // Soft resets are not counted here, as the steady frames of render_scene show by expecting
    // zero.
    EXPECT_GE(st.pool_resets, 1u);
}

// The child: renders the frames and writes the last picture to the file named in ZV_REC_SCENE_OUT.
void render_scene(const char* out) {
    zvt::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Works in a temporary directory with its own settings file, so the run neither depends on nor
    // changes the user's files. This comes before the window is set up.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    setenv("YQVUZURA_SETTINGS", (dir / "zorvrecomp.ini").c_str(), 1);
    ui_window_init();
    rec_init(false);
    Scene s{};
    make_scene(s);
    RecStats st;
    // Throws away the counts from setup, so the first frame is measured alone.
    rec_stats_take(&st);
    std::string picture;
    for (int frame = 0; frame < FRAMES; frame++) {
        u32 slot = (u32)frame % SLOTS;
        // The slot's previous submission has finished (each frame is waited for).
        if (frame >= (int)SLOTS) rec_reset_pools(slot);
        record_frame(s, (u32)frame, slot);
        submit_and_wait(s.cbs[slot], g_vk.timeline ? 1000 + (u64)frame : 0);
        rec_drain();
        rec_stats_take(&st);
        SCOPED_TRACE(frame);
        // record_frame asks for one set per frame. From frame 2 on that request has to be met by
        // the set of the slot's earlier frame, without an allocation or a pool reset.
        EXPECT_EQ(st.set_requests, 1u);
        if (frame >= (int)SLOTS) {
            EXPECT_EQ(st.set_alloc_calls, 0u);
            EXPECT_EQ(st.pool_resets, 0u);
        }
    }
    // Copied with an explicit length because the picture contains zero bytes. It is the picture of
    // the last frame, frame 5.
    picture.assign((const char*)s.readback.map, READBACK);
    zvt::write_file(out, picture);
    recycled_set_with_a_binding_left_out(s);
    (void)!chdir("/");
    // Checked last, so it covers the frames and the recycled set together.
    EXPECT_EQ(vk_validation_messages(), 0u);
}

TEST(RecordSceneDisplay, TheSceneIsBitIdenticalWithTheRecorderOnAndOff) {
    // The test plays both parts. The parent starts the same program with this variable set, and
    // the child then renders and returns here without reaching the comparison.
    if (const char* out = getenv("ZV_REC_SCENE_OUT")) return render_scene(out);
    zvt::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string pictures[2];
    for (int on = 0; on < 2; on++) {
        std::string out = dir / (on ? "on.bin" : "off.bin");
        plat_self::Result r = plat_self::run(
            "RecordSceneDisplay.*", {"ZV_REC_SCENE_OUT=" + out, std::string("YQVUZURA_VK_RECORDER=") + (on ? "1" : "0"),
                                     "YQVUZURA_VK_VALIDATION=1", "YQVUZURA_HIDDEN=1", "YQVUZURA_NO_MSGBOX=1"});
        ASSERT_EQ(r.status, 0) << r.output;
        // Makes sure the switch took effect. If both runs used the same mode, equal pictures would
        // prove nothing.
        EXPECT_NE(r.output.find(on ? "[vk] recorder thread on" : "[vk] recorder thread off"), std::string::npos)
            << r.output;
        pictures[on] = zvt::read_file(out);
        // Also keeps the pixel lookups below inside the data.
        ASSERT_EQ(pictures[on].size(), READBACK);
    }
    EXPECT_TRUE(pictures[0] == pictures[1]);
    const u8* px = (const u8*)pictures[1].data();
    // Gives the first byte of a pixel; the order is red, green, blue, alpha, with row 0 at the
    // top.
    auto at = [px](u32 x, u32 y) { return px + 4 * (y * W + x); };
    // A corner keeps the clear colour; the triangle and the quad drew; the buffer copy arrived.
    EXPECT_NEAR(at(W - 1, 0)[0], 26, 1);
    // The clear's blue of 0.3 * 255 is 76.5, so either rounding passes. The red in the line before
    // is 0.1 * 255 = 25.5.
    EXPECT_NEAR(at(W - 1, 0)[2], 77, 1);
    // Pixel (4, 32) lies inside the triangle, whose red is 0.9 * 255 = 229.5.
    EXPECT_NEAR(at(4, H - 16)[0], 230, 1);
    // Inside the quad the green is 0.75 * 30.5 / 48 * 255, about 121, while the clear colour would
    // give 51.
    EXPECT_GT(at(50, 30)[1], 100);
    // The tail starts at source word 4, so byte 4 of it belongs to word 5, whose bytes are all 5.
    EXPECT_EQ(px[PIXELS + 4], 0x01 * 5);
}

}  // namespace
