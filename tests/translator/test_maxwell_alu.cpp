// Arithmetic, conversion, comparison, predicate and bit instructions: the statements each word
// emits, the refusals, that whole stages of them compile to valid SPIR-V, and — on a Vulkan CPU
// device — that translated programs compute what the reference models say, edge values included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "harness/compute_harness.h"
#include "ref_alu.h"
#include "xlat_ops_util.h"

using namespace masm;
using xops::Emit;

namespace {

struct TextCase {
    const char* what;
    u64 word;
    const char* text;
};

// Words assembled from the instruction tables and the exact statements they must produce.
const TextCase k_text[] = {
    {"FADD -|a| + b", fadd(1, 2, reg(3), {.abs_a = true, .neg_a = true}),
     "    r1 = as_type<uint>(((-abs(as_type<float>(r2))) + as_type<float>(r3)));\n"},
    {"FADD -a + |b| sat", fadd(1, 2, reg(3), {.neg_a = true, .abs_b = true, .sat = true}),
     "    r1 = as_type<uint>(saturate(((-as_type<float>(r2)) + abs(as_type<float>(r3)))));\n"},
    {"FADD float immediate", fadd(1, 2, fimm(1.0f)),
     "    r1 = as_type<uint>((as_type<float>(r2) + as_type<float>(0x3f800000u)));\n"},
    {"FADD32I -imm", fadd32i(1, 2, 0x40000000u, {.neg_imm = true}),
     "    r1 = as_type<uint>((as_type<float>(r2) + (-as_type<float>(0x40000000u))));\n"},
    {"FMUL scale 7 adds nothing", fmul(1, 2, reg(3), {.scale = 7}),
     "    r1 = as_type<uint>((as_type<float>(r2) * as_type<float>(r3)));\n"},
    {"FMUL scale 1 halves, -b", fmul(1, 2, reg(3), {.neg_b = true, .scale = 1}),
     "    r1 = as_type<uint>((as_type<float>(r2) * (-as_type<float>(r3)) * 0.5f));\n"},
    {"FMUL32I sat", fmul32i(1, 2, 0x3f000000u, true),
     "    r1 = as_type<uint>(saturate((as_type<float>(r2) * as_type<float>(0x3f000000u))));\n"},
    {"FFMA R", ffma(1, 2, reg(3), 4, {.neg_c = true}),
     "    r1 = as_type<uint>(fma(as_type<float>(r2), as_type<float>(r3), (-as_type<float>(r4))));\n"},
    {"FFMA RCB", ffma_rcb(1, 2, 3, {2, 0x14}),
     "    r1 = as_type<uint>(fma(as_type<float>(r2), as_type<float>(r3), as_type<float>(cb2[1][1])));\n"},
    {"FFMA32I adds the old Rd", ffma32i(5, 2, 0x3f800000u, {.neg_c = true}),
     "    r5 = as_type<uint>(fma(as_type<float>(r2), as_type<float>(0x3f800000u), (-as_type<float>(r5))));\n"},
    {"FMNMX by predicate", fmnmx(1, 2, reg(3), !P(1)),
     "    r1 = as_type<uint>((!p1 ? fmin(as_type<float>(r2), as_type<float>(r3)) : fmax(as_type<float>(r2), as_type<float>(r3))));\n"},
    {"RRO passes B", rro(1, reg(2), {.neg_b = true}), "    r1 = as_type<uint>((-as_type<float>(r2)));\n"},
    {"MUFU rsqrt |a| sat", mufu(1, 2, Mufu::Rsq, {.abs_a = true, .sat = true}),
     "    r1 = as_type<uint>(saturate(rsqrt(abs(as_type<float>(r2)))));\n"},
    {"MUFU rcp", mufu(1, 2, Mufu::Rcp), "    r1 = as_type<uint>((1.0f / as_type<float>(r2)));\n"},
    {"FSETP both predicates, or with pp", fsetp(0, 1, FCmp::LTU, 2, reg(3), {.op = BoolOp::Or, .pp = P(2)}),
     "    { bool cmp = ((as_type<float>(r2) < as_type<float>(r3)) || isnan(as_type<float>(r2)) || isnan(as_type<float>(r3))); bool pp = p2;\n"
     "      p0 = cmp || pp;\n      p1 = !cmp || pp;\n    }\n"},
    {"FSETP to PT only", fsetp(7, 7, FCmp::NUM, 2, reg(3)),
     "    { bool cmp = (!isnan(as_type<float>(r2)) && !isnan(as_type<float>(r3))); bool pp = true;\n    }\n"},
    {"FSET 1.0 form", fset(1, FCmp::GE, 2, reg(3), {.bf = true}),
     "    r1 = ((((as_type<float>(r2) >= as_type<float>(r3))) && true) ? 0x3f800000u : 0u);\n"},
    {"FSET mask form, xor", fset(1, FCmp::T, 2, reg(3), {.op = BoolOp::Xor, .pp = !P(3)}),
     "    r1 = (((true) != !p3) ? 0xFFFFFFFFu : 0u);\n"},
    {"FCMP selects raw registers", fcmp(1, FCmp::GT, 2, reg(3), 4),
     "    r1 = ((as_type<float>(r4) > 0.0f) ? r2 : r3);\n"},
    {"FCMP RCB", fcmp_rcb(1, FCmp::EQ, 2, 3, {0, 8}), "    r1 = ((as_type<float>(cb0[0][2]) == 0.0f) ? r2 : r3);\n"},
    {"F2I s32 trunc", f2i(1, reg(2), {.dst_signed = true, .round = Round::Trunc}),
     "    r1 = uint(int(clamp(trunc(as_type<float>(r2)), -2147483648.0f, 2147483520.0f)));\n"},
    {"F2I u16 from high half, floor", f2i(1, reg(2), {.dst = ISize::B16, .src = ISize::B16, .src_high_half = true, .round = Round::Floor}),
     "    r1 = uint(clamp(floor(h2f((r2 >> 16u) & 0xFFFFu)), 0.0f, 65535.0f));\n"},
    {"I2F s8 byte 2 to half", i2f(1, reg(2), {.dst = ISize::B16, .src = ISize::B8, .src_signed = true, .byte_sel = 2}),
     "    r1 = (packHalf2x16(vec2(float(int(char((r2 >> 16) & 0xFF))), 0.0f)));\n"},
    {"I2F u32 negated", i2f(1, reg(2), {.neg_b = true}), "    r1 = as_type<uint>((-float(r2)));\n"},
    {"F2F round to half, sat", f2f(1, reg(2), {.dst = ISize::B16, .round = Round::Ceil, .round_int = true, .sat = true}),
     "    r1 = (packHalf2x16(vec2(saturate(ceil(as_type<float>(r2))), 0.0f)));\n"},
    {"F2F plain sat", f2f(1, reg(2), {.sat = true}), "    r1 = as_type<uint>(saturate(as_type<float>(r2)));\n"},
    {"I2I u32 -> u32 sat: no clamp", i2i(1, reg(2), {.sat = true}), "    r1 = uint(int(r2));\n"},
    {"I2I u32 -> s8 sat", i2i(1, reg(2), {.dst = ISize::B8, .dst_signed = true, .sat = true}),
     "    r1 = min(uint(int(r2)), 0x7Fu);\n"},
    {"I2I s16 -> u8 sat, CC", i2i(1, reg(2), {.dst = ISize::B8, .src = ISize::B16, .src_signed = true, .sat = true, .cc = true}),
     "    r1 = uint(clamp(int(short((r2 >> 0) & 0xFFFFu)), 0, 255));\n"
     "    { uint ccv = uint(clamp(int(short((r2 >> 0) & 0xFFFFu)), 0, 255)); ccz = ccv == 0u; ccs = int(ccv) < 0; }\n"},
    {"IADD -a + b + cc", iadd(1, 2, reg(3), {.neg_a = true, .x = true}), "    r1 = (-r2 + r3 + cc);\n"},
    {"IADD.CC to RZ still updates cc", iadd(masm::RZ, 2, imm(-1), {.cc = true}),
     "    { uint s = r2; uint t2 = 0xffffffffu; uint res = s + t2; cc = (res < s) ? 1u : 0u;\n    }\n"},
    {"IADD32I.X.CC", iadd32i(1, 2, 0x80000000u, {.x = true, .cc = true}),
     "    { ulong sum = ulong(r2) + ulong(0x80000000u) + ulong(cc); cc = uint(sum >> 32) & 1u;\n      r1 = uint(sum);\n    }\n"},
    {"IADD3 plain", iadd3(1, 2, reg(3), 4, {.neg_c = true}), "    r1 = (r2 + r3 + -r4);\n"},
    {"IADD3 X only still sums in 64 bits", iadd3(1, 2, reg(3), 4, {.x = true}),
     "    { ulong sum = ulong(r2) + ulong(r3) + ulong(r4) + ulong(cc);\n      r1 = uint(sum);\n    }\n"},
    {"ISCADD", iscadd(1, 2, reg(3), 4, {.neg_b = true}), "    r1 = ((r2 << 4u) + -r3);\n"},
    {"ISCADD32I", iscadd32i(1, 2, 0x100u, 3), "    r1 = ((r2 << 3u) + 0x00000100u);\n"},
    {"IMUL high signed", imul(1, 2, reg(3), {.high = true, .is_signed = true}), "    r1 = uint(mulhi(int(r2), int(r3)));\n"},
    {"IMUL32I", imul32i(1, 2, 7), "    r1 = (r2 * 0x00000007u);\n"},
    {"IMNMX signed", imnmx(1, 2, reg(3), P(0), true),
     "    r1 = uint(p0 ? min(int(r2), int(r3)) : max(int(r2), int(r3)));\n"},
    {"ISETP signed <=", isetp(2, 7, ICmp::LE, true, 3, imm(-2)),
     "    { bool cmp = (int(r3) <= int(0xfffffffeu)); bool pp = true;\n      p2 = cmp && pp;\n    }\n"},
    {"ISET 1.0 form", iset(1, ICmp::NE, false, 2, reg(3), {.bf = true}),
     "    r1 = ((((r2 != r3)) && true) ? 0x3f800000u : 0u);\n"},
    {"ICMP integer immediate", icmp(1, ICmp::LT, true, 2, imm(-1), 4),
     "    r1 = ((int(r4) < int(0u)) ? r2 : 0xffffffffu);\n"},
    {"SHL wraps", shl(1, 2, reg(3), true), "    r1 = (r2 << (r3 & 31u));\n"},
    {"SHL clamps past 31", shl(1, 2, reg(3)), "    r1 = ((r3) >= 32u ? 0u : (r2 << (r3)));\n"},
    {"SHR signed", shr(1, 2, reg(3), true), "    r1 = uint(int(r2) >> min(r3, 31u));\n"},
    {"LOP pass B inverted", lop(1, LogicOp::PassB, 2, reg(3), {.inv_b = true}), "    r1 = (~r3);\n"},
    {"LOP with predicate", lop(masm::RZ, LogicOp::And, 2, reg(3), {.inv_a = true, .pd = 1, .pmode = LopPred::NZ}),
     "    { uint res = ((~r2) & r3);\n      p1 = (res != 0u); }\n"},
    {"LOP32I inverted immediate", lop32i(1, LogicOp::Xor, 2, 0xFFu, {.inv_imm = true}), "    r1 = (r2 ^ (~0x000000ffu));\n"},
    {"LOP3 0xF0 is A", lop3(1, 2, reg(3), 4, 0xF0),
     "    r1 = ((r2 & ~r3 & ~r4) | (r2 & ~r3 & r4) | (r2 & r3 & ~r4) | (r2 & r3 & r4));\n"},
    {"LOP3 empty table", lop3(1, 2, reg(3), 4, 0), "    r1 = (0u);\n"},
    {"LOP3 CB", lop3(1, 2, cbuf(3, 0x20), 4, 0x80), "    r1 = ((r2 & cb3[2][0] & r4));\n"},
    {"BFE signed", bfe(1, 2, imm(0x0804), {.is_signed = true}), "    r1 = bfe_s(r2, 0x00000804u);\n"},
    {"BFI RCB", bfi_rcb(1, 2, 3, {1, 4}), "    r1 = bfi(r2, r3, cb1[0][1]);\n"},
    {"FLO signed", flo(1, reg(2), true), "    r1 = (int(r2) < 0 ? (31u - clz(~r2)) : (31u - clz(r2)));\n"},
    {"POPC inverted", popc(1, reg(2), true), "    r1 = popcount(~r2);\n"},
    {"PRMT selector is B", prmt(1, 2, reg(3), 4), "    r1 = prmt(r2, r4, r3);\n"},
    {"MOV RZ", mov(1, reg(masm::RZ)), "    r1 = 0u;\n"},
    {"MOV32I", mov32i(1, 0xDEADBEEFu), "    r1 = 0xdeadbeefu;\n"},
    {"SEL", sel(1, 2, imm(5), !P(6)), "    r1 = (!p6 ? r2 : 0x00000005u);\n"},
    {"SHF.R wide arithmetic", shf_r(1, 2, reg(3), 4, {.wide = true, .arith = true}),
     "    { uint s = min(r3, 64u); ulong v = (ulong(r4) << 32) | ulong(r2);\n"
     "      r1 = s >= 64u ? uint(int(v >> 32) >> 31) : uint(long(v) >> s);\n    }\n"},
    {"SHF.L narrow masked immediate", shf_l(1, 2, imm(5), 4, {.mask = true}),
     "    { uint s = 5u & 31u; ulong v = (ulong(r4) << 32) | ulong(r2);\n      r1 = uint((v << s) >> 32);\n    }\n"},
    {"PSETP", psetp(0, 1, P(2), BoolOp::Xor, !P(3), BoolOp::And, P(4)),
     "    { bool v = (p2 != !p3); bool pp = p4;\n      p0 = v && pp;\n      p1 = !v && pp;\n    }\n"},
    {"PSET", pset(1, P(2), BoolOp::Or, masm::PT, BoolOp::And, masm::PT, true),
     "    r1 = ((((p2 || true)) && true) ? 0x3f800000u : 0u);\n"},
    {"CSETP test 10 reads ccz", csetp(0, 7, 10), "    { bool cmp = ccz; bool pp = true;\n      p0 = cmp && pp;\n    }\n"},
    {"R2P byte 1", r2p(2, imm(0x41), 1),
     "    if (((0x00000041u >> 0u) & 1u) != 0u) p0 = ((r2 >> 8u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 1u) & 1u) != 0u) p1 = ((r2 >> 9u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 2u) & 1u) != 0u) p2 = ((r2 >> 10u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 3u) & 1u) != 0u) p3 = ((r2 >> 11u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 4u) & 1u) != 0u) p4 = ((r2 >> 12u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 5u) & 1u) != 0u) p5 = ((r2 >> 13u) & 1u) != 0u;\n"
     "    if (((0x00000041u >> 6u) & 1u) != 0u) p6 = ((r2 >> 14u) & 1u) != 0u;\n"},
    {"P2R condition codes", p2r(1, 2, imm(0xF), 0, true),
     "    { uint pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);\n"
     "      uint m = (0x0000000fu & 0xFu) << 0u;\n      r1 = (r2 & ~m) | ((pr << 0u) & m);\n    }\n"},
    {"guard never: nothing", guarded(fadd(1, 2, reg(3)), !masm::PT), ""},
    {"guarded by !p3", guarded(mov(1, reg(2)), !P(3)), "  if (!p3) {\n    r1 = r2;\n  }\n"},
    {"RZ destination stores nothing", fadd(masm::RZ, 2, reg(3)), ""},
};

TEST(MaxwellAluText, WordsEmitTheirStatements) {
    for (const TextCase& c : k_text) {
        Emit e;
        EXPECT_EQ(e.emit(c.word), c.text) << c.what;
        EXPECT_FALSE(e.failed()) << c.what << ": " << e.error();
    }
}

TEST(MaxwellAluText, NamesAndFlagsAreMarkedForDeclaration) {
    Emit e;
    e.emit(iadd(1, 2, reg(3), {.x = true}));
    e.emit(fsetp(4, 5, FCmp::LT, 6, reg(masm::RZ)));
    EXPECT_TRUE(e.x->cc_used);
    for (int r : {1, 2, 3, 6}) EXPECT_TRUE(e.x->reg_used[r]) << r;
    EXPECT_TRUE(e.x->pred_used[4] && e.x->pred_used[5]);
    EXPECT_FALSE(e.x->reg_used[masm::RZ]) << "RZ is never declared";
    EXPECT_FALSE(e.x->pred_used[7]) << "PT is never declared";

    Emit f(XLAT_FRAGMENT);
    EXPECT_EQ(f.emit(fswzadd(1, 2, 3, 0x99)),
              "    r1 = as_type<uint>(fswzadd(as_type<float>(r2), as_type<float>(r3), 0x99u, lane));\n");
    EXPECT_TRUE(f.x->lane_used);
    Emit c;
    EXPECT_EQ(c.emit(fswzadd(1, 2, 3, 0x99)), "    r1 = as_type<uint>(as_type<float>(r2) + as_type<float>(r3));\n");
    EXPECT_FALSE(c.x->lane_used);
}

// A carry in that meets an all-ones addend wraps the sum back to its first term: the carry out
// must still be 1 (96-bit and longer additions chain IADD.X.CC).
TEST(MaxwellAluText, CarryOutCountsTheCarryIn) {
    Emit e;
    EXPECT_EQ(e.emit(iadd(1, 2, reg(3), {.x = true, .cc = true})),
              "    { uint s = r2; uint t2 = r3; uint res = s + t2 + cc; cc = (res < s || (cc != 0u && res == s)) ? 1u : 0u;\n"
              "      r1 = res;\n    }\n");
    std::string xm = e.emit(xmad(1, 2, reg(3), 4, {.x = true, .cc = true}));
    EXPECT_NE(xm.find("uint res = prod + cc_ + (cc & 1u);"), std::string::npos) << xm;
    EXPECT_NE(xm.find("cc = (res < prod || ((cc & 1u) != 0u && res == prod)) ? 1u : 0u;"), std::string::npos) << xm;
}

TEST(MaxwellAluText, XmadForms) {
    Emit e;
    EXPECT_EQ(e.emit(xmad(1, 2, reg(3), 4, {.a_hi = true, .b_signed = true, .psl = true, .mrg = true, .mode = XmadMode::CHi})),
              "    { uint xa = (r2 >> 16) & 0xFFFFu; uint xb = (r3 >> 0) & 0xFFFFu; uint xbu = r3;\n"
              "      xb = uint(int(short(xb)));\n"
              "      uint prod = xa * xb; prod <<= 16;\n"
              "      uint cc_ = r4 >> 16;\n"
              "      uint res = prod + cc_;\n"
              "      res = (res & 0xFFFFu) | (xbu << 16);\n"
              "      r1 = res;\n    }\n");
    std::string i = e.emit(xmad(1, 2, imm(0x1234), 4, {.mode = XmadMode::CBcc}));
    EXPECT_NE(i.find("uint xb = (0x1234u >> 0) & 0xFFFFu; uint xbu = 0x1234u;"), std::string::npos) << i;
    EXPECT_NE(i.find("uint cc_ = r4 + (xbu << 16);"), std::string::npos) << i;
    std::string rcb = e.emit(xmad_rcb(1, 2, 3, {5, 0x10}, {.b_hi = true, .mode = XmadMode::CLo}));
    EXPECT_NE(rcb.find("uint xb = (r3 >> 16) & 0xFFFFu;"), std::string::npos) << rcb;
    EXPECT_NE(rcb.find("uint cc_ = cb5[1][0] & 0xFFFFu;"), std::string::npos) << rcb;
    EXPECT_FALSE(e.failed());
}

struct FailCase {
    const char* what;
    u64 word;
    const char* error;
};
const FailCase k_fail[] = {
    {"MUFU 6", mufu(1, 2, 6), "mufu 6"},
    {"MUFU 9", mufu(1, 2, 9), "mufu 9"},
    {"SHF.CC", shf_l(1, 2, reg(3), 4, {.cc_x_hi = 1}), "shf cc/x/hi"},
    {"BFE.BREV", bfe(1, 2, reg(3), {.brev = true}), "bfe brev"},
    {"PRMT mode", prmt(1, 2, reg(3), 4, 1), "prmt mode"},
    {"R2P to CC", r2p(2, imm(1), 0, true), "r2p cc"},
    {"CSETP 7", csetp(0, 7, 7), "csetp test 7"},
    {"CSETP 16", csetp(0, 7, 16), "csetp test 16"},
    {"CSET", cset(1, 2), "cset"},
};

TEST(MaxwellAluText, RefusedFormsRecordTheirError) {
    for (const FailCase& c : k_fail) {
        Emit e;
        std::string t = e.emit(c.word);
        EXPECT_TRUE(e.failed()) << c.what;
        EXPECT_EQ(e.error(), c.error) << c.what;
    }
    // The first error of a translation is the one kept.
    Emit e;
    e.emit(bfe(1, 2, reg(3), {.brev = true}));
    e.emit(cset(1, 2));
    EXPECT_EQ(e.error(), "bfe brev");
    // CSETP on an unsupported test still writes its predicates, from "false".
    Emit c;
    EXPECT_EQ(c.emit(csetp(0, 7, 8)), "    { bool cmp = false; bool pp = true;\n      p0 = cmp && pp;\n    }\n");
}

// One of every form in one compute stage and in a fragment stage: the GLSL must compile and
// validate, so no emitted spelling relies on something the output pass does not define.
TEST(MaxwellAluCompile, EveryFormCompiles) {
    const std::vector<u64> words = {
        mov32i(2, 0x3f800000u), mov32i(3, 0x40000000u), mov32i(4, 7), mov(5, cbuf(0, 0x110)),
        rro(6, reg(2)), mufu(7, 2, Mufu::Sin), mufu(7, 2, Mufu::Ex2, {.sat = true}),
        fadd(8, 2, fimm(0.5f), {.abs_a = true, .neg_b = true, .sat = true}), fadd32i(8, 8, 0x3f800000u),
        fmul(9, 2, cbuf(3, 0x40), {.scale = 6}), fmul32i(9, 9, 0x3f000000u, true),
        ffma(10, 2, reg(3), 4), ffma(10, 2, cbuf(2, 8), 4), ffma(10, 2, fimm(2.0f), 4), ffma_rcb(10, 2, 3, {2, 4}),
        ffma32i(10, 2, 0x3f800000u), fmnmx(11, 2, reg(3), P(0)),
        fsetp(0, 1, FCmp::NEU, 2, reg(3)), fset(12, FCmp::LT, 2, reg(3)), fcmp(12, FCmp::GE, 2, reg(3), 4),
        fcmp_rcb(12, FCmp::NAN_, 2, 3, {1, 0}),
        f2i(13, reg(2), {.dst = ISize::B16, .dst_signed = true}), f2i(13, reg(2), {.src = ISize::B16}),
        i2f(14, reg(4), {.src = ISize::B16, .src_signed = true}), i2f(14, reg(4), {.dst = ISize::B16}),
        f2f(15, reg(2), {.round_int = true}), f2f(15, reg(2), {.dst = ISize::B16, .src = ISize::B16}),
        i2i(16, reg(4), {.dst = ISize::B16, .src = ISize::B8, .src_signed = true, .cc = true}),
        i2i(16, reg(4), {.dst = ISize::B32, .dst_signed = false, .src_signed = true, .sat = true}),
        iadd(17, 4, reg(5), {.cc = true}), iadd(17, 4, reg(5), {.x = true, .cc = true}), iadd32i(17, 4, 5, {.x = true}),
        iadd3(18, 4, reg(5), 6, {.cc = true}), iscadd(18, 4, reg(5), 3, {.cc = true}), iscadd32i(18, 4, 5, 2),
        imul(19, 4, reg(5), {.high = true}), imul(19, 4, reg(5), {.high = true, .is_signed = true}), imul32i(19, 4, 3),
        imnmx(20, 4, reg(5), P(1), true), xmad(21, 4, reg(5), 6, {.a_signed = true, .mode = XmadMode::CSfu}),
        xmad(21, 4, cbuf(0, 0x20), 6, {.psl = true, .mrg = true, .x = true, .cc = true}),
        xmad_rcb(21, 4, 5, {0, 0x24}, {.mode = XmadMode::CHi}),
        isetp(2, 3, ICmp::GT, false, 4, imm(3)), iset(22, ICmp::GE, true, 4, reg(5)), icmp(22, ICmp::NE, false, 4, reg(5), 6),
        icmp_rcb(22, ICmp::EQ, true, 4, 5, {0, 0x30}),
        shl(23, 4, reg(5)), shl(23, 4, imm(3), true), shr(23, 4, reg(5), true), shr(23, 4, reg(5)),
        lop(24, LogicOp::Or, 4, reg(5), {.pd = 4, .pmode = LopPred::Z}), lop32i(24, LogicOp::And, 4, 0xFF00u, {.inv_a = true}),
        lop3(25, 4, reg(5), 6, 0x96), lop3(25, 4, imm(-3), 6, 0xE8), lop3(25, 4, cbuf(0, 4), 6, 0x01),
        bfe(26, 4, reg(5)), bfe(26, 4, imm(0x0810), {.is_signed = true}), bfi(26, 4, reg(5), 6), bfi_rcb(26, 4, 5, {0, 0}),
        flo(27, reg(4)), flo(27, reg(4), true), popc(27, reg(4)), prmt(28, 4, imm(0x3210), 5), prmt_rcb(28, 4, 5, {0, 8}),
        shf_l(29, 4, reg(5), 6), shf_l(29, 4, imm(40), 6, {.wide = true}), shf_r(29, 4, reg(5), 6, {.wide = true, .mask = true}),
        shf_r(29, 4, reg(5), 6), shf_r(29, 4, reg(5), 6, {.wide = true, .arith = true}),
        sel(30, 4, reg(5), !P(2)), psetp(5, 6, P(0), BoolOp::Or, P(1)), pset(31, P(0), BoolOp::Xor, P(1)),
        csetp(3, 7, 2), r2p(4, imm(0x7F)), p2r(32, 4, imm(0x7F), 2), p2r(32, 4, imm(0xF), 0, true),
        fswzadd(33, 2, 3, 0xA5),
    };
    xops::CfgGuard guard;
    for (u32 stage : {(u32)XLAT_COMPUTE, (u32)XLAT_FRAGMENT}) {
        masm::Image img = stage == XLAT_COMPUTE
                              ? xops::assemble(words)
                              : xops::assemble(words, Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
        xops::Translated t = xops::translate(img, stage);
        ASSERT_FALSE(t.text.empty()) << "stage " << stage << ": " << t.error;
        EXPECT_EQ(xops::compile_check(t.text, stage), "") << t.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Differential runs: every invocation loads four operand words from guest memory, runs the
// instruction under test, and stores its results; the reference model predicts each word.

constexpr u32 kLanes = 64;
constexpr u32 kOut = 0x1000;  // byte offset of the results in the window

using ref_alu::f32;

// Operands: random words with edge values mixed in.
std::vector<u32> int_operands(std::mt19937& rng) {
    static const u32 edges[] = {0, 1, 2, 31, 32, 33, 63, 64, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 0x8000, 0xFF, 0x80};
    std::vector<u32> v(kLanes * 4);
    for (size_t i = 0; i < v.size(); i++) v[i] = (rng() % 3 == 0) ? edges[rng() % 16] : u32(rng());
    return v;
}
// Normal floats of moderate size, and the values that matter for NaN, infinity and signed zero.
// Denormals are left out: the device may flush them, which is allowed.
u32 rand_float(std::mt19937& rng) {
    static const u32 edges[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000, 0xff800000, 0x7fc00000,
                                0x3f000000, 0x4f000000, 0xcf000000, 0x4effffff, 0x477fe000, 0x3effffff, 0x40490fdb};
    if (rng() % 4 == 0) return edges[rng() % 14];
    u32 exp = 127 - 20 + rng() % 41;
    return (rng() & 0x80000000u) | (exp << 23) | (rng() & 0x7FFFFF);
}
std::vector<u32> float_operands(std::mt19937& rng) {
    std::vector<u32> v(kLanes * 4);
    for (u32& x : v) x = rand_float(rng);
    return v;
}

std::vector<u32> run_lanes(const std::vector<u64>& body, const std::vector<u32>& in, std::string* err) {
    return xops::run_lanes(body, in, kLanes, kOut, err);
}

bool float_close(u32 got, u32 want, u32 ulps) {
    float g = f32(got), w = f32(want);
    if (std::isnan(w)) return std::isnan(g);
    if (g == w) return true;  // also +0 / -0
    if ((got ^ want) & 0x80000000u) return false;
    u32 d = got > want ? got - want : want - got;
    return d <= ulps;
}

struct DiffCase {
    const char* what;
    std::vector<u64> body;                                              // r4..r7 in, r8..r11 out
    std::function<void(const u32* in, u32* out)> model;                 // fills the outputs it checks
    bool fp = false;                                                    // operands are floats
    u32 outputs = 1;                                                    // how many of r8..r11 to compare
    u32 ulps = 0;                                                       // float tolerance; ~0u: exact words
    std::function<bool(const u32* in)> skip = nullptr;                  // lanes the model leaves undefined
};

void run_diff(const DiffCase& c, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u32> in = c.fp ? float_operands(rng) : int_operands(rng);
    std::string err;
    std::vector<u32> got = run_lanes(c.body, in, &err);
    ASSERT_TRUE(err.empty()) << c.what << ": " << err;
    int bad = 0;
    for (u32 l = 0; l < kLanes && bad < 5; l++) {
        u32 want[4] = {0, 0, 0, 0};
        if (c.skip && c.skip(&in[l * 4])) continue;
        c.model(&in[l * 4], want);
        for (u32 k = 0; k < c.outputs; k++) {
            u32 g = got[l * 4 + k];
            bool ok = c.fp && c.ulps != ~0u ? float_close(g, want[k], c.ulps) : g == want[k];
            if (!ok) {
                bad++;
                ADD_FAILURE() << c.what << " lane " << l << " out " << k << std::hex << ": in " << in[l * 4] << " "
                              << in[l * 4 + 1] << " " << in[l * 4 + 2] << " " << in[l * 4 + 3] << " got " << g << " want "
                              << want[k];
            }
        }
    }
}

bool device_or_skip() {
    std::string why;
    if (xh::device_available(&why)) return true;
    GTEST_LOG_(INFO) << "no Vulkan CPU device: " << why;
    return false;
}

TEST(MaxwellAluDiff, IntegerClasses) {
    if (!device_or_skip()) GTEST_SKIP();
    using namespace ref_alu;
    const DiffCase cases[] = {
        {"IADD.CC then IADD.X reads the carry",
         {iadd(8, 4, reg(5), {.cc = true}), iadd(9, masm::RZ, reg(masm::RZ), {.x = true})},
         [](const u32* a, u32* o) { Carry c = iadd(a[0], a[1], 0); o[0] = c.r; o[1] = c.cc; }, false, 2},
        {"IADD.X.CC chains a carry through an all-ones word",
         {iadd(masm::RZ, 4, reg(5), {.cc = true}), iadd(8, 6, reg(7), {.x = true, .cc = true}), iadd(9, masm::RZ, reg(masm::RZ), {.x = true})},
         [](const u32* a, u32* o) {
             Carry c0 = iadd(a[0], a[1], 0);
             Carry c1 = iadd(a[2], a[3], c0.cc);
             o[0] = c1.r; o[1] = c1.cc;
         }, false, 2},
        {"IADD3.CC", {iadd3(8, 4, reg(5), 6, {.cc = true}), iadd(9, masm::RZ, reg(masm::RZ), {.x = true})},
         [](const u32* a, u32* o) { Carry c = iadd3(a[0], a[1], a[2], 0); o[0] = c.r; o[1] = c.cc; }, false, 2},
        {"ISCADD", {iscadd(8, 4, reg(5), 7)}, [](const u32* a, u32* o) { o[0] = iscadd(a[0], 7, a[1]).r; }},
        {"IMUL lo / hi / hi signed",
         {imul(8, 4, reg(5)), imul(9, 4, reg(5), {.high = true}), imul(10, 4, reg(5), {.high = true, .is_signed = true})},
         [](const u32* a, u32* o) { o[0] = imul(a[0], a[1], false, false); o[1] = imul(a[0], a[1], true, false); o[2] = imul(a[0], a[1], true, true); },
         false, 3},
        {"IMNMX", {imnmx(8, 4, reg(5), masm::PT, true), imnmx(9, 4, reg(5), !masm::PT), imnmx(10, 4, reg(5), masm::PT)},
         [](const u32* a, u32* o) { o[0] = imnmx(a[0], a[1], true, true); o[1] = imnmx(a[0], a[1], false, false); o[2] = imnmx(a[0], a[1], true, false); },
         false, 3},
        {"XMAD with modes and merge",
         {xmad(8, 4, reg(5), 6, {.a_hi = true, .a_signed = true, .b_signed = true, .mode = XmadMode::CSfu}),
          xmad(9, 4, reg(5), 6, {.b_hi = true, .psl = true, .mrg = true, .mode = XmadMode::CBcc}),
          xmad(10, 4, reg(5), 6, {.mode = XmadMode::CHi})},
         [](const u32* a, u32* o) {
             o[0] = xmad({.hi_a = true, .sgn_a = true, .sgn_b = true, .mode = 3}, a[0], a[1], a[2], 0).r;
             o[1] = xmad({.hi_b = true, .psl = true, .mrg = true, .mode = 4}, a[0], a[1], a[2], 0).r;
             o[2] = xmad({.mode = 2}, a[0], a[1], a[2], 0).r;
         }, false, 3},
        {"SHL / SHR past 31", {shl(8, 4, reg(5)), shl(9, 4, reg(5), true), shr(10, 4, reg(5)), shr(11, 4, reg(5), true)},
         [](const u32* a, u32* o) { o[0] = shl(a[0], a[1], false); o[1] = shl(a[0], a[1], true); o[2] = shr(a[0], a[1], false); o[3] = shr(a[0], a[1], true); },
         false, 4},
        {"LOP and LOP3", {lop(8, LogicOp::Xor, 4, reg(5), {.inv_a = true}), lop3(9, 4, reg(5), 6, 0x96), lop3(10, 4, reg(5), 6, 0xCA),
                          lop(11, LogicOp::PassB, 4, reg(5), {.inv_b = true})},
         [](const u32* a, u32* o) { o[0] = lop(2, ~a[0], a[1]); o[1] = lop3(0x96, a[0], a[1], a[2]); o[2] = lop3(0xCA, a[0], a[1], a[2]); o[3] = ~a[1]; },
         false, 4},
        {"BFE / BFI", {bfe(8, 4, reg(5)), bfe(9, 4, reg(5), {.is_signed = true}), bfi(10, 4, reg(5), 6)},
         [](const u32* a, u32* o) { o[0] = bfe(a[0], a[1], false); o[1] = bfe(a[0], a[1], true); o[2] = bfi(a[0], a[1], a[2]); }, false, 3},
        {"FLO / POPC", {flo(8, reg(4)), flo(9, reg(4), true), popc(10, reg(4)), popc(11, reg(4), true)},
         [](const u32* a, u32* o) { o[0] = flo(a[0], false); o[1] = flo(a[0], true); o[2] = popc(a[0], false); o[3] = popc(a[0], true); }, false, 4},
        {"PRMT", {prmt(8, 4, reg(5), 6)}, [](const u32* a, u32* o) { o[0] = prmt(a[0], a[2], a[1]); }},
        {"SHF left / right, narrow / wide, clamped / masked",
         {shf_l(8, 4, reg(5), 6), shf_r(9, 4, reg(5), 6, {.wide = true, .arith = true}), shf_r(10, 4, reg(5), 6, {.mask = true}),
          shf_l(11, 4, reg(5), 6, {.wide = true})},
         [](const u32* a, u32* o) {
             o[0] = shf(true, false, false, false, a[0], a[2], a[1]);
             o[1] = shf(false, true, true, false, a[0], a[2], a[1]);
             o[2] = shf(false, false, false, true, a[0], a[2], a[1]);
             o[3] = shf(true, true, false, false, a[0], a[2], a[1]);
         }, false, 4},
        {"ISETP / ICMP / ISET into registers",
         {isetp(0, 1, ICmp::LT, true, 4, reg(5)), isetp(2, 7, ICmp::GE, false, 4, reg(5), {.op = BoolOp::Xor, .pp = P(0)}),
          p2r(8, masm::RZ, imm(0x7F)), icmp(9, ICmp::LE, true, 4, reg(5), 6), iset(10, ICmp::NE, false, 4, reg(5), {.bf = true})},
         [](const u32* a, u32* o) {
             bool p0 = icmp(1, a[0], a[1], true), p1 = !p0;
             bool p2 = pcomb(2, icmp(6, a[0], a[1], false), p0);
             o[0] = u32(p0) | u32(p1) << 1 | u32(p2) << 2;
             o[1] = icmp_sel(3, true, a[0], a[1], a[2]);
             o[2] = set_value(icmp(5, a[0], a[1], false), true);
         }, false, 3},
        {"R2P then P2R through byte 1", {r2p(4, reg(5), 1), p2r(8, 6, imm(0x55), 2)},
         [](const u32* a, u32* o) {
             bool p[7] = {};
             r2p(p, a[0], a[1], 1);
             o[0] = p2r(p, a[2], 0x55, 2);
         }},
        {"I2I", {i2i(8, reg(4), {.dst = ISize::B8, .src = ISize::B16, .src_signed = true, .byte_sel = 1, .sat = true}),
                 i2i(9, reg(4), {.dst = ISize::B16, .dst_signed = true, .sat = true}),
                 i2i(10, reg(4), {.src = ISize::B8, .src_signed = true, .byte_sel = 3, .neg_b = true}),
                 i2i(11, reg(4), {.dst = ISize::B32, .src_signed = true, .abs_b = true, .sat = true})},
         [](const u32* a, u32* o) {
             o[0] = i2i(a[0], 1, true, 1, false, false, 0, false, true);
             o[1] = i2i(a[0], 2, false, 0, false, false, 1, true, true);
             o[2] = i2i(a[0], 0, true, 3, false, true, 2, false, false);
             o[3] = i2i(a[0], 2, true, 0, true, false, 2, false, true);
         }, false, 4},
        {"I2I.CC feeds CSETP; PSETP, PSET and SEL combine predicates",
         {i2i(masm::RZ, reg(4), {.cc = true}), csetp(0, 1, 2), csetp(2, 7, 14, {.op = BoolOp::Or, .pp = P(1)}),
          isetp(3, 7, ICmp::LT, false, 5, reg(6)), psetp(4, 5, P(0), BoolOp::Xor, !P(3), BoolOp::And, P(2)),
          p2r(8, masm::RZ, imm(0x7F)), pset(9, P(3), BoolOp::Or, P(0), BoolOp::Xor, P(4), true), sel(10, 5, reg(6), P(3)),
          mov(11, reg(7))},
         [](const u32* a, u32* o) {
             bool ccz = a[0] == 0, ccs = i32(a[0]) < 0;
             bool p0 = csetp_test(2, ccz, ccs), p1 = !p0;
             bool p2 = pcomb(1, csetp_test(14, ccz, ccs), p1);
             bool p3 = icmp(1, a[1], a[2], false);
             bool v = pcomb(2, p0, !p3), p4 = v && p2, p5 = !v && p2;
             o[0] = u32(p0) | u32(p1) << 1 | u32(p2) << 2 | u32(p3) << 3 | u32(p4) << 4 | u32(p5) << 5;
             o[1] = set_value(pcomb(2, pcomb(1, p3, p0), p4), true);
             o[2] = p3 ? a[1] : a[2];
             o[3] = a[3];
         }, false, 4},
        {"32-bit immediate forms",
         {iadd32i(8, 4, 0xFFFFFFF0u, {.cc = true}), iadd(9, masm::RZ, reg(masm::RZ), {.x = true}),
          lop32i(10, LogicOp::And, 4, 0x00FF00FFu, {.inv_a = true, .inv_imm = true}), iscadd32i(11, 5, 0x12345u, 3),
          imul32i(11, 11, 0x9E3779B9u)},
         [](const u32* a, u32* o) {
             Carry c = iadd(a[0], 0xFFFFFFF0u, 0);
             o[0] = c.r;
             o[1] = c.cc;
             o[2] = ~a[0] & ~0x00FF00FFu;
             o[3] = ((a[1] << 3) + 0x12345u) * 0x9E3779B9u;
         }, false, 4},
    };
    u32 seed = 1;
    for (const DiffCase& c : cases) run_diff(c, seed++);
}

TEST(MaxwellAluDiff, FloatClasses) {
    if (!device_or_skip()) GTEST_SKIP();
    using namespace ref_alu;
    auto F = [](u32 u) { return f32(u); };
    const DiffCase cases[] = {
        {"FADD with modifiers, saturate",
         {fadd(8, 4, reg(5)), fadd(9, 4, reg(5), {.abs_a = true, .neg_b = true}), fadd(10, 4, reg(5), {.sat = true})},
         [F](const u32* a, u32* o) {
             o[0] = fadd(F(a[0]), F(a[1]), false);
             o[1] = fadd(std::fabs(F(a[0])), -F(a[1]), false);
             o[2] = fadd(F(a[0]), F(a[1]), true);
         }, true, 3},
        {"FMUL scales", {fmul(8, 4, reg(5)), fmul(9, 4, reg(5), {.scale = 3}), fmul(10, 4, reg(5), {.neg_b = true, .scale = 4, .sat = true})},
         [F](const u32* a, u32* o) {
             o[0] = fmul(F(a[0]), F(a[1]), 0, false);
             o[1] = fmul(F(a[0]), F(a[1]), 3, false);
             o[2] = fmul(F(a[0]), -F(a[1]), 4, true);
         }, true, 3, 1},
        {"FFMA", {ffma(8, 4, reg(5), 6), ffma(9, 4, reg(5), 6, {.neg_b = true, .neg_c = true, .sat = true})},
         [F](const u32* a, u32* o) {
             o[0] = ffma(F(a[0]), F(a[1]), F(a[2]), false);
             o[1] = ffma(F(a[0]), -F(a[1]), -F(a[2]), true);
         }, true, 2, 1},
        {"FMNMX returns the other operand for NaN", {fmnmx(8, 4, reg(5), masm::PT), fmnmx(9, 4, reg(5), !masm::PT, {.neg_a = true})},
         [F](const u32* a, u32* o) { o[0] = fmnmx(F(a[0]), F(a[1]), true); o[1] = fmnmx(-F(a[0]), F(a[1]), false); }, true, 2},
        {"FSETP every condition, FSET, FCMP",
         {fsetp(0, 1, FCmp::LT, 4, reg(5)), fsetp(2, 3, FCmp::NEU, 4, reg(5)), fsetp(4, 5, FCmp::NUM, 4, reg(5)),
          fsetp(6, 7, FCmp::GEU, 4, reg(5)), p2r(8, masm::RZ, imm(0x7F)),
          fset(9, FCmp::LE, 4, reg(5), {.bf = true}), fcmp(10, FCmp::GT, 4, reg(5), 6),
          fset(11, FCmp::NE, 4, reg(5))},
         [F](const u32* a, u32* o) {
             float x = F(a[0]), y = F(a[1]);
             bool p0 = fcmp(1, x, y), p2 = fcmp(13, x, y), p4 = fcmp(7, x, y), p6 = fcmp(14, x, y);
             o[0] = u32(p0) | u32(!p0) << 1 | u32(p2) << 2 | u32(!p2) << 3 | u32(p4) << 4 | u32(!p4) << 5 | u32(p6) << 6;
             o[1] = set_value(fcmp(3, x, y), true);
             o[2] = fcmp_sel(4, a[0], a[1], a[2]);
             o[3] = set_value(fcmp(5, x, y), false);
         }, true, 4, ~0u},
        {"F2I saturating conversions",
         {f2i(8, reg(4), {.dst_signed = true}), f2i(9, reg(4), {.round = Round::Floor}),
          f2i(10, reg(4), {.dst = ISize::B16, .dst_signed = true, .round = Round::Ceil}),
          f2i(11, reg(4), {.dst = ISize::B16, .round = Round::Trunc})},
         [F](const u32* a, u32* o) {
             float v = F(a[0]);
             o[0] = f2i(v, 0, 2, true);
             o[1] = f2i(v, 1, 2, false);
             o[2] = f2i(v, 2, 1, true);
             o[3] = f2i(v, 3, 1, false);
         }, true, 4, ~0u, [](const u32* a) { return std::isnan(ref_alu::f32(a[0])); }},
        {"I2F / F2F to half and back",
         {i2f(8, reg(4), {.src = ISize::B16, .src_signed = true, .byte_sel = 2}), i2f(9, reg(4), {.src = ISize::B8, .byte_sel = 1, .abs_b = true, .neg_b = true}),
          f2f(10, reg(4), {.dst = ISize::B16}), f2f(11, reg(4), {.round = Round::Floor, .round_int = true, .sat = true})},
         [F](const u32* a, u32* o) {
             o[0] = i2f(a[0], 1, true, 2, false, false, 2);
             o[1] = i2f(a[0], 0, false, 1, true, true, 2);
             o[2] = f2f(F(a[0]), false, 0, 1, false);
             o[3] = f2f(F(a[0]), true, 1, 2, true);
         }, true, 4, 0, [](const u32* a) { return std::isnan(ref_alu::f32(a[0])); }},
    };
    u32 seed = 100;
    // A NaN into a float-to-integer or float-to-half conversion is left to the device.
    for (const DiffCase& c : cases) run_diff(c, seed++);
}

TEST(MaxwellAluDiff, TranscendentalsWithinTolerance) {
    if (!device_or_skip()) GTEST_SKIP();
    std::mt19937 rng(7);
    std::vector<u32> in(kLanes * 4);
    for (u32 l = 0; l < kLanes; l++) {
        std::uniform_real_distribution<float> ang(-6.0f, 6.0f), pos(0.01f, 1000.0f);
        in[l * 4] = ref_alu::bits(ang(rng));
        in[l * 4 + 1] = ref_alu::bits(pos(rng));
    }
    std::string err;
    std::vector<u32> got = run_lanes({mufu(8, 4, Mufu::Sin), mufu(9, 4, Mufu::Ex2), mufu(10, 5, Mufu::Rsq), mufu(11, 5, Mufu::Lg2, {.neg_a = false})},
                                     in, &err);
    ASSERT_TRUE(err.empty()) << err;
    for (u32 l = 0; l < kLanes; l++) {
        float a = f32(in[l * 4]), b = f32(in[l * 4 + 1]);
        EXPECT_NEAR(f32(got[l * 4]), ref_alu::mufu(1, a), 1e-3f) << l;
        EXPECT_NEAR(f32(got[l * 4 + 1]), ref_alu::mufu(2, a), std::fabs(ref_alu::mufu(2, a)) * 1e-5f) << l;
        EXPECT_NEAR(f32(got[l * 4 + 2]), ref_alu::mufu(5, b), ref_alu::mufu(5, b) * 1e-5f) << l;
        EXPECT_NEAR(f32(got[l * 4 + 3]), ref_alu::mufu(3, b), 1e-4f) << l;
    }
}

}  // namespace
