// Arithmetic, conversion, comparison, predicate and bit-manipulation instructions.
//
// Each emitter reads its word's fields in place and prints statements in the emission dialect;
// maxwell_emit.cpp has already opened the guard and closes it after the call. The texts are
// chosen so that the GLSL the output pass makes computes exactly the documented results,
// including NaN handling (fmin/fmax, saturate), shifts of 32 and more, and the saturating
// conversions.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "translator/maxwell_internal.h"

namespace {


// Big enough for the longest statement of this file (an eight-term LOP3 or an XMAD block with
// constant-buffer operands).
using Stmt = char[2048];

const char* const k_comb[4] = {"&&", "||", "!=", "!="};
const char* const k_round[4] = {"rint", "floor", "ceil", "trunc"};
const char* const k_cmp_ops[7] = {"", "<", "==", "<=", ">", "!=", ">="};

bool bit(u64 w, int b) { return ((w >> b) & 1) != 0; }

// "as_type<float>(%s)" of an integer-typed operand text.
const char* as_float(const char* s, OpText buf) {
    fmt_to(buf, sizeof(OpText), "as_type<float>(%s)", s);
    return buf;
}

// The constant-buffer word of the register-constant forms: index bits 34-38, byte offset
// 4 x bits 20-33.
const char* rcb_word(XlatCtx* x, u64 w, OpText buf) {
    return cbuf_ref(x, bits(w, 34, 5), (i64)bits(w, 20, 14) * 4, nullptr, buf);
}

// Combined predicate pp of the comparison and predicate classes: bits 39-41, negation 42.
const char* pp_text(XlatCtx* x, u64 w, OpText buf) { return pred(x, bits(w, 39, 3), bit(w, 42), buf); }

// FSETP, ISETP and CSETP: Pd (bits 3-5) takes cmp combined with pp, Pd2 (bits 0-2) its negation.
void pred_block(XlatCtx* x, u64 w, const char* cmp) {
    OpText ppb;
    const char* pp = pp_text(x, w, ppb);
    const char* comb = k_comb[bits(w, 45, 2)];
    u32 pd = bits(w, 3, 3), pd2 = bits(w, 0, 3);
    sp(x->out, "    { bool cmp = %s; bool pp = %s;\n", cmp, pp);
    if (pd != PT) {
        set_pred(x, pd);
        sp(x->out, "      p%u = cmp %s pp;\n", pd, comb);
    }
    if (pd2 != PT) {
        set_pred(x, pd2);
        sp(x->out, "      p%u = !cmp %s pp;\n", pd2, comb);
    }
    sp(x->out, "    }\n");
}

// FSET, ISET and PSET store 1.0f or all ones for a true combined condition.
void set_store(XlatCtx* x, u64 w, const char* value, bool as_float_one) {
    Stmt e;
    fmt_to(e, sizeof e, as_float_one ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", value);
    store(x, f_rd(w), e);
}

// The B operand read as a float, with abs / negate modifiers.
const char* fb(XlatCtx* x, u64 w, bool abs_, bool neg, OpText buf) {
    OpText t, f;
    return fmods(as_float(operand_b(x, w, true, t), f), abs_, neg, buf);
}

// The A operand (Ra) read as a float, with modifiers.
const char* fa(XlatCtx* x, u64 w, bool abs_, bool neg, OpText buf) {
    OpText t;
    return fmods(freg(x, f_ra(w), t), abs_, neg, buf);
}

void note_cc(XlatCtx* x) { x->cc_used = true; }

// The float read by F2I and F2F: a half of B (bits 10-11 = 1, half chosen by bit 41) or B as a
// float; then abs 49 and negate 45.
const char* conv_float_source(XlatCtx* x, u64 w, OpText buf) {
    OpText t, s;
    if (bits(w, 10, 2) == 1) {
        fmt_to(s, sizeof s, "h2f((%s >> %du) & 0xFFFFu)", operand_b(x, w, false, t), bit(w, 41) ? 16 : 0);
    } else {
        as_float(operand_b(x, w, true, t), s);
    }
    return fmods(s, bit(w, 49), bit(w, 45), buf);
}

// Is the word the register-constant form of a class whose op12 is rcb_op12?
bool is_rcb(u64 w, u32 rcb_op12) { return f_op12(w) == rcb_op12; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Comparison texts

void fcmp_expr(OpText out, u32 cond, const char* a, const char* b) {
    cond &= 15;
    if (cond == 0) fmt_to(out, sizeof(OpText), "false");
    else if (cond == 15) fmt_to(out, sizeof(OpText), "true");
    else if (cond == 7) fmt_to(out, sizeof(OpText), "(!isnan(%s) && !isnan(%s))", a, b);
    else if (cond == 8) fmt_to(out, sizeof(OpText), "(isnan(%s) || isnan(%s))", a, b);
    else if (cond < 7) fmt_to(out, sizeof(OpText), "(%s %s %s)", a, k_cmp_ops[cond], b);
    else fmt_to(out, sizeof(OpText), "((%s %s %s) || isnan(%s) || isnan(%s))", a, k_cmp_ops[cond - 8], b, a, b);
}

void icmp_expr(OpText out, u32 cond, const char* a, const char* b, bool is_signed) {
    cond &= 7;
    if (cond == 0) fmt_to(out, sizeof(OpText), "false");
    else if (cond == 7) fmt_to(out, sizeof(OpText), "true");
    else if (is_signed) fmt_to(out, sizeof(OpText), "(int(%s) %s int(%s))", a, k_cmp_ops[cond], b);
    else fmt_to(out, sizeof(OpText), "(%s %s %s)", a, k_cmp_ops[cond], b);
}

// ---------------------------------------------------------------------------------------------
// Floating-point arithmetic

void emit_rro(XlatCtx* x, u64 w, int) {
    OpText b;
    fstore(x, f_rd(w), fb(x, w, bit(w, 49), bit(w, 45), b), false);
}

void emit_mufu(XlatCtx* x, u64 w, int) {
    static const char* const fn[16] = {"cos(%s)", "sin(%s)", "exp2(%s)", "log2(%s)", "(1.0f / %s)",
                                       "rsqrt(%s)", nullptr, nullptr, "sqrt(%s)"};
    u32 f = bits(w, 20, 4);
    if (!fn[f]) {
        fail(x, "mufu %d", (int)f);
        return;
    }
    OpText a;
    Stmt e;
    fmt_to(e, sizeof e, fn[f], fa(x, w, bit(w, 46), bit(w, 48), a));
    fstore(x, f_rd(w), e, bit(w, 50));
}

void emit_fadd(XlatCtx* x, u64 w, int form) {
    OpText a, b, i, ib;
    Stmt e;
    if (form == 1) {  // FADD32I: 32-bit immediate, no saturate
        const char* imm = fmods(flit(bits(w, 20, 32), i), bit(w, 57), bit(w, 53), ib);
        fmt_to(e, sizeof e, "(%s + %s)", fa(x, w, bit(w, 54), bit(w, 56), a), imm);
        fstore(x, f_rd(w), e, false);
        return;
    }
    fmt_to(e, sizeof e, "(%s + %s)", fa(x, w, bit(w, 46), bit(w, 48), a), fb(x, w, bit(w, 49), bit(w, 45), b));
    fstore(x, f_rd(w), e, bit(w, 50));
}

void emit_fmul(XlatCtx* x, u64 w, int form) {
    OpText a, b;
    Stmt e;
    if (form == 1) {  // FMUL32I
        fmt_to(e, sizeof e, "(%s * as_type<float>(0x%08xu))", freg(x, f_ra(w), a), bits(w, 20, 32));
        fstore(x, f_rd(w), e, bit(w, 55));
        return;
    }
    static const char* const scale[8] = {"", " * 0.5f", " * 0.25f", " * 0.125f", " * 8.0f", " * 4.0f", " * 2.0f", ""};
    fmt_to(e, sizeof e, "(%s * %s%s)", freg(x, f_ra(w), a), fb(x, w, false, bit(w, 48), b), scale[bits(w, 41, 3)]);
    fstore(x, f_rd(w), e, bit(w, 50));
}

void emit_ffma(XlatCtx* x, u64 w, int form) {
    OpText a, bb, cb, bf, cf, bm, cm;
    Stmt e;
    if (form == 4) {  // FFMA32I: the addend is the old Rd
        OpText i, r;
        const char* c = fmods(freg(x, f_rd(w), r), false, bit(w, 57), cm);
        fmt_to(e, sizeof e, "fma(%s, %s, %s)", fa(x, w, false, bit(w, 56), a), flit(bits(w, 20, 32), i), c);
        fstore(x, f_rd(w), e, bit(w, 55));
        return;
    }
    const char* b = nullptr;
    const char* c = operand_c_for_ffma(x, w, cb, &b, bb);
    const char* bt = fmods(as_float(b, bf), false, bit(w, 48), bm);
    const char* ct = fmods(as_float(c, cf), false, bit(w, 49), cm);
    fmt_to(e, sizeof e, "fma(%s, %s, %s)", freg(x, f_ra(w), a), bt, ct);
    fstore(x, f_rd(w), e, bit(w, 50));
}

void emit_fmnmx(XlatCtx* x, u64 w, int) {
    OpText a, b, p;
    Stmt e;
    const char* at = fa(x, w, bit(w, 46), bit(w, 48), a);
    const char* bt = fb(x, w, bit(w, 49), bit(w, 45), b);
    fmt_to(e, sizeof e, "(%s ? fmin(%s, %s) : fmax(%s, %s))", pp_text(x, w, p), at, bt, at, bt);
    fstore(x, f_rd(w), e, false);
}

// ---------------------------------------------------------------------------------------------
// Floating-point comparisons

void emit_fsetp(XlatCtx* x, u64 w, int) {
    OpText a, b, c;
    fcmp_expr(c, bits(w, 48, 4), fa(x, w, bit(w, 7), bit(w, 43), a), fb(x, w, bit(w, 44), bit(w, 6), b));
    pred_block(x, w, c);
}

void emit_fset(XlatCtx* x, u64 w, int) {
    OpText a, b, c, p;
    Stmt v;
    fcmp_expr(c, bits(w, 48, 4), fa(x, w, bit(w, 54), bit(w, 43), a), fb(x, w, bit(w, 44), bit(w, 53), b));
    fmt_to(v, sizeof v, "((%s) %s %s)", c, k_comb[bits(w, 45, 2)], pp_text(x, w, p));
    set_store(x, w, v, bit(w, 52));
}

void emit_fcmp(XlatCtx* x, u64 w, int) {
    OpText a, b, c, cf, cond;
    const char* bt;
    const char* ct;
    if (is_rcb(w, 0x53A0)) {
        bt = reg(x, f_rc(w), b);
        ct = rcb_word(x, w, c);
    } else {
        bt = operand_b(x, w, true, b);
        ct = reg(x, f_rc(w), c);
    }
    fcmp_expr(cond, bits(w, 48, 4), as_float(ct, cf), "0.0f");
    Stmt e;
    fmt_to(e, sizeof e, "(%s ? %s : %s)", cond, reg(x, f_ra(w), a), bt);
    store(x, f_rd(w), e);
}

// ---------------------------------------------------------------------------------------------
// Conversions

void emit_f2i(XlatCtx* x, u64 w, int) {
    OpText s;
    const char* src = conv_float_source(x, w, s);
    const char* rnd = k_round[bits(w, 39, 2)];
    bool sgn = bit(w, 12);
    Stmt e;
    if (bits(w, 8, 2) == 1) {
        if (sgn) fmt_to(e, sizeof e, "uint(int(clamp(%s(%s), -32768.0f, 32767.0f)))", rnd, src);
        else fmt_to(e, sizeof e, "uint(clamp(%s(%s), 0.0f, 65535.0f))", rnd, src);
    } else {
        // The float bounds are the largest binary32 values below 2^31 and 2^32: larger ones
        // would not convert.
        if (sgn) fmt_to(e, sizeof e, "uint(int(clamp(%s(%s), -2147483648.0f, 2147483520.0f)))", rnd, src);
        else fmt_to(e, sizeof e, "uint(clamp(%s(%s), 0.0f, 4294967040.0f))", rnd, src);
    }
    store(x, f_rd(w), e);
}

void emit_i2f(XlatCtx* x, u64 w, int) {
    OpText b, s, m;
    Stmt f;
    const char* bt = operand_b(x, w, false, b);
    u32 size = bits(w, 10, 2);
    bool sgn = bit(w, 13);
    int sh = 8 * (int)bits(w, 41, 2);
    if (size == 0) fmt_to(s, sizeof s, sgn ? "int(char((%s >> %d) & 0xFF))" : "((%s >> %d) & 0xFFu)", bt, sh);
    else if (size == 1) fmt_to(s, sizeof s, sgn ? "int(short((%s >> %d) & 0xFFFF))" : "((%s >> %d) & 0xFFFFu)", bt, sh);
    else fmt_to(s, sizeof s, sgn ? "int(%s)" : "%s", bt);
    fmt_to(f, sizeof f, "float(%s)", s);
    const char* v = fmods(f, bit(w, 49), bit(w, 45), m);
    if (bits(w, 8, 2) == 1) {
        Stmt e;
        fmt_to(e, sizeof e, "(packHalf2x16(vec2(%s, 0.0f)))", v);
        store(x, f_rd(w), e);
    } else {
        fstore(x, f_rd(w), v, false);
    }
}

void emit_f2f(XlatCtx* x, u64 w, int) {
    OpText s, r;
    const char* v = conv_float_source(x, w, s);
    if (bit(w, 42)) {
        fmt_to(r, sizeof r, "%s(%s)", k_round[bits(w, 39, 2)], v);
        v = r;
    }
    bool sat = bit(w, 50);
    if (bits(w, 8, 2) == 1) {
        Stmt e;
        if (sat) fmt_to(e, sizeof e, "(packHalf2x16(vec2(saturate(%s), 0.0f)))", v);
        else fmt_to(e, sizeof e, "(packHalf2x16(vec2(%s, 0.0f)))", v);
        store(x, f_rd(w), e);
    } else {
        fstore(x, f_rd(w), v, sat);
    }
}

void emit_i2i(XlatCtx* x, u64 w, int) {
    OpText b, s;
    Stmt t1, t2;
    const char* bt = operand_b(x, w, false, b);
    u32 size = bits(w, 10, 2);
    bool src_sgn = bit(w, 13);
    int sh = 8 * (int)bits(w, 41, 2);
    if (size == 0) fmt_to(s, sizeof s, src_sgn ? "int(char((%s >> %d) & 0xFFu))" : "int((%s >> %d) & 0xFFu)", bt, sh);
    else if (size == 1) fmt_to(s, sizeof s, src_sgn ? "int(short((%s >> %d) & 0xFFFFu))" : "int((%s >> %d) & 0xFFFFu)", bt, sh);
    else fmt_to(s, sizeof s, "int(%s)", bt);
    const char* v = s;
    if (bit(w, 49)) {
        fmt_to(t1, sizeof t1, "abs(%s)", v);
        v = t1;
    }
    if (bit(w, 45)) {
        fmt_to(t2, sizeof t2, "(-%s)", v);
        v = t2;
    }
    u32 dsize = bits(w, 8, 2);
    bool dst_sgn = bit(w, 12), sat = bit(w, 50);
    Stmt e;
    if (sat && !src_sgn) {
        if (dsize != 0 && dsize != 1 && !dst_sgn) {
            fmt_to(e, sizeof e, "uint(%s)", v);
        } else {
            const char* lim = dsize == 0 ? (dst_sgn ? "0x7Fu" : "0xFFu")
                              : dsize == 1 ? (dst_sgn ? "0x7FFFu" : "0xFFFFu")
                                           : "0x7FFFFFFFu";
            fmt_to(e, sizeof e, "min(uint(%s), %s)", v, lim);
        }
    } else if (dsize == 0) {
        if (sat) fmt_to(e, sizeof e, dst_sgn ? "uint(clamp(%s, -128, 127))" : "uint(clamp(%s, 0, 255))", v);
        else fmt_to(e, sizeof e, "(uint(%s) & 0xFFu)", v);
    } else if (dsize == 1) {
        if (sat) fmt_to(e, sizeof e, dst_sgn ? "uint(clamp(%s, -32768, 32767))" : "uint(clamp(%s, 0, 65535))", v);
        else fmt_to(e, sizeof e, "(uint(%s) & 0xFFFFu)", v);
    } else {
        fmt_to(e, sizeof e, (sat && !dst_sgn) ? "uint(max(%s, 0))" : "uint(%s)", v);
    }
    store(x, f_rd(w), e);
    if (bit(w, 47)) {
        note_cc(x);
        sp(x->out, "    { uint ccv = %s; ccz = ccv == 0u; ccs = int(ccv) < 0; }\n", e);
    }
}

// ---------------------------------------------------------------------------------------------
// Integer arithmetic

// The carry out of s + t2 + carry-in: with a carry in, a sum equal to s has wrapped too.
static const char* carry_text(bool carry_in) {
    return carry_in ? "cc = (res < s || (cc != 0u && res == s)) ? 1u : 0u;" : "cc = (res < s) ? 1u : 0u;";
}

void emit_iadd(XlatCtx* x, u64 w, int form) {
    OpText a, b;
    u32 rd = f_rd(w);
    if (form == 1) {  // IADD32I: a 64-bit sum gives the carry
        bool xx = bit(w, 53), cc = bit(w, 52);
        if (xx || cc) note_cc(x);
        sp(x->out, "    { ulong sum = ulong(%s%s) + ulong(0x%08xu)%s;%s\n", bit(w, 56) ? "-" : "",
           reg(x, f_ra(w), a), bits(w, 20, 32), xx ? " + ulong(cc)" : "", cc ? " cc = uint(sum >> 32) & 1u;" : "");
        if (rd != RZ) {
            use_reg(x, rd);
            sp(x->out, "      r%u = uint(sum);\n", rd);
        }
        sp(x->out, "    }\n");
        return;
    }
    const char* na = bit(w, 49) ? "-" : "";
    const char* nb = bit(w, 48) ? "-" : "";
    bool xx = bit(w, 43), cc = bit(w, 47);
    if (xx || cc) note_cc(x);
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    if (!cc) {
        Stmt e;
        fmt_to(e, sizeof e, "(%s%s + %s%s%s)", na, at, nb, bt, xx ? " + cc" : "");
        store(x, rd, e);
        return;
    }
    sp(x->out, "    { uint s = %s%s; uint t2 = %s%s; uint res = s + t2%s; %s\n", na, at, nb, bt, xx ? " + cc" : "",
       carry_text(xx));
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = res;\n", rd);
    }
    sp(x->out, "    }\n");
}

void emit_iadd3(XlatCtx* x, u64 w, int) {
    OpText a, b, c;
    u32 rd = f_rd(w);
    const char* na = bit(w, 51) ? "-" : "";
    const char* nb = bit(w, 50) ? "-" : "";
    const char* nc = bit(w, 49) ? "-" : "";
    bool xx = bit(w, 48), cc = bit(w, 47);
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    const char* ct = reg(x, f_rc(w), c);
    if (!xx && !cc) {
        Stmt e;
        fmt_to(e, sizeof e, "(%s%s + %s%s + %s%s)", na, at, nb, bt, nc, ct);
        store(x, rd, e);
        return;
    }
    note_cc(x);
    sp(x->out, "    { ulong sum = ulong(%s%s) + ulong(%s%s) + ulong(%s%s)%s;\n", na, at, nb, bt, nc, ct,
       xx ? " + ulong(cc)" : "");
    if (cc) sp(x->out, "      cc = uint(sum >> 32) & 1u;\n");
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = uint(sum);\n", rd);
    }
    sp(x->out, "    }\n");
}

void emit_iscadd(XlatCtx* x, u64 w, int form) {
    OpText a, b;
    u32 rd = f_rd(w);
    Stmt e;
    if (form == 1) {  // ISCADD32I
        fmt_to(e, sizeof e, "((%s << %uu) + 0x%08xu)", reg(x, f_ra(w), a), bits(w, 53, 5), bits(w, 20, 32));
        store(x, rd, e);
        return;
    }
    const char* na = bit(w, 49) ? "-" : "";
    const char* nb = bit(w, 48) ? "-" : "";
    u32 shift = bits(w, 39, 5);
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    if (!bit(w, 47)) {
        fmt_to(e, sizeof e, "((%s%s << %uu) + %s%s)", na, at, shift, nb, bt);
        store(x, rd, e);
        return;
    }
    note_cc(x);
    sp(x->out, "    { uint s = %s%s << %uu; uint t2 = %s%s; uint res = s + t2; cc = (res < s) ? 1u : 0u;\n", na, at,
       shift, nb, bt);
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = res;\n", rd);
    }
    sp(x->out, "    }\n");
}

