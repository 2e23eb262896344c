// Graphics pipelines from keys, pipeline layouts and the packing of 1x1x1 compute shaders.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/textures/seams.h"
#include "frame/pace.h"
#include "plat/plat.h"

// Turns a pipeline key and its shader program into Vulkan objects. build_pipeline has pipe_ci_fill
// lay out a whole create info inside one heap block, hands it to vk_create_graphics_pipeline and
// publishes the result through the record's state. The program's modules and layout go into that
// create info, so make_layout must have run for the program first. Set layouts are shared between
// programs and kept for good, while the chunk layout is made once. The last part decides whether
// small compute shaders are folded and rewrites their GLSL so that one wide work group does the
// work of many.
#define LOG_AREA "[vk] "

namespace {

constexpr u32 CONST_RECOLOUR = 100;
constexpr u32 FOLD_WIDTH = 64;
constexpr u32 VENDOR_QUALCOMM = 0x5143, VENDOR_ARM = 0x13B5;
constexpr u32 LAZY_CHUNK_BINDINGS = 6;
constexpr u32 LAZY_PUSH_BYTES = 64;

// Guards gc_layout: the first caller of gmem_chunk_layout_make creates it, and concurrent callers
// wait until it exists.
std::once_flag g_gc_once;
VkDescriptorSetLayout gc_layout;
std::atomic<int> g_create_fail_logged;

// The topology itself is a dynamic state, so the pipeline only fixes the class (points, lines or
// triangles). A class other than 0 or 1 counts as triangles.
VkPrimitiveTopology topology_of(u8 cls) {
    return cls == 0 ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                    : cls == 1 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Key values 2 to 5 map to the Vulkan operations 1 to 4, so 2 gives subtract and 5 gives max.
// Anything else, including 0 and 1, falls back to add.
VkBlendOp blend_op(u8 e) { return e >= 2 && e <= 5 ? (VkBlendOp)(e - 1) : VK_BLEND_OP_ADD; }

// Packs the used attributes and streams to the front of the block's arrays while keeping their
// numbers: with attr_mask 0b101, attrs[0] is location 0 and attrs[1] is location 2. Needed only
// when vertex input is not a dynamic state.
void fill_vertex_input(PipeCreateBlock* b, const PipelineKey& k) {
    b->vi = vk_rec<decltype(b->vi)>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    u32 na = 0, nb = 0, nd = 0;
    for (u32 i = 0; i < 32; i++)
        if (k.attr_mask >> i & 1) b->attrs[na++] = {i, k.attr_stream[i], (VkFormat)k.attr_fmt[i], k.attr_off[i]};
    // The bound is inclusive because the dummy stream is a binding too.
    for (u32 j = 0; j <= PIPE_DUMMY_STREAM; j++) {
        if (!(k.stream_mask >> j & 1)) continue;
        b->binds[nb++] = {j, k.strides[j], k.divisors[j] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
        // Instance rate already means a divisor of 1, so only larger ones need an entry, and only
        // with the divisor extension.
        if (k.divisors[j] > 1 && g_vk.attrib_divisor) b->divs[nd++] = {j, k.divisors[j]};
    }
    b->vi.vertexAttributeDescriptionCount = na;
    b->vi.pVertexAttributeDescriptions = b->attrs;
    b->vi.vertexBindingDescriptionCount = nb;
    b->vi.pVertexBindingDescriptions = b->binds;
    // The divisor structure may not be chained with a count of zero, so it is left out when no
    // stream needs it.
    if (nd) {
        b->div = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT, nullptr, nd, b->divs};
        b->vi.pNext = &b->div;
    }
}

// Fills one attachment state per colour target. In each blend row, bytes 1 to 4 are the factors
// and 5 and 6 the operations; byte 0 is not read.
void fill_blend(PipeCreateBlock* b, const PipelineKey& k) {
    for (u32 t = 0; t < k.ncolors; t++) {
        VkPipelineColorBlendAttachmentState& a = b->blends[t];
        a = {};
        a.colorWriteMask = k.write_masks[t];
        // A target without blending keeps its write mask, and the zeroed rest leaves blendEnable
        // false.
        if (!(k.blend_mask >> t & 1)) continue;
        const u8* r = k.blend[t];
        a.blendEnable = VK_TRUE;
        a.srcColorBlendFactor = blend_factor(r[1]);
        a.dstColorBlendFactor = blend_factor(r[2]);
        a.srcAlphaBlendFactor = blend_factor(r[3]);
        a.dstAlphaBlendFactor = blend_factor(r[4]);
        a.colorBlendOp = blend_op(r[5]);
        a.alphaBlendOp = blend_op(r[6]);
    }
    b->cb = vk_rec<decltype(b->cb)>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    b->cb.attachmentCount = k.ncolors;
    b->cb.pAttachments = b->blends;
}

void fill_dynamic(PipeCreateBlock* b) {
    u32 n = pipe_dynamic_states(b->dyn_states);
    b->dyn = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, n, b->dyn_states};
}

void fill_stages(PipeCreateBlock* b, const PipelineKey& k) {
    const ShaderProgram* p = k.program;
    for (VkPipelineShaderStageCreateInfo& s : b->stages)
        s = vk_rec<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    b->stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    b->stages[0].module = p->vmod;
    b->stages[0].pName = "main";
    b->stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    // With alpha to coverage the late fragment module is preferred, but a program without one
    // still gets its normal module.
    b->stages[1].module = k.a2c && p->fmod_late ? p->fmod_late : p->fmod;
    b->stages[1].pName = "main";
    if (k.recolour) {
        // The specialization data lives in the block and not on this stack frame, because the
        // driver reads it through pointers after this function has returned.
        b->constant_value = 1;
        b->constant_entry = {CONST_RECOLOUR, 0, 4};
        b->constants = {1, &b->constant_entry, 4, &b->constant_value};
        b->stages[1].pSpecializationInfo = &b->constants;
    }
}

}  // namespace

