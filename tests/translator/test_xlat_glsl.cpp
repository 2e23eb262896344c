// The GLSL output pass on hand-written dialect bodies: spelling rewrite, push-constant promotion,
// the output checks and the assembled declarations, frame and epilogue. Every assembled text is
// also compiled and validated.
#include <gtest/gtest.h>

#include <memory>

#include "translator/maxwell_internal.h"
#include "xlat_test_util.h"

using namespace xt;

namespace {

struct Glsl : ::testing::Test {
    ConfigGuard cg;
    XlatOptions opt = glsl_opts();
    std::unique_ptr<XlatResult> res{new XlatResult{}};
    std::unique_ptr<XlatCtx> x{new XlatCtx{}};
    void SetUp() override {
        maxwell_config_reread_env();
        maxwell_cfg.env_push_cb = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_push_vs = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_exact_h2f = MAXWELL_ENV_ABSENT;
        init(XLAT_FRAGMENT);
    }
    void init(u32 stage) {
        *res = XlatResult{};
        x.reset(new XlatCtx{});
        res->stage = stage;
        x->res = res.get();
        x->stage = stage;
        x->opt = &opt;
        x->glsl = true;
        x->ipa_mode = -1;
        x->lmem_words = 256;
    }
    std::string rewrite(const std::string& body) {
        TextBuf o;
        bool ok = glsl_rewrite(x.get(), body.data(), body.size(), &o);
        std::string s = ok ? std::string(o.p, o.len) : "<fail: " + std::string(res->error) + ">";
        tb_free(&o);
        return s;
    }
    std::string finish(const std::string& body) {
        TextBuf b;
        tb_put(&b, body.data(), body.size());
        char* t = glsl_output(x.get(), &b);
        tb_free(&b);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
};

TEST_F(Glsl, RewriteSpellings) {
    struct Case {
        u32 stage;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {XLAT_FRAGMENT, "r1 = as_type<uint>(as_type<float>(r2) * 2.5e-3f);", "r1 = as_u(as_f(r2) * 2.5e-3f);"},
        {XLAT_FRAGMENT, "vec2 h = as_type<half2>(r3);", "vec2 h = unpack_h2(r3);"},
        {XLAT_VERTEX, "out.pos[1] = in.a7[2]; out.psize = 1.0f;", "gl_Position[1] = a7[2]; gl_PointSize = 1.0f;"},
        {XLAT_FRAGMENT, "x = in.pos.w; y = out.v1[0];", "x = gl_FragCoord.w; y = v1[0];"},
        {XLAT_VERTEX, "r0 = tid.x + ctaid.y;", "r0 = uvec3(0u).x + uvec3(0u).y;"},
        {XLAT_COMPUTE, "r0 = tid.x + ctaid.y;", "r0 = gl_LocalInvocationID.x + gl_WorkGroupID.y;"},
        {XLAT_FRAGMENT, "r0 = char(r1) + short(r2) + char_x;", "r0 = sx8(r1) + sx16(r2) + char_x;"},
        {XLAT_VERTEX, "float4 a; uint2 b; ulong c; long d; rsqrt(e); rint(f); vid; iid; lane; front_facing;",
         "vec4 a; uvec2 b; uint64_t c; int64_t d; inversesqrt(e); roundEven(f); uint(gl_VertexIndex); "
         "uint(gl_InstanceIndex); gl_SubgroupInvocationID; gl_FrontFacing;"},
        {XLAT_FRAGMENT, "// as_type<double> in a comment\n/* float4 */ 0x1fu 12float4 s.float4",
         "// as_type<double> in a comment\n/* float4 */ 0x1fu 12float4 s.float4"},
        {XLAT_FRAGMENT, "r255 = r300x;", "r255 = r300x;"},
        {XLAT_FRAGMENT, "r300 = 0u;", "<fail: register r300 out of range>"},
        {XLAT_FRAGMENT, "as_type<double>(x)", "<fail: glsl: as_type<double>>"},
        {XLAT_FRAGMENT, "as_type(x)", "<fail: glsl: bad as_type>"},
    };
    for (const Case& c : cases) {
        init(c.stage);
        EXPECT_EQ(rewrite(c.in), c.out) << c.in;
    }
    init(XLAT_FRAGMENT);
    maxwell_cfg.glsl_quad_deriv = 1;
    EXPECT_EQ(rewrite("lane"), "uint((int(gl_FragCoord.x) & 1) | ((int(gl_FragCoord.y) & 1) << 1))");
}

TEST_F(Glsl, PushPromotionWeightsAndBudgets) {
    maxwell_cfg.glsl_push = 1;
    maxwell_cfg.push_cap = 32;
    init(XLAT_VERTEX);
    // cb3 row 0 once at top level (1), cb3[1][2] in a loop inside an if (8 / 2 = 4),
    // cb5[2][0] in two nested loops (64), cb9[0][0] in seven loops (8^6, capped).
    std::string body =
        "    r1 = cb3[0][0];\n"
        "  if (p0) {\n    do {\n    r2 = cb3[1][2];\n    } while (false);\n  }\n"
        "    do { do {\n    r3 = cb5[2][0];\n    } while (false); } while (false);\n"
        "    do { do { do { do { do { do { do {\n    r4 = cb9[0][0];\n"
        "    } while (false); } while (false); } while (false); } while (false); } while (false); } while (false); } while (false);\n"
        "    r5 = cb2[0][0] + xcb3[0][0];\n";
    for (u32 b : {2u, 3u, 5u, 9u}) {
        res->cb_used |= 1u << b;
        x->cb_rows[b] = 3;
    }
    x->reg_used[1] = x->reg_used[2] = x->reg_used[3] = x->reg_used[4] = x->reg_used[5] = 1;
    x->pred_used[0] = 1;
    std::string t = finish(body);
    ASSERT_EQ(res->push_count, 4u) << t;
    const u8 cbs[4] = {9, 5, 3, 3};
    const u16 offs[4] = {0, 32, 24, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(res->push_cb[i], cbs[i]) << i;
        EXPECT_EQ(res->push_off[i], offs[i]) << i;
    }
    EXPECT_NE(t.find("layout(push_constant) uniform PC { layout(offset = 0) uint pcw[4]; };\n"), std::string::npos);
    EXPECT_NE(t.find("    r4 = pcw[0];\n"), std::string::npos);
    EXPECT_NE(t.find("    r2 = pcw[2];\n"), std::string::npos);
    // Buffer 2 is never promoted; a name that merely ends in "cb3" is not a reference.
    EXPECT_NE(t.find("    r5 = cb2[0][0] + xcb3[0][0];\n"), std::string::npos);

    // Budgets: a capacity of 20 gives the vertex stage 10 words; a fragment stage after a
    // vertex stage that promoted 6 words gets 20 - 6 = 14.
    std::string many;
    for (int i = 0; i < 20; i++) many += "    r1 = cb3[" + std::to_string(i) + "][0];\n";
    maxwell_cfg.push_cap = 20;
    init(XLAT_VERTEX);
    res->cb_used = 8;
    x->reg_used[1] = 1;
    finish(many);
    EXPECT_EQ(res->push_count, 10u);
    init(XLAT_FRAGMENT);
    maxwell_cfg.push_base = 24;
    res->cb_used = 8;
    x->cb_rows[3] = 20;
    x->reg_used[1] = 1;
    std::string f = finish(many);
    EXPECT_EQ(res->push_count, 14u);
    EXPECT_EQ(res->push_base, 24u);
    EXPECT_NE(f.find("layout(offset = 24) uint pcw[14];"), std::string::npos);
    EXPECT_EQ(compile_check(f, XLAT_FRAGMENT), "");

    // Off by the environment.
    maxwell_cfg.env_push_cb = 0;
    init(XLAT_VERTEX);
    res->cb_used = 8;
    finish(many);
    EXPECT_EQ(res->push_count, 0u);
}

TEST_F(Glsl, OutputChecks) {
    init(XLAT_COMPUTE);
    res->gmem_used = 1;
    res->cb_used = 1u << 17;
    finish("");
    EXPECT_STREQ(res->error, "cbuf 17 clashes with gmem");
    init(XLAT_COMPUTE);
    res->cb_used = 1u << 20;
    EXPECT_EQ(finish(""), "");
    EXPECT_STREQ(res->error, "cbuf index out of range");
    init(XLAT_FRAGMENT);
    res->tex_count = 1;
    res->tex[0].type = 2;
    res->tex[0].shadow = 1;
    finish("");
    EXPECT_STREQ(res->error, "3d shadow texture");
}

TEST_F(Glsl, FragmentInterfaceAndEpilogue) {
    // One float RGBA target, an integer target 1 (uvec4 by options byte 33), depth output.
    opt.out_type[1] = 2;
    res->out_mask = 0x3F;  // target 0 all, target 1 x and y
    x->depth_written = true;
    for (int r : {0, 1, 2, 3, 4, 7}) x->reg_used[r] = 1;
    x->in_mask = 0x5;
    x->flat_mask = 0x4;
    res->cb_used = 1u << 6;
    res->cb_indexed = 1u << 6;
    x->cb_rows[6] = 3;
    std::string t = finish("    r7 = cbr(cb6, (r0) + 8u);\n");
    ASSERT_FALSE(t.empty()) << res->error;
    EXPECT_NE(t.find("layout(location = 0) in vec4 v0;\nlayout(location = 2) flat in vec4 v2;\n"), std::string::npos);
    EXPECT_NE(t.find("layout(location = 1) out uvec4 c1;\n"), std::string::npos);
    EXPECT_NE(t.find("uniform CB6 { uvec4 cb6[4096]; };"), std::string::npos);
    EXPECT_EQ(res->cb_size[6], 0u);
    EXPECT_NE(t.find("  c0[0] = as_f(r0);\n  c0[1] = as_f(r1);\n  c0[2] = as_f(r2);\n  c0[3] = as_f(r3);\n"
                     "  c1[0] = uint(r4);\n  c1[1] = 0;\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  gl_FragDepth = as_f(r7);\n"), std::string::npos);  // k = 6 components, r7
    EXPECT_NE(t.find("uniform Tint { vec4 ltint[4]; };"), std::string::npos);
    EXPECT_EQ(res->tint, 1);
    EXPECT_EQ(compile_check(t, XLAT_FRAGMENT), "");

    // Tint under the specialisation constant; the depth register unused falls back.
    init(XLAT_FRAGMENT);
    maxwell_cfg.glsl_tint_branch = 1;
    res->out_mask = 0xF;
    x->depth_written = true;
    t = finish("");
    EXPECT_NE(t.find("layout(constant_id = 100) const bool RECOLOUR = false;\n"), std::string::npos);
    EXPECT_NE(t.find("  if (RECOLOUR) { if (false) {}\n  else if (ltint[0].w < 0.0f) {\n"), std::string::npos);
    EXPECT_NE(t.find("    c0.rgb = mix(c0.rgb, rc_r, vec3(rc_m));\n  }\n  }\n"), std::string::npos);
    EXPECT_NE(t.find("  gl_FragDepth = gl_FragCoord.z;\n"), std::string::npos);
    EXPECT_EQ(compile_check(t, XLAT_FRAGMENT), "");
}

TEST_F(Glsl, VertexInterfaceAndFlips) {
    init(XLAT_VERTEX);
    opt.attr_type[1] = 1;
    opt.flip_x = opt.flip_y = opt.remap_depth = 1;
    x->in_mask = 0x3;
    x->out_mask = 0x10;
    res->psize_written = 1;
    std::string t = finish("    out.pos[0] = in.a0[0]; out.v4[1] = float(in.a1[0]); out.psize = 2.0f;\n");
    EXPECT_NE(t.find("layout(location = 0) in vec4 a0;\nlayout(location = 1) in ivec4 a1;\n"
                     "invariant gl_Position;\nprecise gl_Position;\nlayout(location = 4) out vec4 v4;\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  gl_Position.y = -gl_Position.y;\n  gl_Position.x = -gl_Position.x;\n"
                     "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n}\n"),
              std::string::npos);
    EXPECT_NE(t.find("  gl_PointSize = 0.0f;\n"), std::string::npos);
    EXPECT_EQ(res->out_mask, 0x10u);
    EXPECT_EQ(res->in_mask, 0x3u);
    // Vertex stages always use the exact half conversion.
    EXPECT_NE(t.find("5.9604644775390625e-8"), std::string::npos);
    EXPECT_EQ(compile_check(t, XLAT_VERTEX), "");
}

}  // namespace
