// Packed half-precision instructions (HADD2, HMUL2, HFMA2, HSET2, HSETP2). A register holds two
// binary16 lanes; each instruction works on the pair as a float2 unpacked by hx and packed back
// by hpack (both defined by the GLSL prelude).
#include <cstdio>

#include "translator/maxwell_internal.h"

namespace {

enum HOp { H_ADD, H_MUL, H_FMA, H_SET, H_SETP, H_NONE };
// F_RC takes B from the rc register and the addend from a constant buffer, while F_CB takes B from
// the constant buffer. F_I32 carries a whole 32-bit pair in the word.
enum HForm { F_REG, F_RC, F_IMM, F_CB, F_I32 };

struct HDecoded {
    HOp op;
    HForm form;
};

bool hbit(u64 w, int b) { return ((w >> b) & 1) != 0; }

// Each mask leaves out bits that hold operand data, so they cannot change the class. With op16
// 0x7900, w >> 55 is 0xF2 and the mask gives 0xF0: still HMUL2 with an immediate, whose high half
// is negative.
HDecoded classify(u64 w) {
    u32 op16 = f_op16(w), op13 = f_op13(w), top9 = (u32)(w >> 55) & 0x1FD;  // bit 56 ignored
    if (op13 == 0x5D10) return {H_ADD, F_REG};
    if (op13 == 0x5D08) return {H_MUL, F_REG};
    if (top9 == 0xF0) return {H_MUL, F_IMM};
    if (top9 == 0xF1) return {H_MUL, F_CB};
    if (top9 == 0xF4) return {H_ADD, F_IMM};
    if (top9 == 0xF5) return {H_ADD, F_CB};
    if ((op16 & 0xFE00) == 0x2A00) return {H_MUL, F_I32};
    if ((op16 & 0xFE00) == 0x2C00) return {H_ADD, F_I32};
    if (op13 == 0x5D00) return {H_FMA, F_REG};
    if ((op16 & 0xF880) == 0x6080) return {H_FMA, F_RC};
    if ((op16 & 0xF880) == 0x7000) return {H_FMA, F_IMM};
    if ((op16 & 0xF880) == 0x7080) return {H_FMA, F_CB};
    if ((op16 & 0xFE00) == 0x2800) return {H_FMA, F_I32};
    if (op13 == 0x5D18) return {H_SET, F_REG};
    if (op13 == 0x5D20) return {H_SETP, F_REG};
    // Bits 57 and 55 pick the opcode and the form, so 0x7C80 is HSET2 with a constant and 0x7E00
    // is HSETP2 with an immediate.
    if ((op16 & 0xFC00) == 0x7C00) return {hbit(w, 57) ? H_SETP : H_SET, hbit(w, 55) ? F_CB : F_IMM};
    return {H_NONE, F_REG};
}

// The two halves the immediate forms keep in the word: bit 56 is the high half's sign, bits
// 30-38 the rest of the high half's top, bits 20-29 the low half's top ten bits.
u32 half_imm(u64 w) {
    // The low six bits of each half have no field and stay zero. Both fields equal to 0x0F0 with
    // bit 56 clear give 0x3C003C00, which is 1.0 in both lanes.
    return (u32)hbit(w, 56) << 31 | bits(w, 30, 9) << 22 | bits(w, 20, 10) << 6;
}

// The constant-buffer word of the constant forms: index bits 34-38, byte offset 4 x bits 20-33.
const char* cb_word(XlatCtx* x, u64 w, OpText buf) {
    return cbuf_ref(x, bits(w, 34, 5), (i64)bits(w, 20, 14) * 4, nullptr, buf);
}

}  // namespace

// "hx(src, swz)" with the source modifiers around it.
static const char* hsrc(const char* src, u32 swz, bool neg, bool abs, OpText out) {
    // The modifiers go around the unpacked pair, so they act on both lanes. neg comes before abs
    // in this signature, the reverse of fmods.
    OpText h;
    fmt_to(h, sizeof h, "hx(%s, %uu)", src, swz);
    return fmods(h, abs, neg, out);
}