void emit_imul(XlatCtx* x, u64 w, int form) {
    OpText a, b;
    Stmt e;
    if (form == 1) {
        fmt_to(e, sizeof e, "(%s * 0x%08xu)", reg(x, f_ra(w), a), bits(w, 20, 32));
    } else {
        const char* at = reg(x, f_ra(w), a);
        const char* bt = operand_b(x, w, false, b);
        if (!bit(w, 39)) fmt_to(e, sizeof e, "(%s * %s)", at, bt);
        else if (bit(w, 40)) fmt_to(e, sizeof e, "uint(mulhi(int(%s), int(%s)))", at, bt);
        else fmt_to(e, sizeof e, "mulhi(%s, %s)", at, bt);
    }
    store(x, f_rd(w), e);
}

void emit_imnmx(XlatCtx* x, u64 w, int) {
    OpText a, b, p;
    Stmt e;
    const char* pp = pp_text(x, w, p);
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    if (bit(w, 48))
        fmt_to(e, sizeof e, "uint(%s ? min(int(%s), int(%s)) : max(int(%s), int(%s)))", pp, at, bt, at, bt);
    else
        fmt_to(e, sizeof e, "(%s ? min(%s, %s) : max(%s, %s))", pp, at, bt, at, bt);
    store(x, f_rd(w), e);
}

