// The graphics-pipeline-library probe: a measurement of how prepared pipelines would build as a
// whole, as four libraries, and linked fast or optimized. It changes nothing it measures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "plat/plat.h"

// Workers hand in finished records through gpl_probe_sample, and gpl_probe_run later copies that
// list and measures the samples one after another. Each sample is built as one pipeline, then as
// four libraries, which are linked twice, without and with link-time optimization. Every build
// goes through one timing helper that passes no pipeline cache, and the resulting handles are
// destroyed once the sample is done. Only samples whose every step succeeded enter the totals.
#define LOG_AREA "[gpl] "

namespace {

// The maximum bounds both the records kept and the number measured in a run.
constexpr int PROBE_MAX = 256, PROBE_DEFAULT = 20;
// Vulkan ignores a map entry whose constant ID the module does not declare, so the salt alters the
// create info but not the shader's behaviour, provided no shader uses this ID.
constexpr u32 CONST_PROBE = 32767;

std::mutex g_probe_lock;
// Borrowed pointers: a sampled record must stay alive until the run is over. Records come from the
// preparation table, which keeps them.
std::vector<const PipelineRecord*> g_samples;

struct Times {
    double full, lib[4], fast, opt;
};

const char* const k_parts[4] = {"vertex input", "pre-rasterization", "fragment shader", "fragment output"};
// The index is shared with k_parts, Times::lib and the switch in build_part, so the order must
// match in all of them.
const VkGraphicsPipelineLibraryFlagsEXT k_part_flags[4] = {
    VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT,
};

// A create info block whose two stages carry the probe's specialization constant (beside the
// recolour constant when the fragment stage has one), so that no build can come from a cache.
struct ProbeBlock {
    // After fill_probe the block holds pointers into itself, so it must stay at one address and
    // not be copied.
    PipeCreateBlock b;
    VkSpecializationMapEntry entries[2][2];
    VkSpecializationInfo constants[2];
    u32 values[2][2];
};

void fill_probe(ProbeBlock* pb, const PipelineRecord* rec, u32 salt) {
    pipe_ci_fill(&pb->b, rec);
    for (int s = 0; s < 2; s++) {
        VkPipelineShaderStageCreateInfo& st = pb->b.stages[s];
        u32 n = 0;
        if (st.pSpecializationInfo) {
            // Replacing the stage's specialization info would lose the constant it already has, so
            // that one is copied first, at offset 0.
            pb->entries[s][n] = {pb->b.constant_entry.constantID, 0, 4};
            pb->values[s][n++] = pb->b.constant_value;
        }
        // The salt follows whatever is there: alone it sits at offset 0 with 4 bytes of data,
        // after another constant at offset 4 with 8 bytes.
        pb->entries[s][n] = {CONST_PROBE, 4 * n, 4};
        pb->values[s][n++] = salt;
        pb->constants[s] = {n, pb->entries[s], 4 * n, pb->values[s]};
        st.pSpecializationInfo = &pb->constants[s];
    }
    pb->b.ci.pNext = &pb->b.rendering;
}

// The time covers the create call and is written on failure too, so callers must look at the
// result before using it.
VkResult build(const VkGraphicsPipelineCreateInfo* ci, VkPipeline* out, double* ms) {
    u64 t0 = plat_now_ns();
    PlatLeakUnchecked driver_held;
    VkResult r = vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, ci, nullptr, out);
    *ms = plat_ms_since(t0);
    return r;
}

