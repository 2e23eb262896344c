// Guest memory seen by real shaders on lavapipe, in every mode: hand-written compute and graphics
// GLSL in the translator's binding scheme read and write the guest heap, and the results must equal
// what the CPU computes byte for byte. The mode is decided once per process, so each mode runs in a
// child process of its own (a fork before any device exists).
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/kernel/kernel.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/record/record.h"
#include "gpu/shaders/shaders.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"
#include "tests/gpu/gmem_test_util.h"
#include "tests/test_util.h"

namespace {

using zvt::heap_words;
// Larger than lavapipe's 128 MiB storage range: every mode must reach the data placed past it.
constexpr u64 HEAP = 512ull << 20;
// The dispatch never lists this word among its bound buffers, so it shows how a mode treats memory
// that nothing was bound for.
constexpr u64 FAR_OFF = 48ull << 20;  // FAR: chunk 3 of 16 MiB
// Where the bound input and output lie (heap offsets); one placement after the other.
struct Place {
    const char* what;
    u64 in, out;
};
// The second pair starts at 257 MiB, which is chunk 16 with 16 MiB chunks and chunk 1 with 256 MiB
// chunks. Both inputs lie 1 MiB into their chunk or further, so a lost offset shows up as wrong
// data.
const Place k_places[] = {{"near the start", 0x100000, 0x200000},
                          {"past the storage range", 0x10100000, 0x10200000}};
// The shader sources have these offsets printed into them, so pipelines must be built after they
// are set and can't be reused for the next placement.
u64 g_in = k_places[0].in, g_out = k_places[0].out;
constexpr u32 N = 256;  // words per dispatch
constexpr u32 PIX = 4;  // the graphics target is PIX x PIX

// Used in two roles: the switches a run asks for, and the binding scheme that scheme_of finds
// after the device has decided. The two can differ.
enum Mode { LAZY, WINDOWS, ONE, COPIES, ZERO };
struct ModeCase {
    Mode mode;
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
};

// The product and the sum bind tighter than the exclusive or. Arithmetic wraps at 32 bits, and
// each index gets a scattered value, so a read from a neighbouring word is noticed.
u32 in_value(u32 i) { return 0x9E3779B9u * (i + 1) ^ (i << 7); }
// Must stay equal to the expression v * 3u + 1u in compute_glsl, which wraps at 32 bits in the
// same way.
u32 out_value(u32 v) { return v * 3u + 1u; }

// ---- GLSL in the binding scheme of translated shaders -----------------------------------------

// The accessors gread(word)/gwrite(word, v) of a stage. set: the stage's own set; cset: the chunk set.
std::string accessors(Mode m, int set, int cset, bool graphics, bool writes) {
    // The accessors take word indices into the heap, not byte addresses. The chunk shift is read
    // from the device's decision, so this may be called only after the device is up.
    std::string s;
    char buf[512];
    if (m == ONE) {
        snprintf(buf, sizeof buf, "layout(std430, set = %d, binding = 17) buffer GMem { uint w[]; } gmem_;\n", set);
        s += buf;
        s += "uint gread(uint i) { return gmem_.w[i]; }\nvoid gwrite(uint i, uint v) { gmem_.w[i] = v; }\n";
        return s;
    }
    // The table has 16 entries and then the count in gmap[16].x. An entry holds the range's first
    // heap word, its length in bytes and its first word in the copy buffer. A read outside the
    // listed ranges gives 0 and a write there is dropped.
    if (m == COPIES) {
        snprintf(buf, sizeof buf,
                 "layout(std140, set = %d, binding = 20) uniform GMap { uvec4 gmap[17]; };\n"
                 "layout(std430, set = %d, binding = 21) buffer GFast { uint w[]; } gfast_;\n",
                 set, set);
        s += buf;
        s += "uint gfind(uint g) { for (uint i = 0u; i < min(gmap[16].x, 16u); i++) {\n"
             "  if (g >= gmap[i].x && g - gmap[i].x < gmap[i].y / 4u) return gmap[i].z + (g - gmap[i].x); }\n"
             "  return 0xFFFFFFFFu; }\n"
             "uint gread(uint i) { uint f = gfind(i); return f != 0xFFFFFFFFu ? gfast_.w[f] : 0u; }\n"
             "void gwrite(uint i, uint v) { uint f = gfind(i); if (f != 0xFFFFFFFFu) gfast_.w[f] = v; }\n";
        return s;
    }
    // Each window is a binding of its own, so the shader compares the window number with each
    // constant in turn. The shift is two less than the chunk's because the index counts words: 1
    // GiB windows, shift 30, give i >> 28 and the mask 0xfffffff.
    if (m == WINDOWS || m == ZERO) {
        int sh = gc_shift(), n = gc_n();
        for (int k = 0; k < n; k++) {
            snprintf(buf, sizeof buf, "layout(std430, set = %d, binding = %d) buffer GMem%d { uint w[]; } gmem%d_;\n",
                     cset, k, k, k);
            s += buf;
        }
        snprintf(buf, sizeof buf, "uint gread(uint i) { uint c = i >> %du, o = i & 0x%xu;\n", sh - 2,
                 (1u << (sh - 2)) - 1);
        s += buf;
        for (int k = 0; k < n; k++) s += "  if (c == " + std::to_string(k) + "u) return gmem" + std::to_string(k) + "_.w[o];\n";
        s += "  return 0u; }\n";
        snprintf(buf, sizeof buf, "void gwrite(uint i, uint v) { uint c = i >> %du, o = i & 0x%xu;\n", sh - 2,
                 (1u << (sh - 2)) - 1);
        s += buf;
        for (int k = 0; k < n; k++) s += "  if (c == " + std::to_string(k) + "u) gmem" + std::to_string(k) + "_.w[o] = v;\n";
        s += "}\n";
        return s;
    }
    // A table entry holds the chunk's address in x and y and its length in words in z. A length of
    // 0 marks a chunk that is not imported, so the access counts a miss and reads 0. The far word
    // has index 0xC00000; shifted right by 22 that is chunk 3, offset 0.
    int sh = gc_shift();
    snprintf(buf, sizeof buf,
             "layout(std140, set = %d, binding = 0) uniform GChunks { uvec4 gchunk[1024]; };\n"
             "layout(buffer_reference, std430, buffer_reference_align = 4) buffer GW { uint w[]; };\n"
             "layout(std430, set = %d, binding = 1) buffer GMiss { uint n[1024]; uint w[1024]; } gmiss_;\n"
             "void gmiss(uint c, uint i) { atomicAdd(gmiss_.n[c], 1u); atomicMin(gmiss_.w[c], i); }\n"
             "#define GMC(i) ((i) >> %du)\n#define GMO(i) ((i) & 0x%xu)\n",
             cset, cset, sh - 2, (1u << (sh - 2)) - 1);
    s += buf;
    std::string direct_r, direct_w;
    // Graphics stages first try four directly bound ranges before going through the address table.
    // The subtraction is unsigned, so an index below a range's start wraps to a huge number and
    // the single comparison rejects it too.
    if (graphics) {
        s += "layout(push_constant) uniform GDirect { uvec4 gd[4]; };\n";
        for (int k = 0; k < 4; k++) {
            snprintf(buf, sizeof buf, "layout(std430, set = %d, binding = %d) buffer GDir%d { uint w[]; } gdir%d_;\n",
                     cset, 2 + k, k, k);
            s += buf;
            snprintf(buf, sizeof buf, " o = i - gd[%d].x; if (o < gd[%d].y) return gdir%d_.w[o];", k, k, k);
            direct_r += buf;
        }
    }
    // The variable o is declared ahead of the direct lookups because their generated code assigns
    // it.
    s += "uint gread(uint i) { uint o;" + direct_r +
         " uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p = GW((uint64_t(e.y) << 32) | "
         "uint64_t(e.x)); return p.w[o]; } gmiss(c, i); return 0u; }\n";
    // Here the store accessor is left out for stages that don't write, so their shaders contain no
    // store; the other schemes emit gwrite regardless.
    if (writes)
        s += "void gwrite(uint i, uint v) { uint c = GMC(i); uint o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p "
             "= GW((uint64_t(e.y) << 32) | uint64_t(e.x)); p.w[o] = v; return; } gmiss(c, i); }\n";
    return s;
}

std::string header(Mode m) {
    std::string s = "#version 460\n";
    // The extensions allow buffers reached by address and the 64-bit integers the address is put
    // together from. They must follow the version line and precede the declarations, hence a
    // header apart from the accessors.
    if (m == LAZY) s += "#extension GL_EXT_buffer_reference : require\n#extension GL_ARB_gpu_shader_int64 : require\n";
    return s;
}

// Reads N words from IN and one from FAR into the result buffer, writes out_value of each IN word to
// OUT.
std::string compute_glsl(Mode m) {
    // Only invocation 0 reads the far word, so a run counts exactly one miss for its chunk, the
    // number the remembering test looks for in the log. The result buffer needs N + 1 words, with
    // the far word at index N.
    char body[512];
    snprintf(body, sizeof body,
             "layout(local_size_x = 64) in;\n"
             "layout(std430, set = 0, binding = 0) buffer Res { uint w[]; } res;\n"
             "void main() { uint i = gl_GlobalInvocationID.x; uint v = gread(%uu + i); res.w[i] = v;\n"
             "  gwrite(%uu + i, v * 3u + 1u); if (i == 0u) res.w[%u] = gread(%uu); }\n",
             (u32)(g_in / 4), (u32)(g_out / 4), N, (u32)(FAR_OFF / 4));
    return header(m) + accessors(m, 0, 1, false, true) + body;
}

// The three vertices land at (-1,-1), (3,-1) and (-1,3), a triangle that covers the whole target
// without a vertex buffer. All of them read the last input word, so the flat value is the same
// whichever vertex supplies it.
std::string vertex_glsl(Mode m) {
    char body[512];
    snprintf(body, sizeof body,
             "layout(location = 0) flat out uint vbase;\n"
             "void main() { vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
             "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); vbase = gread(%uu); }\n",
             (u32)(g_in / 4 + N - 1));
    return header(m) + accessors(m, 0, 2, true, false) + body;
}

// The pixel at (x, y) reads input word y * PIX + x. Combining it with the vertex stage's word by
// exclusive or makes one pixel value depend on the reads of both stages.
std::string fragment_glsl(Mode m) {
    char body[512];
    snprintf(body, sizeof body,
             "layout(location = 0) flat in uint vbase;\n"
             "layout(location = 0) out uint color;\n"
             "void main() { uint p = uint(gl_FragCoord.y) * %uu + uint(gl_FragCoord.x);\n"
             "  color = gread(%uu + p) ^ vbase; }\n",
             PIX, (u32)(g_in / 4));
    // The fragment stage's own set is 1 and the vertex stage's is 0; the chunk set comes after
    // them as 2. For compute the chunk set is 1. The pipeline layouts and the bind calls rely on
    // this numbering.
    return header(m) + accessors(m, 1, 2, true, false) + body;
}

// ---- Vulkan plumbing ---------------------------------------------------------------------------

VkShaderModule module_of(const std::string& glsl, int kind, const char* name) {
    // Returns a null handle when the GLSL doesn't compile, and prints the source, as it is
    // generated and exists nowhere else. The SPIR-V words belong to the caller and are freed once
    // the module exists.
    u32 count = 0;
    u32* words = vk_glsl_to_spirv(glsl.c_str(), kind, name, &count);
    if (!words) {
        fprintf(stderr, "GLSL of %s does not compile:\n%s\n", name, glsl.c_str());
        return VK_NULL_HANDLE;
    }
    VkShaderModule m = vk_module(words, count);
    free(words);
    return m;
}

// Takes the list by value because it overwrites the count and the stages of each entry. Making the
// bindings visible to all stages lets compute and graphics share this helper.
VkDescriptorSetLayout set_layout(std::vector<VkDescriptorSetLayoutBinding> b) {
    for (auto& x : b) {
        x.descriptorCount = 1;
        x.stageFlags = VK_SHADER_STAGE_ALL;
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = (u32)b.size();
    ci.pBindings = b.data();
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, nullptr, &l));
    return l;
}