void emit_xmad(XlatCtx* x, u64 w, int form) {
    OpText a, b, c, ib;
    const char* bt;
    const char* ct;
    int bhi = -1, psl = -1, mrg = -1, xbit;
    u32 mode;
    switch (form) {
    case 0:  // RCB: B is Rc, the addend a constant-buffer word
        bt = reg(x, f_rc(w), b);
        ct = rcb_word(x, w, c);
        bhi = 52, xbit = 54, mode = bits(w, 50, 2);
        break;
    case 1:  // I: a 16-bit immediate, always its low half
        fmt_to(ib, sizeof ib, "0x%xu", bits(w, 20, 16));
        bt = ib;
        ct = reg(x, f_rc(w), c);
        psl = 36, mrg = 37, xbit = 38, mode = bits(w, 50, 3);
        break;
    case 3:  // CB
        bt = cbuf_ref(x, bits(w, 34, 5), (i64)bits(w, 20, 14) * 4, nullptr, b);
        ct = reg(x, f_rc(w), c);
        bhi = 52, psl = 55, mrg = 56, xbit = 54, mode = bits(w, 50, 2);
        break;
    default:  // R
        bt = reg(x, f_rb(w), b);
        ct = reg(x, f_rc(w), c);
        bhi = 35, psl = 36, mrg = 37, xbit = 38, mode = bits(w, 50, 3);
        break;
    }
    bool hb = bhi >= 0 && bit(w, bhi), ps = psl >= 0 && bit(w, psl), mg = mrg >= 0 && bit(w, mrg);
    bool xx = bit(w, xbit), cc = bit(w, 47);
    const char* at = reg(x, f_ra(w), a);
    sp(x->out, "    { uint xa = (%s >> %d) & 0xFFFFu; uint xb = (%s >> %d) & 0xFFFFu; uint xbu = %s;\n", at,
       bit(w, 53) ? 16 : 0, bt, hb ? 16 : 0, bt);
    if (bit(w, 48)) sp(x->out, "      xa = uint(int(short(xa)));\n");
    if (bit(w, 49)) sp(x->out, "      xb = uint(int(short(xb)));\n");
    sp(x->out, "      uint prod = xa * xb;%s\n", ps ? " prod <<= 16;" : "");
    switch (mode) {
    case 1: sp(x->out, "      uint cc_ = %s & 0xFFFFu;\n", ct); break;
    case 2: sp(x->out, "      uint cc_ = %s >> 16;\n", ct); break;
    case 3: sp(x->out, "      uint cc_ = %s - (((xa >> 31) << 16) + ((xb >> 31) << 16));\n", ct); break;
    case 4: sp(x->out, "      uint cc_ = %s + (xbu << 16);\n", ct); break;
    default: sp(x->out, "      uint cc_ = %s;\n", ct); break;
    }
    sp(x->out, "      uint res = prod + cc_%s;\n", xx ? " + (cc & 1u)" : "");
    // With a carry in, a sum equal to prod has wrapped as well.
    if (cc) sp(x->out, xx ? "      cc = (res < prod || ((cc & 1u) != 0u && res == prod)) ? 1u : 0u;\n"
                          : "      cc = (res < prod) ? 1u : 0u;\n");
    if (mg) sp(x->out, "      res = (res & 0xFFFFu) | (xbu << 16);\n");
    u32 rd = f_rd(w);
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = res;\n", rd);
    }
    sp(x->out, "    }\n");
    if (cc || xx) note_cc(x);
}

