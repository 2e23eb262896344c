// The executor's state, its start-up, the end of a pass and the pipeline resolver.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/exec/internal.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"
#include "translator/maxwell.h"

#define LOG_AREA "[vk] "

ExecState st;
ExecState st_frame_begin;

namespace {

enum : u32 { VENDOR_INTEL = 0x8086, VENDOR_QUALCOMM = 0x5143, VENDOR_ARM = 0x13B5 };
constexpr u32 SUBGROUP_SHUFFLE_BIT = 0x10;
constexpr u64 PIPE_POLL_NS = 200 * 1000;

bool g_in_pass;
int g_prof = -1;
ExecCounts g_counts;
u64 g_gcopy_gen;

// The blend-state object's own defaults after its target byte.
const u8 k_blend_default[8] = {0, 2, 1, 2, 1, 1, 1, 0};
// Depth write on, depth function 2.
const u8 k_depth_stencil_default[8] = {0, 1, 2, 0, 0, 0, 0, 0};
const u8 k_polygon_default[4] = {0, 1, 2, 0};

const char* on_off(bool v) { return v ? "on" : "off"; }

// Mesa's lavapipe inlines the uniforms that steer a shader's branches and compiles the shader
// again at every descriptor-set bind or push-constant change; Debian 12's (Mesa 22.3) keeps every
// such compile. The tint's zeroed block takes the recolour code out, more than half of a fragment
// shader, so each draw that bound its sets compiled and kept one (about 400 KB; a frame of
// thousands of draws grew the process by gigabytes). Compiled out by the specialisation constant,
// the recolour code never reaches the driver.
bool inlines_per_bind(u32 driver_id) { return driver_id == VK_DRIVER_ID_MESA_LLVMPIPE; }

const char* tint_branch_why(const ShaderSwitchFacts& f) {
    if (f.tint_branch) return "YQVUZURA_VK_TINT_BRANCH";
    if (inlines_per_bind(f.driver_id)) return "lavapipe: uniform branches would compile a shader per bind";
    return "default for this GPU";
}

void log_switches(const ShaderSwitches& s, const ShaderSwitchFacts& f) {
    const char* dflt = "default for this GPU";
    rt_log(LOG_AREA "shader branch stacks as %s (%s)\n", s.stack_vars ? "variables" : "arrays",
           f.stack_arrays ? "YQVUZURA_VK_STACK_ARRAYS" : dflt);
    rt_log(LOG_AREA "structured shaders %s (%s)\n", on_off(s.structured), dflt);
    rt_log(LOG_AREA "constant-buffer push constants %s (%s)\n", on_off(s.push), dflt);
    rt_log(LOG_AREA "fragment quad shuffles %s (%s; subgroup stages %#x, operations %#x)\n",
           s.quad_deriv ? "through derivatives" : "as subgroup shuffles",
           f.quad_deriv                  ? "YQVUZURA_VK_QUAD_DERIV"
           : s.quad_deriv                ? "the driver has no subgroups in fragment shaders"
                                         : "the driver has them in fragment shaders",
           f.subgroup_stages, f.subgroup_ops);
    rt_log(LOG_AREA "recolour variants %s (%s)\n", on_off(s.tint_branch), tint_branch_why(f));
    rt_log(LOG_AREA "fast min / max %s (%s)\n", on_off(s.fast_minmax),
           f.fast_minmax ? "YQVUZURA_VK_FAST_MINMAX" : "default here");
}

void decide_shader_switches() {
    VkPhysicalDeviceDriverProperties drv{};
    drv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceSubgroupProperties sg{};
    sg.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    sg.pNext = &drv;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &sg;
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    ShaderSwitchFacts f{vk_gpu_vendor(),           getenv("YQVUZURA_VK_STACK_ARRAYS"),
                        getenv("YQVUZURA_VK_QUAD_DERIV"), getenv("YQVUZURA_VK_TINT_BRANCH"),
                        getenv("YQVUZURA_VK_FAST_MINMAX"), sg.supportedStages, sg.supportedOperations,
                        (u32)drv.driverID};
    ShaderSwitches s = exec_shader_switches_decide(f);
    maxwell_glsl_stack_vars = s.stack_vars;
    maxwell_glsl_structured = s.structured;
    maxwell_glsl_push = s.push;
    maxwell_glsl_quad_deriv = s.quad_deriv;
    maxwell_glsl_tint_branch = s.tint_branch;
    maxwell_glsl_fast_minmax = s.fast_minmax;
    log_switches(s, f);
}

}  // namespace