// The old rd is passed to hpack along with merge, so rd is read as well as written and has to be
// marked used. Sources are read before the assignment, so rd may also be one of them. A write to
// RZ emits nothing.
static void hstore(XlatCtx* x, u32 rd, const char* pair, u32 merge, bool sat) {
    if (rd == RZ) return;
    char v[3 * sizeof(OpText) + 64];
    if (sat) fmt_to(v, sizeof v, "saturate(%s)", pair);
    else fmt_to(v, sizeof v, "%s", pair);
    use_reg(x, rd);
    sp(x->out, "    r%u = hpack(%s, %uu, r%u);\n", rd, v, merge, rd);
}

static void emit_hadd_hmul(XlatCtx* x, u64 w, HOp op, HForm f) {
    bool add = op == H_ADD;
    OpText ra, bsrc, a, b;
    const char* bt;
    u32 bswz = 0, aswz = bits(w, 47, 2), merge = bits(w, 49, 2);
    // These are the positions outside the register form, whose B modifiers and saturate flag sit
    // in bits 28-32 instead.
    bool babs = false, bneg = false, aabs = hbit(w, 44), aneg = hbit(w, 43), sat = hbit(w, 52);
    switch (f) {
        case F_REG:
            bt = reg(x, f_rb(w), bsrc);
            bswz = bits(w, 28, 2);
            babs = hbit(w, 30);
            bneg = add && hbit(w, 31);
            // A product has a single sign, so the register HMUL2 takes its one negate bit, 31, on
            // operand A and leaves bneg false.
            aneg = add ? hbit(w, 43) : hbit(w, 31);
            sat = hbit(w, 32);
            break;
        case F_CB:
            bt = cb_word(x, w, bsrc);
            // Bits 28-29 belong to the buffer offset here, so the selector is fixed rather than
            // read from the word.
            bswz = 1;
            babs = hbit(w, 54);
            bneg = add && hbit(w, 56);
            break;
        case F_IMM: bt = lit(half_imm(w), bsrc); break;
        default:  // 32-bit immediate
            bt = lit(bits(w, 20, 32), bsrc);
            // The immediate fills bits 20-51, over the usual places of A's modifiers, its selector
            // and merge. Each of those must be replaced here, or immediate bits would be taken for
            // modifiers.
            aswz = bits(w, 53, 2);
            aabs = false;
            aneg = add && hbit(w, 56);
            merge = 0;
            break;
    }
    hsrc(reg(x, f_ra(w), ra), aswz, aneg, aabs, a);
    hsrc(bt, bswz, bneg, babs, b);
    char e[3 * sizeof(OpText)];
    fmt_to(e, sizeof e, add ? "(%s + %s)" : "(%s * %s)", a, b);
    hstore(x, f_rd(w), e, merge, sat);
}

static void emit_hfma(XlatCtx* x, u64 w, HForm f) {
    OpText ra, a, bsrc, csrc, b, c;
    const char *bt, *ct;
    u32 bswz = 0, cswz = bits(w, 53, 2), merge = bits(w, 49, 2), rd = f_rd(w);
    bool bneg = false, cneg = hbit(w, 51), sat = hbit(w, 52);
    switch (f) {
        case F_REG:
            bt = reg(x, f_rb(w), bsrc);
            bswz = bits(w, 28, 2);
            bneg = hbit(w, 31);
            ct = reg(x, f_rc(w), csrc);
            cswz = bits(w, 35, 2);
            cneg = hbit(w, 30);
            sat = hbit(w, 32);
            break;
        case F_RC:
            bt = reg(x, f_rc(w), bsrc);
            // The rc register is B in this form, so the selector at bit 53 and the negate at bit
            // 56 go to B, and the constant addend gets the fixed selector.
            bswz = bits(w, 53, 2);
            bneg = hbit(w, 56);
            ct = cb_word(x, w, csrc);
            cswz = 1;
            break;
        case F_IMM:
            // bneg stays false because half_imm already uses bit 56 as the high half's sign.
            bt = lit(half_imm(w), bsrc);
            ct = reg(x, f_rc(w), csrc);
            break;
        case F_CB:
            bt = cb_word(x, w, bsrc);
            bswz = 1;
            bneg = hbit(w, 56);
            ct = reg(x, f_rc(w), csrc);
            break;
        default:  // 32-bit immediate: the addend is the old Rd
            bt = lit(bits(w, 20, 32), bsrc);
            ct = reg(x, rd, csrc);
            cswz = 0;
            sat = false;
            merge = 0;
            break;
    }
    fmt_to(a, sizeof a, "hx(%s, %uu)", reg(x, f_ra(w), ra), bits(w, 47, 2));
    hsrc(bt, bswz, bneg, false, b);
    hsrc(ct, cswz, cneg, false, c);
    char e[4 * sizeof(OpText)];
    fmt_to(e, sizeof e, "fma(%s, %s, %s)", a, b, c);
    hstore(x, rd, e, merge, sat);
}