// ---------------------------------------------------------------------------------------------
// Integer comparisons

void emit_isetp(XlatCtx* x, u64 w, int) {
    OpText a, b, c;
    icmp_expr(c, bits(w, 49, 3), reg(x, f_ra(w), a), operand_b(x, w, false, b), bit(w, 48));
    pred_block(x, w, c);
}

void emit_iset(XlatCtx* x, u64 w, int) {
    OpText a, b, c, p;
    Stmt v;
    icmp_expr(c, bits(w, 49, 3), reg(x, f_ra(w), a), operand_b(x, w, false, b), bit(w, 48));
    fmt_to(v, sizeof v, "((%s) %s %s)", c, k_comb[bits(w, 45, 2)], pp_text(x, w, p));
    set_store(x, w, v, bit(w, 44));
}

void emit_icmp(XlatCtx* x, u64 w, int) {
    OpText a, b, c, cond;
    const char* bt;
    const char* ct;
    if (is_rcb(w, 0x5340)) {
        bt = reg(x, f_rc(w), b);
        ct = rcb_word(x, w, c);
    } else {
        // An integer comparison: its immediate is the integer one, not the float top bits.
        bt = operand_b(x, w, false, b);
        ct = reg(x, f_rc(w), c);
    }
    icmp_expr(cond, bits(w, 49, 3), ct, "0u", bit(w, 48));
    Stmt e;
    fmt_to(e, sizeof e, "(%s ? %s : %s)", cond, reg(x, f_ra(w), a), bt);
    store(x, f_rd(w), e);
}