// Fills the block for one record. The create info points into the block itself and into the
// record's key, so the block must not be moved or copied, and the record must outlive the creation
// call.
void pipe_ci_fill(PipeCreateBlock* b, const PipelineRecord* rec) {
    const PipelineKey& k = rec->key;
    // Every field not set below relies on this zeroing, such as the null specialization pointer of
    // a stage without recolouring.
    memset(b, 0, sizeof *b);
    fill_stages(b, k);
    if (!g_vk.dyn_vertex) fill_vertex_input(b, k);
    b->ia = vk_rec<decltype(b->ia)>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    b->ia.topology = topology_of(k.topo);
    // One viewport and one scissor with null pointers: both are dynamic, so only their counts
    // belong to the pipeline.
    b->vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1, nullptr};
    b->rs = vk_rec<decltype(b->rs)>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    b->rs.polygonMode = k.fill ? VK_POLYGON_MODE_FILL : VK_POLYGON_MODE_LINE;
    b->rs.lineWidth = 1.0f;
    b->ms = vk_rec<decltype(b->ms)>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    b->ms.rasterizationSamples = (VkSampleCountFlagBits)k.samples;
    b->ms.alphaToCoverageEnable = k.a2c ? VK_TRUE : VK_FALSE;
    // Left at zero, since the depth and stencil tests, masks and operations are supplied by the
    // dynamic states.
    b->ds = vk_rec<decltype(b->ds)>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    fill_blend(b, k);
    fill_dynamic(b);
    b->rendering = vk_rec<decltype(b->rendering)>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    b->rendering.colorAttachmentCount = k.ncolors;
    // Points at the key's own array, which is why the record has to stay alive until the pipeline
    // is created.
    b->rendering.pColorAttachmentFormats = (const VkFormat*)k.colors;
    b->rendering.depthAttachmentFormat = (VkFormat)k.depth;
    b->rendering.stencilAttachmentFormat = (VkFormat)k.stencil;
    VkGraphicsPipelineCreateInfo& ci = b->ci;
    ci = vk_rec<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.pNext = &b->rendering;
    ci.stageCount = 2;
    ci.pStages = b->stages;
    ci.pVertexInputState = g_vk.dyn_vertex ? nullptr : &b->vi;
    ci.pInputAssemblyState = &b->ia;
    ci.pViewportState = &b->vp;
    ci.pRasterizationState = &b->rs;
    ci.pMultisampleState = &b->ms;
    ci.pDepthStencilState = &b->ds;
    ci.pColorBlendState = &b->cb;
    ci.pDynamicState = &b->dyn;
    ci.layout = k.program->layout;
}