// The layout of a stage's own set in the mode: the result buffer at 0 (compute only), then GMem or
// GMap/GFast.
VkDescriptorSetLayout stage_layout(Mode m, bool result) {
    // With a chunked scheme and no result buffer the list stays empty. The empty set layout is
    // still needed: it holds its place, so that the chunk set keeps its number.
    std::vector<VkDescriptorSetLayoutBinding> b;
    if (result) b.push_back({0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, 0, nullptr});
    if (m == ONE) b.push_back({17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, 0, nullptr});
    if (m == COPIES) {
        b.push_back({20, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0, nullptr});
        b.push_back({21, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, 0, nullptr});
    }
    return set_layout(b);
}

// True for the schemes whose shaders reach the heap through the chunk set, which then has to be
// part of the pipeline layout and be bound before the draw or dispatch.
bool chunked(Mode m) { return m == LAZY || m == WINDOWS || m == ZERO; }

VkPipelineLayout pipeline_layout(std::vector<VkDescriptorSetLayout> sets, bool push) {
    VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, GDIRECT_BYTES};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = (u32)sets.size();
    ci.pSetLayouts = sets.data();
    // With a count of 0 Vulkan ignores the range pointer, so it can be set in both cases.
    ci.pushConstantRangeCount = push ? 1 : 0;
    ci.pPushConstantRanges = &pr;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, nullptr, &l));
    return l;
}