// ---------------------------------------------------------------------------------------------
// Shifts and bit operations

void emit_shl(XlatCtx* x, u64 w, int) {
    OpText a, b;
    Stmt e;
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    if (bit(w, 39)) fmt_to(e, sizeof e, "(%s << (%s & 31u))", at, bt);
    else fmt_to(e, sizeof e, "((%s) >= 32u ? 0u : (%s << (%s)))", bt, at, bt);
    store(x, f_rd(w), e);
}

void emit_shr(XlatCtx* x, u64 w, int) {
    OpText a, b;
    Stmt e;
    const char* at = reg(x, f_ra(w), a);
    const char* bt = operand_b(x, w, false, b);
    if (bit(w, 48)) fmt_to(e, sizeof e, "uint(int(%s) >> min(%s, 31u))", at, bt);
    else fmt_to(e, sizeof e, "((%s) >= 32u ? 0u : (%s >> (%s)))", bt, at, bt);
    store(x, f_rd(w), e);
}

void emit_lop(XlatCtx* x, u64 w, int form) {
    static const char* const ops[3] = {"&", "|", "^"};
    OpText a, b, ia, ib;
    Stmt e;
    const char* at = reg(x, f_ra(w), a);
    const char* bt;
    u32 op;
    bool inv_a;
    if (form == 1) {  // LOP32I
        fmt_to(b, sizeof b, bit(w, 56) ? "(~0x%08xu)" : "0x%08xu", bits(w, 20, 32));
        bt = b;
        inv_a = bit(w, 55);
        op = bits(w, 53, 2);
    } else {
        bt = operand_b(x, w, false, b);
        if (bit(w, 40)) {
            fmt_to(ib, sizeof ib, "(~%s)", bt);
            bt = ib;
        }
        inv_a = bit(w, 39);
        op = bits(w, 41, 2);
    }
    if (inv_a) {
        fmt_to(ia, sizeof ia, "(~%s)", at);
        at = ia;
    }
    if (op == 3) fmt_to(e, sizeof e, "%s", bt);
    else fmt_to(e, sizeof e, "(%s %s %s)", at, ops[op], bt);
    u32 pd = form == 1 ? (u32)PT : bits(w, 48, 3);
    if (pd == PT) {
        store(x, f_rd(w), e);
        return;
    }
    static const char* const pm[4] = {"false", "true", "(res == 0u)", "(res != 0u)"};
    u32 rd = f_rd(w);
    sp(x->out, "    { uint res = %s;\n", e);
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = res;\n", rd);
    }
    set_pred(x, pd);
    sp(x->out, "      p%u = %s; }\n", pd, pm[bits(w, 44, 2)]);
}