// Builds the pipeline of one record, passed as an untyped job argument. The outcome is reported
// only through rec->state: BUILD_READY with rec->pipe set, or BUILD_FAILED with rec->pipe left
// alone.
void build_pipeline(void* arg) {
    PipelineRecord* rec = (PipelineRecord*)arg;
    ShaderProgram* p = rec->key.program;
    PipeCreateBlock* b = (PipeCreateBlock*)malloc(sizeof(PipeCreateBlock));
    pipe_ci_fill(b, rec);
    VkPipelineCreationFeedback fb{}, stage_fb[2]{};
    // Goes in front of the rendering info that pipe_ci_fill chained, so both reach the driver. It
    // sits on this stack frame, which is enough because creation finishes before the function
    // returns.
    VkPipelineCreationFeedbackCreateInfo fbi{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, b->ci.pNext,
                                             &fb, 2, stage_fb};
    b->ci.pNext = &fbi;
    // The code pointer identifies a shader in the notes and logs; a program without the code at
    // hand is identified by its hash.
    u64 id1 = p->vcode ? (u64)(uintptr_t)p->vcode : p->vhash;
    u64 id2 = p->fcode ? (u64)(uintptr_t)p->fcode : p->fhash;
    u64 start = plat_now_ns();
    int note = build_note_take("pipeline vs/fs", id1, id2);
    // The label is thread-local and must be set before the creation call, which prints it with the
    // statistics on this same thread.
    if (g_shader_stats) {
        u64 fsh = p->dump_id ? p->dump_id : p->fhash;
        snprintf(g_stats_label, sizeof g_stats_label, "vs %llx fs %llx fsh %016llx", (unsigned long long)id1,
                 (unsigned long long)id2, (unsigned long long)fsh);
    }
    VkPipeline pipe = VK_NULL_HANDLE;
    VkResult r = vk_create_graphics_pipeline(&b->ci, &pipe);
    free(b);
    if (r == VK_SUCCESS && (fb.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT))
        slow_note_cache_hit();
    build_note_free(note);
    if (r != VK_SUCCESS) {
        // Only the first ten failures are logged, so a key list full of bad entries cannot flood
        // the log.
        if (g_create_fail_logged.fetch_add(1) < 10) rt_log(LOG_AREA "pipeline creation failed: %d\n", (int)r);
        rec->state.exchange(BUILD_FAILED);
    } else {
        // The handle is stored before the state changes, so a thread that reads BUILD_READY from
        // the atomic also sees the pipeline.
        rec->pipe = pipe;
        rec->state.exchange(BUILD_READY);
    }
    build_slow_check("pipeline vs/fs", id1, id2, start);
}

// ---- Layouts -------------------------------------------------------------------------------------------

VkDescriptorSetLayout gmem_chunk_layout_make(u32 chunk_count, bool lazy) {
    // The arguments count only on the first call; later calls get the same layout whatever they
    // pass, so all callers must agree on the chunk count and mode.
    std::call_once(g_gc_once, [&] {
        VkDescriptorSetLayoutBinding b[64]{};
        // Lazy mode has a fixed number of bindings with a uniform buffer at binding 0. Otherwise
        // there is one storage buffer per chunk, capped at the 64 entries of the array.
        u32 n = lazy ? LAZY_CHUNK_BINDINGS : (chunk_count > 64 ? 64 : chunk_count);
        for (u32 i = 0; i < n; i++) {
            b[i].binding = i;
            b[i].descriptorType = lazy && i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            b[i].descriptorCount = 1;
            b[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, n, b};
        VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &gc_layout));
    });
    return gc_layout;
}

