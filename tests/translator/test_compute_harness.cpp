// The compute harness on its own: hand-written compute shaders in the translator's binding
// scheme (constant buffers at their index, guest memory at binding 17, push constants, workgroup
// size by specialisation constants) run on lavapipe and their buffers come back.
#include <gtest/gtest.h>

#include <thread>

#include "tests/translator/harness/compute_harness.h"

using xh::ComputeJob;
using xh::run_compute;

namespace {

const char* kHeader =
    "#version 460\n"
    "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n";

// out[i] = cb1.x + cb1[1].z * i + cb3[0].w, per invocation i across all groups.
std::string affine_shader() {
    return std::string(kHeader) +
           "layout(std140, set = 0, binding = 1) uniform CB1 { uvec4 cb1[2]; };\n"
           "layout(std140, set = 0, binding = 3) uniform CB3 { uvec4 cb3[1]; };\n"
           "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
           "void main() {\n"
           "  uint i = gl_LocalInvocationID.x + gl_WorkGroupID.x * gl_WorkGroupSize.x;\n"
           "  gmem_.w[i] = cb1[0][0] + cb1[1][2] * i + cb3[0][3];\n"
           "}\n";
}

}  // namespace

TEST(ComputeHarness, DeviceIsLavapipe) {
    std::string why;
    EXPECT_TRUE(xh::device_available(&why)) << why;
}

TEST(ComputeHarness, ConstantBuffersInGuestMemoryOut) {
    const std::map<u32, std::vector<u32>> cbufs = {{1, {100, 0, 0, 0, 0, 0, 7, 0}}, {3, {0, 0, 0, 5000}}};
    xh::ComputeResult r = run_compute(affine_shader(), cbufs, 64, 8);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.words.size(), 16u);  // exactly the window's bytes
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(r.words[i], i < 8 ? 5100 + 7 * i : 0u) << i;
}

TEST(ComputeHarness, WorkgroupsAndSizesFromTheJob) {
    ComputeJob job;
    job.glsl = affine_shader();
    job.cbufs = {{1, {1, 0, 0, 0, 0, 0, 2, 0}}};  // buffer 3 left out: zero-filled
    job.gmem_bytes = 4 * 24;
    job.local_size[0] = 4;
    job.groups[0] = 5;
    xh::ComputeResult r = run_compute(job);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.words.size(), 24u);
    for (u32 i = 0; i < 24; ++i) EXPECT_EQ(r.words[i], i < 20 ? 1 + 2 * i : 0u) << i;
}

// Guest memory read in place (its initial words), the fast-storage map at 20 and the promoted
// words as push constants; the result goes to another binding that the job reads back.
TEST(ComputeHarness, PushConstantsInitialContentsAndOtherBindings) {
    ComputeJob job;
    job.glsl = std::string(kHeader) +
               "layout(std140, set = 0, binding = 20) uniform GMap { uvec4 gmap[17]; };\n"
               "layout(std430, set = 0, binding = 17) readonly buffer GMem { uint w[]; } gmem_;\n"
               "layout(std430, set = 0, binding = 21) buffer GFast { uint w[]; } gfast_;\n"
               "layout(push_constant) uniform PC { layout(offset = 8) uint pcw[2]; };\n"
               "void main() {\n"
               "  uint i = gl_LocalInvocationID.x;\n"
               "  gfast_.w[i] = gmem_.w[i] * pcw[0] + pcw[1] + gmap[16].y;\n"
               "}\n";
    job.gmem_bytes = 16;
    job.gmem_init = {1, 2, 3, 4};
    job.push_words = {0, 0, 10, 3};  // bytes 8 and 12: the block's offset
    job.buffers.push_back({xh::STAGE_SET, 20, std::vector<u32>(16 * 4 + 2, 0), 0});
    job.buffers.back().words[16 * 4 + 1] = 1000;
    job.buffers.push_back({xh::STAGE_SET, 21, {}, 64});
    job.local_size[0] = 4;
    job.read_binding = 21;
    xh::ComputeResult r = run_compute(job);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.words.size(), 16u);
    EXPECT_EQ(r.words[0], 1013u);
    EXPECT_EQ(r.words[3], 1043u);
    EXPECT_EQ(r.words[4], 0u);
}

// What the translator's prelude needs of the device: 64-bit integers and subgroup shuffles.
TEST(ComputeHarness, Int64AndSubgroupShuffles) {
    const std::string glsl = std::string(kHeader) +
                             "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
                             "#extension GL_KHR_shader_subgroup_basic : require\n"
                             "#extension GL_KHR_shader_subgroup_shuffle : require\n"
                             "#extension GL_KHR_shader_subgroup_shuffle_relative : require\n"
                             "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
                             "void main() {\n"
                             "  uint i = gl_LocalInvocationID.x;\n"
                             "  uint64_t p = uint64_t(0xFFFFFFFFu) * uint64_t(i + 2u);\n"
                             "  gmem_.w[2u * i] = uint(p >> 32);\n"
                             "  gmem_.w[2u * i + 1u] = subgroupShuffleXor(i, 1u);\n"
                             "}\n";
    xh::ComputeResult r = run_compute(glsl, {}, 32, 4);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.words.size(), 8u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(r.words[2 * i], i + 1) << i;
        EXPECT_EQ(r.words[2 * i + 1], i ^ 1u) << i;
    }
}

TEST(ComputeHarness, ErrorsComeBackAsText) {
    struct Case {
        const char* what;
        std::string glsl;
        u32 invocations;
        const char* expect;
    };
    const Case cases[] = {
        {"compile error with numbered source", std::string(kHeader) + "void main() { undeclared_name = 1; }\n", 1,
         "   3  void main()"},
        {"nothing to read back",
         std::string(kHeader) + "layout(std140, set = 0, binding = 0) uniform CB0 { uvec4 cb0[1]; };\nvoid main() {}\n",
         1, "no buffer at set 0 binding 17"},
        {"a texture the job does not give", std::string(kHeader) +
         "layout(set = 0, binding = 32) uniform sampler2D t0;\n"
         "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
         "void main() { gmem_.w[0] = uint(textureSize(t0, 0).x); }\n", 1, "that the job does not give"},
        {"workgroup beyond the device", affine_shader(), 1u << 20, "out of the device's limits"},
    };
    for (const Case& c : cases) {
        xh::ComputeResult r = run_compute(c.glsl, {}, 16, c.invocations);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error.find(c.expect), std::string::npos) << c.what << ": " << r.error;
        EXPECT_TRUE(r.words.empty()) << c.what;
    }
    // The harness is still usable after failed runs.
    xh::ComputeResult ok = run_compute(affine_shader(), {}, 16, 4);
    EXPECT_TRUE(ok.ok()) << ok.error;
}

// Runs from several threads of one process are serialised and each gets its own results.
TEST(ComputeHarness, ConcurrentRunsKeepTheirResults) {
    std::vector<std::thread> threads;
    std::vector<xh::ComputeResult> results(4);
    for (u32 t = 0; t < 4; ++t)
        threads.emplace_back([t, &results] {
            const std::map<u32, std::vector<u32>> cb = {{1, {t * 1000, 0, 0, 0, 0, 0, t + 1, 0}}};
            results[t] = run_compute(affine_shader(), cb, 4 * 16, 16);
        });
    for (auto& th : threads) th.join();
    for (u32 t = 0; t < 4; ++t) {
        ASSERT_TRUE(results[t].ok()) << results[t].error;
        for (u32 i = 0; i < 16; ++i) EXPECT_EQ(results[t].words[i], t * 1000 + (t + 1) * i);
    }
}