static void emit_hset(XlatCtx* x, u64 w, HOp op, HForm f) {
    // Entries 2 and 3 are both exclusive or, written as != on bools, so every value of the two-bit
    // field has an operator.
    static const char* const comb[4] = {"&&", "||", "!=", "!="};
    OpText ra, a, bsrc, b, pp;
    hsrc(reg(x, f_ra(w), ra), bits(w, 47, 2), hbit(w, 43), hbit(w, 44), a);
    u32 cond, flag;
    if (f == F_REG) {
        hsrc(reg(x, f_rb(w), bsrc), bits(w, 28, 2), hbit(w, 31), hbit(w, 30), b);
        cond = bits(w, 35, 4);
        flag = hbit(w, 49);
    } else {
        if (f == F_CB) hsrc(cb_word(x, w, bsrc), 1, hbit(w, 56), hbit(w, 54), b);
        else hsrc(lit(half_imm(w), bsrc), 0, false, false, b);
        cond = bits(w, 49, 4);
        flag = hbit(w, 53);
    }
    const char* c = comb[bits(w, 45, 2)];
    // The braces keep these locals apart from those of other instructions. The trailing underscore
    // matters: a local named hx would hide the prelude function that the next initializer calls.
    // Copying the predicate into pp first lets a destination be the same predicate.
    sp(x->out, "    { float2 hx_ = %s, hy_ = %s; bool pp = %s;\n", a, b, pred(x, bits(w, 39, 3), hbit(w, 42), pp));
    OpText lo, hi;
    fcmp_expr(lo, cond, "hx_.x", "hy_.x");
    fcmp_expr(hi, cond, "hx_.y", "hy_.y");
    sp(x->out, "      bool l = %s, h = %s;\n", lo, hi);
    if (op == H_SET) {
        u32 rd = f_rd(w);
        if (rd != RZ) {
            use_reg(x, rd);
            sp(x->out, "      l = l %s pp; h = h %s pp;\n", c, c);
            // With flag set a true lane becomes 1.0, otherwise all ones. For l true and h false,
            // rd is 0x00003c00 or 0x0000ffff; no old half of rd is kept.
            if (flag) sp(x->out, "      r%u = (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u);\n", rd);
            else sp(x->out, "      r%u = (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u);\n", rd);
        }
    } else {
        u32 pd = bits(w, 3, 3), pd2 = bits(w, 0, 3);
        if (flag) {
            // Here one joint result goes to pd and its complement to pd2; without flag, each
            // predicate gets its own lane's result.
            sp(x->out, "      l = (l %s pp) && (h %s pp); h = !l;\n", c, c);
            // The comma keeps the mark and the write under the same if. PT as destination discards
            // the result.
            if (pd != PT) set_pred(x, pd), sp(x->out, "      p%u = l;\n", pd);
            if (pd2 != PT) set_pred(x, pd2), sp(x->out, "      p%u = h;\n", pd2);
        } else {
            if (pd != PT) set_pred(x, pd), sp(x->out, "      p%u = l %s pp;\n", pd, c);
            // Both writes use only the locals, so the write to pd cannot alter this value. If pd
            // and pd2 are equal, this later write wins.
            if (pd2 != PT) set_pred(x, pd2), sp(x->out, "      p%u = h %s pp;\n", pd2, c);
        }
    }
    sp(x->out, "    }\n");
}

// classify emits nothing, so a false return leaves the output and the used marks untouched.
bool emit_half(XlatCtx* x, u64 w) {
    HDecoded d = classify(w);
    switch (d.op) {
        case H_ADD:
        case H_MUL: emit_hadd_hmul(x, w, d.op, d.form); return true;
        case H_FMA: emit_hfma(x, w, d.form); return true;
        case H_SET:
        case H_SETP: emit_hset(x, w, d.op, d.form); return true;
        default: return false;
    }
}
