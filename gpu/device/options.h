// The device choices that depend on the GPU, its driver and the YQVUZURA_VK_ switches.
//
// Decided once at device start-up by one pure function, so every vendor and driver case can be
// checked without that hardware: the facts go in, the choices and their log lines come out.
#pragma once
#include <string>
#include <vector>

#include "plat/types.h"

// What the GPU reports, and the switches as read from the environment (null: unset).
struct DeviceFacts {
    u32 vendor_id = 0;
    u32 api_version = 0;
    u32 driver_id = 0;              // VkDriverId
    const char* driver_name = "";
    bool integrated = false;
    // Extensions listed and features supported.
    bool ext_pipeline_binary = false, ext_maintenance5 = false;
    bool feat_pipeline_binaries = false, feat_maintenance5 = false;
    // Pipeline-binary properties: internal cache, its control, prefers it, precompiled, compressed.
    int pb_props[5] = {0, 0, 0, 0, 0};
    bool ext_vertex_input_dynamic = false, feat_vertex_input_dynamic = false;
    bool feat_buffer_device_address = false;
    bool feat_robust_buffer_access = false;
    bool feat_vertex_stores = false, feat_fragment_stores = false;
    // Switches.
    const char* env_lean_usage = nullptr;        // YQVUZURA_VK_LEAN_USAGE
    const char* env_smaa_stencil = nullptr;      // YQVUZURA_VK_SMAA_STENCIL
    const char* env_no_frame_clear = nullptr;    // YQVUZURA_NO_FRAME_CLEAR
    const char* env_cb_release = nullptr;        // YQVUZURA_VK_CB_RELEASE
    const char* env_cb_early_reset = nullptr;    // YQVUZURA_VK_CB_EARLY_RESET
    const char* env_cpu_astc = nullptr;          // YQVUZURA_VK_CPU_ASTC
    const char* env_pipeline_binary = nullptr;   // YQVUZURA_VK_PIPELINE_BINARY
    const char* env_dyn_vertex = nullptr;        // YQVUZURA_VK_DYN_VERTEX
    const char* env_gmem_lazy = nullptr;         // YQVUZURA_VK_GMEM_LAZY
    const char* env_no_gmem = nullptr;           // YQVUZURA_VK_NO_GMEM
};

struct DeviceChoices {
    bool lean_usage = false, smaa_stencil = false, no_frame_clear = false;
    bool cb_release = false, cb_early_reset = false;
    bool cpu_astc = false;
    bool pipeline_binaries = false;
    bool dyn_vertex = false;   // the extension is enabled and vertex input is set dynamically
    bool gmem_lazy = false, gmem_bda = false, shader_stores = false;
    // The lines to log, in order, each with its "[vk]" tag and line break.
    std::vector<std::string> log;
};

// Intel's older Windows driver: vendor 0x8086 below API 1.3.216.
constexpr u32 VK_INTEL_DYN_VERTEX_MIN_API = 0x4030D8;

DeviceChoices vk_decide_options(const DeviceFacts& f);

// A switch "has text": set and not empty.
inline bool vk_env_has_text(const char* v) { return v && *v; }
// A switch's value read as a number is non-zero.
bool vk_env_nonzero(const char* v);
