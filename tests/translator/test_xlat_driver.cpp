// maxwell_translate end to end: locating the code, the end of the program, labels, jump tables,
// the static-stack analysis and the choice of frame, and the failure path.
#include <gtest/gtest.h>

#include "translator/maxwell_internal.h"
#include "xlat_test_util.h"

using namespace xt;

namespace {

struct DriverTest : ::testing::Test {
    ConfigGuard cg;
    XlatOptions o = glsl_opts();
    void SetUp() override {
        maxwell_config_reread_env();
        maxwell_cfg.env_static_stacks = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_structure = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_save_msl = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_brx_all_labels = MAXWELL_ENV_ABSENT;
        maxwell_cfg.env_push_cb = MAXWELL_ENV_ABSENT;
    }
};

TEST_F(DriverTest, EndOfProgramAndInstructionCount) {
    // Zero words at indexes 1..3 are still instructions; the first zero above index 4 ends.
    std::vector<u64> w = {0x001f8000fc0007e0ull, 0, 0, 0, 0x001f8000fc0007e0ull, s2r(0, 33), 0, s2r(1, 34)};
    Stage s;
    s.stage = XLAT_COMPUTE;
    s.bytes.resize(w.size() * 8);
    memcpy(s.bytes.data(), w.data(), s.bytes.size());
    s.size = (u32)s.bytes.size();
    Translated t;
    translate(t, s, &o);
    // Word 1 is zero: it decodes as nothing known, which is an error.
    EXPECT_FALSE(t.ok());
    EXPECT_NE(t.error.find("unknown instruction 0000000000000000 at 0x8"), std::string::npos) << t.error;

    // A branch to itself ends the program once an instruction was seen.
    Stage s2 = make_stage(XLAT_COMPUTE, {s2r(0, 33), EXIT, bra(-8), s2r(1, 34)});
    Translated t2;
    translate(t2, s2, &o);
    ASSERT_TRUE(t2.ok()) << t2.error;
    EXPECT_EQ(t2.r->insn_count, 2u);
    EXPECT_EQ(t2.text.find("r1"), std::string::npos);

    // The closing branch as the first word of its group, written with offset -16 (its target,
    // the group's scheduling word, moves to the branch): also the end, so the words after it
    // (here words no class knows) are not read. Offset -16 elsewhere is an ordinary branch.
    const u64 unknown = 0xFFF8000000070000ull;
    Stage s3 = make_stage(XLAT_COMPUTE, {s2r(0, 33), s2r(2, 34), EXIT, bra(-16), unknown, unknown});
    Translated t3;
    translate(t3, s3, &o);
    ASSERT_TRUE(t3.ok()) << t3.error;
    EXPECT_EQ(t3.r->insn_count, 3u);
    Stage s4 = make_stage(XLAT_COMPUTE, {s2r(0, 33), EXIT, bra(-16), unknown});
    Translated t4;
    translate(t4, s4, &o);
    EXPECT_FALSE(t4.ok());
    EXPECT_NE(t4.error.find("unknown instruction"), std::string::npos) << t4.error;

    // Code shorter than one word translates to an empty program, copying nothing.
    for (u32 size : {0u, 7u}) {
        std::vector<u8> none(8, 0);
        XlatResult* r = maxwell_translate(none.data(), size, XLAT_COMPUTE, &o);
        EXPECT_TRUE(r->text) << r->error;
        EXPECT_EQ(r->insn_count, 0u);
        maxwell_free(r);
    }
}

TEST_F(DriverTest, ScreenLinearVaryings) {
    // Varying 2 is screen-linear in the header (mode 3 in every component), varying 1
    // perspective (mode 2): the first is declared noperspective and read without the 1/w undo.
    const u64 ipa_pass_v1 = 0xE003FF800FF7FF00ull | (0x90ull << 28) | 4;  // IPA.PASS r4, a[0x90]
    const u64 ipa_pass_v2 = 0xE003FF800FF7FF00ull | (0xA0ull << 28) | 5;  // IPA.PASS r5, a[0xa0]
    Stage s = make_stage(XLAT_FRAGMENT, {ipa_pass_v1, ipa_pass_v2, EXIT});
    s.bytes[48 + 24 + 1] = 0xAA;  // perspective
    s.bytes[48 + 24 + 2] = 0xFF;  // screen-linear
    XlatOptions fo = o;
    fo.vs_out_mask = 0x6;
    Translated t;
    translate(t, s, &fo);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_NE(t.text.find("layout(location = 1) in vec4 v1;"), std::string::npos) << t.text;
    EXPECT_NE(t.text.find("layout(location = 2) noperspective in vec4 v2;"), std::string::npos) << t.text;
    EXPECT_NE(t.text.find("r4 = as_u(v1[0] * gl_FragCoord.w);"), std::string::npos) << t.text;
    EXPECT_NE(t.text.find("r5 = as_u(v2[0]);"), std::string::npos) << t.text;
    EXPECT_EQ(compile_check(t.text, XLAT_FRAGMENT), "");
}

TEST_F(DriverTest, ComputeHeaderMarker) {
    // 0x12345679 with more than 256 bytes marks a 256-byte header; exactly 256 keeps it as code.
    std::vector<u64> code = layout({s2r(2, 33), EXIT});
    std::vector<u8> img(256 + code.size() * 8 + 16, 0);
    u32 magic = 0x12345679;
    memcpy(img.data(), &magic, 4);
    memcpy(img.data() + 256, code.data(), code.size() * 8);
    XlatResult* r = maxwell_translate(img.data(), (u32)(256 + code.size() * 8), XLAT_COMPUTE, &o);
    ASSERT_NE(r->text, nullptr) << r->error;
    EXPECT_NE(strstr(r->text, "r2 = gl_LocalInvocationID.x;"), nullptr);
    maxwell_free(r);
    r = maxwell_translate(img.data(), 256, XLAT_COMPUTE, &o);
    EXPECT_EQ(r->text, nullptr);  // the header words are not instructions
    maxwell_free(r);
    maxwell_free(nullptr);
}

TEST_F(DriverTest, FrameChoice) {
    // Only EXIT: not branchy, wrapped once.
    Translated a;
    translate(a, make_stage(XLAT_COMPUTE, {s2r(0, 33), guard(EXIT, 0), EXIT}), &o);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_NE(a.text.find("  do {\n"), std::string::npos);
    EXPECT_NE(a.text.find("  } while (false);\n"), std::string::npos);
    EXPECT_NE(a.text.find("    break;\n"), std::string::npos);
    EXPECT_EQ(a.text.find("switch (pc)"), std::string::npos);

    // A branch whose target is a scheduling word lands on the following instruction.
    // Instruction 0 at pc 8 branches to pc 32 (a scheduling word): the case is 40.
    Translated b;
    translate(b, make_stage(XLAT_COMPUTE, {bra(32 - 8 - 8), s2r(0, 33), s2r(1, 33), s2r(2, 34), EXIT}), &o);
    ASSERT_TRUE(b.ok()) << b.error;
    EXPECT_NE(b.text.find("    pc = 40u; continue;\n"), std::string::npos);
    EXPECT_NE(b.text.find("  case 40u:\n    r2 = gl_LocalInvocationID.y;"), std::string::npos) << b.text;
    EXPECT_NE(b.text.find("    exit_now = true; break;\n  default: exit_now = true; break;\n"), std::string::npos);
    EXPECT_NE(b.text.find("guard < 100000u"), std::string::npos);
}

TEST_F(DriverTest, NeverExecutedFlowWords) {
    // A BRA whose condition-code test is 28 gets guard 15 and emits nothing, not even a case.
    u64 never_bra = (bra(16) & ~0x1Full) | 28;
    Translated t;
    translate(t, make_stage(XLAT_COMPUTE, {never_bra, s2r(0, 33), EXIT}), &o);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(t.text.find("pc = "), t.text.find("pc = 8u"));
    EXPECT_EQ(t.text.find("continue;"), std::string::npos);
}

// SSY/SYNC around a conditional branch: resolvable statically. Instruction pcs: i0 8, i1 16,
// i2 24, i3 40, i4 48, i5 56. i0 SSY -> i5; i1 @P0 BRA -> i3; i2, i3 S2R; i4 SYNC; i5 EXIT.
std::vector<u64> ssy_program() {
    return {ssy(56 - 8 - 8), guard(bra(40 - 16 - 8), 0), s2r(0, 33), s2r(1, 34), SYNC, EXIT};
}

TEST_F(DriverTest, StaticStacksResolveOrKeep) {
    maxwell_cfg.glsl_structured = 1;  // default of the static-stack analysis
    maxwell_cfg.env_structure = 0;    // the state machine, with the resolved targets
    Translated t;
    translate(t, make_stage(XLAT_COMPUTE, ssy_program()), &o);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_NE(t.text.find("  uint pc = 8u;\n  bool exit_now"), std::string::npos) << t.text;
    EXPECT_EQ(t.text.find("ssy["), std::string::npos);
    EXPECT_NE(t.text.find("    pc = 56u; continue;\n"), std::string::npos);  // the SYNC

    // Off: dynamic stacks.
    maxwell_cfg.glsl_structured = 0;
    Translated d;
    translate(d, make_stage(XLAT_COMPUTE, ssy_program()), &o);
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_NE(d.text.find("    ssy[(ssy_n++) & 15u] = 56u;\n"), std::string::npos);
    EXPECT_NE(d.text.find("    pc = ssy_n == 0u ? 0u : ssy[(--ssy_n) & 15u]; continue;\n"), std::string::npos);

    // Structure on without static stacks changes nothing.
    maxwell_cfg.env_structure = 1;
    Translated e;
    translate(e, make_stage(XLAT_COMPUTE, ssy_program()), &o);
    EXPECT_EQ(e.text, d.text);
}

TEST_F(DriverTest, StaticStacksFailureReasons) {
    maxwell_cfg.env_static_stacks = 1;
    struct Case {
        const char* what;
        std::vector<u64> ins;
    };
    std::vector<Case> cases;
    // Two paths reach the label at i3 (pc 40) with different SSY depths.
    // i0 (pc 8) @P0 BRA -> i2 (pc 24); i1 SSY -> i4 (pc 48); i2 S2R; i3 SYNC; i4 EXIT.
    cases.push_back({"paths disagree", {guard(bra(24 - 8 - 8), 0), ssy(48 - 16 - 8), s2r(0, 33), SYNC, EXIT}});
    // Seventeen nested PBK overflow the 16 entries of a kind.
    std::vector<u64> deep;
    for (int i = 0; i < 17; i++) deep.push_back(pbk(8));  // targets are never reached
    deep.push_back(EXIT);
    cases.push_back({"overflow", deep});
    // A SYNC with nothing pushed.
    cases.push_back({"empty pop", {s2r(0, 33), SYNC, EXIT}});
    for (const Case& c : cases) {
        Translated t;
        translate(t, make_stage(XLAT_COMPUTE, c.ins), &o);
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error;
        EXPECT_NE(t.text.find("uint ssy[16]; uint ssy_n = 0u;"), std::string::npos) << c.what;
    }
}

TEST_F(DriverTest, BrxJumpTableFromConstantBuffer1) {
    // i0: LDC r2 = c1[0x10]; i1: BRX r2; table entries relative to the BRX's pc + 8.
    // i2 pc 24, i3 pc 40, i4 pc 48. BRX at pc 16: target = 24 + entry.
    std::vector<u32> cdata(8, 0);
    cdata[4] = 40 - 24;  // -> i3 (pc 40)
    cdata[5] = 48 - 24;  // -> i4 (pc 48)
    cdata[6] = 3;        // not a multiple of 8: the table ends here
    // NOPs after the EXIT make the code long enough (128 bytes or more) for a table search.
    std::vector<u64> ins = {ldc(2, RZ, 1, 0x10), brx(2, 0), s2r(0, 33), s2r(1, 34), EXIT};
    for (int i = 0; i < 12; i++) ins.push_back(NOP);
    Stage s = make_stage(XLAT_COMPUTE, ins, 0, false, cdata);
    maxwell_cfg.const_data = s.bytes.data() + s.size;
    maxwell_cfg.const_size = (u32)cdata.size() * 4;
    maxwell_cfg.env_inline_c1 = 0;
    Translated t;
    translate(t, s, &o);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(count(t.text, "  case "), 3u) << t.text;  // 8, 40, 48
    EXPECT_NE(t.text.find("  case 40u:"), std::string::npos);
    EXPECT_NE(t.text.find("  case 48u:"), std::string::npos);
    EXPECT_NE(t.text.find("{ uint t = 24u + r2 + 0x00000000u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }"),
              std::string::npos);

    // Loaded from constant buffer 0 instead: every instruction is a label.
    ins[0] = ldc(2, RZ, 0, 0x10);
    Stage s0 = make_stage(XLAT_COMPUTE, ins, 0, false, cdata);
    maxwell_cfg.const_data = s0.bytes.data() + s0.size;
    Translated t0;
    translate(t0, s0, &o);
    ASSERT_TRUE(t0.ok()) << t0.error;
    EXPECT_EQ(count(t0.text, "  case "), ins.size());
    maxwell_cfg.const_data = nullptr;
}

TEST_F(DriverTest, FailurePathsYieldNoText) {
    struct Case {
        u32 stage;
        u32 size;
        const char* msg;
    };
    u8 img[512] = {};
    const Case cases[] = {
        {7, 256, "unsupported stage 7"},
        {XLAT_VERTEX, 64, "has no header"},
    };
    for (const Case& c : cases) {
        XlatResult* r = maxwell_translate(img, c.size, c.stage, &o);
        EXPECT_EQ(r->text, nullptr);
        EXPECT_NE(strstr(r->error, c.msg), nullptr) << r->error;
        EXPECT_EQ(r->stage, c.stage);
        maxwell_free(r);
    }
    // The first error wins: an unknown word followed by a bad TXQ keeps the first message.
    Translated t;
    translate(t, make_stage(XLAT_COMPUTE, {0x0000DEAD00070000ull, txq(0, RZ, 1, 3, 1), EXIT}), &o);
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.error, "unknown instruction 0000dead00070000 at 0x8");
}

TEST_F(DriverTest, SaveMslCommentsAndDebugCapture) {
    maxwell_cfg.env_save_msl = 1;
    Stage s = make_stage(XLAT_FRAGMENT, {s2r(0, 33), EXIT});
    maxwell_cfg.dbg_code = (u64)(uintptr_t)s.bytes.data();
    maxwell_cfg.dbg_pc = 8;
    maxwell_cfg.dbg_reg = 0;
    Translated t;
    translate(t, s, &o);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_NE(t.text.find("    // pc 8: f0c8000002170000\n"), std::string::npos) << t.text;
    EXPECT_NE(t.text.find("    dbgv = as_f(r0);\n"), std::string::npos);
    EXPECT_NE(t.text.find("  float dbgv = -1.0f;\n"), std::string::npos);
    EXPECT_NE(t.text.find("  c0[0] = float(dbgv);\n"), std::string::npos);
    EXPECT_NE(t.text.find("  c0[3] = float(1.0f);\n"), std::string::npos);
    EXPECT_EQ(t.text.find("Tint"), std::string::npos);  // a capturing stage has no tint
    EXPECT_EQ(compile_check(t.text, XLAT_FRAGMENT), "");
}

}  // namespace