// One library: only the state its part owns, plus dynamic state and layout.
VkResult build_part(const ProbeBlock& pb, int part, VkPipeline* out, double* ms) {
    VkGraphicsPipelineLibraryCreateInfoEXT lib = vk_rec<VkGraphicsPipelineLibraryCreateInfoEXT>(
        VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT);
    lib.flags = k_part_flags[part];
    VkPipelineRenderingCreateInfo rendering = pb.b.rendering;
    if (part != 3) {
        // Attachment formats belong to the fragment output interface; Debian 12's validation layer
        // also judges the other parts by them.
        rendering.colorAttachmentCount = 0;
        rendering.pColorAttachmentFormats = nullptr;
        rendering.depthAttachmentFormat = rendering.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;
    }
    // The chain runs from the create info to the library flags to the rendering info. All are
    // locals, which is enough because the create call finishes before this function returns.
    lib.pNext = &rendering;
    VkGraphicsPipelineCreateInfo ci = vk_rec<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.pNext = &lib;
    // Retaining the link-time information is what allows link to request an optimized pipeline
    // from these libraries later.
    ci.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
    ci.pDynamicState = pb.b.ci.pDynamicState;
    ci.layout = pb.b.ci.layout;
    switch (part) {
    case 0:
        ci.pVertexInputState = pb.b.ci.pVertexInputState;
        ci.pInputAssemblyState = pb.b.ci.pInputAssemblyState;
        break;
    case 1:
        ci.stageCount = 1;
        ci.pStages = &pb.b.stages[0];
        ci.pViewportState = pb.b.ci.pViewportState;
        ci.pRasterizationState = pb.b.ci.pRasterizationState;
        break;
    case 2:
        ci.stageCount = 1;
        ci.pStages = &pb.b.stages[1];
        ci.pDepthStencilState = pb.b.ci.pDepthStencilState;
        // The fragment shader and fragment output parts both take multisample state; using the
        // same pointer keeps the two in agreement, as linking requires.
        ci.pMultisampleState = pb.b.ci.pMultisampleState;
        break;
    default:
        ci.pColorBlendState = pb.b.ci.pColorBlendState;
        ci.pMultisampleState = pb.b.ci.pMultisampleState;
        break;
    }
    return build(&ci, out, ms);
}

// Shader and fixed-function state come from the four libraries, so only the layout is given again.
// The optimize flag is the sole difference between the two timed links.
VkResult link(const ProbeBlock& pb, const VkPipeline libs[4], bool optimize, VkPipeline* out, double* ms) {
    VkPipelineLibraryCreateInfoKHR li = vk_rec<VkPipelineLibraryCreateInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR);
    li.libraryCount = 4;
    li.pLibraries = libs;
    VkGraphicsPipelineCreateInfo ci = vk_rec<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.pNext = &li;
    ci.flags = optimize ? VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT : 0;
    ci.layout = pb.b.ci.layout;
    return build(&ci, out, ms);
}

// Builds one sample every way; false (logged) at the first step that fails.
bool probe_one(const PipelineRecord* rec, u32 salt, Times* t) {
    ProbeBlock* pb = new ProbeBlock();
    fill_probe(pb, rec, salt);
    // Collects each handle as it is made, since p is reused for the full build and both links. The
    // libraries stay alive until both links are done, and a failure at any step still destroys
    // what came before.
    std::vector<VkPipeline> made;
    VkPipeline p = VK_NULL_HANDLE, libs[4] = {};
    const char* failed = nullptr;
    VkResult r = build(&pb->b.ci, &p, &t->full);
    if (r == VK_SUCCESS) made.push_back(p);
    else failed = "full";
    for (int i = 0; i < 4 && !failed; i++) {
        r = build_part(*pb, i, &libs[i], &t->lib[i]);
        if (r == VK_SUCCESS) made.push_back(libs[i]);
        else failed = k_parts[i];
    }
    if (!failed) {
        r = link(*pb, libs, false, &p, &t->fast);
        if (r == VK_SUCCESS) made.push_back(p);
        else failed = "fast link";
    }
    if (!failed) {
        r = link(*pb, libs, true, &p, &t->opt);
        if (r == VK_SUCCESS) made.push_back(p);
        else failed = "optimized link";
    }
    for (VkPipeline m : made) vkDestroyPipeline(g_vk.dev, m, nullptr);
    delete pb;
    if (failed) rt_log(LOG_AREA "probe: %s build failed (%d)\n", failed, (int)r);
    return !failed;
}

// Sums in milliseconds over the successful samples; the averages divide by n, while all adds up
// the seven builds of each sample.
struct Summary {
    int n = 0;
    double all = 0, full = 0, full_max = 0, lib[4] = {}, fast = 0, fast_max = 0, opt = 0, opt_max = 0;
    void add(const Times& t) {
        n++;
        full += t.full, full_max = t.full > full_max ? t.full : full_max;
        for (int i = 0; i < 4; i++) lib[i] += t.lib[i];
        fast += t.fast, fast_max = t.fast > fast_max ? t.fast : fast_max;
        opt += t.opt, opt_max = t.opt > opt_max ? t.opt : opt_max;
        all += t.full + t.lib[0] + t.lib[1] + t.lib[2] + t.lib[3] + t.fast + t.opt;
    }
};

}  // namespace

