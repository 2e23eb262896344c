// The program ends with exit() while shader builds are queued and running on the workers (as an
// exit right after an early window shot does while the game's programs still compile). The ordered
// shutdown must stop the builders before anything of the device, the driver or the validation
// layer is torn down: each run here ends with the status exit() asked for, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/shaders.h"
#include "tests/gpu/exec_display_util.h"

namespace {

constexpr int JOBS = 400;
constexpr int STARTED_BEFORE_EXIT = 6;

const char* k_vs =
    "#version 450\n"
    "layout(location = 0) out vec4 c;\n"
    "void main() {\n"
    "    vec4 p = vec4(0.0);\n"
    "    for (int i = 0; i < 64; i++) p += vec4(float(i) * 0.001, float(gl_VertexIndex), 0.0, 1.0);\n"
    "    gl_Position = p;\n"
    "    c = p.yxzw;\n"
    "}\n";

std::atomic<int> g_started{0};

// One build as the workers run them: a compile, a module through the driver and the layer, its
// destruction.
void build_job(void*) {
    g_started.fetch_add(1);
    VkShaderModule m = vk_compile_glsl(k_vs, VK_SHADER_VERTEX, "exit_test.vert");
    if (m) vkDestroyShaderModule(g_vk.dev, m, nullptr);
}

[[noreturn]] void exit_while_building(int status) {
    zvt::TempDir* dir = nullptr;
    zvt::exec_display_suite_setup(&dir, "zv_exit_builds_");
    for (int i = 0; i < JOBS; i++) run_job(build_job, nullptr);
    // Exit once the workers are inside their builds, with most of the queue still waiting.
    while (g_started.load() < STARTED_BEFORE_EXIT) usleep(200);
    exit(status);
}

TEST(ExitBuildsDisplay, AnExitWhileBuildsRunEndsWithItsOwnStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int status : {0, 3, 0}) EXPECT_EXIT(exit_while_building(status), ::testing::ExitedWithCode(status), "");
}

}  // namespace
