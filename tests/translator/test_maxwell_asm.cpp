// The test assembler: words checked against encodings written out by hand from the instruction
// tables, field positions checked one named field at a time, and program layout (scheduling
// words, labels, headers, constant data) checked on the bytes handed to the translator.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/translator/asm/maxwell_asm.h"

using namespace masm;

namespace {

// Copies the four bytes with memcpy, so the offset needs no alignment and no pointer cast breaks
// aliasing rules. The value comes out in the host's byte order. Nothing checks the range: byte + 4
// must not pass the end of img.bytes.
u32 word32_at(const Image& img, size_t byte) {
    u32 v;
    std::memcpy(&v, img.bytes.data() + byte, 4);
    return v;
}
// Same contract as word32_at with eight bytes. The offset counts from the start of the image,
// header included, whereas insn_at adds code_offset first and so takes a program counter.
u64 word64_at(const Image& img, size_t byte) {
    u64 v;
    std::memcpy(&v, img.bytes.data() + byte, 8);
    return v;
}
// The instruction at pc of a stage image.
u64 insn_at(const Image& img, u32 pc) { return word64_at(img, img.code_offset + pc); }

}  // namespace

// Compares whole 64-bit words, so a stray bit anywhere fails the row. In FADD R0, R1, R2 the low
// digits 270100 read, from the right, as destination 0 in bits 0-7, source 1 in bits 8-15, guard 7
// in bits 16-19 and register 2 from bit 20. In IADD with -1, nineteen one bits fill 20-38 and the
// sign raises the top half from 0x3810 to 0x3910.
TEST(MaxwellAsm, EncodingsMatchHandWrittenWords) {
    struct Case {
        const char* what;
        Word got, want;
    };
    // Each expected word is opcode | fields | guard PT (7 << 16), assembled by hand.
    const Case cases[] = {
        {"FADD R0, R1, R2", fadd(0, 1, reg(2)), 0x5C58000000270100ull},
        {"FADD R3, -R4, c[2][0x10]", fadd(3, 4, cbuf(2, 0x10), {.neg_a = true}), 0x4C59000800470403ull},
        {"FMUL R0, R0, 1.0", fmul(0, 0, fimm(1.0f)), 0x3868003F80070000ull},
        {"IADD R5, R6, -1", iadd(5, 6, imm(-1)), 0x3910007FFFF70605ull},
        {"EXIT", exit_(), 0xE30000000007000Full},
        {"BRA self", bra_rel(-8), 0xE2400FFFFF87000Full},
        {"MOV32I R0, 0x3f800000", mov32i(0, 0x3F800000), 0x0103F80000070000ull},
        {"ISETP.LT.AND P0, PT, R1, R2, PT (signed)", isetp(0, 7, ICmp::LT, true, 1, reg(2)), 0x5B63038000270107ull},
        {"LDG.E R0, [R2+0x10]", ldg(0, 2, 0x10, MemSize::B32, true), 0xEED4200001070200ull},
        {"STG.E [R2], R3", stg(3, 2, 0, MemSize::B32, true), 0xEEDC200000070203ull},
        {"XMAD R0, R1, R2, R3", xmad(0, 1, reg(2), 3), 0x5B00018000270100ull},
        {"S2R R0, SR_TID.X", s2r(0, SR_TID_X), 0xF0C8000002170000ull},
        {"LOP3 R0, R1, R2, R3, 0xF0", lop3(0, 1, reg(2), 3, 0xF0), 0x5BE0018F00270100ull},
        {"@!P1 IADD R0, R1, R2", guarded(iadd(0, 1, reg(2)), !P(1)), 0x5C10000000290100ull},
        {"IPA R0, a[0x84], RZ (pass)", ipa(0, 0x84, IpaMode::Pass), 0xE00000084FF7FF00ull},
        {"FFMA R0, R1, c[1][0x8], R3 (RCB)", ffma_rcb(0, 1, 3, CbRef{1, 8}), 0x5180018400270100ull},
        {"LDC R0, c[1][R2+0x100]", ldc(0, 2, 1, 0x100), 0xEF94001010070200ull},
        {"MOV R0, c[0][0x4]", mov(0, cbuf(0, 4)), 0x4C98000000170000ull},
        {"SYNC", sync_(), 0xF0F800000007000Full},
        {"BRX R3 + 0", brx_rel(3, 0), 0xE250000000070300ull},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
    // wrong encoding. The hex manipulator affects only this failure message.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << std::hex << "\n got 0x" << c.got << "\nwant 0x" << c.want;
}

// Every named field lands on the bits the tables give: the word with the field set differs from
// the plain word in exactly that field.
TEST(MaxwellAsm, NamedFieldsLandOnTheirBits) {
    struct Case {
        const char* what;
        Word plain, with;
        // The field covers width bits upward from bit lo. Where a row changes two neighbouring
        // settings, one wide field spans both and the gap between them, which must then stay
        // unchanged.
        int lo, width;
        // Holds the XOR of the two field contents, not the new content, so it depends on the
        // default in the plain word. For "fmnmx predicate", PT is 7 and !P(0) is 8, giving 0xF.
        // For "lop predicate", pd goes from 7 to 2 and pmode from 0 to 3, giving 5 << 4 | 3.
        u64 value;
    };
    // A register operand selects the register form. Rows marked (CB) pass cbuf(0, 0) instead,
    // because the same option can sit elsewhere there: psl of xmad is bit 36 in the register form
    // and bit 55 in the constant-buffer form.
    const Src b = reg(2);
    const Case cases[] = {
        {"fadd abs a", fadd(0, 1, b), fadd(0, 1, b, {.abs_a = true}), 46, 1, 1},
        {"fadd neg b", fadd(0, 1, b), fadd(0, 1, b, {.neg_b = true}), 45, 1, 1},
        {"fadd abs b", fadd(0, 1, b), fadd(0, 1, b, {.abs_b = true}), 49, 1, 1},
        {"fadd sat", fadd(0, 1, b), fadd(0, 1, b, {.sat = true}), 50, 1, 1},
        {"fadd32i abs a", fadd32i(0, 1, 0), fadd32i(0, 1, 0, {.abs_a = true}), 54, 1, 1},
        {"fadd32i neg imm", fadd32i(0, 1, 0), fadd32i(0, 1, 0, {.neg_imm = true}), 53, 1, 1},
        {"fmul scale", fmul(0, 1, b), fmul(0, 1, b, {.scale = 5}), 41, 3, 5},
        {"fmul32i sat", fmul32i(0, 1, 0), fmul32i(0, 1, 0, true), 55, 1, 1},
        {"ffma neg c", ffma(0, 1, b, 3), ffma(0, 1, b, 3, {.neg_c = true}), 49, 1, 1},
        {"ffma32i neg c", ffma32i(0, 1, 0), ffma32i(0, 1, 0, {.neg_c = true}), 57, 1, 1},
        {"mufu function", mufu(0, 1, Mufu::Cos), mufu(0, 1, Mufu::Sqrt), 20, 4, 8},
        {"fmnmx predicate", fmnmx(0, 1, b, PT), fmnmx(0, 1, b, !P(0)), 39, 4, 0xF},
        {"fsetp abs a", fsetp(0, 7, FCmp::LT, 1, b), fsetp(0, 7, FCmp::LT, 1, b, {.abs_a = true}), 7, 1, 1},
        {"fsetp neg b", fsetp(0, 7, FCmp::LT, 1, b), fsetp(0, 7, FCmp::LT, 1, b, {.neg_b = true}), 6, 1, 1},
        {"fsetp combination", fsetp(0, 7, FCmp::LT, 1, b), fsetp(0, 7, FCmp::LT, 1, b, {.op = BoolOp::Xor}), 45, 2, 2},
        {"fset bf", fset(0, FCmp::LT, 1, b), fset(0, FCmp::LT, 1, b, {.bf = true}), 52, 1, 1},
        {"fset abs a", fset(0, FCmp::LT, 1, b), fset(0, FCmp::LT, 1, b, {.abs_a = true}), 54, 1, 1},
        {"iset bf", iset(0, ICmp::EQ, false, 1, b), iset(0, ICmp::EQ, false, 1, b, {.bf = true}), 44, 1, 1},
        {"f2i high half", f2i(0, b), f2i(0, b, {.src_high_half = true}), 41, 1, 1},
        {"f2i round", f2i(0, b), f2i(0, b, {.round = Round::Trunc}), 39, 2, 3},
        {"f2i dst signed", f2i(0, b), f2i(0, b, {.dst_signed = true}), 12, 1, 1},
        {"i2f src signed", i2f(0, b), i2f(0, b, {.src_signed = true}), 13, 1, 1},
        {"i2f byte select", i2f(0, b), i2f(0, b, {.byte_sel = 3}), 41, 2, 3},
        {"f2f round to integer", f2f(0, b), f2f(0, b, {.round_int = true}), 42, 1, 1},
        {"i2i cc", i2i(0, b), i2i(0, b, {.cc = true}), 47, 1, 1},
        {"iadd x", iadd(0, 1, b), iadd(0, 1, b, {.x = true}), 43, 1, 1},
        {"iadd neg a", iadd(0, 1, b), iadd(0, 1, b, {.neg_a = true}), 49, 1, 1},
        {"iadd32i cc", iadd32i(0, 1, 0), iadd32i(0, 1, 0, {.cc = true}), 52, 1, 1},
        {"iadd32i x", iadd32i(0, 1, 0), iadd32i(0, 1, 0, {.x = true}), 53, 1, 1},
        {"iadd3 neg a", iadd3(0, 1, b, 3), iadd3(0, 1, b, 3, {.neg_a = true}), 51, 1, 1},
        {"iadd3 x", iadd3(0, 1, b, 3), iadd3(0, 1, b, 3, {.x = true}), 48, 1, 1},
        {"iscadd shift", iscadd(0, 1, b, 0), iscadd(0, 1, b, 31), 39, 5, 31},
        {"iscadd32i shift", iscadd32i(0, 1, 0, 0), iscadd32i(0, 1, 0, 17), 53, 5, 17},
        {"imul high", imul(0, 1, b), imul(0, 1, b, {.high = true}), 39, 1, 1},
        {"imnmx signed", imnmx(0, 1, b, PT), imnmx(0, 1, b, PT, true), 48, 1, 1},
        {"xmad psl (R)", xmad(0, 1, b, 3), xmad(0, 1, b, 3, {.psl = true}), 36, 1, 1},
        {"xmad psl (CB)", xmad(0, 1, cbuf(0, 0), 3), xmad(0, 1, cbuf(0, 0), 3, {.psl = true}), 55, 1, 1},
        {"xmad mrg (CB)", xmad(0, 1, cbuf(0, 0), 3), xmad(0, 1, cbuf(0, 0), 3, {.mrg = true}), 56, 1, 1},
        {"xmad b hi (CB)", xmad(0, 1, cbuf(0, 0), 3), xmad(0, 1, cbuf(0, 0), 3, {.b_hi = true}), 52, 1, 1},
        {"xmad mode (R)", xmad(0, 1, b, 3), xmad(0, 1, b, 3, {.mode = XmadMode::CBcc}), 50, 3, 4},
        {"xmad a hi", xmad(0, 1, b, 3), xmad(0, 1, b, 3, {.a_hi = true}), 53, 1, 1},
        {"shl wrap", shl(0, 1, b), shl(0, 1, b, true), 39, 1, 1},
        {"lop predicate", lop(0, LogicOp::And, 1, b), lop(0, LogicOp::And, 1, b, {.pd = 2, .pmode = LopPred::NZ}), 44, 7, (7 ^ 2) << 4 | 3},
        {"lop32i invert imm", lop32i(0, LogicOp::And, 1, 0), lop32i(0, LogicOp::And, 1, 0, {.inv_imm = true}), 56, 1, 1},
        {"lop3 table (CB)", lop3(0, 1, cbuf(0, 0), 3, 0), lop3(0, 1, cbuf(0, 0), 3, 0x96), 48, 8, 0x96},
        {"bfe reverse", bfe(0, 1, b), bfe(0, 1, b, {.brev = true}), 40, 1, 1},
        {"popc invert", popc(0, b), popc(0, b, true), 40, 1, 1},
        {"prmt mode", prmt(0, 1, b, 3), prmt(0, 1, b, 3, 7), 48, 4, 7},
        {"shf wide + arith", shf_r(0, 1, b, 3), shf_r(0, 1, b, 3, {.wide = true, .arith = true}), 37, 2, 3},
        {"shf mask", shf_l(0, 1, b, 3), shf_l(0, 1, b, 3, {.mask = true}), 50, 1, 1},
        {"psetp second predicate", psetp(0, 7, PT, BoolOp::And, P(0)), psetp(0, 7, PT, BoolOp::And, !P(3)), 29, 4, 0xB},
        {"pset first combination", pset(0, PT, BoolOp::And, PT), pset(0, PT, BoolOp::Or, PT), 24, 2, 1},
        {"csetp test", csetp(0, 7, 0), csetp(0, 7, 14), 8, 5, 14},
        {"r2p byte", r2p(1, b), r2p(1, b, 2), 41, 2, 2},
        {"ipa mode + sat", ipa(0, 0x80, IpaMode::Pass), ipa(0, 0x80, IpaMode::Constant, RZ, {.sat = true}), 51, 5, 0b10001},
        {"ald count", ald(0, 0x80), ald(0, 0x80, 4), 47, 2, 3},
        {"ldc size", ldc(0, RZ, 1, 0), ldc(0, RZ, 1, 0, MemSize::B64), 48, 3, 4 ^ 5},
        {"stl size", stl(0, RZ, 0, MemSize::U8), stl(0, RZ, 0, MemSize::B128), 48, 3, 6},
        {"shfl mode + pd", shfl(0, 1, reg(2), ShflMode::Idx), shfl(0, 1, reg(2), ShflMode::Bfly, 3), 30, 21, (7u ^ 3u) << 18 | 3},
        {"txq mask", txq(0, RZ, 5, 1, 0), txq(0, RZ, 5, 1, 0b1010), 31, 4, 0b1010},
        {"kil condition test", kil(0), kil(CC_T), 0, 5, CC_T},
    };
    for (const Case& c : cases) {
        // The ull suffix matters: lo goes up to 57, so a 32-bit one would be shifted out of range.
        // The width must stay below 64 for the same reason; the widest row uses 21.
        const u64 mask = ((1ull << c.width) - 1) << c.lo;
        // Clears the field in both words and compares the rest, which catches an option that also
        // disturbs an opcode bit or another operand.
        EXPECT_EQ(c.plain & ~mask, c.with & ~mask) << c.what << ": bits outside the field changed";
        // XOR leaves ones just where the two words differ. An option that changes nothing yields
        // 0, which fails because the rows expect a nonzero difference.
        EXPECT_EQ(((c.plain ^ c.with) >> c.lo) & ((1ull << c.width) - 1), c.value) << c.what;
    }
}

// The classification keys: bits 48-63 of each form, as the decoding order tests them.
TEST(MaxwellAsm, FormsCarryTheirOpcodes) {
    struct Case {
        const char* what;
        Word w;
        u16 mask, value;
    };
    const Case cases[] = {
        {"FADD R", fadd(0, 1, reg(2)), 0xFFF8, 0x5C58},
        {"FADD CB", fadd(0, 1, cbuf(0, 0)), 0xFFF8, 0x4C58},
        {"FADD I negative", fadd(0, 1, imm(-4)), 0xFEF8, 0x3858},
        {"FFMA CB", ffma(0, 1, cbuf(0, 0), 3), 0xFF80, 0x4980},
        {"FFMA R", ffma(0, 1, reg(2), 3), 0xFF80, 0x5980},
        {"FFMA I", ffma(0, 1, imm(1), 3), 0xFE80, 0x3280},
        {"FSET R", fset(0, FCmp::GT, 1, reg(2)), 0xFF00, 0x5800},
        {"FSET CB", fset(0, FCmp::GT, 1, cbuf(0, 0)), 0xFE00, 0x4800},
        {"FSET I", fset(0, FCmp::GT, 1, imm(1)), 0xFE00, 0x3000},
        {"FSETP CB", fsetp(0, 7, FCmp::GT, 1, cbuf(0, 0)), 0xFFF0, 0x4BB0},
        {"FCMP RCB", fcmp_rcb(0, FCmp::GT, 1, 2, CbRef{0, 0}), 0xFFF0, 0x53A0},
        {"ICMP RCB", icmp_rcb(0, ICmp::GT, true, 1, 2, CbRef{0, 0}), 0xFFF0, 0x5340},
        {"BFI RCB", bfi_rcb(0, 1, 2, CbRef{0, 0}), 0xFFF8, 0x53F0},
        {"BFI R", bfi(0, 1, reg(2), 3), 0xFFF8, 0x5BF0},
        {"SHF.L R", shf_l(0, 1, reg(2), 3), 0xFFF8, 0x5BF8},
        {"SHF.R I", shf_r(0, 1, imm(4), 3), 0xFEF8, 0x38F8},
        {"XMAD I", xmad(0, 1, imm(0x1234), 3), 0xFEC0, 0x3600},
        {"XMAD CB", xmad(0, 1, cbuf(0, 0), 3), 0xFE00, 0x4E00},
        {"XMAD RCB", xmad_rcb(0, 1, 2, CbRef{0, 0}), 0xFF80, 0x5100},
        {"LOP3 CB", lop3(0, 1, cbuf(0, 0), 3, 0xFF), 0xFE00, 0x0200},
        {"LOP3 I", lop3(0, 1, imm(-1), 3, 0xFF), 0xFC00, 0x3C00},
        {"IADD32I", iadd32i(0, 1, 5, {.neg_a = true}), 0xFE00, 0x1C00},
        {"IMUL32I", imul32i(0, 1, 5), 0xFF00, 0x1F00},
        {"FMUL32I", fmul32i(0, 1, 5), 0xFF00, 0x1E00},
        {"FADD32I", fadd32i(0, 1, 5), 0xFC00, 0x0800},
        {"FFMA32I", ffma32i(0, 1, 5), 0xFC00, 0x0C00},
        {"LOP32I", lop32i(0, LogicOp::Xor, 1, 5), 0xFC00, 0x0400},
        {"ISCADD32I", iscadd32i(0, 1, 5, 2), 0xFC00, 0x1400},
        {"IPA", ipa(0, 0x80, IpaMode::Pass), 0xFF00, 0xE000},
        {"LDG", ldg(0, 1, 0), 0xFFF8, 0xEED0},
        {"STG", stg(0, 1, 0), 0xFFF8, 0xEED8},
        {"LDL", ldl(0, 1, 0), 0xFFF8, 0xEF40},
        {"STL", stl(0, 1, 0), 0xFFF8, 0xEF50},
        {"ALD", ald(0, 0x80), 0xFFF8, 0xEFD8},
        {"AST", ast(0, 0x80), 0xFFF8, 0xEFF0},
        {"SSY", ssy_rel(0), 0xFFF0, 0xE290},
        {"PBK", pbk_rel(0), 0xFFF0, 0xE2A0},
        {"PCNT", pcnt_rel(0), 0xFFF0, 0xE2B0},
        {"BRK", brk(), 0xFFF0, 0xE340},
        {"CONT", cont(), 0xFFF0, 0xE350},
        {"KIL", kil(), 0xFFF0, 0xE330},
        {"BAR", bar(), 0xFFF8, 0xF0A8},
        {"MEMBAR", membar(), 0xFFF8, 0xEF98},
        {"DEPBAR", depbar(), 0xFFF8, 0xF0F0},
        {"NOP", nop(), 0xFFF8, 0x50B0},
        {"VOTE.VTG", vote_vtg(), 0xFFF8, 0x50E0},
        {"FSWZADD", fswzadd(0, 1, 2, 0x1B), 0xFFF8, 0x50F8},
        {"PSET", pset(0, PT, BoolOp::And, PT), 0xFFF8, 0x5088},
        {"PSETP", psetp(0, 7, PT, BoolOp::And, PT), 0xFFF8, 0x5090},
        {"CSETP", csetp(0, 7, 1), 0xFFF8, 0x50A0},
        {"CSET", cset(0, 1), 0xFFF8, 0x5098},
        {"P2R", p2r(0, 1, imm(0x7F)), 0xFEF8, 0x38E8},
        {"R2P", r2p(1, reg(2)), 0xFFF8, 0x5CF0},
        {"TXQ", txq(0, RZ, 0x1FFF, 1, 1), 0xFFF8, 0xDF48},
    };
    // Shifting by 48 brings the top sixteen bits down, so bit 56 of the instruction is bit 8 of
    // the mask and bit 48 is bit 0.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<u16>(c.w >> 48) & c.mask, c.value) << c.what << std::hex << " 0x" << c.w;
}

// Checks how operands are split and scaled, mostly at the ends of their ranges, where a field one
// bit too narrow or a lost sign would show.
TEST(MaxwellAsm, OperandFields) {
    // A 20-bit immediate keeps its low 19 bits at 20-38 and its sign at bit 56.
    const Word n = iadd(0, 0, imm(-0x40000));
    // In 20 bits, -0x40000 is 0xC0000. Its low nineteen bits are 0x40000, and the remaining top
    // bit is the sign checked next.
    EXPECT_EQ(field(n, 20, 19), 0x40000u);
    EXPECT_EQ(field(n, 56, 1), 1u);
    // 0x7FFFF is the largest positive immediate: it sets all nineteen low bits and must not carry
    // into the sign.
    EXPECT_EQ(field(iadd(0, 0, imm(0x7FFFF)), 56, 1), 0u);
    // Floating-point immediates are the top 20 bits of the binary32 value.
    EXPECT_EQ(field(fadd(0, 0, fimm(-2.5f)), 20, 19) | (field(fadd(0, 0, fimm(-2.5f)), 56, 1) << 19), 0xC0200u);
    // Constant-buffer forms: word offset at 20-33, buffer at 34-38.
    const Word c = fmul(0, 0, cbuf(17, 0xFFFC));
    // Byte offset 0xFFFC divided by 4 is 0x3FFF, which fills the fourteen bits exactly. The buffer
    // number starts at the very next bit, so storing bytes instead of words would spill into it.
    EXPECT_EQ(field(c, 20, 14), 0x3FFFu);
    EXPECT_EQ(field(c, 34, 5), 17u);
    // Memory offsets are 24-bit signed.
    EXPECT_EQ(field(ldl(0, RZ, -4, MemSize::B64), 20, 24), 0xFFFFFCu);
    // The lowest offset that fits, with only the sign bit of the field set. Its positive
    // counterpart, 1 << 23, is refused in the next test.
    EXPECT_EQ(field(stg(0, 1, -0x800000), 20, 24), 0x800000u);
    // A guard replaces PT.
    EXPECT_EQ(field(guarded(nop(), P(6)), 16, 4), 6u);
    // The guard has four bits: the predicate number in the low three and negation in the fourth,
    // so !PT is 8 | 7 = 15.
    EXPECT_EQ(field(guarded(nop(), !PT), 16, 4), 15u);
}

// Most values here are one step beyond a limit, so a range check that is off by one fails. The
// assembler has to throw, because a value cut to its field would still give a valid-looking word
// for a different instruction.
TEST(MaxwellAsm, RefusesValuesThatDoNotFit) {
    // Twenty signed bits hold -0x80000 to 0x7FFFF. This is one above that range, and the next line
    // is one below it.
    EXPECT_THROW(imm(1 << 19), std::invalid_argument);
    EXPECT_THROW(imm(-(1 << 19) - 1), std::invalid_argument);
    // 1.1f is 0x3F8CCCCD, and the low twelve bits, 0xCCD, have no place in the immediate.
    EXPECT_THROW(fimm(1.1f), std::invalid_argument);  // needs more than 20 bits
    // Offset 6 is not a multiple of four, so it has no word offset. The next line asks for buffer
    // 32, one past what five bits hold.
    EXPECT_THROW(fadd(0, 0, cbuf(0, 6)), std::invalid_argument);
    EXPECT_THROW(fadd(0, 0, cbuf(32, 0)), std::invalid_argument);
    EXPECT_THROW(fmul(0, 0, reg(1), {.scale = 8}), std::invalid_argument);
    // Unlike the cbuf operand, ldc stores a byte offset from bit 20, with the buffer number from
    // bit 36. 0x10000 needs a seventeenth bit and would run into that number.
    EXPECT_THROW(ldc(0, RZ, 1, 0x10000), std::invalid_argument);
    EXPECT_THROW(ldg(0, 1, 1 << 23), std::invalid_argument);
    EXPECT_THROW(ald(0, 0x400), std::invalid_argument);
    // The two-bit field stores the count minus one, as "ald count" shows with 4 giving 3, so five
    // does not fit.
    EXPECT_THROW(ald(0, 0x80, 5), std::invalid_argument);
    EXPECT_THROW(xmad(0, 1, imm(0x10000), 3), std::invalid_argument);
    // CBcc is 4 and needs the three mode bits at 50-52 of the register form. In the
    // constant-buffer form bit 52 already selects the high half of b, so this mode is refused.
    EXPECT_THROW(xmad(0, 1, cbuf(0, 0), 3, {.mode = XmadMode::CBcc}), std::invalid_argument);
    EXPECT_THROW(shf_l(0, 1, imm(64), 3), std::invalid_argument);
    EXPECT_THROW(shfl(0, 1, imm(32), ShflMode::Idx), std::invalid_argument);
    EXPECT_THROW(bra_rel(1 << 23), std::invalid_argument);
    Program p;
    // A branch to an unbound label is accepted, since forward branches need that. Only finish()
    // can tell that the label was never bound, so the exception is expected there and not from
    // bra().
    Label never = p.label();
    p.bra(never);
    EXPECT_THROW(p.finish(), std::invalid_argument);
}

// Traces one program across several groups of four words, each a scheduling word followed by three
// instructions. The exact program counters below depend on the order and number of the calls, so
// adding an instruction shifts the later ones.
TEST(MaxwellAsm, ScheduleWordsAndLabels) {
    Program p;
    // Word 0 is a scheduling word, so the first instruction slot is at 8 even before anything is
    // emitted.
    EXPECT_EQ(p.here(), 8u);
    Label back = p.bound_here();  // pc 8
    Label fwd = p.label();
    Label mid = p.label();
    EXPECT_EQ(p.op(nop()), 8u);
    EXPECT_EQ(p.op(nop()), 16u);
    // This fills the third and last slot of the first group. fwd is still unbound, so its offset
    // can only be filled in later. The next slot, 32, is a scheduling word.
    EXPECT_EQ(p.bra(fwd, P(0)), 24u);
    p.bind(mid);  // the next slot is a scheduling word: the label lands after it
    EXPECT_EQ(p.here(), 40u);
    EXPECT_EQ(p.bra(back), 40u);
    EXPECT_EQ(p.ssy(mid), 48u);
    for (int i = 0; i < 5; ++i) p.op(nop());
    p.bind(fwd);
    // Must be read before the EXIT is emitted, because here() gives the slot of the next
    // instruction.
    const u32 fwd_pc = p.here();
    p.op(exit_());
    const Image img = p.finish();

    EXPECT_EQ(img.labels.at(back.id), 8u);
    EXPECT_EQ(img.labels.at(mid.id), 40u);
    EXPECT_EQ(img.labels.at(fwd.id), fwd_pc);
    EXPECT_EQ(fwd_pc, 112u);  // NOPs at 56, 72, 80, 88, 104 (64 and 96 are scheduling words)
    // A branch offset counts from the end of the instruction: the target is pc + 8 + offset. Here
    // 24 + 8 + 80 = 112. For the backward branch, 40 + 8 - 40 = 8.
    EXPECT_EQ(rel_target(insn_at(img, 24), 24), fwd_pc);
    EXPECT_EQ(field(insn_at(img, 24), 16, 4), 0u);  // the guard P0 survived the fix-up
    EXPECT_EQ(rel_target(insn_at(img, 40), 40), 8);  // backward
    EXPECT_EQ(rel_target(insn_at(img, 48), 48), 40);
    EXPECT_EQ(insn_at(img, 40), 0xE2400FFFFD87000Full);  // offset -40 by hand

    // Every fourth word is the scheduling word, and the program ends with the self-branch.
    const size_t n = (img.size - img.code_offset) / 8;
    ASSERT_EQ(img.size, 0x10000u);  // no constant data: the size argument the caller passes
    size_t last = 0;
    // The index counts from the start of the image, not from code_offset, so this loop relies on a
    // program with no header in front.
    for (size_t i = 0; i < n; ++i) {
        const u64 w = word64_at(img, i * 8);
        // Zero marks the end of the emitted code. Without the break, the zero fill after it would
        // fail the scheduling-word check.
        if (w == 0) break;
        last = i;
        if (i % 4 == 0) EXPECT_EQ(w, SCHED_DEFAULT) << "word " << i;
        else EXPECT_NE(w, SCHED_DEFAULT) << "word " << i;
    }
    EXPECT_EQ((last + 1) % 4, 0u);  // padded to a whole group
    // finish() appended this branch after the EXIT at 112. Its target is 120 + 8 - 8 = 120, the
    // branch itself. It takes the last slot of its group, so here last is 15 and no padding is
    // needed.
    EXPECT_EQ(insn_at(img, 120), bra_rel(-8));
    EXPECT_EQ(word64_at(img, (last + 1) * 8), 0u);
}

TEST(MaxwellAsm, HeadersAndConstantData) {
    {
        // Each header field gets its own value, so two swapped fields would show up in the byte
        // checks below.
        Program g(Program::Kind::Graphics, GraphicsHeader{.local_mem_low = 0x100, .local_mem_high = 0x40,
                                                          .output_mask = 0xF, .writes_depth = true});
        g.op(exit_());
        const Image img = g.finish();
        EXPECT_EQ(img.code_offset, 128u);
        EXPECT_EQ(word32_at(img, 52), 0x100u);
        EXPECT_EQ(word32_at(img, 56), 0x40u);
        EXPECT_EQ(word32_at(img, 120), 0xFu);
        // writes_depth appears as bit 1 of this word, hence 2 and not 1.
        EXPECT_EQ(word32_at(img, 124), 2u);
        EXPECT_EQ(word64_at(img, 128), SCHED_DEFAULT);
        // Program counters start after the header: pc 8 is byte 136 of the image, right behind the
        // scheduling word at 128.
        EXPECT_EQ(insn_at(img, 8), exit_());
        EXPECT_EQ(img.size, 0x10000u);
    }
    {
        Program c(Program::Kind::ComputeHeader);
        c.op(exit_());
        // Both calls return byte offsets into the constant data, not indices. The two words take
        // bytes 0-7, so the float added next starts at 8.
        const u32 k = c.const_words({0x11111111, 0x22222222});
        const u32 f = c.const_float(0.5f);
        const Image img = c.finish();
        EXPECT_EQ(word32_at(img, 0), 0x12345679u);
        EXPECT_EQ(img.code_offset, 256u);
        // The size includes the header: 256 + 32 = 288. Constant data begins at that byte, which
        // is why the reads below start from img.size.
        EXPECT_EQ(img.size, 256u + 4 * 8);  // one group: scheduling word, EXIT, self-branch, NOP
        EXPECT_GT(img.size, 256u);          // so the header is recognised
        EXPECT_EQ(k, 0u);
        EXPECT_EQ(f, 8u);
        // ASSERT stops the test here, because the reads below would run past the end of the bytes
        // if the constants were missing.
        ASSERT_EQ(img.const_size(), 12u);
        EXPECT_EQ(word32_at(img, img.size + 4), 0x22222222u);
        EXPECT_EQ(word32_at(img, img.size + 8), 0x3F000000u);
        EXPECT_EQ(img.bytes.size(), img.size + 12u);
    }
}

TEST(MaxwellAsm, JumpTableEntriesReachTheirTargets) {
    Program p;
    Label brx_at = p.label(), a = p.label(), b = p.label(), c = p.label();
    // Entries are relative to the BRX, whose label is not bound yet, so they cannot be computed at
    // this point. The 0x10 must equal the immediate given to brx() below, or each target is off by
    // the difference. The order b, a, c differs from the code order, so entries written in code
    // order would fail.
    const u32 table = p.jump_table(brx_at, {b, a, c}, 0x10);
    p.op(ldc(0, 1, 1, table));
    // Must directly precede brx(), so that the label and the returned brx_pc name the same
    // instruction.
    p.bind(brx_at);
    const u32 brx_pc = p.brx(0, 0x10);
    p.bind(a);
    p.op(exit_());
    p.bind(b);
    p.op(exit_());
    p.bind(c);
    p.op(exit_());
    const Image img = p.finish();
    // Three entries of four bytes each; the loop below reads exactly these twelve bytes.
    ASSERT_EQ(img.const_size(), 12u);
    const Label order[] = {b, a, c};
    for (int k = 0; k < 3; ++k) {
        // Entries are signed. LDC is at 8, BRX at 16, and a, b and c are at 24, 40 and 48. The
        // base is 16 + 8 + 0x10 = 40, so the entries for b, a and c are 0, -16 and 8.
        const i32 entry = static_cast<i32>(word32_at(img, img.size + 4 * k));
        // The sum is done in unsigned arithmetic, where a negative entry wraps around to the right
        // address: 40 plus -16 gives 24.
        EXPECT_EQ(brx_pc + 8 + 0x10 + entry, img.labels.at(order[k].id)) << k;
    }
    EXPECT_EQ(field(insn_at(img, brx_pc), 20, 24), 0x10u);
}