void write_buffer(VkDescriptorSet set, u32 binding, VkDescriptorType type, VkBuffer b, u64 off, u64 range) {
    VkDescriptorBufferInfo bi{b, off, range};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = &bi;
    rec_vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
}

// Fills the stage's own set with what the mode needs for the given bound ranges.
void fill_stage_set(Mode m, VkDescriptorSet set, int stage, bool stores, VkCommandBuffer cb, const SbufRange* sbufs) {
    // The chunked schemes need nothing here, as their buffers and tables live in the chunk set.
    // For copies, the table must describe the ranges bound by this very draw or dispatch, so it is
    // built anew each time.
    if (m == ONE) {
        GmemRange g = gmem_info();
        write_buffer(set, 17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, g.buffer, g.offset, g.range);
    }
    if (m == COPIES) {
        u8 table[GMAP_BYTES];
        gmir_table(stage, stores, cb, sbufs, nullptr, table);
        TransientAlloc t = vk_transient_copy(table, GMAP_BYTES, 256);
        write_buffer(set, 20, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, t.buffer, t.offset, GMAP_BYTES);
        write_buffer(set, 21, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gmir_buffer(), 0, VK_WHOLE_SIZE);
    }
}

// A mapped buffer that a shader fills and the CPU reads. The constructor needs a running device
// and allocator.
struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    void* ptr = nullptr;
    explicit HostBuffer(u64 size) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo info{};
        VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info));
        ptr = info.pMappedData;
        // A pattern no test expects: a word the shader did not write can't pass for the zero that
        // some modes should return.
        memset(ptr, 0xCD, size);
    }
    const u32* words() {
        // On memory that is not host coherent the CPU could otherwise see stale data; on coherent
        // memory this does nothing. Call it after the GPU has finished, and again after each
        // further dispatch.
        vmaInvalidateAllocation(g_vk.vma, mem, 0, VK_WHOLE_SIZE);
        return (const u32*)ptr;
    }
};

VkPipeline compute_pipeline(VkShaderModule m, VkPipelineLayout layout) {
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = m;
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    VK_CHECK(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p));
    return p;
}

// Builds a pipeline for dynamic rendering. The zeroed states matter: culling is off, so the
// triangle's winding plays no part, and blending is off, as an integer target requires.
VkPipeline graphics_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout) {
    VkPipelineShaderStageCreateInfo st[2] = {};
    for (int i = 0; i < 2; i++) {
        st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        st[i].module = i ? fs : vs;
        st[i].pName = "main";
    }
    // Left without bindings or attributes, since the vertex shader derives the positions from the
    // vertex index.
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport vp{0, 0, (float)PIX, (float)PIX, 0, 1};
    VkRect2D sc{{0, 0}, {PIX, PIX}};
    VkPipelineViewportStateCreateInfo vps{};
    vps.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vps.viewportCount = 1;
    vps.pViewports = &vp;
    vps.scissorCount = 1;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState cba{};
    cba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    // Has to match the format of the image view that draw renders to. A 32-bit unsigned target
    // keeps the bits read from the heap exact, where a normalised or float format could change
    // them.
    VkFormat fmt = VK_FORMAT_R32_UINT;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &fmt;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Dynamic rendering has no render pass object, so the attachment format reaches the pipeline
    // through this chain.
    ci.pNext = &ri;
    ci.stageCount = 2;
    ci.pStages = st;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vps;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p));
    return p;
}