void emit_lop3(XlatCtx* x, u64 w, int form) {
    OpText a, b, c;
    const char* at = reg(x, f_ra(w), a);
    const char* bt;
    u32 lut;
    if (form == 2) {  // CB: the form selector bits do not name a constant buffer here
        bt = cbuf_ref(x, bits(w, 34, 5), (i64)bits(w, 20, 14) * 4, nullptr, b);
        lut = bits(w, 48, 8);
    } else if (form == 1) {
        bt = reg(x, f_rb(w), b);
        lut = bits(w, 28, 8);
    } else {
        u32 v = bits(w, 20, 19) | (bit(w, 56) ? 0xFFF80000u : 0u);
        bt = lit(v, b);
        lut = bits(w, 48, 8);
    }
    const char* ct = reg(x, f_rc(w), c);
    Stmt terms;
    size_t n = 0;
    terms[0] = 0;
    for (int i = 0; i < 8; i++) {
        if (!((lut >> i) & 1)) continue;
        n += (size_t)fmt_to(terms + n, sizeof terms - n, "%s(%s%s & %s%s & %s%s)", n ? " | " : "", i < 4 ? "~" : "",
                              at, (i & 2) ? "" : "~", bt, (i & 1) ? "" : "~", ct);
        if (n >= sizeof terms) n = sizeof terms - 1;
    }
    Stmt e;
    fmt_to(e, sizeof e, "(%s)", n ? terms : "0u");
    store(x, f_rd(w), e);
}

