/*
 * Turns the facts gathered about the GPU, its driver and the environment into the renderer's
 * switches. vk_decide_options makes no Vulkan call and reads no environment variable itself: what
 * it needs comes in through DeviceFacts, and its log lines are collected in the returned
 * DeviceChoices. Most switches go through switch_or, where an environment text beats the default
 * for the GPU. Pipeline binaries and dynamic vertex input also need driver support, which no
 * environment text can replace.
 */
#include "gpu/device/options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// These are VkDriverId values and are compared with the id the driver reports, so they must match
// Vulkan's numbering.
constexpr u32 DRIVER_AMD_PROPRIETARY = 1;
constexpr u32 DRIVER_AMD_OPEN_SOURCE = 2;
constexpr u32 DRIVER_ARM_PROPRIETARY = 9;
constexpr u32 DRIVER_MESA_PANVK = 20;

// Declared apart from its definition because the format attribute, which lets the compiler check
// arguments against the format, is not accepted on a definition in this position.
void add(DeviceChoices& c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(DeviceChoices& c, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut off, not overrun.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    c.log.emplace_back(buf);
}

const char* on_off(bool b) { return b ? "on" : "off"; }
const char* yes_no(bool b) { return b ? "yes" : "no"; }

// A switch with text decides; otherwise the default holds.
bool switch_or(const char* v, bool def) { return vk_env_has_text(v) ? vk_env_nonzero(v) : def; }

}  // namespace

bool vk_env_nonzero(const char* v) {
    // Null and empty count as off. Text is read as a decimal number, so "1" and "-1" are on, while
    // "0" and "yes" are off, the latter because no digits parse to 0.
    if (!v || !*v) return false;
    return strtoll(v, nullptr, 10) != 0;
}