// ---- One mode end to end ----------------------------------------------------------------------

void bring_up(const ModeCase& c, const std::string& dir) { zvt::gmem_child_bring_up(c.env, dir, HEAP); }

// Resets input, output and the far word for the current placement. The filler in the output
// differs from zero and makes a missing store visible, also in the mode where the stores must have
// no effect.
void fill_guest() {
    for (u32 i = 0; i < N; i++) heap_words(g_in)[i] = in_value(i);
    for (u32 i = 0; i < N; i++) heap_words(g_out)[i] = 0xA5A5A5A5u;
    heap_words(FAR_OFF)[0] = 0xFA12FA12u;
}

struct ComputeRig {
    VkDescriptorSetLayout set0;
    VkPipelineLayout layout;
    VkPipeline pipe;
};

ComputeRig compute_rig(Mode m) {
    // The handles start out null, so a shader that fails to compile returns a rig with a null
    // pipeline; the caller can test for that.
    ComputeRig r{};
    r.set0 = stage_layout(m, true);
    std::vector<VkDescriptorSetLayout> sets{r.set0};
    if (chunked(m)) sets.push_back(gmem_chunk_layout());
    r.layout = pipeline_layout(sets, false);
    VkShaderModule sm = module_of(compute_glsl(m), VK_SHADER_COMPUTE, "gmem test compute");
    if (!sm) return r;
    r.pipe = compute_pipeline(sm, r.layout);
    // Vulkan lets a module go once the pipelines made from it exist.
    vkDestroyShaderModule(g_vk.dev, sm, nullptr);
    return r;
}

// One dispatch over the bound IN and OUT ranges; returns after the GPU finished and copies merged.
void dispatch(Mode m, const ComputeRig& r, HostBuffer& res, void (*between)() = nullptr) {
    // The bound ranges are declared just as the scheme needs them: the chunks to import, or the
    // ranges to copy. The far word is left out on purpose.
    SbufRange sb[GMEM_STAGES][GMEM_SBUF_SLOTS] = {};
    sb[GMEM_STAGE_COMPUTE][0] = {GMEM_BASE + g_in, 4 * N};
    sb[GMEM_STAGE_COMPUTE][1] = {GMEM_BASE + g_out, 4 * N};
    VkCommandBuffer cb = vk_cmd();
    VkDescriptorSet set0 = vk_alloc_set(r.set0);
    write_buffer(set0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, res.buf, 0, VK_WHOLE_SIZE);
    // This runs before the dispatch is recorded, with stores announced, so a scheme that copies
    // can prepare the regions the shader will write to.
    fill_stage_set(m, set0, GMEM_STAGE_COMPUTE, true, cb, sb[GMEM_STAGE_COMPUTE]);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.layout, 0, 1, &set0, 0, nullptr);
    if (chunked(m)) gmem_chunk_bind(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.layout, 1, 1u << GMEM_STAGE_COMPUTE, sb);
    // 256 words at 64 invocations a group make 4 groups. N has to stay a multiple of 64, or the
    // last words would not be covered.
    rec_vkCmdDispatch(cb, N / 64, 1, 1);
    // The copies scheme has to learn that the shader has written to its regions; it must be told
    // after the dispatch and before the flush that merges them.
    if (m == COPIES) gmir_after_dispatch(cb);
    vk_full_barrier(cb);
    // The hook runs after the copies were prepared and before the flush. A CPU write made here
    // falls into the window in which the merge has to tell it from the GPU's writes, without
    // depending on timing.
    if (between) between();
    renderer_flush();
}


// Waits for and blocks all commands and memory accesses, which is broader than needed but correct
// for each transition the draw makes.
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
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(cb, &di);
}

