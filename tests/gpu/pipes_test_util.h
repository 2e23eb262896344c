// Helpers of the shader-program and pipeline tests: small Maxwell stages from the test assembler,
// host-visible buffers and images on the test device, one-shot submissions and read-back.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "tests/test_util.h"
#include "tests/translator/asm/maxwell_asm.h"

namespace pt {

// One shader of a container: its bytes (code then constant data) and the two sizes.
struct Code {
    std::vector<u8> bytes;
    u32 size, size2;
    ShaderHash hash() const { return shader_code_hash(bytes.data(), bytes.size()); }
};

template <typename T>
void put_le(std::vector<u8>& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    memcpy(b.data() + at, &v, sizeof v);
}

// A "BNSH" container with one variation per shader, each program holding the shader as stage 0.
inline std::vector<u8> bnsh(const std::vector<Code>& codes) {
    const size_t g = 0x40, table = 0x80;
    size_t at = table + 64 * codes.size();
    std::vector<u8> b(at, 0);
    memcpy(b.data(), "BNSH", 4);
    put_le<u16>(b, 12, 0xFEFF);
    put_le<u16>(b, 22, (u16)g);
    memcpy(b.data() + g, "grsc", 4);
    put_le<u32>(b, g + 28, (u32)codes.size());
    put_le<u64>(b, g + 32, table);
    for (size_t i = 0; i < codes.size(); i++) {
        size_t prog = at, stage = prog + 64, header = stage + 32, code = (header + 1872 + 15) & ~size_t(15);
        put_le<u64>(b, table + 64 * i + 16, prog);
        put_le<u64>(b, prog + 8, stage);
        put_le<u64>(b, stage + 8, header);
        put_le<u64>(b, stage + 16, code);
        put_le<u32>(b, stage + 24, (u32)codes[i].bytes.size());
        put_le<u32>(b, header + 1792, codes[i].size);
        put_le<u32>(b, header + 1788, codes[i].size2);
        b.resize(code);
        b.insert(b.end(), codes[i].bytes.begin(), codes[i].bytes.end());
        at = (b.size() + 15) & ~size_t(15);
        b.resize(at);
    }
    put_le<u32>(b, 28, (u32)b.size());
    return b;
}


// Vertex stage: position = attribute 0.
inline masm::Image passthrough_vs() {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    p.op(ald(0, 0x80, 4));
    p.op(ast(0, 0x70, 4));
    p.op(exit_());
    return p.finish();
}

// Fragment stage: colour target 0 = the four words (as unsigned integers); `padding` more moves
// into scratch registers first make other code of another length.
inline masm::Image constant_fs(u32 r, u32 g, u32 b, u32 a, u32 padding = 0) {
    using namespace masm;
    Program p(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    for (u32 i = 0; i < padding; i++) p.op(mov32i(4 + i, 0));
    p.op(mov32i(0, r));
    p.op(mov32i(1, g));
    p.op(mov32i(2, b));
    p.op(mov32i(3, a));
    p.op(exit_());
    return p.finish();
}

// Compute stage: nothing but exit, plus a distinguishing constant move.
inline masm::Image small_cs(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Compute);
    p.op(mov32i(0, tag));
    p.op(exit_());
    return p.finish();
}

// Places the image at guest address at as stage `stage` of the NVN program (code size: the image's
// constant-data offset, or its whole length when it has none).
inline void put_stage(NvnProgram* p, u32 stage, u64 at, const masm::Image& img) {
    memcpy(reinterpret_cast<void*>(at), img.data(), img.bytes.size());
    NvnProgramStage& s = p->stages[stage];
    s.stage = stage;
    s.data = at;
    s.code_size = img.size == 0x10000 ? (u32)img.bytes.size() : img.size;
    s.second_size = img.const_size();
    p->stage_mask |= 1u << stage;
}

// Waits (at most about a minute, never as a timing check) until the state leaves "building".
inline u32 wait_state(const std::atomic<u32>& s) {
    for (int i = 0; i < 60000 && s.load() == BUILD_BUSY; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s.load();
}

inline u32 memory_type(u32 bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    for (u32 i = 0; i < mp.memoryTypeCount; i++)
        if ((bits >> i & 1) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
}

struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    HostBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
        VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        VK_CHECK(vkCreateBuffer(g_vk.dev, &ci, nullptr, &buf));
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(g_vk.dev, buf, &req);
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
        VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem));
        VK_CHECK(vkBindBufferMemory(g_vk.dev, buf, mem, 0));
        VK_CHECK(vkMapMemory(g_vk.dev, mem, 0, VK_WHOLE_SIZE, 0, &map));
    }
    ~HostBuffer() {
        vkDestroyBuffer(g_vk.dev, buf, nullptr);
        vkFreeMemory(g_vk.dev, mem, nullptr);
    }
};

struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    u32 w, h;
    VkFormat format;
    Target(u32 width, u32 height, VkFormat fmt,
           VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
        : w(width), h(height), format(fmt) {
        auto ci = vk_rec<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = fmt;
        ci.extent = {w, h, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = usage;
        VK_CHECK(vkCreateImage(g_vk.dev, &ci, nullptr, &image));
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(g_vk.dev, image, &req);
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
        VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem));
        VK_CHECK(vkBindImageMemory(g_vk.dev, image, mem, 0));
        auto vi = vk_rec<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view));
    }
    ~Target() {
        vkDestroyImageView(g_vk.dev, view, nullptr);
        vkDestroyImage(g_vk.dev, image, nullptr);
        vkFreeMemory(g_vk.dev, mem, nullptr);
    }
};