// Writes the list of dynamic states and returns its length: 17, or 18 when vertex input is dynamic
// as well. Whoever records with these pipelines has to set each of these states before drawing.
u32 pipe_dynamic_states(VkDynamicState out[PIPE_DYNAMIC_STATES]) {
    static const VkDynamicState k_dyn[] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_DEPTH_BIAS,         VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,  VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,         VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,  VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,   VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,         VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    u32 n = sizeof k_dyn / sizeof k_dyn[0];
    memcpy(out, k_dyn, sizeof k_dyn);
    if (g_vk.dyn_vertex) out[n++] = VK_DYNAMIC_STATE_VERTEX_INPUT_EXT;
    return n;
}

namespace {

// Program set layouts, one per distinct content, never destroyed: programs that are freed leave
// theirs to the next program with the same bindings, and the recorder recycles descriptor sets by
// layout handle, which a destroyed layout's handle given to another layout would confuse.
std::mutex g_set_layouts_lock;
std::map<std::string, VkDescriptorSetLayout>& g_set_layouts = *new std::map<std::string, VkDescriptorSetLayout>;

// Finds or creates the layout for one set of a program. The lock is held across creation, so two
// threads with the same content cannot make two layouts.
VkDescriptorSetLayout shared_set_layout(const ReflectedBinding* b, u32 n, u32 set, VkShaderStageFlags stages) {
    // The map key is the raw bytes of the stages followed by each binding's number and type. The
    // order matters: the same bindings listed differently give a second layout. A set without
    // bindings is keyed by its stages alone.
    std::string key((const char*)&stages, sizeof stages);
    for (u32 i = 0; i < n; i++) {
        if (b[i].set != set) continue;
        key.append((const char*)&b[i].binding, sizeof b[i].binding);
        key.append((const char*)&b[i].type, sizeof b[i].type);
    }
    std::lock_guard<std::mutex> lock(g_set_layouts_lock);
    // A new map entry starts as a null handle, which marks a layout still to be created.
    VkDescriptorSetLayout& l = g_set_layouts[key];
    if (!l) l = vk_set_layout(b, n, set, stages);
    return l;
}

}  // namespace

// Creates the program's pipeline layout and records its set layouts. The program's own sets come
// first and the chunk set follows at index nsets, so with nsets 2 it becomes set 2.
VkPipelineLayout make_layout(ShaderProgram* p, u32 nsets, VkShaderStageFlags stages0, VkShaderStageFlags stages1) {
    p->set_layouts[0] = shared_set_layout(p->bindings, p->nbindings, 0, stages0);
    if (nsets >= 2) p->set_layouts[1] = shared_set_layout(p->bindings, p->nbindings, 1, stages1);
    u32 n = nsets;
    // Must come before gc_shift, gc_lazy and gc_n are read below.
    gmem_chunk_decide();
    bool gmem = (p->vr && p->vr->gmem_used) || (p->fr && p->fr->gmem_used);
    bool chunk_set = gc_shift() && gmem;
    bool lazy = gc_lazy();
    if (chunk_set) p->set_layouts[n++] = gmem_chunk_layout_make((u32)gc_n(), lazy);
    p->nset_layouts = n;
    VkPushConstantRange ranges[2];
    u32 nr = 0;
    // Lazy chunks with two sets use one range shared by both stages, which replaces the per-stage
    // ranges.
    if (chunk_set && nsets == 2 && lazy) {
        ranges[nr++] = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, LAZY_PUSH_BYTES};
    } else {
        // Push counts are in 32-bit words, so a count of 6 makes a range of 24 bytes. The fragment
        // range starts at its own push_base.
        if (p->vr && p->vr->push_count) ranges[nr++] = {VK_SHADER_STAGE_VERTEX_BIT, 0, 4u * p->vr->push_count};
        if (p->fr && p->fr->push_count)
            ranges[nr++] = {VK_SHADER_STAGE_FRAGMENT_BIT, p->fr->push_base, 4u * p->fr->push_count};
    }
    auto ci = vk_rec<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    ci.setLayoutCount = n;
    ci.pSetLayouts = p->set_layouts;
    ci.pushConstantRangeCount = nr;
    ci.pPushConstantRanges = ranges;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, nullptr, &p->layout));
    return p->layout;
}

// ---- Compute folding -------------------------------------------------------------------------------------

