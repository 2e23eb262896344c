// Builds that fail on a build worker, after preparation accepted their records, are counted failed
// and not prepared. The pipeline creation here stands in for the device's and fails on demand, as
// a driver out of memory would; otherwise it creates through the device's pipeline cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "tests/gpu/pipes_test_util.h"
#include "tests/test_util.h"

namespace {

std::atomic<bool> g_fail_creation{false};

}  // namespace

VkResult vk_create_graphics_pipeline(const VkGraphicsPipelineCreateInfo* ci, VkPipeline* out) {
    if (g_fail_creation) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
}

VkResult vk_create_compute_pipeline(const VkComputePipelineCreateInfo* ci, VkPipeline* out) {
    if (g_fail_creation) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vkCreateComputePipelines(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
}

namespace {

pt::Code code_of(const masm::Image& img) { return {img.bytes, img.size, (u32)(img.bytes.size() - img.size)}; }

std::string hex(u64 v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    return buf;
}

std::string g_line(const pt::Code& vs, const pt::Code& fs, const char* blend) {
    return "G vs=" + hex(vs.hash()) + " fs=" + hex(fs.hash()) + " f=0 a=2e s=10/0 c=25 d=0 n=1 m=f " + blend +
           " k=0 t=2 p=1";
}

// Runs one preparation of the list (and the seen list in the folder); returns its log.
std::string prepare(const std::string& romfs, const std::string& list) {
    zvt::write_file("list.txt", list);
    setenv("YQVUZURA_SHADER_LIST", "list.txt", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(shader_prep_run(romfs.c_str(), nullptr, nullptr));
    return testing::internal::GetCapturedStderr();
}

TEST(PrepFailDisplay, BuildsThatFailOnAWorkerAreCountedFailedFromEitherList) {
    zvt::TempDir* dir = new zvt::TempDir(nullptr, "zv_prep_fail_");
    ASSERT_TRUE(zvt::enter_run_dir(*dir));
    setenv("YQVUZURA_HIDDEN", "1", 1);
    unsetenv("YQVUZURA_SHADER_SEEN");
    ui_window_init();
    std::string romfs = *dir / "game/romfs";
    std::filesystem::create_directories(romfs + "/shader");
    pt::Code vs = code_of(pt::passthrough_vs()), fs = code_of(pt::constant_fs(1, 2, 3, 4)),
             fs2 = code_of(pt::constant_fs(5, 6, 7, 8, 1)), cs = code_of(pt::small_cs(9));
    std::vector<u8> c = pt::bnsh({vs, fs, fs2, cs});
    zvt::write_file(romfs + "/shader/main.bfsha", std::string(c.begin(), c.end()));
    std::filesystem::create_directories("cache");

    // Two pipelines and a compute shader from the main list, one pipeline from the seen list.
    zvt::write_file(SHADER_SEEN_PATH, g_line(vs, fs, "b=1 B=0005060506010100") + "\n");
    g_fail_creation = true;
    std::string log = prepare(romfs, g_line(vs, fs, "b=0 B=") + "\n" + g_line(vs, fs, "b=1 B=0003040304010100") +
                                         "\n" + "C cs=" + hex(cs.hash()) + " l=1,1,1\n");
    EXPECT_NE(log.find("[shader] prepared 0 + 0 seen before, not found 0 (4 failed;"), std::string::npos) << log;

    // Builds that succeed are counted prepared.
    g_fail_creation = false;
    std::filesystem::remove(SHADER_SEEN_PATH);
    log = prepare(romfs, g_line(vs, fs2, "b=0 B=") + "\n");
    EXPECT_NE(log.find("[shader] prepared 1 + 0 seen before, not found 0 (0 failed;"), std::string::npos) << log;
    EXPECT_EQ(vk_validation_errors(), 0u);
    unsetenv("YQVUZURA_SHADER_LIST");
    ASSERT_TRUE(pt::end_run_dir(dir));
}

}  // namespace