// Records with fn into a fresh command buffer, submits it and waits.
template <typename Fn>
void submit_and_wait(Fn fn) {
    VkCommandBuffer cb;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb));
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    VK_CHECK(vkBeginCommandBuffer(cb, &bi));
    fn(cb);
    VK_CHECK(vkEndCommandBuffer(cb));
    VkFence fence;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &fence));
    auto si = vk_rec<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &si, fence));
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX));
    vkDestroyFence(g_vk.dev, fence, nullptr);
    vkFreeCommandBuffers(g_vk.dev, g_vk.pool, 1, &cb);
}

inline void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                          VkPipelineStageFlags2 src_stage, VkAccessFlags2 src, VkPipelineStageFlags2 dst_stage,
                          VkAccessFlags2 dst) {
    auto b = vk_rec<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stage, b.srcAccessMask = src, b.dstStageMask = dst_stage, b.dstAccessMask = dst;
    b.oldLayout = from, b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto d = vk_rec<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
}

// Every piece of dynamic state the pipelines leave open, set to plain values.
inline void set_dynamic_state(VkCommandBuffer cb, u32 w, u32 h) {
    VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    VkRect2D sc{{0, 0}, {w, h}};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sc);
    vkCmdSetDepthBias(cb, 0, 0, 0);
    const float k[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, k);
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vkCmdSetDepthTestEnable(cb, VK_FALSE);
    vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilTestEnable(cb, VK_FALSE);
    vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
}

// Vertex input as dynamic state, from the description the key fill gave.
inline void set_vertex_input(VkCommandBuffer cb, const VertexInputDesc& v) {
    VkVertexInputBindingDescription2EXT binds[17];
    VkVertexInputAttributeDescription2EXT attrs[32];
    u32 nb = 0, na = 0;
    for (u32 j = 0; j <= PIPE_DUMMY_STREAM; j++)
        if (v.stream_mask >> j & 1)
            binds[nb++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, j, v.strides[j],
                           v.divisors[j] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX,
                           v.divisors[j] ? v.divisors[j] : 1};
    for (u32 i = 0; i < 32; i++)
        if (v.attr_mask >> i & 1)
            attrs[na++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, i, v.stream[i],
                           (VkFormat)v.fmt[i], v.off[i]};
    g_vk.set_vertex_input(cb, nb, binds, na, attrs);
}

// A pipeline of the program for one RGBA32F attribute at stride 16 and one RGBA8_UINT target with
// every channel written, queued on the workers; vid gets its vertex input.
inline PipelineRecord* rgba8ui_pipeline(ShaderProgram* p, VertexInputDesc* vid) {
    constexpr u32 NVN_ATTR_RGBA32F = 46, NVN_RGBA8UI = 39, CLASS_TRIANGLES = 2;
    static const u32 attr[1] = {NVN_ATTR_RGBA32F};
    static const u32 stream[1][2] = {{16, 0}};
    static const u32 nvn_colors[8] = {NVN_RGBA8UI};
    static const u32 vk_colors[8] = {VK_FORMAT_R8G8B8A8_UINT};
    static const u8 no_blend[8][8] = {};
    PipeKeyInput in{attr, 1, stream, 1, nvn_colors, 0xF, 0, no_blend, 0, CLASS_TRIANGLES, 1};
    PipelineRecord* rec = new PipelineRecord();
    pipe_key_fill(&rec->key, p, &in, vk_colors, 1, 0, 0, 1, vid);
    run_job(build_pipeline, rec);
    return rec;
}

// Draws `count` vertices (4 floats each, one stream) with a graphics pipeline into a fresh w x h
// RGBA8_UINT target cleared to `clear`, and copies the target into `out` (w x h x 4 bytes).
inline void draw_rgba8ui(VkPipeline pipe, const VertexInputDesc& vid, const float (*verts)[4], u32 count, u32 w, u32 h,
                         const u32 clear[4], HostBuffer& out) {
    HostBuffer vb(16ull * count, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    memcpy(vb.map, verts, 16ull * count);
    Target target(w, h, VK_FORMAT_R8G8B8A8_UINT);
    submit_and_wait([&](VkCommandBuffer cb) {
        image_barrier(cb, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        auto ca = vk_rec<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        ca.imageView = target.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        for (int i = 0; i < 4; i++) ca.clearValue.color.uint32[i] = clear[i];
        auto ri = vk_rec<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(cb, &ri);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        set_dynamic_state(cb, w, h);
        if (g_vk.dyn_vertex) set_vertex_input(cb, vid);
        VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vb.buf, &zero);
        vkCmdDraw(cb, count, 1, 0, 0);
        vkCmdEndRendering(cb);
        image_barrier(cb, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buf, 1, &copy);
    });
}

// The end of a display suite's run folder: the pipeline cache and the seen list are saved inside
// it, then it is removed. The process ends through the window's exit handler, which skips
// destructors: the folder goes here, after the last save, so the save at exit finds nothing new to
// write. False (and the folder kept) when it cannot be entered.
inline bool end_run_dir(zvt::TempDir* dir) {
    if (chdir(dir->path.c_str()) != 0) return false;
    vk_pipeline_cache_save();
    shader_seen_flush();
    (void)!chdir("/");
    delete dir;
    return true;
}

}  // namespace pt