int gpl_probe_count(const char* env, size_t samples) {
    int n = env ? atoi(env) : 0;
    // An unset variable, 0 or 1 gives the default of 20. A request for 50 with 12 samples gives
    // 12, one for 300 with plenty gives 256, and no samples gives 0.
    if (n < 2) n = PROBE_DEFAULT;
    if (n > PROBE_MAX) n = PROBE_MAX;
    return (size_t)n > samples ? (int)samples : n;
}

void gpl_probe_sample(const PipelineRecord* rec) {
    if (!g_vk.gpl_probe) return;
    std::lock_guard<std::mutex> lock(g_probe_lock);
    // Called from several workers, so the first 256 are kept in the order their builds finish, not
    // in record order.
    if (g_samples.size() < PROBE_MAX) g_samples.push_back(rec);
}

void gpl_probe_run() {
    std::vector<const PipelineRecord*> samples;
    {
        std::lock_guard<std::mutex> lock(g_probe_lock);
        // Copied so that the lock is not held during the slow builds and workers can still add
        // samples.
        samples = g_samples;
    }
    int n = gpl_probe_count(getenv("YQVUZURA_VK_GPL_PROBE"), samples.size());
    if (n == 0) {
        rt_log(LOG_AREA "probe: no prepared pipelines to measure\n");
        return;
    }
    rt_log(LOG_AREA "probe: building %d prepared pipelines three ways (cold, one at a time; vertex input %s)\n", n,
           g_vk.dyn_vertex ? "dynamic" : "in each pipeline");
    // Taken from the clock so that runs differ, and raised by one per sample. The mask leaves 31
    // bits, so adding an index of at most 255 cannot wrap.
    u32 salt = (u32)(plat_now_ns() & 0x7FFFFFFF);
    Summary s;
    for (int i = 0; i < n; i++) {
        Times t{};
        const ShaderProgram* p = samples[i]->key.program;
        // A sample that failed midway has only part of its times filled, so it is left out of the
        // summary.
        if (!probe_one(samples[i], salt + (u32)i, &t)) continue;
        s.add(t);
        rt_log(LOG_AREA "%2d vs/fs %016llx %016llx: full %.1f ms; libraries %.1f + %.1f + %.1f + %.1f ms, fast link "
                        "%.2f ms; optimized link %.1f ms\n",
               i, (unsigned long long)p->vhash, (unsigned long long)p->fhash, t.full, t.lib[0], t.lib[1], t.lib[2],
               t.lib[3], t.fast, t.opt);
    }
    // Also keeps the averages below from dividing by zero.
    if (!s.n) {
        rt_log(LOG_AREA "probe: every build failed\n");
        return;
    }
    rt_log(LOG_AREA "probe summary, %d pipelines (%.0f ms in all): full %.0f ms (avg %.1f, max %.1f); libraries %.0f ms "
                    "(vertex input %.1f, pre-rasterization %.0f, fragment shader %.0f, fragment output %.1f) + fast link "
                    "%.1f ms (avg %.2f, max %.2f); optimized link %.0f ms (avg %.1f, max %.1f)\n",
           s.n, s.all, s.full, s.full / s.n, s.full_max, s.lib[0] + s.lib[1] + s.lib[2] + s.lib[3], s.lib[0], s.lib[1],
           s.lib[2], s.lib[3], s.fast, s.fast / s.n, s.fast_max, s.opt, s.opt / s.n, s.opt_max);
}

// The driver's lack of support is logged only when the probe was asked for.
bool gpl_probe_wanted(bool driver_has) {
    if (!vk_env_nonzero(getenv("YQVUZURA_VK_GPL_PROBE"))) return false;
    if (!driver_has) rt_log(LOG_AREA "probe: the driver has no graphics pipeline library; skipped\n");
    return driver_has;
}