void emit_bfe(XlatCtx* x, u64 w, int) {
    OpText a, b;
    Stmt e;
    if (bit(w, 40)) fail(x, "bfe brev");
    fmt_to(e, sizeof e, bit(w, 48) ? "bfe_s(%s, %s)" : "bfe_u(%s, %s)", reg(x, f_ra(w), a), operand_b(x, w, false, b));
    store(x, f_rd(w), e);
}

void emit_bfi(XlatCtx* x, u64 w, int form) {
    OpText a, b, c;
    const char* bt;
    const char* ct;
    if (form == 3) {
        bt = reg(x, f_rc(w), b);
        ct = rcb_word(x, w, c);
    } else {
        bt = operand_b(x, w, false, b);
        ct = reg(x, f_rc(w), c);
    }
    Stmt e;
    fmt_to(e, sizeof e, "bfi(%s, %s, %s)", reg(x, f_ra(w), a), bt, ct);
    store(x, f_rd(w), e);
}

void emit_flo(XlatCtx* x, u64 w, int) {
    OpText b;
    Stmt e;
    const char* bt = operand_b(x, w, false, b);
    if (bit(w, 48)) fmt_to(e, sizeof e, "(int(%s) < 0 ? (31u - clz(~%s)) : (31u - clz(%s)))", bt, bt, bt);
    else fmt_to(e, sizeof e, "(31u - clz(%s))", bt);
    store(x, f_rd(w), e);
}

void emit_popc(XlatCtx* x, u64 w, int) {
    OpText b;
    Stmt e;
    fmt_to(e, sizeof e, bit(w, 40) ? "popcount(~%s)" : "popcount(%s)", operand_b(x, w, false, b));
    store(x, f_rd(w), e);
}

void emit_prmt(XlatCtx* x, u64 w, int) {
    OpText a, b, c;
    const char* bt;
    const char* ct;
    if (is_rcb(w, 0x53C0)) {
        bt = reg(x, f_rc(w), b);
        ct = rcb_word(x, w, c);
    } else {
        bt = operand_b(x, w, false, b);
        ct = reg(x, f_rc(w), c);
    }
    if (bits(w, 48, 4) != 0) fail(x, "prmt mode");
    Stmt e;
    fmt_to(e, sizeof e, "prmt(%s, %s, %s)", reg(x, f_ra(w), a), ct, bt);
    store(x, f_rd(w), e);
}

void emit_shf(XlatCtx* x, u64 w, int) {
    if (bits(w, 47, 3) != 0) {
        fail(x, "shf cc/x/hi");
        return;
    }
    bool right = f_op13(w) == 0x5CF8 || (f_op16(w) & 0xFEF8) == 0x38F8;
    bool wide = bit(w, 38);
    OpText s, a, c;
    const char* st;
    if (bits(w, 60, 3) == 3) {
        fmt_to(s, sizeof s, "%uu", bits(w, 20, 6));
        st = s;
    } else {
        st = reg(x, f_rb(w), s);
    }
    const char* ct = reg(x, f_rc(w), c);
    const char* at = reg(x, f_ra(w), a);
    if (bit(w, 50))
        sp(x->out, "    { uint s = %s & %du; ulong v = (ulong(%s) << 32) | ulong(%s);\n", st, wide ? 63 : 31, ct, at);
    else
        sp(x->out, "    { uint s = min(%s, %du); ulong v = (ulong(%s) << 32) | ulong(%s);\n", st, wide ? 64 : 32, ct, at);
    const char* v;
    if (right && wide)
        v = bits(w, 37, 2) == 3 ? "s >= 64u ? uint(int(v >> 32) >> 31) : uint(long(v) >> s)" : "s >= 64u ? 0u : uint(v >> s)";
    else if (right)
        v = "uint(v >> s)";
    else if (wide)
        v = "s >= 64u ? 0u : uint((v << s) >> 32)";
    else
        v = "uint((v << s) >> 32)";
    u32 rd = f_rd(w);
    if (rd != RZ) {
        use_reg(x, rd);
        sp(x->out, "      r%u = %s;\n", rd, v);
    }
    sp(x->out, "    }\n");
}

// ---------------------------------------------------------------------------------------------
// Moves and selects

void emit_mov(XlatCtx* x, u64 w, int form) {
    OpText b;
    store(x, f_rd(w), form == 1 ? lit(bits(w, 20, 32), b) : operand_b(x, w, false, b));
}

