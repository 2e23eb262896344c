// Shared by the shader-resource tests on the device: hand-written GLSL in the binding scheme of
// translated shaders, a texture pool and a sampler pool, programs with their layouts, and a compute
// dispatch through stage_set whose output lands in a host-visible buffer.
#pragma once
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <cstring>
#include <vector>

#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "translator/maxwell.h"

namespace zvt {

constexpr u32 TEX = 4, TARGET = 32;
constexpr u64 CB_AT = 0x7200B00000ull, STORAGE_AT = 0x7200C00000ull, LIST_AT = 0x7200D00000ull;
constexpr u32 TEXTURE_ID = 2, SAMPLER_ID = 1;
constexpr u64 HANDLE = TEXTURE_ID | (u64)SAMPLER_ID << 20;

// Each invocation writes its texel, the uniform buffer's word, the driver block's group counts and
// the size of its uniform buffer 0.
inline constexpr const char* k_comp = R"(#version 450
layout(local_size_x = 4, local_size_y = 4) in;
layout(set = 0, binding = 0) uniform Drv { uvec4 v[80]; } drv;
layout(set = 0, binding = 3) uniform Cb { uvec4 add; } cb;
layout(set = 0, binding = 32) uniform sampler2D tex;
layout(set = 1, binding = 0) buffer Out { uint w[]; } o;
void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    uint i = 4u * (id.y * 4u + id.x);
    uvec4 g = drv.v[32];
    o.w[i] = packUnorm4x8(texelFetch(tex, ivec2(id), 0));
    o.w[i + 1u] = cb.add.x;
    o.w[i + 2u] = g.x | (g.y << 8) | (g.z << 16);
    o.w[i + 3u] = drv.v[33].z;
}
)";

// The test texture's texels: red and green step with x and y.
inline u8 texel(u32 x, u32 y, u32 c) { return c == 0 ? (u8)(x * 80) : c == 1 ? (u8)(y * 80) : c == 2 ? (u8)0x33 : (u8)255; }

// A texture pool whose slot TEXTURE_ID names the texture and a sampler pool of default samplers.
struct Pools {
    NvnTextureSlot slots[4]{};
    NvnSampler samplers[2]{};
    NvnTexturePool tex{0, 4, slots};
    NvnTexturePool smp{0, 2, samplers};
    explicit Pools(NvnTexture* t) { slots[TEXTURE_ID].texture = t; }
    void bind() {
        st.texture_pool = &tex;
        st.sampler_pool = &smp;
    }
};

struct Program {
    ShaderProgram* p = prog_new(false);
    VkDescriptorSetLayout sets[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Program(const std::vector<ReflectedBinding>& b, VkShaderStageFlags s0, VkShaderStageFlags s1, u32 nsets) {
        memcpy(p->bindings, b.data(), b.size() * sizeof b[0]);
        p->nbindings = (u32)b.size();
        sets[0] = vk_set_layout(p->bindings, p->nbindings, 0, s0);
        if (nsets > 1) sets[1] = vk_set_layout(p->bindings, p->nbindings, 1, s1);
        auto ci = vk_rec<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        ci.setLayoutCount = nsets;
        ci.pSetLayouts = sets;
        EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &ci, nullptr, &layout), VK_SUCCESS);
    }
    ~Program() {
        renderer_flush();
        vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
        for (VkDescriptorSetLayout l : sets)
            if (l) vkDestroyDescriptorSetLayout(g_vk.dev, l, nullptr);
    }
};

struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    void* ptr = nullptr;
    explicit HostBuffer(u64 size) {
        auto bi = vk_rec<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info), VK_SUCCESS);
        ptr = info.pMappedData;
        memset(ptr, 0xCD, size);
    }
    ~HostBuffer() { vmaDestroyBuffer(g_vk.vma, buf, mem); }
    const u32* words() {
        vmaInvalidateAllocation(g_vk.vma, mem, 0, VK_WHOLE_SIZE);
        return static_cast<const u32*>(ptr);
    }
};

inline XlatTexSlot bindless_slot(u32 cb, u32 off) {
    XlatTexSlot t{};
    t.type = 1;
    t.bindless = 1;
    t.cb = cb;
    t.cb_off = off;
    return t;
}

// The compute pipeline of k_comp for the program's layout.
inline VkPipeline make_compute_pipe(VkPipelineLayout layout) {
    auto ci = vk_rec<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage = vk_rec<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = vk_compile_glsl(k_comp, VK_SHADER_COMPUTE, "test.comp");
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
    return pipe;
}

// The compute program of k_comp: driver block, NVN uniform buffer 0 and texture binding 0 in the
// set stage_set builds, and the test's own output set.
inline Program compute_program() {
    return Program({{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
                    {0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
                    {0, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
                    {1, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}},
                   VK_SHADER_STAGE_COMPUTE_BIT, VK_SHADER_STAGE_COMPUTE_BIT, 2);
}

// The compute stage's translation and bindings for k_comp: texture binding 0 through bound handle 1
// (HANDLE), NVN uniform buffer 0 at CB_AT holding `add` (16 bytes).
inline XlatResult compute_bindings(u32 add) {
    XlatResult xc{};
    xc.cb_size[3] = 16;
    xc.tex_count = 1;
    xc.tex[0].type = 1;
    xc.tex[0].handle_off = 40;
    const u32 words[4] = {add, 0, 0, 0};
    memcpy(reinterpret_cast<void*>(CB_AT), words, 16);
    st.textures[NVN_STAGE_COMPUTE][1] = HANDLE;
    st.uniform[NVN_STAGE_COMPUTE][0] = {CB_AT, 16};
    return xc;
}

// One dispatch of a 4 x 4 group: set 0 from the executor state through stage_set with group counts
// 1, 2, 3 (the dispatch itself is one group), set 1 the output buffer.
inline void run_compute(Program& prog, VkPipeline pipe, const XlatResult& xc, HostBuffer& out) {
    VkDescriptorSet sets[2];
    sets[0] = stage_set({prog.p, prog.sets[0], 0, NVN_STAGE_COMPUTE, &xc, nullptr, nullptr, {1, 2, 3}, nullptr, nullptr,
                         nullptr});
    sub();
    sets[1] = rec_alloc_set((u32)vk_cur_slot(), prog.sets[1]);
    VkDescriptorBufferInfo bi{out.buf, 0, VK_WHOLE_SIZE};
    auto wr = vk_rec<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    wr.dstSet = sets[1];
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    wr.pBufferInfo = &bi;
    rec_vkUpdateDescriptorSets(g_vk.dev, 1, &wr, 0, nullptr);
    VkCommandBuffer cb = vk_cmd();
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, prog.layout, 0, 2, sets, 0, nullptr);
    rec_vkCmdDispatch(cb, 1, 1, 1);
    vk_full_barrier(cb);
    renderer_flush();
}

// Invocations whose words differ from the texel, the uniform word, the group counts and the
// uniform buffer's size.
inline u32 compute_misses(const u32* o, u32 add, u32 ubo_size) {
    u32 bad = 0;
    for (u32 y = 0; y < TEX; y++)
        for (u32 x = 0; x < TEX; x++) {
            const u32* e = o + 4 * (y * TEX + x);
            u32 px = (u32)texel(x, y, 0) | (u32)texel(x, y, 1) << 8 | (u32)texel(x, y, 2) << 16 | 255u << 24;
            if (e[0] != px || e[1] != add || e[2] != (1u | 2u << 8 | 3u << 16) || e[3] != ubo_size) bad++;
        }
    return bad;
}

}  // namespace zvt