ShaderSwitches exec_shader_switches_decide(const ShaderSwitchFacts& f) {
    bool mobile = f.vendor == VENDOR_QUALCOMM || f.vendor == VENDOR_ARM;
    ShaderSwitches s{};
    s.stack_vars = f.stack_arrays ? atoll(f.stack_arrays) == 0 : f.vendor == VENDOR_INTEL;
    s.structured = mobile;
    s.push = mobile;
    bool fragment_shuffles =
        (f.subgroup_stages & VK_SHADER_STAGE_FRAGMENT_BIT) && (f.subgroup_ops & SUBGROUP_SHUFFLE_BIT);
    s.quad_deriv = f.quad_deriv ? vk_env_nonzero(f.quad_deriv) : !fragment_shuffles;
    s.tint_branch = f.tint_branch ? vk_env_nonzero(f.tint_branch) : mobile || inlines_per_bind(f.driver_id);
    s.fast_minmax = f.fast_minmax ? vk_env_nonzero(f.fast_minmax) : false;
    return s;
}

void st_defaults() {
    memset(&st, 0, sizeof st);
    for (u32 i = 0; i < EXEC_BLEND_STATES; i++) {
        memcpy(st.blend[i], k_blend_default, 8);
        st.blend[i][0] = (u8)i;
    }
    st.channel_mask = 0xFFFFFFFFu;
    memcpy(st.depth_stencil, k_depth_stencil_default, 8);
    memcpy(st.polygon, k_polygon_default, 4);
    for (u32 i = 0; i < EXEC_VIEWPORTS; i++) {
        st.viewports[i][2] = 1280.0f;
        st.viewports[i][3] = 720.0f;
        st.scissors[i][2] = st.scissors[i][3] = 16384;
        st.depth_ranges[i][1] = 1.0f;
    }
    st.stencil_write_mask[0] = st.stencil_write_mask[1] = 255;
    st.stencil_value_mask[0] = st.stencil_value_mask[1] = 255;
}

void vk_exec_init() {
    static bool done;
    if (done) return;
    done = true;
    if (rt_env_flag(&g_prof, "YQVUZURA_VK_PROF")) g_rstat.prof_up_ns.store(0);
    // The submission slots' command buffers and the GPU timer's queries are made together.
    vk_submit_init();
    st_defaults();
    gmem_chunk_decide();
    decide_shader_switches();
    rec_set_pipe_resolver(pipe_resolve);
    rec_init(g_prof == 1);
    // NVN syncs read number 0 as "never fenced": one empty submission first makes every fence
    // placed before the game's first GPU work name a submission that completes.
    vk_full_barrier(vk_cmd());
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
}

bool exec_in_pass() { return g_in_pass; }

void exec_mark_pass_open() { g_in_pass = true; }

void vk_end_pass_at(int site) {
    if (!g_in_pass) return;
    if (g_prof == 1 && site >= 0 && site < PASS_END_SITES)
        g_rstat.prof_end_line[site].fetch_add(1, std::memory_order_relaxed);
    rec_vkCmdEndRendering(vk_cmd());
    g_in_pass = false;
    if (exec_pass().ncolor) exec_debug_pass_saved(false, exec_pass().first_color);
}

VkPipeline pipe_resolve(const void* object, bool wait) {
    const PipelineRecord* p = static_cast<const PipelineRecord*>(object);
    u64 waited = 0;
    for (;;) {
        u32 state = p->state.load(std::memory_order_acquire);
        if (state == 1) return p->pipe;
        if (state != 0) return VK_NULL_HANDLE;
        if (!wait) return VK_NULL_HANDLE;
        if (waited >= EXEC_PIPE_WAIT_NS) {
            RT_LOG_CAPPED(10, LOG_AREA "pipeline %p still building after %llu ms: its draws are dropped\n", object,
                          (unsigned long long)(waited / 1000000));
            return VK_NULL_HANDLE;
        }
        timespec ts{0, (long)PIPE_POLL_NS};
        nanosleep(&ts, nullptr);
        waited += PIPE_POLL_NS;
    }
}

ExecCounts exec_counts() { return g_counts; }
void exec_count_pass_submit() { g_counts.pass_submits++; }
void exec_count_clear(bool drawn) { (drawn ? g_counts.clear_draws : g_counts.attachment_clears)++; }
void exec_count_pass() { g_counts.passes++; }
void exec_count_report() { g_counts.reports++; }
void exec_count_bad_address() { g_counts.bad_addresses++; }
void exec_uniforms_updated() { g_gcopy_gen++; }
u64 exec_gcopy_gen() { return g_gcopy_gen; }
u64 exec_contents_tag() { return (vk_pending_seq() + (g_gcopy_gen << 40)) | 1ull << 63; }
