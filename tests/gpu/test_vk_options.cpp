// The device choices that depend on the GPU, its driver and the switches, over fake vendors and
// drivers.
#include <gtest/gtest.h>

#include <string>

#include "gpu/device/options.h"

namespace {

// Packs a 1.x version the way Vulkan does: major from bit 22, minor from bit 12, patch below.
// API(3, 215) is 4194304 + 12288 + 215 = 4206807, so versions compare as plain integers as long as
// the patch stays under 4096.
constexpr unsigned API(unsigned minor, unsigned patch) { return (1u << 22) | (minor << 12) | patch; }

// Looks within single log lines, so a text running over two lines is not found. An expected text
// ending in a newline also pins the end of the line; one without it leaves the rest open.
bool logged(const DeviceChoices& c, const std::string& text) {
    for (const auto& l : c.log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The lines carry their own newlines, so they are joined as they are. The result goes into the
// failure traces.
std::string all(const DeviceChoices& c) {
    std::string s;
    for (const auto& l : c.log) s += l;
    return s;
}

// A desktop GPU with everything.
DeviceFacts desktop() {
    // The baseline of every test here: each case changes a few facts, and what is not set keeps
    // the default of DeviceFacts.
    DeviceFacts f;
    f.vendor_id = 0x10DE;
    f.api_version = API(3, 280);
    f.driver_id = 4;  // NVIDIA
    f.driver_name = "NVIDIA";
    // Dynamic vertex input needs both the extension and its feature; the cases below take them
    // away separately because each gives its own reason in the log.
    f.ext_vertex_input_dynamic = f.feat_vertex_input_dynamic = true;
    f.feat_buffer_device_address = true;
    f.feat_robust_buffer_access = f.feat_vertex_stores = f.feat_fragment_stores = true;
    return f;
}

}  // namespace

// Runs each set of facts through vk_decide_options and checks the five choices together with the
// logged reason, so a right choice made for the wrong reason fails too.
TEST(VkOptions, DriverDefaultsAndTheirReasons) {
    struct Case {
        const char* what;
        DeviceFacts f;
        bool cb_release, cb_early_reset, cpu_astc, dyn_vertex, lean;
        const char* line;  // a line that must be logged
    };
    // Starts every row from a fresh desktop(), so a row states only what differs and cannot affect
    // another.
    auto with = [](auto fn) { DeviceFacts f = desktop(); fn(f); return f; };
    // The Intel rows stand on both sides of a limit: at 1.3.215 vertex input goes into each
    // pipeline, at 1.3.216 it is dynamic, and the switch set to 1 turns it on even at 1.3.215.
    Case cases[] = {
        {"desktop", desktop(), false, false, false, true, false,
         "[vk] lean usage off, SMAA stencil off, per-frame target clears on (not an integrated GPU)\n"},
        {"Arm", with([](DeviceFacts& f) { f.vendor_id = 0x13B5; f.driver_id = 9; f.integrated = true; }),
         true, false, false, true, true, "[vk] command buffers release their memory at each begin: Arm's driver\n"},
        {"PanVK", with([](DeviceFacts& f) { f.driver_id = 20; }), false, true, false, true, false,
         "[vk] command buffers reset once their submission completes: PanVK keeps a command buffer's "
         "shader scratch memory until its reset\n"},
        {"MoltenVK", with([](DeviceFacts& f) { f.driver_id = 14; f.driver_name = "MoltenVK"; }), false,
         false, true, true, false, "[vk] ASTC decoded on the CPU (default for this GPU)\n"},
        {"Intel 1.3.215", with([](DeviceFacts& f) { f.vendor_id = 0x8086; f.api_version = API(3, 215); }),
         false, false, false, false, false,
         "[vk] vertex input: in each pipeline (Intel's older Windows driver: drew nothing with it)\n"},
        {"Intel 1.3.216", with([](DeviceFacts& f) { f.vendor_id = 0x8086; f.api_version = API(3, 216); }),
         false, false, false, true, false, "[vk] ASTC as the driver lists it (default for this GPU)\n"},
        {"Intel 1.3.215 forced on",
         with([](DeviceFacts& f) { f.vendor_id = 0x8086; f.api_version = API(3, 215); f.env_dyn_vertex = "1"; }),
         false, false, false, true, false, "[vk] ASTC"},
        {"no extension", with([](DeviceFacts& f) { f.ext_vertex_input_dynamic = f.feat_vertex_input_dynamic = false; }),
         false, false, false, false, false,
         "[vk] vertex input: in each pipeline (no VK_EXT_vertex_input_dynamic_state)\n"},
        {"no feature", with([](DeviceFacts& f) { f.feat_vertex_input_dynamic = false; }), false, false,
         false, false, false, "[vk] vertex input: in each pipeline (vertexInputDynamicState not supported)\n"},
        {"switched off", with([](DeviceFacts& f) { f.env_dyn_vertex = "0"; }), false, false, false,
         false, false, "[vk] vertex input: in each pipeline (YQVUZURA_VK_DYN_VERTEX=0)\n"},
        {"empty switch keeps the Intel default",
         with([](DeviceFacts& f) { f.vendor_id = 0x8086; f.api_version = API(3, 100); f.env_dyn_vertex = ""; }),
         false, false, false, false, false, "Intel's older Windows driver"},
        {"switches override", with([](DeviceFacts& f) {
             // Uses the driver id of the Arm row, whose default releases memory at each begin, so
             // a 0 that turns it off proves the switch beats the driver's default. The other three
             // are off by default and get switched on.
             f.driver_id = 9; f.env_cb_release = "0"; f.env_cb_early_reset = "1"; f.env_cpu_astc = "1";
             f.env_lean_usage = "1"; }),
         false, true, true, true, true,
         "[vk] command buffers reset once their submission completes: on (YQVUZURA_VK_CB_EARLY_RESET)\n"},
    };
    for (const Case& c : cases) {
        DeviceChoices ch = vk_decide_options(c.f);
        // Set after the decision so that a failure prints everything that was logged.
        SCOPED_TRACE(std::string(c.what) + "\n" + all(ch));
        EXPECT_EQ(ch.cb_release, c.cb_release);
        EXPECT_EQ(ch.cb_early_reset, c.cb_early_reset);
        EXPECT_EQ(ch.cpu_astc, c.cpu_astc);
        EXPECT_EQ(ch.dyn_vertex, c.dyn_vertex);
        EXPECT_EQ(ch.lean_usage, c.lean);
        EXPECT_TRUE(logged(ch, c.line));
    }
    // Arm's default release line names the driver; the switch's names the switch.
    DeviceFacts f = desktop();
    // The desktop driver has no such default, so the line can only come from the switch.
    f.env_cb_release = "1";
    EXPECT_TRUE(logged(vk_decide_options(f), "each begin (YQVUZURA_VK_CB_RELEASE)\n"));
    // Without a reason to log, nothing about command buffers is said.
    EXPECT_FALSE(logged(vk_decide_options(desktop()), "command buffers"));
}

// Support comes first, then the switch, then the driver: NVIDIA gets binaries only when asked,
// RADV gives them up when told to, and asking does not help where the extension or the feature is
// missing.
TEST(VkOptions, PipelineBinariesOnlyWhereSupportedAndAmdOrAsked) {
    struct Case {
        const char* what;
        unsigned driver_id;
        bool listed, supported;
        const char* env;
        bool chosen;
        const char* line;
    } cases[] = {
        {"AMD proprietary", 1, true, true, nullptr, true, "-> stored by us (cache/vk_binaries)\n"},
        {"RADV", 2, true, true, nullptr, true, "-> stored by us (cache/vk_binaries)\n"},
        {"RADV switched off", 2, true, true, "0", false, "-> pipeline cache (YQVUZURA_VK_PIPELINE_BINARY=0)\n"},
        {"NVIDIA", 4, true, true, nullptr, false, "-> pipeline cache (not an AMD driver)\n"},
        {"NVIDIA asked", 4, true, true, "1", true, "-> stored by us"},
        {"NVIDIA empty switch", 4, true, true, "", false, "(not an AMD driver)"},
        {"feature missing", 1, true, false, "1", false, "feature no,"},
        {"not listed, asked", 1, false, false, "1", false,
         "[vk] pipeline binaries: no VK_KHR_pipeline_binary; pipeline cache\n"},
    };
    for (const Case& c : cases) {
        DeviceFacts f = desktop();
        f.driver_id = c.driver_id;
        // Both extensions, and below both features, go on and off together, so the table does not
        // tell which of a pair was absent.
        f.ext_pipeline_binary = f.ext_maintenance5 = c.listed;
        f.feat_pipeline_binaries = f.feat_maintenance5 = c.supported;
        f.pb_props[0] = 1;
        f.env_pipeline_binary = c.env;
        DeviceChoices ch = vk_decide_options(f);
        SCOPED_TRACE(std::string(c.what) + "\n" + all(ch));
        EXPECT_EQ(ch.pipeline_binaries, c.chosen);
        EXPECT_TRUE(logged(ch, c.line));
    }
    // With neither the extension nor the switch nothing is logged; in the last row of the table it
    // is the switch that brings out the line about the missing extension.
    DeviceFacts quiet = desktop();
    EXPECT_FALSE(logged(vk_decide_options(quiet), "pipeline binaries"));
}

// An explicit lazy switch wins over everything: "1" keeps it on even with no_gmem set, "0" turns
// it off. Without it, lazy is on unless no_gmem is "1".
TEST(VkOptions, GuestMemoryChoices) {
    struct Case {
        const char* lazy;
        const char* no_gmem;
        bool bda_feature, robust;
        // Device addresses need lazy memory as well as the feature: the second and fourth rows
        // have the feature but no lazy memory, the last has lazy memory but no feature. Shader
        // stores follow robust access alone here, since desktop() keeps both store features on.
        bool gmem_lazy, gmem_bda, stores;
    } cases[] = {
        {nullptr, nullptr, true, true, true, true, true},
        {nullptr, "1", true, true, false, false, true},
        {"1", "1", true, true, true, true, true},
        {"0", nullptr, true, true, false, false, true},
        {nullptr, nullptr, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        DeviceFacts f = desktop();
        f.env_gmem_lazy = c.lazy;
        f.env_no_gmem = c.no_gmem;
        f.feat_buffer_device_address = c.bda_feature;
        f.feat_robust_buffer_access = c.robust;
        DeviceChoices ch = vk_decide_options(f);
        EXPECT_EQ(ch.gmem_lazy, c.gmem_lazy);
        EXPECT_EQ(ch.gmem_bda, c.gmem_bda);
        EXPECT_EQ(ch.shader_stores, c.stores);
    }
}