// Draws one full-screen triangle whose fragments read IN (and the vertex one word of it); returns
// the PIX x PIX pixels.
std::vector<u32> draw(Mode m) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R32_UINT;
    ii.extent = {PIX, PIX, 1};
    // The image needs one mip level and one layer; both are counts, so the zero left by the
    // initialiser would be invalid.
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation img_mem = nullptr;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ii, &ai, &img, &img_mem, nullptr));
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R32_UINT;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view));

    VkDescriptorSetLayout vs_set = stage_layout(m, false), fs_set = stage_layout(m, false);
    std::vector<VkDescriptorSetLayout> sets{vs_set, fs_set};
    if (chunked(m)) sets.push_back(gmem_chunk_layout());
    // Only the lazy scheme's graphics shaders declare push constants, for the four direct ranges.
    VkPipelineLayout layout = pipeline_layout(sets, m == LAZY);
    VkShaderModule vs = module_of(vertex_glsl(m), VK_SHADER_VERTEX, "gmem test vertex");
    VkShaderModule fs = module_of(fragment_glsl(m), VK_SHADER_FRAGMENT, "gmem test fragment");
    // The empty result makes the caller's check of the pixel count fail, so a broken shader is
    // reported there.
    if (!vs || !fs) return {};
    VkPipeline pipe = graphics_pipeline(vs, fs, layout);

    SbufRange sb[GMEM_STAGES][GMEM_SBUF_SLOTS] = {};
    // Both stages read the same range, but each has its own list: index 0 is the vertex stage,
    // index 1 the fragment stage.
    sb[0][0] = {GMEM_BASE + g_in, 4 * N};
    sb[1][0] = {GMEM_BASE + g_in, 4 * N};
    VkCommandBuffer cb = vk_cmd();
    VkDescriptorSet s0 = vk_alloc_set(vs_set), s1 = vk_alloc_set(fs_set);
    // Neither stage stores, so no command buffer is handed over for the preparation of written
    // regions.
    fill_stage_set(m, s0, 0, false, nullptr, sb[0]);
    fill_stage_set(m, s1, 1, false, nullptr, sb[1]);
    // The old contents don't matter because the attachment is cleared on load, so the transition
    // may start from the undefined layout.
    image_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {PIX, PIX}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    rec_vkCmdBeginRendering(cb, &ri);
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    VkDescriptorSet own[2] = {s0, s1};
    rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, own, 0, nullptr);
    // The chunk set is number 2, and the mask 3 names the stages 0 and 1. It comes after the
    // pipeline and the own sets are bound, and before the draw.
    if (chunked(m)) gmem_chunk_bind(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 2, 3, sb);
    rec_vkCmdDraw(cb, 3, 1, 0, 0);
    rec_vkCmdEndRendering(cb);
    image_barrier(cb, img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    TransientAlloc rb = vk_readback(4 * PIX * PIX);
    VkBufferImageCopy bc{};
    // The row length and image height stay 0, which means tightly packed rows; the pixels arrive
    // in the order the fragment shader numbered them.
    bc.bufferOffset = rb.offset;
    bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bc.imageExtent = {PIX, PIX, 1};
    rec_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &bc);
    renderer_flush();
    // The pixels are copied out after the flush, when the GPU has written them, and the pipeline,
    // view and image are destroyed only then, as they must not go while in use.
    std::vector<u32> px((const u32*)rb.mapped, (const u32*)rb.mapped + PIX * PIX);
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    vkDestroyImageView(g_vk.dev, view, nullptr);
    vmaDestroyImage(g_vk.vma, img, img_mem);
    return px;
}

// Reports the first wrong word and stops, so that a mode that is wrong everywhere gives one
// readable line instead of hundreds.
void check_words(const char* what, const u32* got, u32 (*want)(u32), u32 n) {
    for (u32 i = 0; i < n; i++)
        if (got[i] != want(i)) {
            CHILD_EXPECT(got[i] == want(i), "%s word %u: %08x, want %08x", what, i, got[i], want(i));
            return;
        }
}

u32 want_in(u32 i) { return in_value(i); }
u32 want_out(u32 i) { return out_value(in_value(i)); }
// Expected values of the second run with copies, where the CPU added 1 to each input word. Getting
// the old values would mean the CPU's change did not reach the copy.
u32 want_in2(u32 i) { return in_value(i) + 1; }
// Word 5 is the one the CPU writes between the preparation and the merge; the CPU's value has to
// survive there and the GPU's in the other words.
u32 want_out2(u32 i) { return i == 5 ? 0x12345678u : out_value(in_value(i) + 1); }
u32 want_zero(u32) { return 0; }
u32 want_untouched(u32) { return 0xA5A5A5A5u; }
u32 want_pixel(u32 p) { return in_value(p) ^ in_value(N - 1); }

void cpu_writes_while_gpu_runs() { heap_words(g_out)[5] = 0x12345678u; }

// The binding scheme the device decided on for the switches asked: a device whose storage range
// cannot reach the whole heap through windows or one buffer takes copies instead.
Mode scheme_of(Mode asked) {
    // The order matters: copies are asked about first because they replace the other schemes, then
    // lazy chunks, which have a chunk shift as well and would otherwise be taken for windows.
    if (gmir_on()) return COPIES;
    if (gc_lazy()) return LAZY;
    if (gc_shift()) return asked == ZERO ? ZERO : WINDOWS;
    return ONE;  // without shader global memory the one buffer is the zero page
}

// One placement of the data: a dispatch reads and writes it, a draw reads it. The first placement
// also checks what each scheme does with the unbound far word.
void run_place(const ModeCase& c, Mode m, const std::string& dir, size_t place) {
    // Set before the shaders are generated below, because these offsets become constants in their
    // source.
    g_in = k_places[place].in, g_out = k_places[place].out;
    fprintf(stderr, "data %s (+%llu MB)\n", k_places[place].what, (unsigned long long)(g_in >> 20));
    fill_guest();
    ComputeRig r = compute_rig(m);
    CHILD_EXPECT(r.pipe != VK_NULL_HANDLE, "compute pipeline");
    // The remaining steps need the pipeline, so the child gives up here with a failing status.
    if (!r.pipe) exit(1);
    HostBuffer res(4 * (N + 1));
    dispatch(m, r, res);
    const u32* got = res.words();
    // Taken from the mode asked for and not from m: with shader global memory switched off the
    // scheme can turn out as one buffer, yet the reads must give zero and the stores must not
    // arrive.
    bool zero = c.mode == ZERO;
    check_words("read", got, zero ? want_zero : want_in, N);
    check_words("written", heap_words(g_out), zero ? want_untouched : want_out, N);
    // Windows and the single buffer span the heap, so the far word is readable without a bind.
    // Lazy chunks read 0 since chunk 3 is not imported yet, copies since no table entry covers it.
    bool far_seen = (m == WINDOWS || m == ONE) && !zero;
    if (place == 0) CHILD_EXPECT(got[N] == (far_seen ? 0xFA12FA12u : 0u), "far word %08x", got[N]);

    if (m == LAZY && place == 0) {
        // The miss counters were filled by the dispatch above, but the import happens only when
        // they are evaluated. The input and output lie in the bound chunk 0, so 3 is the single
        // chunk to end up in the file.
        CHILD_EXPECT(!gc_imported(3), "chunk 3 unbound");
        vk_chunk_misses();
        CHILD_EXPECT(gc_imported(3), "chunk 3 imported after its miss");
        CHILD_EXPECT(zvt::read_file(dir + "/cache/gmem_chunks.txt") == "3000000\n", "remembered: %s",
                     zvt::read_file(dir + "/cache/gmem_chunks.txt").c_str());
        // The same pipeline sees the word now, because the chunk table and not the shader changed.
        dispatch(m, r, res);
        CHILD_EXPECT(res.words()[N] == 0xFA12FA12u, "far word next frame %08x", res.words()[N]);
    }
    if (m == COPIES) {
        // The CPU rewrites the input and writes one output word after the GPU's copy was captured.
        for (u32 i = 0; i < N; i++) heap_words(g_in)[i] = in_value(i) + 1;
        dispatch(m, r, res, cpu_writes_while_gpu_runs);
        check_words("read again", res.words(), want_in2, N);
        check_words("written again", heap_words(g_out), want_out2, N);
        // The draw below expects the original input again.
        for (u32 i = 0; i < N; i++) heap_words(g_in)[i] = in_value(i);
    }
    std::vector<u32> px = draw(m);
    CHILD_EXPECT(px.size() == PIX * PIX, "pixels");
    if (px.size() == PIX * PIX) check_words("pixels", px.data(), zero ? want_zero : want_pixel, PIX * PIX);
    renderer_flush();
}