void emit_sel(XlatCtx* x, u64 w, int) {
    OpText a, b, p;
    Stmt e;
    const char* pp = pp_text(x, w, p);
    fmt_to(e, sizeof e, "(%s ? %s : %s)", pp, reg(x, f_ra(w), a), operand_b(x, w, false, b));
    store(x, f_rd(w), e);
}

void emit_fswzadd(XlatCtx* x, u64 w, int) {
    OpText a, b;
    Stmt e;
    const char* at = freg(x, f_ra(w), a);
    const char* bt = freg(x, f_rb(w), b);
    if (x->stage == XLAT_FRAGMENT) {
        x->lane_used = true;
        fmt_to(e, sizeof e, "as_type<uint>(fswzadd(%s, %s, 0x%02xu, lane))", at, bt, bits(w, 28, 8));
    } else {
        // Outside fragment shaders there are no quads: every lane adds.
        fmt_to(e, sizeof e, "as_type<uint>(%s + %s)", at, bt);
    }
    store(x, f_rd(w), e);
}

// ---------------------------------------------------------------------------------------------
// Predicate instructions

void emit_psetp(XlatCtx* x, u64 w, int) {
    OpText p1, p2, p;
    const char* a = pred(x, bits(w, 12, 3), bit(w, 15), p1);
    const char* b = pred(x, bits(w, 29, 3), bit(w, 32), p2);
    sp(x->out, "    { bool v = (%s %s %s); bool pp = %s;\n", a, k_comb[bits(w, 24, 2)], b, pp_text(x, w, p));
    const char* comb = k_comb[bits(w, 45, 2)];
    u32 pd = bits(w, 3, 3), pd2 = bits(w, 0, 3);
    if (pd != PT) {
        set_pred(x, pd);
        sp(x->out, "      p%u = v %s pp;\n", pd, comb);
    }
    if (pd2 != PT) {
        set_pred(x, pd2);
        sp(x->out, "      p%u = !v %s pp;\n", pd2, comb);
    }
    sp(x->out, "    }\n");
}

void emit_pset(XlatCtx* x, u64 w, int) {
    OpText p1, p2, p;
    Stmt v;
    const char* a = pred(x, bits(w, 12, 3), bit(w, 15), p1);
    const char* b = pred(x, bits(w, 29, 3), bit(w, 32), p2);
    fmt_to(v, sizeof v, "(((%s %s %s)) %s %s)", a, k_comb[bits(w, 24, 2)], b, k_comb[bits(w, 45, 2)],
             pp_text(x, w, p));
    set_store(x, w, v, bit(w, 44));
}

void emit_csetp(XlatCtx* x, u64 w, int) {
    static const char* const tests[16] = {"false",  "ccs",    "ccz",    "(ccz || ccs)", "(!ccz && !ccs)", "!ccz",
                                          "!ccs",   nullptr,  nullptr,  "ccs",          "ccz",            "(ccz || ccs)",
                                          "(!ccz && !ccs)", "!ccz", "!ccs", "true"};
    u32 t = bits(w, 8, 5);
    const char* cond = t < 16 ? tests[t] : nullptr;
    if (!cond) {
        fail(x, "csetp test %d", (int)t);
        cond = "false";
    }
    note_cc(x);
    pred_block(x, w, cond);
}

void emit_cset(XlatCtx* x, u64, int) { fail(x, "cset"); }

void emit_r2p(XlatCtx* x, u64 w, int) {
    if (bit(w, 40)) fail(x, "r2p cc");
    OpText a, b;
    const char* bt = operand_b(x, w, false, b);
    const char* at = reg(x, f_ra(w), a);
    u32 base = 8 * bits(w, 41, 2);
    for (u32 i = 0; i < 7; i++) {
        set_pred(x, i);
        sp(x->out, "    if (((%s >> %uu) & 1u) != 0u) p%u = ((%s >> %uu) & 1u) != 0u;\n", bt, i, i, at, base + i);
    }
}

void emit_p2r(XlatCtx* x, u64 w, int) {
    OpText a, b;
    const char* bt = operand_b(x, w, false, b);
    u32 sh = 8 * bits(w, 41, 2);
    if (bit(w, 40)) {
        note_cc(x);
        sp(x->out, "    { uint pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);\n");
        sp(x->out, "      uint m = (%s & 0xFu) << %uu;\n", bt, sh);
    } else {
        sp(x->out, "    { uint pr = 0u;\n");
        for (u32 i = 0; i < 7; i++) {
            OpText p;
            sp(x->out, "      pr |= (%s ? 1u : 0u) << %uu;\n", pred(x, i, false, p), i);
        }
        sp(x->out, "      uint m = (%s & 0x7Fu) << %uu;\n", bt, sh);
    }
    u32 rd = f_rd(w);
    if (rd != RZ) {
        const char* at = reg(x, f_ra(w), a);
        use_reg(x, rd);
        sp(x->out, "      r%u = (%s & ~m) | ((pr << %uu) & m);\n", rd, at, sh);
    }
    sp(x->out, "    }\n");
}