DeviceChoices vk_decide_options(const DeviceFacts& f) {
    DeviceChoices c;
    // strstr below needs a real string, so a missing driver name becomes an empty one that matches
    // nothing.
    const char* driver = f.driver_name ? f.driver_name : "";

    // Integrated GPUs share memory bandwidth with the CPU: leaner images and fewer clears pay off.
    c.lean_usage = switch_or(f.env_lean_usage, f.integrated);
    c.smaa_stencil = switch_or(f.env_smaa_stencil, f.integrated);
    c.no_frame_clear = switch_or(f.env_no_frame_clear, f.integrated);
    // The last switch is stored negated: no_frame_clear on is logged as clears "off".
    add(c, "[vk] lean usage %s, SMAA stencil %s, per-frame target clears %s (%s GPU)\n",
        on_off(c.lean_usage), on_off(c.smaa_stencil), c.no_frame_clear ? "off" : "on",
        f.integrated ? "integrated" : "not an integrated");

    // Arm's driver keeps a command buffer's memory until it is released explicitly.
    bool arm = f.driver_id == DRIVER_ARM_PROPRIETARY;
    c.cb_release = switch_or(f.env_cb_release, arm);
    if (c.cb_release)
        add(c, "[vk] command buffers release their memory at each begin%s\n",
            vk_env_has_text(f.env_cb_release) ? " (YQVUZURA_VK_CB_RELEASE)" : ": Arm's driver");

    // Spelled out instead of using switch_or because each reason logs its own line. With no text
    // and another driver, the field keeps its initial value and nothing is logged.
    if (vk_env_has_text(f.env_cb_early_reset)) {
        c.cb_early_reset = vk_env_nonzero(f.env_cb_early_reset);
        add(c,
            "[vk] command buffers reset once their submission completes: %s "
            "(YQVUZURA_VK_CB_EARLY_RESET)\n",
            on_off(c.cb_early_reset));
    } else if (f.driver_id == DRIVER_MESA_PANVK) {
        c.cb_early_reset = true;
        add(c,
            "[vk] command buffers reset once their submission completes: PanVK keeps a command "
            "buffer's shader scratch memory until its reset\n");
    }

    c.cpu_astc = switch_or(f.env_cpu_astc, strstr(driver, "MoltenVK") != nullptr);
    add(c, "[vk] ASTC %s (%s)\n", c.cpu_astc ? "decoded on the CPU" : "as the driver lists it",
        vk_env_has_text(f.env_cpu_astc) ? "YQVUZURA_VK_CPU_ASTC" : "default for this GPU");

    bool pb_listed = f.ext_pipeline_binary && f.ext_maintenance5;
    // Listed extensions are not enough, both features must be reported too. Setting the variable
    // to 1 without them still leaves pipeline_binaries false.
    bool pb_possible = pb_listed && f.feat_pipeline_binaries && f.feat_maintenance5;
    bool amd = f.driver_id == DRIVER_AMD_PROPRIETARY || f.driver_id == DRIVER_AMD_OPEN_SOURCE;
    c.pipeline_binaries = pb_possible && switch_or(f.env_pipeline_binary, amd);
    if (pb_listed) {
        // The first matching reason wins. Reaching the third case means support is there but the
        // choice is off, so a variable with text must have parsed to zero.
        const char* how = c.pipeline_binaries            ? "stored by us (cache/vk_binaries)"
                          : !pb_possible                 ? "pipeline cache (not supported)"
                          : vk_env_has_text(f.env_pipeline_binary)
                              ? "pipeline cache (YQVUZURA_VK_PIPELINE_BINARY=0)"
                              : "pipeline cache (not an AMD driver)";
        add(c,
            "[vk] pipeline binaries: feature %s, internal cache %d (control %d, prefers it %d, "
            "precompiled %d), compressed %d -> %s\n",
            yes_no(f.feat_pipeline_binaries), f.pb_props[0], f.pb_props[1], f.pb_props[2],
            f.pb_props[3], f.pb_props[4], how);
    } else if (vk_env_nonzero(f.env_pipeline_binary)) {
        add(c, "[vk] pipeline binaries: no VK_KHR_pipeline_binary; pipeline cache\n");
    }

    // Intel's older Windows driver drew nothing with dynamic vertex input.
    bool intel_old = f.vendor_id == 0x8086 && f.api_version < VK_INTEL_DYN_VERTEX_MIN_API;
    // Only the exact text "0" switches this off. Other non-empty text asks for dynamic vertex
    // input even on the older Intel driver, though line by line support is still required below.
    bool env_off = f.env_dyn_vertex && strcmp(f.env_dyn_vertex, "0") == 0;
    bool wanted = vk_env_has_text(f.env_dyn_vertex) ? !env_off : !intel_old;
    c.dyn_vertex = wanted && f.ext_vertex_input_dynamic && f.feat_vertex_input_dynamic;
    if (!c.dyn_vertex) {
        // Tested in the order of the decision: once env_off is ruled out, an unwanted feature can
        // only come from intel_old.
        const char* why = env_off        ? "YQVUZURA_VK_DYN_VERTEX=0"
                          : !wanted      ? "Intel's older Windows driver: drew nothing with it"
                          : !f.ext_vertex_input_dynamic ? "no VK_EXT_vertex_input_dynamic_state"
                                                        : "vertexInputDynamicState not supported";
        add(c, "[vk] vertex input: in each pipeline (%s)\n", why);
    }

    // env_no_gmem counts by having text, not by its value, and only shapes the default; text in
    // env_gmem_lazy overrides it.
    c.gmem_lazy = switch_or(f.env_gmem_lazy, !vk_env_has_text(f.env_no_gmem));
    // Depends on the line above: without gmem_lazy this stays off even when the device supports
    // buffer addresses.
    c.gmem_bda = c.gmem_lazy && f.feat_buffer_device_address;
    c.shader_stores =
        f.feat_robust_buffer_access && f.feat_vertex_stores && f.feat_fragment_stores;
    return c;
}