void run_mode(const ModeCase& c, const std::string& dir) {
    bring_up(c, dir);
    // The scheme can be asked for only after the device is up, since the decision is made there.
    Mode m = scheme_of(c.mode);
    for (size_t place = 0; place < sizeof k_places / sizeof k_places[0]; place++) run_place(c, m, dir, place);
    zvt::child_end();
}

// Lazy chunks of 256 MB on a device whose storage range is smaller: each chunk is still one import,
// but what a shader binds of it stays within the range (the rest it reaches by address).
void run_big_lazy_chunks(const std::string& dir) {
    bring_up(ModeCase{LAZY, "lazy 256 MB chunks", {{"YQVUZURA_VK_GMEM_CHUNK_MB", "256"}}}, dir);
    Mode m = scheme_of(LAZY);
    // 256 MB is 2^28 bytes, so the heap of 512 MB has two chunks and each placement falls into a
    // different one.
    CHILD_EXPECT(m == LAZY && gc_shift() == 28, "lazy 256 MB chunks: mode %d, shift %d", (int)m, gc_shift());
    // Without a range smaller than the chunk the run would prove nothing about keeping the
    // bindings within it.
    CHILD_EXPECT(g_vk.props.limits.maxStorageBufferRange < (256u << 20), "a storage range under a chunk: %u",
                 g_vk.props.limits.maxStorageBufferRange);
    for (const Place& p : k_places) {
        g_in = p.in, g_out = p.out;
        fill_guest();
        // A draw and no dispatch, because in the lazy scheme only the graphics shaders bind parts
        // of chunks directly; compute goes through addresses.
        std::vector<u32> px = draw(m);
        CHILD_EXPECT(px.size() == PIX * PIX, "pixels");
        if (px.size() == PIX * PIX) check_words(p.what, px.data(), want_pixel, PIX * PIX);
        renderer_flush();
    }
    zvt::child_end();
}

void run_remembered(const std::string& dir) {
    // Relies on a chunk file left in the directory by an earlier run, and has the remembered
    // chunks switched on explicitly.
    ModeCase c{LAZY, "lazy, remembered", {{"YQVUZURA_VK_GMEM_REMEMBER", "1"}}};
    bring_up(c, dir);
    fill_guest();
    ComputeRig r = compute_rig(LAZY);
    HostBuffer res(4 * (N + 1));
    dispatch(LAZY, r, res);
    // The far word was not bound here either, so the import can only stem from the file. This run
    // needs no second dispatch to see the value.
    CHILD_EXPECT(gc_imported(3), "chunk 3 imported up front");
    CHILD_EXPECT(res.words()[N] == 0xFA12FA12u, "far word in the first frame %08x", res.words()[N]);
    zvt::child_end();
}

