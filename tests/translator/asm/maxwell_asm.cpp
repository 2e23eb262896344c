// Encoders of the Maxwell instruction words used by the translator tests; see maxwell_asm.h.
#include "tests/translator/asm/maxwell_asm.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace masm {

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("masm: " + what); }

// A word with its opcode bits (bits 48-63 as op16) and the guard PT.
Word base(u16 op16) {
    Word w = static_cast<Word>(op16) << 48;
    put(w, 16, 3, 7, "guard");
    return w;
}

// Opcodes given as bits 56-63 or 58-63 only.
Word base8(u8 top8) { return base(static_cast<u16>(top8) << 8); }
Word base6(u8 top6) { return base(static_cast<u16>(top6) << 10); }

void put_reg(Word& w, int lo, u8 r, const char* what) { put(w, lo, 8, r, what); }
void put_pred(Word& w, int lo, Pred p, int neg_bit, const char* what) {
    if (p.index > 7) bad(std::string(what) + ": predicate above 7");
    put(w, lo, 3, p.index, what);
    put(w, neg_bit, 1, p.neg, what);
}
void put_cb(Word& w, CbRef c) {
    if (c.offset % 4 != 0) bad("constant-buffer offset not a multiple of 4");
    put(w, 20, 14, c.offset / 4, "constant-buffer offset");
    put(w, 34, 5, c.index, "constant-buffer index");
}
void put_flag(Word& w, int bit, bool v, const char* what) { put(w, bit, 1, v ? 1 : 0, what); }

// The B operand of the R / CB / I forms: the opcode of the chosen form plus its field.
Word form(u16 op_r, u16 op_cb, u16 op_i, Src b) {
    switch (b.kind) {
    case Src::Reg: {
        Word w = base(op_r);
        put_reg(w, 20, b.reg, "Rb");
        return w;
    }
    case Src::Cbuf: {
        Word w = base(op_cb);
        put_cb(w, b.cb);
        return w;
    }
    case Src::Imm: {
        Word w = base(op_i);
        put(w, 20, 19, b.imm20 & 0x7FFFF, "immediate");
        put(w, 56, 1, (b.imm20 >> 19) & 1, "immediate sign");
        return w;
    }
    }
    bad("operand kind");
}
// The common case: the constant-buffer form is the register form with bit 60 clear.
Word form(u16 op_r, u16 op_i, Src b) { return form(op_r, static_cast<u16>(op_r & ~0x1000), op_i, b); }

Word rd_ra(Word w, u8 rd, u8 ra) {
    put_reg(w, 0, rd, "Rd");
    put_reg(w, 8, ra, "Ra");
    return w;
}

Word rel24(Word w, i32 offset) {
    if (offset < -(1 << 23) || offset >= (1 << 23)) bad("branch offset out of 24 bits");
    put(w, 20, 24, static_cast<u32>(offset) & 0xFFFFFF, "branch offset");
    return w;
}

u8 sz(ISize s) { return static_cast<u8>(s); }

}  // namespace

void put(Word& w, int lo, int width, u64 v, const char* what) {
    const u64 mask = width >= 64 ? ~0ull : ((1ull << width) - 1);
    if (v & ~mask) bad(std::string(what) + ": value " + std::to_string(v) + " does not fit " + std::to_string(width) + " bits");
    // A field landing on bits already set means two fields of one form overlap: a builder bug.
    if (w & (mask << lo) & ((v & mask) << lo)) bad(std::string(what) + ": bits already taken");
    w |= (v & mask) << lo;
}

u64 field(Word w, int lo, int width) { return (w >> lo) & (width >= 64 ? ~0ull : ((1ull << width) - 1)); }

Word guarded(Word w, Pred g) {
    if (g.index > 7) bad("guard predicate above 7");
    w &= ~(0xFull << 16);
    w |= static_cast<Word>(g.index) << 16;
    w |= static_cast<Word>(g.neg ? 1 : 0) << 19;
    return w;
}

Src reg(u8 r) { return Src{Src::Reg, r, {}, 0}; }
Src cbuf(u8 index, u32 byte_offset) { return Src{Src::Cbuf, RZ, CbRef{index, byte_offset}, 0}; }
Src imm(i32 v) {
    if (v < -(1 << 19) || v >= (1 << 19)) bad("immediate out of 20 bits");
    return Src{Src::Imm, RZ, {}, static_cast<u32>(v) & 0xFFFFF};
}
Src fimm(float f) {
    u32 u = std::bit_cast<u32>(f);
    if (u & 0xFFF) bad("float immediate needs more than its top 20 bits");
    return Src{Src::Imm, RZ, {}, u >> 12};
}
Src imm_bits(u32 bits) {
    if (bits > 0xFFFFF) bad("immediate pattern above 20 bits");
    return Src{Src::Imm, RZ, {}, bits};
}

// ---------------------------------------------------------------------------------------------
// Floating-point arithmetic.

Word rro(u8 rd, Src b, RroMods m) {
    Word w = rd_ra(form(0x5C90, 0x3890, b), rd, 0);
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    return w;
}

