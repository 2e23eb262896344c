// The game-specific shader patches: the light-tile and ambient-occlusion shaders recognised by
// their words get their corrections, others are left alone; the shadow taps are divided by the
// shadow map's render scale; the recolour code computes its formula on lavapipe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "translator/maxwell_internal.h"
#include "xlat_ops_util.h"
#include "xlat_test_util.h"

namespace {

constexpr u64 kSched = 0x001f8000fc0007e0ull;

// A stage of exactly `count` words (control words at every fourth index, NOPs elsewhere) with
// the given words placed at their indexes, closed by a branch to itself.
xt::Stage words_stage(u32 stage, const std::map<u32, u64>& at, u32 count) {
    std::vector<u64> w(count + 1, xt::NOP);
    for (u32 i = 0; i < w.size(); i++)
        if (i % 4 == 0) w[i] = kSched;
    for (auto [i, v] : at) w[i] = v;
    w[count] = xt::bra(-8);  // count is never a multiple of 4 here
    xt::Stage s;
    s.stage = stage;
    size_t pre = stage == XLAT_COMPUTE ? 0 : 128;
    s.bytes.assign(pre + w.size() * 8 + 16, 0);
    if (pre) {
        u32 mask = 0xF;
        memcpy(&s.bytes[48 + 72], &mask, 4);
    }
    memcpy(&s.bytes[pre], w.data(), w.size() * 8);
    s.size = (u32)(pre + w.size() * 8);
    return s;
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

struct Patches : ::testing::Test {
    xt::ConfigGuard guard;
    XlatOptions o = xt::glsl_opts();
    void SetUp() override {
        maxwell_config_reread_env();
        for (int* e : {&maxwell_cfg.env_static_stacks, &maxwell_cfg.env_structure, &maxwell_cfg.env_structure_brx,
                       &maxwell_cfg.env_brx_all_labels, &maxwell_cfg.env_save_msl, &maxwell_cfg.env_exact_h2f,
                       &maxwell_cfg.env_push_cb, &maxwell_cfg.env_push_vs, &maxwell_cfg.env_inline_c1,
                       &maxwell_cfg.env_ao_no_grid})
            *e = MAXWELL_ENV_ABSENT;
    }
    std::string run(const xt::Stage& s, xt::Translated& t) {
        xt::translate(t, s, &o);
        EXPECT_TRUE(t.ok()) << t.error;
        EXPECT_EQ(xt::compile_check(t.text, s.stage), "") << t.text;
        return t.text;
    }
};

const std::map<u32, u64> kLightTiles = {
    {49, 0x5c68100000970309ull}, {51, 0x5c68100000d7030dull}, {53, 0x5c6810000087030bull}, {54, 0x5c68100000470303ull}};

TEST_F(Patches, LightTiles) {
    xt::Translated t;
    std::string s = run(words_stage(XLAT_COMPUTE, kLightTiles, 55), t);
    for (int r : {13, 11})
        EXPECT_TRUE(has(s, "    r" + std::to_string(r) + " = as_u(as_f(r" + std::to_string(r) +
                               ") * (as_f(cb4[27][3]) * as_f(cb4[28][1]) / as_f(cb4[28][0])));\n"))
            << s;
    EXPECT_GE(t.r->cb_extent[4], 512u);
    EXPECT_TRUE(has(s, "uniform CB4 { uvec4 cb4[32]; };")) << s;  // the 512-byte extent

    // One word short (the last matching word is missing) or one word changed: untouched.
    xt::Translated u;
    EXPECT_FALSE(has(run(words_stage(XLAT_COMPUTE, kLightTiles, 54), u), "cb4")) << u.text;
    auto changed = kLightTiles;
    changed[49] ^= 1ull << 40;
    xt::Translated v;
    EXPECT_FALSE(has(run(words_stage(XLAT_COMPUTE, changed, 55), v), "cb4")) << v.text;
}

const std::map<u32, u64> kAoFirst = {{1, 0x4c98079404c70005ull},  {3, 0x4c98079404d70009ull},
                                     {6, 0x5080000000470505ull},  {7, 0x5080000000470909ull},
                                     {10, 0x5c68100000470500ull}, {11, 0x5c68100000870901ull}};

TEST_F(Patches, AoGridFirstForm) {
    xt::Translated t;
    std::string s = run(words_stage(XLAT_FRAGMENT, kAoFirst, 13), t);
    EXPECT_TRUE(has(s, "    r0 = as_u(as_f(r0) * rscale[0][0]);\n")) << s;
    EXPECT_TRUE(has(s, "    r1 = as_u(as_f(r1) * rscale[0][1]);\n")) << s;
    EXPECT_TRUE(has(s, "  if (rscale[65][2] > 0.0f) c0 = vec4(1.0f);\n")) << s;
    EXPECT_TRUE(has(s, "uniform RScale { vec4 rscale[66]; };")) << s;

    // Switched off (set to any value, "0" included): no grid scaling, the rest stays.
    setenv("YQVUZURA_AO_NO_GRID", "0", 1);
    maxwell_cfg.env_ao_no_grid = MAXWELL_ENV_UNREAD;
    (void)xlat_env();
    unsetenv("YQVUZURA_AO_NO_GRID");
    ASSERT_EQ(maxwell_cfg.env_ao_no_grid, 1);
    xt::Translated u;
    s = run(words_stage(XLAT_FRAGMENT, kAoFirst, 13), u);
    EXPECT_FALSE(has(s, "* rscale[0][0]);")) << s;
    EXPECT_TRUE(has(s, "  if (rscale[65][2] > 0.0f) c0 = vec4(1.0f);\n")) << s;
    EXPECT_TRUE(has(s, "uniform RScale { vec4 rscale[66]; };")) << s;
}

const std::map<u32, u64> kAoSecond = {
    {1, 0xe003ff890ff7ff13ull},  {2, 0xe003ff894ff7ff15ull},  {3, 0xe003ff880ff7ff0cull},
    {5, 0xe003ff884ff7ff0dull},  {6, 0xe003ff8a0ff7ff08ull},  {7, 0xe003ff8a4ff7ff09ull},
    {9, 0xe003ff8b0ff7ff04ull},  {10, 0xe003ff8b4ff7ff05ull}, {11, 0xe003ff8c0ff7ff00ull},
    {13, 0xe003ff8c4ff7ff01ull}, {14, 0xd832008101571312ull}};

TEST_F(Patches, AoGridSecondForm) {
    xt::Translated t;
    std::string s = run(words_stage(XLAT_FRAGMENT, kAoSecond, 15), t);
    EXPECT_TRUE(has(s, "    if (rscale[65][1] > 1.0f) {\n")) << s;
    const int pairs[8][2] = {{19, 8}, {21, 9}, {12, 8}, {13, 9}, {4, 8}, {5, 9}, {0, 8}, {1, 9}};
    for (auto& p : pairs) {
        char line[200];
        snprintf(line, sizeof line, "      r%d = as_u(as_f(r%d) + (as_f(r%d) - as_f(r%d)) / rscale[65][1]);\n", p[0],
                 p[1], p[0], p[1]);
        EXPECT_TRUE(has(s, line)) << line << s;
    }
    EXPECT_TRUE(has(s, "rscale[66]")) << s;

    maxwell_cfg.env_ao_no_grid = 1;
    xt::Translated u;
    s = run(words_stage(XLAT_FRAGMENT, kAoSecond, 15), u);
    EXPECT_FALSE(has(s, "rscale[65][1]")) << s;
}

TEST_F(Patches, ShadowTaps) {
    // c4 at 0x244 only, no 2D-array shadow texture: the constant unchanged.
    xt::Translated t;
    std::string s = run(words_stage(XLAT_FRAGMENT, {{1, masm::mov(0, masm::cbuf(4, 0x244))}}, 3), t);
    EXPECT_TRUE(has(s, "  uint stap1 = cb4[36][1];\n")) << s;
    EXPECT_FALSE(has(s, "stap0")) << s;

    // With a 2D-array shadow texture (TEXS form 9 in slot 0): divided by its x scale.
    const u64 texs9 = 0xD000000000000000ull | (9ull << 53) | (1ull << 59) | (0ull << 36) | (2ull << 20) | (0ull << 8) |
                      (4ull << 0) | (0xFFull << 28) | (7ull << 16);
    xt::Translated u;
    s = run(words_stage(XLAT_FRAGMENT, {{1, masm::mov(0, masm::cbuf(4, 0x240))}, {2, texs9}}, 3), u);
    EXPECT_TRUE(has(s, "  uint stap0 = floatBitsToUint(uintBitsToFloat(cb4[36][0]) / rscale[1][0]);\n")) << s;
}

// ---------------------------------------------------------------------------------------------
// The recolour code, run on lavapipe in a compute shader around the emitted statements.

struct Rgb {
    float r, g, b;
};

std::string recolour_shader() {
    TextBuf b;
    emit_recolour(&b, "c0", "vec3", "vec4");
    std::string code(b.p, b.len);
    tb_free(&b);
    return "#version 460\n"
           "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"
           "layout(std140, set = 0, binding = 19) uniform Tint { vec4 ltint[4]; };\n"
           "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
           "void main() {\n"
           "  uint i = gl_LocalInvocationID.x;\n"
           "  vec4 c0 = vec4(uintBitsToFloat(gmem_.w[i * 4u]), uintBitsToFloat(gmem_.w[i * 4u + 1u]),\n"
           "                 uintBitsToFloat(gmem_.w[i * 4u + 2u]), 1.0f);\n"
           "  if (false) {}\n" +
           code +
           "  gmem_.w[i * 4u] = floatBitsToUint(c0.r); gmem_.w[i * 4u + 1u] = floatBitsToUint(c0.g);\n"
           "  gmem_.w[i * 4u + 2u] = floatBitsToUint(c0.b);\n"
           "}\n";
}

std::vector<Rgb> recolour(const std::vector<Rgb>& in, const std::vector<float>& tint) {
    xh::ComputeJob job;
    job.glsl = recolour_shader();
    for (const Rgb& c : in)
        for (float f : {c.r, c.g, c.b, 0.0f}) {
            u32 v;
            memcpy(&v, &f, 4);
            job.gmem_init.push_back(v);
        }
    job.gmem_bytes = (u32)job.gmem_init.size() * 4;
    std::vector<u32> t(16);
    memcpy(t.data(), tint.data(), 64);
    job.buffers.push_back({0, 19, t, 64});
    job.local_size[0] = (u32)in.size();
    xh::ComputeResult r = xh::run_compute(job);
    EXPECT_TRUE(r.ok()) << r.error << job.glsl;
    std::vector<Rgb> out;
    for (size_t i = 0; r.ok() && i < in.size(); i++) {
        Rgb c;
        memcpy(&c.r, &r.words[i * 4], 4);
        memcpy(&c.g, &r.words[i * 4 + 1], 4);
        memcpy(&c.b, &r.words[i * 4 + 2], 4);
        out.push_back(c);
    }
    return out;
}

TEST(Recolour, FollowsItsFormula) {
    std::string why;
    if (!xh::device_available(&why)) GTEST_SKIP() << "no Vulkan CPU device: " << why;
    const std::vector<Rgb> in = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.7f, 0.2f}, {0.2f, 0.3f, 0.9f}, {0.5f, 0.5f, 0.5f}};
    // Window A over every hue (half width 0.5), no saturation threshold, a shift of a third of
    // the hue circle, unchanged saturation and value: red becomes green, green blue, blue red.
    std::vector<float> shift = {1.0f / 3.0f, 1.0f, 1.0f, -1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<Rgb> out = recolour(in, shift);
    ASSERT_EQ(out.size(), in.size());
    const float tol = 2e-3f;
    auto near = [&](Rgb a, Rgb b) { return std::fabs(a.r - b.r) < tol && std::fabs(a.g - b.g) < tol && std::fabs(a.b - b.b) < tol; };
    EXPECT_TRUE(near(out[0], {0.1f, 0.8f, 0.1f})) << out[0].r << " " << out[0].g << " " << out[0].b;
    EXPECT_TRUE(near(out[1], {0.2f, 0.1f, 0.7f})) << out[1].r << " " << out[1].g << " " << out[1].b;
    EXPECT_TRUE(near(out[2], {0.9f, 0.2f, 0.3f})) << out[2].r << " " << out[2].g << " " << out[2].b;

    // Both windows active with a saturation threshold no colour reaches: zero total weight, the
    // colour is unchanged.
    std::vector<float> none = {0.3f, 1.0f, 1.0f, -1.0f, 0.0f, 0.5f, 1.5f, 1.0f,
                               0.3f, 1.0f, 1.0f, -1.0f, 0.5f, 0.5f, 1.5f, 1.0f};
    out = recolour(in, none);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) EXPECT_TRUE(near(out[i], in[i])) << i;

    // Value factor 0.5, no hue shift: every channel scales by 0.5 in gamma space.
    std::vector<float> dim = {0.0f, 1.0f, 0.5f, -1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    const Rgb c = {0.6f, 0.5f, 0.5f};
    out = recolour({c}, dim);
    ASSERT_EQ(out.size(), 1u);
    const float k = std::pow(0.5f, 2.2f);
    EXPECT_NEAR(out[0].r, c.r * k, tol);
    EXPECT_NEAR(out[0].g, c.g * k, tol);
    EXPECT_NEAR(out[0].b, c.b * k, tol);
}

}  // namespace