void run_lazy_edges(const std::string& dir) {
    // A heap of 1 GiB has 64 chunks of 16 MiB, numbers 0 to 63; the checks below count on these
    // limits.
    zvt::gmem_child_bring_up({}, dir, 1ull << 30);
    zvt::LogTap tap;
    tap.start(dir);
    // Two draws of one submission with the same direct chunks share a set; an import makes a new one.
    CHILD_EXPECT(gc_import(0) && gc_import(1), "imports");
    // A key lists the chunks bound directly, with -1 for an unused place.
    const int key[GC_DIRECT] = {0, 1, -1, -1};
    VkDescriptorSet a = gmem_chunk_set(key), b = gmem_chunk_set(key);
    CHILD_EXPECT(a == b, "one set for one key in one submission");
    CHILD_EXPECT(gc_import(2), "import");
    CHILD_EXPECT(gmem_chunk_set(key) != a, "a new set after an import");
    // Reading a range on the GPU imports its chunks and the next one; nothing past the heap.
    CHILD_EXPECT(gmem_covers(5ull << 24, 64) && gc_imported(5) && gc_imported(6), "covered after import");
    CHILD_EXPECT(!gmem_covers((1ull << 30) - 8, 16) && !gmem_covers(0, 0), "past the heap, or empty");
    // Nothing at or past the heap limit is imported.
    CHILD_EXPECT(!gc_import(64) && !gc_import(-1) && !gc_import(GC_MAX_CHUNKS), "chunks outside the heap");
    // Pointers in uniform data import their chunks, 48 at most.
    std::vector<u64> words;
    // 50 pointers to the chunks 10 to 59, each with an offset of 0x40. With the limit of 48 the
    // last one imported is 57, while 58 and 59 stay out.
    for (int c = 10; c < 60; c++) words.push_back(GMEM_BASE + ((u64)c << 24) + 0x40);
    words.push_back(GMEM_BASE - 8);        // below the window
    words.push_back(GMEM_BASE + (2ull << 30));  // past the heap
    gc_scan_pointers(words.data(), 8 * words.size() + 7);  // a trailing partial word is not read
    int imported = 0;
    for (int c = 10; c < 60; c++) imported += gc_imported(c);
    CHILD_EXPECT(imported == 48 && gc_imported(57) && !gc_imported(58), "48 pointer chunks: %d", imported);
    // The limit has been reached already, so this second scan shows that its warning is not
    // repeated; the log is counted at the end.
    gc_scan_pointers(words.data(), 8 * words.size());
    // The fast ring goes back into guest memory and its range words to a readback record.
    GmemRange f = gfast_info();
    VkCommandBuffer cb = vk_cmd();
    rec_vkCmdFillBuffer(cb, f.buffer, 0, 4096, 0x11223344u);
    rec_vkCmdFillBuffer(cb, f.buffer, GFAST_WORDS_AT, 64, 0xBEEF0001u);
    vk_full_barrier(cb);
    // Copies 4096 bytes from the start of the ring to heap offset 0x300000, which lies in chunk 0,
    // imported above.
    VkBufferCopy back{0, 0x300000, 4096};
    u8 slots[32] = {3};
    // The stamp 7 and slot 3 given here, and the key 0x1234 given on the next call, must come back
    // in the record. Preparing comes first, since finishing records the commands for what was
    // prepared.
    gfast_prepare(&back, 1, slots, 7);
    gfast_finish(cb, 0x1234);
    // Guest memory and the record's words hold the GPU's data only after this flush.
    renderer_flush();
    bool back_ok = true;
    for (u32 i = 0; i < 1024; i++) back_ok &= heap_words(0x300000)[i] == 0x11223344u;
    CHILD_EXPECT(back_ok, "ring bytes back in guest memory");
    const GfastRecord* r = gfast_record(0);
    CHILD_EXPECT(r && r->busy && r->key == 0x1234 && r->stamp == 7 && r->n == 1 && r->slots[0] == 3, "record");
    CHILD_EXPECT(gfast_words(0) && gfast_words(0)[0] == 0xBEEF0001u, "range word read back");
    // A reboot of the game drops every import; the chunks remembered this run come back up front.
    renderer_flush();
    // The flush before it matters: dropping the imports must not pull memory away from commands
    // still running.
    gmem_reset();
    CHILD_EXPECT(gc_stats().imported == 0 && gc_stats().bytes == 0 && !gc_imported(0), "nothing imported");
    // Making a set triggers the import of the remembered chunks, but not that of the chunks named
    // in the key: chunk 0 stays out although the key lists it.
    gmem_chunk_set(key);
    CHILD_EXPECT(gc_imported(10) && !gc_imported(0), "remembered chunks imported again, others not");
    std::string log = tap.take();
    CHILD_EXPECT(zvt::count_of(log, "[vk] guest heap: 48 chunks imported for pointers in uniform buffers: no more\n") == 1,
                 "the warning once");
    CHILD_EXPECT(zvt::count_of(log, "[vk] guest heap chunk 10 (+160 MB): a pointer in a uniform buffer (724a000040): "
                                    "imported\n") == 1,
                 "pointer line");
    zvt::child_end();
}

void run_copies_edges(const std::string& dir) {
    zvt::gmem_child_bring_up({{"YQVUZURA_VK_NO_HOST_IMPORT", "1"}}, dir, HEAP);
    zvt::LogTap tap;
    tap.start(dir);
    u8 table[GMAP_BYTES];
    // Views the table as words. Word 64 is gmap[16].x, the count, as 16 entries of 4 words precede
    // it; words 0 and 1 are the first range's heap word and its length in bytes.
    const u32* t = (const u32*)table;
    // The 17th range of a stage is not in the table.
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    for (int k = 0; k < GMEM_SBUF_SLOTS; k++) sb[k] = {GMEM_BASE + 0x10000 * (u64)(k + 1), 64};
    gmir_table(0, false, nullptr, sb, nullptr, table);
    CHILD_EXPECT(t[64] == 16, "16 ranges: %u", t[64]);
    CHILD_EXPECT(t[0] == 0x10000 / 4 && t[1] == 64, "the first entry's word offset and length");
    // One uniform buffer on top of the storage buffers is more than the table holds. The uniform
    // ranges are then left out, and the storage ranges keep their entries.
    SbufRange ub[18] = {};
    ub[0] = {GMEM_BASE + 0x900000, 64};
    gmir_table(GMEM_STAGE_COMPUTE, false, vk_cmd(), sb, ub, table);
    CHILD_EXPECT(t[64] == 16 && t[0] == 0x10000 / 4, "17 with uniform buffers: the storage buffers alone");
    // A read-only range over 16 MiB is not copied; a range outside the heap reads zero.
    SbufRange big[GMEM_SBUF_SLOTS] = {};
    // One byte over the limit. The log shows the length as 1000004, since sizes are rounded up to
    // whole words.
    big[0] = {GMEM_BASE + 0x100000, (16ull << 20) + 1};
    // A plain address without the heap's base, so it lies below the window although the same
    // number would be a valid offset.
    big[1] = {0x100000, 64};
    gmir_table(1, false, nullptr, big, nullptr, table);
    CHILD_EXPECT(t[64] == 0, "nothing in the table: %u", t[64]);
    // With every slot holding a pending region, a new stored range gets none and its stores are lost.
    VkCommandBuffer cb = vk_cmd();
    // One round more than there are slots, each with a different range and all in one command
    // buffer, so no region is merged and freed in between. The log text below expects the last
    // range at 7241080000, which is round 128; it has to follow when GMIR_SLOTS changes.
    for (int i = 0; i <= GMIR_SLOTS; i++) {
        SbufRange one[GMEM_SBUF_SLOTS] = {};
        one[0] = {GMEM_BASE + 0x1000000 + 0x1000 * (u64)i, 64};
        gmir_table(GMEM_STAGE_COMPUTE, true, cb, one, nullptr, table);
        gmir_after_dispatch(cb);
    }
    CHILD_EXPECT(gmir_slots_used() == GMIR_SLOTS, "slots: %d", gmir_slots_used());
    renderer_flush();
    std::string log = tap.take();
    CHILD_EXPECT(zvt::count_of(log, "[vk] gmem copies: stage 1 range 7240100000+1000004 doesn't fit: reads zero\n") == 1,
                 "too big");
    CHILD_EXPECT(zvt::count_of(log, "[vk] gmem copies: stage 1 buffer 1 100000+40 outside the heap: reads zero\n") == 1,
                 "outside");
    CHILD_EXPECT(zvt::count_of(log, "[vk] gmem copies: no slot for 7241080000+40: its stores are lost\n") == 1,
                 "no slot");
    zvt::child_end();
}

