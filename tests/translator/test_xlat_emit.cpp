// The emission frame (guard, naming, operands, constant-buffer references) and the control-flow,
// system-value, lane, barrier and texture-query emitters, checked on the dialect text of single
// words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "translator/maxwell_internal.h"
#include "xlat_test_util.h"

using namespace xt;

namespace {

struct Emit : ::testing::Test {
    ConfigGuard cg;
    XlatResult res{};
    std::unique_ptr<XlatCtx> x{new XlatCtx{}};
    TextBuf out;
    void SetUp() override {
        maxwell_config_reread_env();
        maxwell_cfg.env_inline_c1 = MAXWELL_ENV_ABSENT;
        x->res = &res;
        x->out = &out;
        x->glsl = true;
        x->ipa_mode = -1;
        x->stage = XLAT_FRAGMENT;
    }
    void TearDown() override { tb_free(&out); }
    std::string run(u64 w, u32 pc = 8) {
        out.len = 0;
        if (out.p) out.p[0] = 0;
        emit_insn(x.get(), w, pc);
        return out.p ? std::string(out.p, out.len) : "";
    }
};

TEST_F(Emit, GuardPredicate) {
    EXPECT_EQ(run(guard(s2r(1, 33), 7, true)), "");  // never: nothing at all
    EXPECT_EQ(run(guard(s2r(1, 33), 2, true)), "  if (!p2) {\n    r1 = tid.x;\n  }\n");
    EXPECT_TRUE(x->pred_used[2]);
    EXPECT_EQ(run(guard(s2r(1, 33), 3)), "  if (p3) {\n    r1 = tid.x;\n  }\n");
    // Stack pushes skip their guard.
    EXPECT_EQ(run(guard(ssy(8), 1), 8), "    ssy[(ssy_n++) & 15u] = 24u;\n");
    EXPECT_FALSE(x->pred_used[1]);
    // Ignored instructions still close an opened guard.
    EXPECT_EQ(run(guard(MEMBAR, 0)), "  if (p0) {\n  }\n");
}

TEST_F(Emit, NamesAndOperands) {
    OpText a, b;
    EXPECT_STREQ(reg(x.get(), RZ, a), "0u");
    EXPECT_STREQ(reg(x.get(), 7, a), "r7");
    EXPECT_TRUE(x->reg_used[7]);
    EXPECT_STREQ(pred(x.get(), PT, false, a), "true");
    EXPECT_STREQ(pred(x.get(), PT, true, a), "false");
    EXPECT_FALSE(x->pred_used[7]);
    EXPECT_STREQ(fmods("x", true, true, a), "(-abs(x))");
    EXPECT_STREQ(fmods("x", true, false, a), "abs(x)");
    EXPECT_STREQ(fmods("x", false, true, a), "(-x)");
    // Float immediate 0x3F800 in bits 20-38, bit 56 clear: 1.0f.
    EXPECT_STREQ(operand_b(x.get(), 0x3868000000000000ull | (0x3F800ull << 20), true, a), "0x3f800000u");
    // Integer immediate with the sign bit 56: sign-extended.
    EXPECT_STREQ(operand_b(x.get(), 0x3810000000000000ull | (1ull << 56) | (0x7FFFFull << 20), false, a), "0xffffffffu");
    // Constant-buffer form: c3[0x14].
    EXPECT_STREQ(operand_b(x.get(), 0x4C10000000000000ull | (3ull << 34) | (5ull << 20), false, a), "cb3[1][1]");
    // Register form.
    EXPECT_STREQ(operand_b(x.get(), 0x5C10000000000000ull | (9ull << 20), false, a), "r9");
    // Register-constant FFMA: B is Rc, the third operand the constant word.
    const char* bt = nullptr;
    u64 rcb = 0x5180000000000000ull | (4ull << 39) | (2ull << 34) | (3ull << 20);
    EXPECT_STREQ(operand_c_for_ffma(x.get(), rcb, a, &bt, b), "cb2[0][3]");
    EXPECT_STREQ(bt, "r4");
}

TEST_F(Emit, ConstantBufferReferences) {
    OpText t;
    XlatCtx* c = x.get();
    // Read extent rounds the end of the row up to 256 bytes.
    cbuf_ref(c, 5, 0x3FC, nullptr, t);
    EXPECT_EQ(res.cb_extent[5], 0x500u);
    EXPECT_EQ(c->cb_rows[5], 0x40u);
    EXPECT_STREQ(t, "cb5[63][3]");
    // Buffer 0 window: 0x110 and 0x510 share bit 0; an indexed read sets every bit.
    cbuf_ref(c, 0, 0x110, nullptr, t);
    EXPECT_EQ(res.cb0_window, 1u);
    cbuf_ref(c, 0, 0x530, nullptr, t);
    EXPECT_EQ(res.cb0_window, 5u);
    EXPECT_STREQ(cbuf_ref(c, 0, 8, "r3", t), "cbr(cb0, (r3) + 8u)");
    EXPECT_EQ(res.cb0_window, 0xFFFFu);
    EXPECT_EQ(res.cb_indexed, 1u);
    // Shadow taps in fragment stages only.
    EXPECT_STREQ(cbuf_ref(c, 4, 0x244, nullptr, t), "stap1");
    EXPECT_TRUE(c->stap_used[1]);
    c->stage = XLAT_VERTEX;
    EXPECT_STREQ(cbuf_ref(c, 4, 0x240, nullptr, t), "cb4[36][0]");
    // Buffer 1 inlined from the constant data when asked; beyond it a plain reference.
    u32 data[2] = {0xDEADBEEF, 0x3F800000};
    maxwell_cfg.const_data = data;
    maxwell_cfg.const_size = sizeof data;
    maxwell_cfg.env_inline_c1 = 1;
    res.cb_used = 0;
    EXPECT_STREQ(cbuf_ref(c, 1, 4, nullptr, t), "0x3f800000u");
    EXPECT_EQ(res.cb_used, 0u);
    EXPECT_STREQ(cbuf_ref(c, 1, 8, nullptr, t), "cb1[0][2]");
    EXPECT_EQ(res.cb_used, 2u);
    maxwell_cfg.const_data = nullptr;
}

TEST_F(Emit, BranchesAndStacks) {
    struct Case {
        u64 w;
        u32 pc;
        const char* text;
    };
    const Case cases[] = {
        {bra(0), 16, "    pc = 24u; continue;\n"},
        {bra(8), 16, "    pc = 40u; continue;\n"},  // 32 is a scheduling word
        {bra(-8), 8, "    pc = 8u; continue;\n"},   // a self loop
        {bra(-32), 8, "    pc = 4294967280u; continue;\n"},  // negative: not adjusted
        {pbk(0), 8, "    pbk[(pbk_n++) & 15u] = 16u;\n"},
        {pcnt(0), 8, "    pcnt[(pcnt_n++) & 15u] = 16u;\n"},
        {SYNC, 8, "    pc = ssy_n == 0u ? 0u : ssy[(--ssy_n) & 15u]; continue;\n"},
        {BRK, 8, "    pc = pbk_n == 0u ? 0u : pbk[(--pbk_n) & 15u]; continue;\n"},
        {CONT, 8, "    pc = pcnt_n == 0u ? 0u : pcnt[(pcnt_n - 1u) & 15u]; continue;\n"},
        {brx(3, 16), 8, "    { uint t = 16u + r3 + 0x00000010u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.w, c.pc), c.text) << std::hex << c.w;

    x->exit_break = true;
    EXPECT_EQ(run(EXIT), "    exit_now = true; break;\n");
    x->exit_break = false;
    EXPECT_EQ(run(EXIT), "    break;\n");

    // Resolved statically: pushes vanish and pops jump to their target.
    u32 pops[8] = {};
    pops[2] = 72;
    x->static_stacks = true;
    x->pop_target = pops;
    EXPECT_EQ(run(ssy(0), 8), "");
    EXPECT_EQ(run(BRK, 16), "    pc = 72u; continue;\n");
    x->static_stacks = false;

    // Stack variables: masked slot index, sixteen slots.
    maxwell_cfg.glsl_stack_vars = 1;
    std::string push = run(ssy(0), 8);
    EXPECT_EQ(push.rfind("    { uint i_ = (ssy_n++) & 15u; if (i_ == 0u) ssy0 = 16u; else if (i_ == 1u) ssy1 = 16u;", 0), 0u);
    EXPECT_NE(push.find("else if (i_ == 15u) ssy15 = 16u; }\n"), std::string::npos);
    std::string peek = run(CONT, 8);
    EXPECT_EQ(peek.rfind("    { uint i_ = (pcnt_n - 1u) & 15u; pc = i_ == 0u ? pcnt0 : ", 0), 0u);
    EXPECT_NE(peek.find("i_ == 14u ? pcnt14 : pcnt15; } continue;\n"), std::string::npos);
    EXPECT_EQ(run(SYNC).rfind("    { uint i_ = (--ssy_n) & 15u; pc = ", 0), 0u);
}

TEST_F(Emit, StructuredBrx) {
    BrxTable tb{};
    tb.word = 2;
    tb.count = 2;
    tb.target[0] = 40;
    tb.target[1] = 48;
    tb.forward = 1;
    x->structured = true;
    x->brx = &tb;
    x->brx_count = 1;
    EXPECT_EQ(run(brx(5, 0), 16),
              "    { uint t = 24u + r5 + 0x00000000u; if (((t >> 3) & 3u) == 0u) t += 8u; brx_t0 = (t == 0x28u || t == 0x30u) ? t : 1u; }\n");
    EXPECT_TRUE(x->brx_t_used);
    tb.forward = 0;
    EXPECT_EQ(run(brx(5, 0), 16),
              "    { uint t = 24u + r5 + 0x00000000u; if (((t >> 3) & 3u) == 0u) t += 8u; brx_t0 = t; }\n");
}

TEST_F(Emit, SystemValuesLanesBarriers) {
    struct Case {
        u64 w;
        u32 stage;
        const char* text;
    };
    const Case cases[] = {
        {s2r(4, 0), XLAT_COMPUTE, "    r4 = 0u;\n"},
        {s2r(4, 18), XLAT_COMPUTE, "    r4 = 0xbf800000u;\n"},
        {s2r(4, 35), XLAT_COMPUTE, "    r4 = tid.z;\n"},
        {s2r(4, 38), XLAT_COMPUTE, "    r4 = ctaid.y;\n"},
        {s2r(4, 80), XLAT_COMPUTE, "    r4 = 0u /* sr 0x50 */;\n"},
        {s2r(RZ, 33), XLAT_COMPUTE, ""},
        {shfl(1, 2, 1, 3, 0), XLAT_VERTEX, "    r1 = r2;\n    p0 = true;\n"},
        {shfl(1, 2, 3, 2), XLAT_COMPUTE, "    r1 = subgroupShuffleDown(r2, uint(3u));\n"},
        {shfl(1, 2, 1, 0), XLAT_FRAGMENT, "    r1 = subgroupShuffle(r2, uint(1u));\n"},
        {BAR, XLAT_COMPUTE, "    barrier();\n"},
        {BAR, XLAT_FRAGMENT, "    /* bar */\n"},
        {0x50E0000000070000ull, XLAT_COMPUTE, "    /* vote.vtg */\n"},
        {KIL, XLAT_FRAGMENT, "    discard;\n"},
        {KIL, XLAT_VERTEX, "    /* kil */\n"},
    };
    for (const Case& c : cases) {
        x->stage = c.stage;
        EXPECT_EQ(run(c.w), c.text) << std::hex << c.w;
    }
    EXPECT_EQ(res.discards, 1);
    setenv("YQVUZURA_NO_DISCARD", "0", 1);  // any value counts
    EXPECT_EQ(run(KIL), "");
    unsetenv("YQVUZURA_NO_DISCARD");

    // Quad swaps from the fragment position when the driver lacks fragment subgroups.
    maxwell_cfg.glsl_quad_deriv = 1;
    x->stage = XLAT_FRAGMENT;
    EXPECT_EQ(run(shfl(1, 2, 2, 3)), "    r1 = as_u(qswap2(as_f(r2)));\n");
    EXPECT_TRUE(x->quad_swaps);
    EXPECT_EQ(run(shfl(1, 2, 1, 1)), "    r1 = r2;\n");
}

TEST_F(Emit, TextureQuery) {
    x->stage = XLAT_FRAGMENT;
    // Mask 0b1010: q[1] into Rd, q[3] into Rd + 1.
    std::string t = run(txq(6, RZ, 9, 1, 0xA));
    EXPECT_NE(t.find("    { uint lv = 0u; uvec4 q = uvec4(uint(floor(float(tsize0(int(lv)).x) * rscale[1].z / rscale[1].x + 0.5f)),"),
              std::string::npos) << t;
    EXPECT_NE(t.find("      r6 = q[1];\n      r7 = q[3];\n    }\n"), std::string::npos);
    EXPECT_TRUE(x->rscale_used);
    EXPECT_EQ(res.tex_count, 1);
    EXPECT_EQ(res.tex[0].handle_off, 36u);
    x->stage = XLAT_VERTEX;
    t = run(txq(6, 2, 9, 1, 1));
    EXPECT_NE(t.find("{ uint lv = r2; uvec4 q = uvec4(uint(tsize0(int(lv)).x), uint(tsize0(int(lv)).y), 1u, uint(textureQueryLevels(t0)));"),
              std::string::npos) << t;
    EXPECT_EQ(res.tex_count, 1);  // same handle, same slot

    EXPECT_EQ(run(txq(6, RZ, 9, 2, 1)), "");
    EXPECT_STREQ(res.error, "txq type 2");
    // Components past r254 are refused instead of naming registers that do not exist.
    x->failed = false;
    run(txq(253, RZ, 9, 1, 0xF));
    EXPECT_TRUE(x->failed);
}

}  // namespace