bool cs_fold_decide(const char* env, u32 vendor) {
    // A non-empty setting overrides the vendor default. Text that is not a number reads as 0 and
    // so turns folding off.
    if (env && *env) return atoi(env) != 0;
    return vendor == VENDOR_QUALCOMM || vendor == VENDOR_ARM;
}

// Decided once and then fixed for the process, so g_vk.props must be filled before the first call.
bool cs_fold_on() {
    static std::once_flag once;
    static bool on;
    std::call_once(once, [] {
        const char* env = getenv("YQVUZURA_VK_CS_FOLD");
        on = cs_fold_decide(env, g_vk.props.vendorID);
        rt_log(LOG_AREA "1x1x1 compute workgroups packed into %u-wide ones: %s (%s)\n", FOLD_WIDTH, on ? "on" : "off",
               env && *env ? "YQVUZURA_VK_CS_FOLD" : "default for this GPU");
    });
    return on;
}

namespace {

// "subgroup" anywhere other than in an extension name "GL_KHR_shader_subgroup...".
bool mentions_subgroups(const std::string& s) {
    static const std::string ext = "GL_KHR_shader_";
    // The length test comes first because the subtraction would wrap for a match near the start.
    // "GL_KHR_shader_subgroup_basic" is passed over, while "subgroupAdd(" counts.
    for (size_t p = s.find("subgroup"); p != std::string::npos; p = s.find("subgroup", p + 1))
        if (p < ext.size() || s.compare(p - ext.size(), ext.size(), ext) != 0) return true;
    return false;
}

}  // namespace

// Rewrites a 1x1x1 shader so that each invocation plays one former work group. Returns null when
// the source cannot be folded, else a malloc'd string the caller frees.
char* cs_fold_glsl(const char* glsl) {
    // Folding puts former groups side by side in one group, so shared memory and barriers would
    // join what was separate, and these built-ins would report the folded sizes and positions.
    static const char* k_blockers[] = {"shared ", "barrier(", "gl_NumWorkGroups", "gl_GlobalInvocationID",
                                       "gl_Subgroup", "gl_WorkGroupSize"};
    std::string s = glsl;
    if (s.find("void main() {\n") == std::string::npos) return nullptr;
    for (const char* b : k_blockers)
        if (s.find(b) != std::string::npos) return nullptr;
    if (mentions_subgroups(s)) return nullptr;
    // Rebuilds the group position from the flat index. With a 4x2x1 dispatch, index 5 gives x = 5
    // % 4 = 1, y = (5 / 4) % 2 = 1 and z = 5 / 8 = 0; indices from 8 up are padding and return at
    // once.
    static const char k_prologue[] =
        "layout(constant_id = 3) const uint LG_GX = 1u;\nlayout(constant_id = 4) const uint LG_GY = 1u;\n"
        "layout(constant_id = 5) const uint LG_GZ = 1u;\nvoid main() {\n  uint lg_i = gl_GlobalInvocationID.x;\n"
        "  if (lg_i >= LG_GX * LG_GY * LG_GZ) return;\n"
        "  uvec3 lg_wg = uvec3(lg_i % LG_GX, (lg_i / LG_GX) % LG_GY, lg_i / (LG_GX * LG_GY));\n";
    struct Swap {
        const char* from;
        const char* to;
    };
    static const Swap k_swaps[] = {
        {"gl_WorkGroupID", "lg_wg"}, {"gl_LocalInvocationIndex", "0u"}, {"gl_LocalInvocationID", "uvec3(0u)"}};
    std::string out;
    // One pass over the source, copying it character by character; replacement text goes straight
    // to the output and is not scanned again.
    for (size_t i = 0; i < s.size();) {
        const Swap* hit = nullptr;
        for (const Swap& w : k_swaps)
            if (s.compare(i, strlen(w.from), w.from) == 0) hit = hit ? hit : &w;
        if (hit) out += hit->to, i += strlen(hit->from);
        else out += s[i++];
    }
    // The swaps never touch "void main() {\n", so the first one is still where it was found.
    out.replace(out.find("void main() {\n"), strlen("void main() {\n"), k_prologue);
    return strdup(out.c_str());
}