// The entries pair by index with the lines in k_mode_lines, so both lists must keep the same order
// and length. Those lines are regular expressions, in which a dot stands for the opening bracket.
const ModeCase k_modes[] = {
    {LAZY, "lazy chunks", {}},
    {WINDOWS, "windows", {{"YQVUZURA_VK_GMEM_LAZY", "0"}}},
    {ONE, "one buffer", {{"YQVUZURA_VK_GMEM_LAZY", "0"}, {"YQVUZURA_VK_GMEM_CHUNK_MB", "0"}}},
    {COPIES, "copies", {{"YQVUZURA_VK_NO_HOST_IMPORT", "1"}}},
    {ZERO, "zero", {{"YQVUZURA_VK_NO_GMEM", "1"}}},
};
// lavapipe's 128 MB storage range: 1 GB windows or one buffer over the heap would cut off what lies
// past it, so those switches end in copies there.
const char* const k_mode_lines[] = {
    "guest heap bound to shaders in 16 MB chunks, imported as the game binds them",
    "copies of the bound buffers .the imported heap is beyond this GPU's storage range",
    "copies of the bound buffers .the imported heap is beyond this GPU's storage range",
    "shader global memory: copies of the bound buffers .no host memory import here",
    "warning: one storage buffer over the heap exceeds",
};

}  // namespace

TEST(GmemDisplay, ShadersReadAndWriteGuestMemoryInEveryModeAsTheCpuExpects) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (size_t i = 0; i < sizeof k_modes / sizeof k_modes[0]; i++) {
        const ModeCase& c = k_modes[i];
        SCOPED_TRACE(c.name);
        // A fresh directory for each mode, so no run finds chunks remembered by another.
        zvt::TempDir dir(nullptr, "zv_gmem_");
        ASSERT_FALSE(dir.path.empty());
        // The child has to end with status 0 and also print the line of the mode it was given,
        // which shows that the switches led to the expected decision and not just to correct data.
        EXPECT_EXIT(run_mode(c, dir.path), ::testing::ExitedWithCode(0), k_mode_lines[i]);
    }
}

TEST(GmemDisplay, LazyChunksLargerThanTheStorageRangeAreBoundWithinIt) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zvt::TempDir dir(nullptr, "zv_gmem_");
    ASSERT_FALSE(dir.path.empty());
    EXPECT_EXIT(run_big_lazy_chunks(dir.path), ::testing::ExitedWithCode(0),
                "guest heap bound to shaders in 256 MB chunks, imported as the game binds them");
}

// Two children share one directory: the first misses chunk 3 and writes the file, the second
// starts from it. The order is essential, and so is checking the file in between.
TEST(GmemDisplay, AChunkShadersMissedIsImportedNextFrameRememberedAndImportedUpFrontNextRun) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zvt::TempDir dir(nullptr, "zv_gmem_");
    ASSERT_FALSE(dir.path.empty());
    EXPECT_EXIT(run_mode(k_modes[0], dir.path), ::testing::ExitedWithCode(0),
                "guest heap chunk 3 \\(\\+48 MB\\): 1 shader accesses before its import, lowest 7243000000");
    EXPECT_EQ(zvt::read_file(dir / "cache/gmem_chunks.txt"), "3000000\n");
    EXPECT_EXIT(run_remembered(dir.path), ::testing::ExitedWithCode(0),
                "1 chunks shaders reached without a bind last time \\(cache/gmem_chunks.txt\\): imported at the start");
}

TEST(GmemDisplay, EdgesOfChunksPointersTheFastRingAndTheCopies) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* what;
        void (*run)(const std::string&);
    };
    // Both runs examine their log inside the child, hence the empty pattern for the output below.
    const Case k_cases[] = {{"lazy chunks", run_lazy_edges}, {"copies", run_copies_edges}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        zvt::TempDir dir(nullptr, "zv_gmem_");
        ASSERT_FALSE(dir.path.empty());
        EXPECT_EXIT(c.run(dir.path), ::testing::ExitedWithCode(0), "");
    }
}
