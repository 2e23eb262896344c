// Compute shaders: translation on the caller's thread, builds on the workers.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/textures/seams.h"
#include "frame/pace.h"
#include "frame/slow_translate.h"
#include "plat/plat.h"

// Turns compute shader code into a Vulkan pipeline in two steps. translate_compute produces the
// GLSL text and the ident, and build_compute then compiles that text, reflects its bindings, and
// makes the layout and the pipeline. Both work on the same ShaderProgram, and its state tells
// others how the build ended. A program whose translation failed must not go on to the build, as
// it has no text.
#define LOG_AREA "[compute] "

bool translate_compute(ShaderProgram* p, const void* code, u64 size, u64 ident) {
    XlatOptions opt{};
    opt.glsl = 1;
    {
        // The lock covers setting the translator's switches as well as the translation, so no
        // other holder can change them in between.
        std::lock_guard<std::mutex> lock(translate_lock);
        gmem_translator_switches();
        p->vr = slow_translate(code, (u32)size, XLAT_COMPUTE, &opt);
    }
    p->ident = ident;
    if (p->vr->text) return true;
    rt_log(LOG_AREA "translate failed: %s (code %llx)\n", p->vr->error, (unsigned long long)ident);
    p->state.exchange(BUILD_FAILED);
    return false;
}

namespace {

VkResult create_compute(ShaderProgram* p, VkShaderModule mod, VkPipeline* out) {
    // Feeds specialization constants 0, 1 and 2 from the three 4-byte values of p->local: with {8,
    // 4, 1} constant 1 reads 4 at offset 4.
    VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
    VkSpecializationInfo constants{3, entries, sizeof p->local, p->local};
    // Zeroed, so a driver that reports no feedback is not counted as a cache hit.
    VkPipelineCreationFeedback fb{}, stage_fb{};
    VkPipelineCreationFeedbackCreateInfo fbi{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr, &fb,
                                             1, &stage_fb};
    auto ci = vk_rec<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.pNext = &fbi;
    ci.stage = vk_rec<decltype(ci.stage)>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = mod;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = &constants;
    ci.layout = p->layout;
    if (g_shader_stats) snprintf(g_stats_label, sizeof g_stats_label, "cs %llx", (unsigned long long)p->ident);
    VkResult r = vk_create_compute_pipeline(&ci, out);
    if (r == VK_SUCCESS && (fb.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT))
        slow_note_cache_hit();
    return r;
}

void fold_compute(ShaderProgram* p) {
    // Folding is tried only for workgroups of a single invocation. It is an extra: if it fails,
    // the pipeline already made still counts as ready.
    if (p->local[0] != 1 || p->local[1] != 1 || p->local[2] != 1 || !cs_fold_on()) return;
    if (char* folded = cs_fold_glsl(p->vr->text)) {
        p->fold_mod = vk_compile_glsl(folded, VK_SHADER_COMPUTE, "cs fold");
        free(folded);
    }
    rt_log(LOG_AREA "cs %llx: 1x1x1 workgroups %s\n", (unsigned long long)p->ident,
           p->fold_mod ? "packed" : "not packed (they share state)");
}

}  // namespace

void build_compute(void* arg) {
    ShaderProgram* p = (ShaderProgram*)arg;
    u64 start = plat_now_ns();
    int note = build_note_take("pipeline cs", p->ident, 0);
    u32 n = 0;
    u32* w = vk_glsl_to_spirv(p->vr->text, VK_SHADER_COMPUTE, "cs", &n);
    VkShaderModule mod = VK_NULL_HANDLE;
    if (w) {
        p->nbindings = vk_reflect(w, n, p->bindings, PROG_MAX_BINDINGS);
        mod = vk_module(w, n);
        free(w);
        if (!mod) rt_log(LOG_AREA "cs %llx: shader module creation failed\n", (unsigned long long)p->ident);
    }
    p->vmod = mod;
    // Stays an error if no module was made, so the state below becomes BUILD_FAILED.
    VkResult r = VK_ERROR_UNKNOWN;
    if (mod) {
        p->layout = make_layout(p, 1, VK_SHADER_STAGE_COMPUTE_BIT, 0);
        r = create_compute(p, mod, &p->cs_pipe);
        if (r == VK_SUCCESS) fold_compute(p);
        else rt_log(LOG_AREA "cs %llx: pipeline failed: %d\n", (unsigned long long)p->ident, (int)r);
    }
    // Set last, after the layout, the pipeline and the folded module are stored, so that whoever
    // sees BUILD_READY finds them filled in.
    p->state.exchange(r == VK_SUCCESS ? BUILD_READY : BUILD_FAILED);
    build_note_free(note);
    build_slow_check("pipeline cs", p->ident, 0, start);
}