Word mufu(u8 rd, u8 ra, u8 function, MufuMods m) {
    Word w = rd_ra(base(0x5080), rd, ra);
    put(w, 20, 4, function, "mufu function");
    put_flag(w, 46, m.abs_a, "abs a");
    put_flag(w, 48, m.neg_a, "neg a");
    put_flag(w, 50, m.sat, "sat");
    return w;
}

Word fadd(u8 rd, u8 ra, Src b, FaddMods m) {
    Word w = rd_ra(form(0x5C58, 0x3858, b), rd, ra);
    put_flag(w, 46, m.abs_a, "abs a");
    put_flag(w, 48, m.neg_a, "neg a");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    put_flag(w, 50, m.sat, "sat");
    return w;
}

Word fadd32i(u8 rd, u8 ra, u32 imm32, Fadd32iMods m) {
    Word w = rd_ra(base6(0b000010), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    put_flag(w, 54, m.abs_a, "abs a");
    put_flag(w, 56, m.neg_a, "neg a");
    put_flag(w, 57, m.abs_imm, "abs imm");
    put_flag(w, 53, m.neg_imm, "neg imm");
    return w;
}

Word fmul(u8 rd, u8 ra, Src b, FmulMods m) {
    Word w = rd_ra(form(0x5C68, 0x3868, b), rd, ra);
    put_flag(w, 48, m.neg_b, "neg b");
    put(w, 41, 3, m.scale, "scale");
    put_flag(w, 50, m.sat, "sat");
    return w;
}

Word fmul32i(u8 rd, u8 ra, u32 imm32, bool sat) {
    Word w = rd_ra(base8(0x1E), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    put_flag(w, 55, sat, "sat");
    return w;
}

Word ffma(u8 rd, u8 ra, Src b, u8 rc, FfmaMods m) {
    Word w = rd_ra(form(0x5980, 0x4980, 0x3280, b), rd, ra);
    put_reg(w, 39, rc, "Rc");
    put_flag(w, 48, m.neg_b, "neg b");
    put_flag(w, 49, m.neg_c, "neg c");
    put_flag(w, 50, m.sat, "sat");
    return w;
}

Word ffma_rcb(u8 rd, u8 ra, u8 b_reg, CbRef c, FfmaMods m) {
    Word w = rd_ra(base(0x5180), rd, ra);
    put_cb(w, c);
    put_reg(w, 39, b_reg, "Rc (B)");
    put_flag(w, 48, m.neg_b, "neg b");
    put_flag(w, 49, m.neg_c, "neg c");
    put_flag(w, 50, m.sat, "sat");
    return w;
}

Word ffma32i(u8 rd_and_c, u8 ra, u32 imm32, Ffma32iMods m) {
    Word w = rd_ra(base6(0b000011), rd_and_c, ra);
    put(w, 20, 32, imm32, "imm32");
    put_flag(w, 56, m.neg_a, "neg a");
    put_flag(w, 57, m.neg_c, "neg c");
    put_flag(w, 55, m.sat, "sat");
    return w;
}

Word fmnmx(u8 rd, u8 ra, Src b, Pred pick_min, FmnmxMods m) {
    Word w = rd_ra(form(0x5C60, 0x3860, b), rd, ra);
    put_pred(w, 39, pick_min, 42, "min predicate");
    put_flag(w, 46, m.abs_a, "abs a");
    put_flag(w, 48, m.neg_a, "neg a");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    return w;
}

// ---------------------------------------------------------------------------------------------
// Comparisons and predicates.

namespace {
void put_pdst(Word& w, u8 pd, u8 pd2) {
    put(w, 3, 3, pd, "Pd");
    put(w, 0, 3, pd2, "Pd2");
}
void put_combine(Word& w, BoolOp op, Pred pp) {
    put(w, 45, 2, static_cast<u8>(op), "combination");
    put_pred(w, 39, pp, 42, "combined predicate");
}
}  // namespace

Word fsetp(u8 pd, u8 pd2, FCmp c, u8 ra, Src b, FsetpMods m) {
    Word w = form(0x5BB0, 0x36B0, b);
    put_reg(w, 8, ra, "Ra");
    put_pdst(w, pd, pd2);
    put(w, 48, 4, static_cast<u8>(c), "condition");
    put_flag(w, 7, m.abs_a, "abs a");
    put_flag(w, 43, m.neg_a, "neg a");
    put_flag(w, 44, m.abs_b, "abs b");
    put_flag(w, 6, m.neg_b, "neg b");
    put_combine(w, m.op, m.pp);
    return w;
}

Word fset(u8 rd, FCmp c, u8 ra, Src b, FsetMods m) {
    Word w = rd_ra(form(0x5800, 0x4800, 0x3000, b), rd, ra);
    put(w, 48, 4, static_cast<u8>(c), "condition");
    put_flag(w, 52, m.bf, "bf");
    put_flag(w, 54, m.abs_a, "abs a");
    put_flag(w, 43, m.neg_a, "neg a");
    put_flag(w, 44, m.abs_b, "abs b");
    put_flag(w, 53, m.neg_b, "neg b");
    put_combine(w, m.op, m.pp);
    return w;
}

Word fcmp(u8 rd, FCmp c, u8 ra, Src b, u8 rc) {
    Word w = rd_ra(form(0x5BA0, 0x36A0, b), rd, ra);
    put_reg(w, 39, rc, "Rc");
    put(w, 48, 4, static_cast<u8>(c), "condition");
    return w;
}

Word fcmp_rcb(u8 rd, FCmp c, u8 ra, u8 b_reg, CbRef third) {
    Word w = rd_ra(base(0x53A0), rd, ra);
    put_cb(w, third);
    put_reg(w, 39, b_reg, "Rc (B)");
    put(w, 48, 4, static_cast<u8>(c), "condition");
    return w;
}

Word isetp(u8 pd, u8 pd2, ICmp c, bool is_signed, u8 ra, Src b, IsetpMods m) {
    Word w = form(0x5B60, 0x3660, b);
    put_reg(w, 8, ra, "Ra");
    put_pdst(w, pd, pd2);
    put(w, 49, 3, static_cast<u8>(c), "condition");
    put_flag(w, 48, is_signed, "signed");
    put_combine(w, m.op, m.pp);
    return w;
}

Word iset(u8 rd, ICmp c, bool is_signed, u8 ra, Src b, IsetMods m) {
    Word w = rd_ra(form(0x5B50, 0x3650, b), rd, ra);
    put(w, 49, 3, static_cast<u8>(c), "condition");
    put_flag(w, 48, is_signed, "signed");
    put_flag(w, 44, m.bf, "bf");
    put_combine(w, m.op, m.pp);
    return w;
}

Word icmp(u8 rd, ICmp c, bool is_signed, u8 ra, Src b, u8 rc) {
    Word w = rd_ra(form(0x5B40, 0x3640, b), rd, ra);
    put_reg(w, 39, rc, "Rc");
    put(w, 49, 3, static_cast<u8>(c), "condition");
    put_flag(w, 48, is_signed, "signed");
    return w;
}

Word icmp_rcb(u8 rd, ICmp c, bool is_signed, u8 ra, u8 b_reg, CbRef third) {
    Word w = rd_ra(base(0x5340), rd, ra);
    put_cb(w, third);
    put_reg(w, 39, b_reg, "Rc (B)");
    put(w, 49, 3, static_cast<u8>(c), "condition");
    put_flag(w, 48, is_signed, "signed");
    return w;
}

Word csetp(u8 pd, u8 pd2, u8 test, IsetpMods m) {
    Word w = base(0x50A0);
    put_pdst(w, pd, pd2);
    put(w, 8, 5, test, "condition-code test");
    put_combine(w, m.op, m.pp);
    return w;
}

Word cset(u8 rd, u8 test) {
    Word w = base(0x5098);
    put_reg(w, 0, rd, "Rd");
    put(w, 8, 5, test, "condition-code test");
    return w;
}

Word psetp(u8 pd, u8 pd2, Pred a, BoolOp ab, Pred b, BoolOp op, Pred pp) {
    Word w = base(0x5090);
    put_pdst(w, pd, pd2);
    put_pred(w, 12, a, 15, "first predicate");
    put_pred(w, 29, b, 32, "second predicate");
    put(w, 24, 2, static_cast<u8>(ab), "first combination");
    put_combine(w, op, pp);
    return w;
}

Word pset(u8 rd, Pred a, BoolOp ab, Pred b, BoolOp op, Pred pp, bool bf) {
    Word w = base(0x5088);
    put_reg(w, 0, rd, "Rd");
    put_pred(w, 12, a, 15, "first predicate");
    put_pred(w, 29, b, 32, "second predicate");
    put(w, 24, 2, static_cast<u8>(ab), "first combination");
    put_combine(w, op, pp);
    put_flag(w, 44, bf, "bf");
    return w;
}

Word r2p(u8 ra, Src mask, u8 byte, bool cc) {
    Word w = rd_ra(form(0x5CF0, 0x38F0, mask), 0, ra);
    put(w, 41, 2, byte, "byte");
    put_flag(w, 40, cc, "cc");
    return w;
}

Word p2r(u8 rd, u8 ra, Src mask, u8 byte, bool cc) {
    Word w = rd_ra(form(0x5CE8, 0x38E8, mask), rd, ra);
    put(w, 41, 2, byte, "byte");
    put_flag(w, 40, cc, "cc");
    return w;
}

// ---------------------------------------------------------------------------------------------
// Conversions and moves. These have no Ra: bits 8-13 hold sizes and signedness.

Word f2i(u8 rd, Src b, F2iMods m) {
    Word w = form(0x5CB0, 0x38B0, b);
    put_reg(w, 0, rd, "Rd");
    put(w, 8, 2, sz(m.dst), "destination size");
    put(w, 10, 2, sz(m.src), "source size");
    put_flag(w, 12, m.dst_signed, "signed");
    put_flag(w, 41, m.src_high_half, "half select");
    put(w, 39, 2, static_cast<u8>(m.round), "rounding");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    return w;
}

Word i2f(u8 rd, Src b, I2fMods m) {
    Word w = form(0x5CB8, 0x38B8, b);
    put_reg(w, 0, rd, "Rd");
    put(w, 8, 2, sz(m.dst), "destination size");
    put(w, 10, 2, sz(m.src), "source size");
    put_flag(w, 13, m.src_signed, "signed");
    put(w, 41, 2, m.byte_sel, "byte select");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    return w;
}

Word f2f(u8 rd, Src b, F2fMods m) {
    Word w = form(0x5CA8, 0x38A8, b);
    put_reg(w, 0, rd, "Rd");
    put(w, 8, 2, sz(m.dst), "destination size");
    put(w, 10, 2, sz(m.src), "source size");
    put_flag(w, 41, m.src_high_half, "half select");
    put(w, 39, 2, static_cast<u8>(m.round), "rounding");
    put_flag(w, 42, m.round_int, "round to integer");
    put_flag(w, 50, m.sat, "sat");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    return w;
}

Word i2i(u8 rd, Src b, I2iMods m) {
    Word w = form(0x5CE0, 0x38E0, b);
    put_reg(w, 0, rd, "Rd");
    put(w, 8, 2, sz(m.dst), "destination size");
    put(w, 10, 2, sz(m.src), "source size");
    put_flag(w, 12, m.dst_signed, "destination signed");
    put_flag(w, 13, m.src_signed, "source signed");
    put(w, 41, 2, m.byte_sel, "byte select");
    put_flag(w, 49, m.abs_b, "abs b");
    put_flag(w, 45, m.neg_b, "neg b");
    put_flag(w, 50, m.sat, "sat");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

Word mov(u8 rd, Src b) {
    Word w = form(0x5C98, 0x3898, b);
    put_reg(w, 0, rd, "Rd");
    return w;
}

Word mov32i(u8 rd, u32 imm32) {
    Word w = base(0x0100);
    put_reg(w, 0, rd, "Rd");
    put(w, 20, 32, imm32, "imm32");
    return w;
}

Word sel(u8 rd, u8 ra, Src b, Pred pp) {
    Word w = rd_ra(form(0x5CA0, 0x38A0, b), rd, ra);
    put_pred(w, 39, pp, 42, "select predicate");
    return w;
}

// ---------------------------------------------------------------------------------------------
// Integer arithmetic.

Word iadd(u8 rd, u8 ra, Src b, IaddMods m) {
    Word w = rd_ra(form(0x5C10, 0x3810, b), rd, ra);
    put_flag(w, 49, m.neg_a, "neg a");
    put_flag(w, 48, m.neg_b, "neg b");
    put_flag(w, 43, m.x, "x");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

Word iadd32i(u8 rd, u8 ra, u32 imm32, Iadd32iMods m) {
    Word w = rd_ra(base8(0x1C), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    put_flag(w, 56, m.neg_a, "neg a");
    put_flag(w, 53, m.x, "x");
    put_flag(w, 52, m.cc, "cc");
    return w;
}

Word iadd3(u8 rd, u8 ra, Src b, u8 rc, Iadd3Mods m) {
    Word w = rd_ra(form(0x5CC0, 0x38C0, b), rd, ra);
    put_reg(w, 39, rc, "Rc");
    put_flag(w, 51, m.neg_a, "neg a");
    put_flag(w, 50, m.neg_b, "neg b");
    put_flag(w, 49, m.neg_c, "neg c");
    put_flag(w, 48, m.x, "x");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

Word iscadd(u8 rd, u8 ra, Src b, u8 shift, IscaddMods m) {
    Word w = rd_ra(form(0x5C18, 0x3818, b), rd, ra);
    put(w, 39, 5, shift, "shift");
    put_flag(w, 49, m.neg_a, "neg a");
    put_flag(w, 48, m.neg_b, "neg b");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

Word iscadd32i(u8 rd, u8 ra, u32 imm32, u8 shift) {
    Word w = rd_ra(base6(0b000101), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    put(w, 53, 5, shift, "shift");
    return w;
}

Word imul(u8 rd, u8 ra, Src b, ImulMods m) {
    Word w = rd_ra(form(0x5C38, 0x3838, b), rd, ra);
    put_flag(w, 39, m.high, "high");
    put_flag(w, 40, m.is_signed, "signed");
    return w;
}

Word imul32i(u8 rd, u8 ra, u32 imm32) {
    Word w = rd_ra(base8(0x1F), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    return w;
}

Word imnmx(u8 rd, u8 ra, Src b, Pred pick_min, bool is_signed) {
    Word w = rd_ra(form(0x5C20, 0x3820, b), rd, ra);
    put_pred(w, 39, pick_min, 42, "min predicate");
    put_flag(w, 48, is_signed, "signed");
    return w;
}

Word xmad(u8 rd, u8 ra, Src b, u8 rc, XmadMods m) {
    Word w = 0;
    const u8 mode = static_cast<u8>(m.mode);
    switch (b.kind) {
    case Src::Reg:
        w = base(0x5B00);
        put_reg(w, 20, b.reg, "Rb");
        put_flag(w, 35, m.b_hi, "b high half");
        break;
    case Src::Imm:
        // A 16-bit unsigned field without a sign bit; the low half is always used.
        if (m.b_hi) bad("xmad immediate has no high half");
        if (b.imm20 > 0xFFFF) bad("xmad immediate above 16 bits");
        w = base(0x3600);
        put(w, 20, 16, b.imm20, "imm16");
        break;
    case Src::Cbuf:
        if (mode > 3) bad("xmad constant-buffer form has a 2-bit mode");
        w = base(0x4E00);
        put_cb(w, b.cb);
        put_flag(w, 52, m.b_hi, "b high half");
        put_flag(w, 55, m.psl, "psl");
        put_flag(w, 56, m.mrg, "mrg");
        put_flag(w, 54, m.x, "x");
        put(w, 50, 2, mode, "mode");
        break;
    }
    if (b.kind != Src::Cbuf) {
        put_flag(w, 36, m.psl, "psl");
        put_flag(w, 37, m.mrg, "mrg");
        put_flag(w, 38, m.x, "x");
        put(w, 50, 3, mode, "mode");
    }
    w = rd_ra(w, rd, ra);
    put_reg(w, 39, rc, "Rc");
    put_flag(w, 53, m.a_hi, "a high half");
    put_flag(w, 48, m.a_signed, "a signed");
    put_flag(w, 49, m.b_signed, "b signed");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

Word xmad_rcb(u8 rd, u8 ra, u8 b_reg, CbRef third, XmadMods m) {
    if (m.psl || m.mrg) bad("xmad register-constant form has no psl or mrg");
    if (static_cast<u8>(m.mode) > 3) bad("xmad register-constant form has a 2-bit mode");
    Word w = rd_ra(base(0x5100), rd, ra);
    put_cb(w, third);
    put_reg(w, 39, b_reg, "Rc (B)");
    put_flag(w, 52, m.b_hi, "b high half");
    put_flag(w, 54, m.x, "x");
    put(w, 50, 2, static_cast<u8>(m.mode), "mode");
    put_flag(w, 53, m.a_hi, "a high half");
    put_flag(w, 48, m.a_signed, "a signed");
    put_flag(w, 49, m.b_signed, "b signed");
    put_flag(w, 47, m.cc, "cc");
    return w;
}

// ---------------------------------------------------------------------------------------------
// Shifts and bit operations.

Word shl(u8 rd, u8 ra, Src b, bool wrap) {
    Word w = rd_ra(form(0x5C48, 0x3848, b), rd, ra);
    put_flag(w, 39, wrap, "wrap");
    return w;
}

Word shr(u8 rd, u8 ra, Src b, bool is_signed) {
    Word w = rd_ra(form(0x5C28, 0x3828, b), rd, ra);
    put_flag(w, 48, is_signed, "signed");
    return w;
}

Word lop(u8 rd, LogicOp op, u8 ra, Src b, LopMods m) {
    Word w = rd_ra(form(0x5C40, 0x3840, b), rd, ra);
    put(w, 41, 2, static_cast<u8>(op), "operation");
    put_flag(w, 39, m.inv_a, "invert a");
    put_flag(w, 40, m.inv_b, "invert b");
    put(w, 48, 3, m.pd, "Pd");
    put(w, 44, 2, static_cast<u8>(m.pmode), "predicate mode");
    return w;
}

Word lop32i(u8 rd, LogicOp op, u8 ra, u32 imm32, Lop32iMods m) {
    Word w = rd_ra(base6(0b000001), rd, ra);
    put(w, 20, 32, imm32, "imm32");
    put(w, 53, 2, static_cast<u8>(op), "operation");
    put_flag(w, 55, m.inv_a, "invert a");
    put_flag(w, 56, m.inv_imm, "invert imm");
    return w;
}

Word lop3(u8 rd, u8 ra, Src b, u8 rc, u8 lut) {
    Word w = 0;
    switch (b.kind) {
    case Src::Reg:
        w = base(0x5BE0);
        put_reg(w, 20, b.reg, "Rb");
        put(w, 28, 8, lut, "truth table");
        break;
    case Src::Cbuf:
        w = base(0x0200);
        put_cb(w, b.cb);
        put(w, 48, 8, lut, "truth table");
        break;
    case Src::Imm:
        w = base6(0b001111);
        put(w, 20, 19, b.imm20 & 0x7FFFF, "immediate");
        put(w, 56, 1, (b.imm20 >> 19) & 1, "immediate sign");
        put(w, 48, 8, lut, "truth table");
        break;
    }
    w = rd_ra(w, rd, ra);
    put_reg(w, 39, rc, "Rc");
    return w;
}

Word bfe(u8 rd, u8 ra, Src ctl, BfeMods m) {
    Word w = rd_ra(form(0x5C00, 0x3800, ctl), rd, ra);
    put_flag(w, 48, m.is_signed, "signed");
    put_flag(w, 40, m.brev, "brev");
    return w;
}

Word bfi(u8 rd, u8 ra, Src ctl, u8 rc) {
    Word w = rd_ra(form(0x5BF0, 0x36F0, ctl), rd, ra);
    put_reg(w, 39, rc, "Rc");
    return w;
}

Word bfi_rcb(u8 rd, u8 ra, u8 ctl_reg, CbRef base_word) {
    Word w = rd_ra(base(0x53F0), rd, ra);
    put_cb(w, base_word);
    put_reg(w, 39, ctl_reg, "Rc (B)");
    return w;
}

Word flo(u8 rd, Src b, bool is_signed) {
    Word w = form(0x5C30, 0x3830, b);
    put_reg(w, 0, rd, "Rd");
    put_flag(w, 48, is_signed, "signed");
    return w;
}

Word popc(u8 rd, Src b, bool invert) {
    Word w = form(0x5C08, 0x3808, b);
    put_reg(w, 0, rd, "Rd");
    put_flag(w, 40, invert, "invert");
    return w;
}

Word prmt(u8 rd, u8 ra, Src sel_, u8 rc, u8 mode) {
    Word w = rd_ra(form(0x5BC0, 0x36C0, sel_), rd, ra);
    put_reg(w, 39, rc, "Rc");
    put(w, 48, 4, mode, "mode");
    return w;
}

Word prmt_rcb(u8 rd, u8 ra, u8 sel_reg, CbRef third, u8 mode) {
    Word w = rd_ra(base(0x53C0), rd, ra);
    put_cb(w, third);
    put_reg(w, 39, sel_reg, "Rc (selector)");
    put(w, 48, 4, mode, "mode");
    return w;
}

namespace {
Word shf(u16 op_r, u16 op_i, u8 rd, u8 ra, Src shift, u8 rc, ShfMods m) {
    Word w = 0;
    if (shift.kind == Src::Reg) {
        w = base(op_r);
        put_reg(w, 20, shift.reg, "Rb");
    } else if (shift.kind == Src::Imm) {
        if (shift.imm20 > 63) bad("shf immediate above 63");
        w = base(op_i);
        put(w, 20, 6, shift.imm20, "shift");
    } else {
        bad("shf has no constant-buffer form");
    }
    w = rd_ra(w, rd, ra);
    put_reg(w, 39, rc, "Rc");
    put_flag(w, 38, m.wide, "wide");
    put_flag(w, 37, m.arith, "arithmetic");
    put_flag(w, 50, m.mask, "mask");
    put(w, 47, 3, m.cc_x_hi, "cc/x/hi");
    return w;
}
}  // namespace

Word shf_l(u8 rd, u8 ra, Src shift, u8 rc, ShfMods m) { return shf(0x5BF8, 0x36F8, rd, ra, shift, rc, m); }
Word shf_r(u8 rd, u8 ra, Src shift, u8 rc, ShfMods m) { return shf(0x5CF8, 0x38F8, rd, ra, shift, rc, m); }

Word fswzadd(u8 rd, u8 ra, u8 rb, u8 swizzle) {
    Word w = rd_ra(base(0x50F8), rd, ra);
    put_reg(w, 20, rb, "Rb");
    put(w, 28, 8, swizzle, "swizzle");
    return w;
}

// ---------------------------------------------------------------------------------------------
// Attributes, constant buffers and memory.

Word ipa(u8 rd, u32 addr, IpaMode mode, u8 mult_reg, IpaMods m) {
    if (!m.indexed && m.index_reg != RZ) bad("ipa index register without the indexed bit");
    Word w = rd_ra(base8(0xE0), rd, m.index_reg);
    put(w, 28, 10, addr, "attribute address");
    put(w, 54, 2, static_cast<u8>(mode), "mode");
    put_reg(w, 20, mult_reg, "multiplier");
    put_flag(w, 51, m.sat, "sat");
    put_flag(w, 38, m.indexed, "indexed");
    return w;
}

Word ald(u8 rd, u32 addr, u8 count, u8 index_reg) {
    if (count < 1 || count > 4) bad("ald count 1..4");
    Word w = rd_ra(base(0xEFD8), rd, index_reg);
    put(w, 20, 10, addr, "attribute address");
    put(w, 47, 2, count - 1u, "count");
    return w;
}

Word ast(u8 rs, u32 addr, u8 count) {
    if (count < 1 || count > 4) bad("ast count 1..4");
    Word w = rd_ra(base(0xEFF0), rs, RZ);
    put(w, 20, 10, addr, "attribute address");
    put(w, 47, 2, count - 1u, "count");
    return w;
}

Word ldc(u8 rd, u8 index_reg, u8 buffer, u32 offset, MemSize size) {
    Word w = rd_ra(base(0xEF90), rd, index_reg);
    put(w, 36, 5, buffer, "buffer");
    put(w, 20, 16, offset, "offset");
    put(w, 48, 3, static_cast<u8>(size), "size");
    return w;
}

namespace {
Word mem24(u16 op, u8 r, u8 ra, i32 offset, MemSize size) {
    if (offset < -(1 << 23) || offset >= (1 << 23)) bad("memory offset out of 24 bits");
    Word w = rd_ra(base(op), r, ra);
    put(w, 20, 24, static_cast<u32>(offset) & 0xFFFFFF, "offset");
    put(w, 48, 3, static_cast<u8>(size), "size");
    return w;
}
}  // namespace

Word ldg(u8 rd, u8 ra, i32 offset, MemSize size, bool e64) {
    Word w = mem24(0xEED0, rd, ra, offset, size);
    put_flag(w, 45, e64, "64-bit address");
    return w;
}
Word stg(u8 rs, u8 ra, i32 offset, MemSize size, bool e64) {
    Word w = mem24(0xEED8, rs, ra, offset, size);
    put_flag(w, 45, e64, "64-bit address");
    return w;
}
Word ldl(u8 rd, u8 ra, i32 offset, MemSize size) { return mem24(0xEF40, rd, ra, offset, size); }
Word stl(u8 rs, u8 ra, i32 offset, MemSize size) { return mem24(0xEF50, rs, ra, offset, size); }

// ---------------------------------------------------------------------------------------------
// Flow control and the rest.

namespace {
Word flow(u16 op, u8 cc_test) {
    Word w = base(op);
    put(w, 0, 5, cc_test, "condition-code test");
    return w;
}
}  // namespace

Word bra_rel(i32 offset, u8 cc_test) { return rel24(flow(0xE240, cc_test), offset); }
Word ssy_rel(i32 offset) { return rel24(base(0xE290), offset); }
Word pbk_rel(i32 offset) { return rel24(base(0xE2A0), offset); }
Word pcnt_rel(i32 offset) { return rel24(base(0xE2B0), offset); }
Word brx_rel(u8 ra, i32 offset) {
    Word w = rel24(base(0xE250), offset);
    put_reg(w, 8, ra, "Ra");
    return w;
}
Word sync_(u8 cc_test) { return flow(0xF0F8, cc_test); }
Word brk(u8 cc_test) { return flow(0xE340, cc_test); }
Word cont(u8 cc_test) { return flow(0xE350, cc_test); }
Word exit_(u8 cc_test) { return flow(0xE300, cc_test); }
Word kil(u8 cc_test) { return flow(0xE330, cc_test); }

Word s2r(u8 rd, u8 sr) {
    Word w = base(0xF0C8);
    put_reg(w, 0, rd, "Rd");
    put(w, 20, 8, sr, "system register");
    return w;
}

Word shfl(u8 rd, u8 ra, Src lane, ShflMode mode, u8 pd) {
    Word w = rd_ra(base(0xEF10), rd, ra);
    if (lane.kind == Src::Reg) {
        put_reg(w, 20, lane.reg, "Rb");
    } else if (lane.kind == Src::Imm) {
        if (lane.imm20 > 31) bad("shfl lane above 31");
        put(w, 20, 5, lane.imm20, "lane");
        put_flag(w, 28, true, "immediate lane");
    } else {
        bad("shfl has no constant-buffer lane");
    }
    put(w, 30, 2, static_cast<u8>(mode), "mode");
    put(w, 48, 3, pd, "Pd");
    return w;
}

Word bar() { return base(0xF0A8); }
Word membar() { return base(0xEF98); }
Word depbar() { return base(0xF0F0); }
Word nop() { return base(0x50B0); }
Word vote_vtg() { return base(0x50E0); }

Word txq(u8 rd, u8 ra, u32 handle, u8 query, u8 mask) {
    Word w = rd_ra(base(0xDF48), rd, ra);
    put(w, 36, 13, handle, "texture handle");
    put(w, 22, 6, query, "query");
    put(w, 31, 4, mask, "component mask");
    return w;
}

i64 rel_target(Word w, u32 pc) {
    i64 off = static_cast<i64>(field(w, 20, 24));
    if (off & (1 << 23)) off -= (1 << 24);
    return static_cast<i64>(pc) + 8 + off;
}

// ---------------------------------------------------------------------------------------------
// Programs.

Program::Program(Kind kind, GraphicsHeader header) : kind_(kind), header_(header) {}

void Program::slot_for_instruction() {
    if (words_.size() % 4 == 0) words_.push_back(sched_);
}

u32 Program::here() const {
    size_t i = words_.size();
    if (i % 4 == 0) ++i;
    return pc_of(i);
}

Label Program::label() {
    label_pc_.push_back(-1);
    return Label{static_cast<int>(label_pc_.size() - 1)};
}

void Program::bind(Label l) {
    if (l.id < 0 || static_cast<size_t>(l.id) >= label_pc_.size()) bad("unknown label");
    if (label_pc_[l.id] >= 0) bad("label bound twice");
    label_pc_[l.id] = here();
}

u32 Program::op(Word w, Pred guard) {
    slot_for_instruction();
    words_.push_back(guarded(w, guard));
    return pc_of(words_.size() - 1);
}

u32 Program::branch(Word w, Label target, Pred guard) {
    if (target.id < 0 || static_cast<size_t>(target.id) >= label_pc_.size()) bad("unknown label");
    u32 pc = op(w, guard);
    fixups_.push_back(Fixup{Fix::Rel24, words_.size() - 1, target.id, -1, 0});
    return pc;
}

u32 Program::bra(Label t, Pred g) { return branch(bra_rel(0), t, g); }
u32 Program::ssy(Label t, Pred g) { return branch(ssy_rel(0), t, g); }
u32 Program::pbk(Label t, Pred g) { return branch(pbk_rel(0), t, g); }
u32 Program::pcnt(Label t, Pred g) { return branch(pcnt_rel(0), t, g); }
u32 Program::brx(u8 ra, i32 offset, Pred g) { return op(brx_rel(ra, offset), g); }

u32 Program::const_word(u32 v) {
    u32 off = static_cast<u32>(consts_.size());
    u8 b[4];
    std::memcpy(b, &v, 4);
    consts_.insert(consts_.end(), b, b + 4);
    return off;
}

u32 Program::const_words(std::initializer_list<u32> v) {
    u32 off = static_cast<u32>(consts_.size());
    for (u32 x : v) const_word(x);
    return off;
}

u32 Program::const_float(float f) { return const_word(std::bit_cast<u32>(f)); }

u32 Program::jump_table(Label brx_at, std::initializer_list<Label> targets, i32 brx_offset) {
    u32 off = static_cast<u32>(consts_.size());
    for (Label t : targets) {
        if (t.id < 0 || static_cast<size_t>(t.id) >= label_pc_.size()) bad("unknown label");
        fixups_.push_back(Fixup{Fix::TableEntry, consts_.size(), t.id, brx_at.id, brx_offset});
        const_word(0);
    }
    return off;
}

Image Program::finish(bool terminate) {
    if (finished_) bad("finish called twice");
    finished_ = true;
    if (terminate) {
        // The self-loop after the last instruction; the rest of its group is NOPs.
        op(bra_rel(-8));
        while (words_.size() % 4 != 0) op(nop());
    }
    for (const Fixup& f : fixups_) {
        i64 target = label_pc_[f.label];
        if (target < 0) bad("label " + std::to_string(f.label) + " never bound");
        if (f.kind == Fix::Rel24) {
            i64 off = target - (static_cast<i64>(pc_of(f.index)) + 8);
            words_[f.index] = rel24(words_[f.index] & ~(0xFFFFFFull << 20), static_cast<i32>(off));
        } else {
            i64 brx_pc = f.base_label >= 0 && static_cast<size_t>(f.base_label) < label_pc_.size()
                             ? label_pc_[f.base_label] : -1;
            if (brx_pc < 0) bad("jump table without a bound BRX label");
            u32 entry = static_cast<u32>(target - (brx_pc + 8 + f.extra));
            std::memcpy(&consts_[f.index], &entry, 4);
        }
    }

    Image img;
    img.code_offset = kind_ == Kind::Graphics ? 128 : kind_ == Kind::ComputeHeader ? 256 : 0;
    img.bytes.assign(img.code_offset, 0);
    if (kind_ == Kind::ComputeHeader) {
        const u32 magic = 0x12345679;
        std::memcpy(img.bytes.data(), &magic, 4);
    } else if (kind_ == Kind::Graphics) {
        auto word = [&](int i, u32 v) { std::memcpy(img.bytes.data() + 48 + 4 * i, &v, 4); };
        if (header_.local_mem_low > 0xFFFFFF || header_.local_mem_high > 0xFFFFFF) bad("local memory size above 24 bits");
        word(1, header_.local_mem_low);
        word(2, header_.local_mem_high);
        word(18, header_.output_mask);
        word(19, header_.writes_depth ? 2u : 0u);
    }
    const size_t code_bytes = words_.size() * 8;
    img.bytes.resize(img.code_offset + code_bytes);
    std::memcpy(img.bytes.data() + img.code_offset, words_.data(), code_bytes);
    if (consts_.empty()) {
        // No constant data: the caller passes 0x10000, and the stage reads up to there.
        img.size = 0x10000;
        if (img.bytes.size() > img.size) bad("program longer than 64 KiB without constant data");
        img.bytes.resize(img.size, 0);
    } else {
        img.size = static_cast<u32>(img.bytes.size());
        img.bytes.insert(img.bytes.end(), consts_.begin(), consts_.end());
        img.const_data = consts_;
    }
    for (size_t i = 0; i < label_pc_.size(); ++i)
        if (label_pc_[i] >= 0) img.labels[static_cast<int>(i)] = static_cast<u32>(label_pc_[i]);
    return img;
}

}  // namespace masm
