// The frame common to every instruction: classification in a fixed order, the guard
// predicate, operand forms, register and predicate naming, constant-buffer references and
// result stores. The classes themselves live in maxwell_alu/mem/tex/half/flow.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "translator/maxwell_internal.h"

// ---------------------------------------------------------------------------------------------
// Names and operands

void use_reg(XlatCtx* x, u32 n) {
    // RZ has no variable behind it and is skipped. glsl_output declares `uint rN = 0u` just for
    // registers marked here, so text that names a register without marking it would not compile.
    if (n < RZ) x->reg_used[n] = 1;
}

// The result is either a static literal or buf, so callers must use the returned pointer and not
// read buf themselves: for RZ, buf is left untouched. Reading RZ gives zero.
const char* reg(XlatCtx* x, u32 n, OpText buf) {
    if (n >= RZ) return "0u";
    x->reg_used[n] = 1;
    fmt_to(buf, sizeof(OpText), "r%u", n);
    return buf;
}

// Registers are uint variables that hold raw bits, so a float operand reinterprets the bits and
// does not convert the value. r3 becomes `as_type<float>(r3)`, which rewrite_id later turns into
// `as_f(r3)`.
const char* freg(XlatCtx* x, u32 n, OpText buf) {
    if (n >= RZ) return "as_type<float>(0u)";
    x->reg_used[n] = 1;
    fmt_to(buf, sizeof(OpText), "as_type<float>(r%u)", n);
    return buf;
}

// PT stands for constant true, so its negation is the literal `false`. As with reg, the result may
// not be buf. Other predicates are marked so that glsl_output declares them, starting as false.
const char* pred(XlatCtx* x, u32 n, bool neg, OpText buf) {
    if (n >= PT) return neg ? "false" : "true";
    x->pred_used[n] = 1;
    fmt_to(buf, sizeof(OpText), "%sp%u", neg ? "!" : "", n);
    return buf;
}

// Marks a predicate that is about to be written, and emits nothing. The caller writes the
// assignment and must leave it out for PT, which is not declared; emit_shfl shows the pattern.
void set_pred(XlatCtx* x, u32 n) {
    if (n < PT) x->pred_used[n] = 1;
}

const char* lit(u32 v, OpText buf) {
    fmt_to(buf, sizeof(OpText), "0x%08xu", v);
    return buf;
}

const char* flit(u32 b, OpText buf) {
    fmt_to(buf, sizeof(OpText), "as_type<float>(0x%08xu)", b);
    return buf;
}

// The absolute value is taken before the negation, so both flags together give -|x|: `r1` becomes
// `(-abs(r1))`. The outer brackets keep the minus sign from joining an operator in the surrounding
// expression.
const char* fmods(const char* src, bool abs, bool neg, OpText buf) {
    const char* pre = abs && neg ? "(-abs(" : abs ? "abs(" : neg ? "(-" : "";
    const char* post = abs && neg ? "))" : abs || neg ? ")" : "";
    // The copy lets src and buf be the same buffer. Without it, writing the prefix would overwrite
    // the start of the operand before it was moved.
    char tmp[sizeof(OpText)];
    size_t n = strnlen(src, sizeof tmp - 1);
    memcpy(tmp, src, n);
    tmp[n] = 0;
    size_t a = strlen(pre), b = strlen(post);
    if (a + n + b >= sizeof(OpText)) n = sizeof(OpText) - 1 - a - b;  // never: operands are short
    memcpy(buf, pre, a);
    memcpy(buf + a, tmp, n);
    // The extra byte copies the terminator of post, which also ends the string when post is empty.
    memcpy(buf + a + n, post, b + 1);
    return buf;
}

// The top four bits of the word choose the form: 4 is a constant buffer, 5 a register, and
// anything else an immediate. The constant-buffer field counts 32-bit words, so it is multiplied
// by 4 to get the byte offset cbuf_ref expects.
const char* operand_b(XlatCtx* x, u64 w, bool fp, OpText buf) {
    u32 sel = (u32)(w >> 60);
    if (sel == 4) return cbuf_ref(x, bits(w, 34, 5), 4ll * bits(w, 20, 14), nullptr, buf);
    if (sel == 5) return reg(x, f_rb(w), buf);
    // The immediate has 20 bits in two pieces: 19 from bit 20 upwards, and its top bit alone at
    // bit 56.
    u32 v = bits(w, 20, 19) | (bits(w, 56, 1) << 19);
    // A float immediate holds the upper 20 bits of the 32-bit pattern. 0x3F800 shifted left by 12
    // is 0x3F800000, which is 1.0f; the low 12 mantissa bits are zero.
    if (fp) return lit(v << 12, buf);
    // Shifting up and then arithmetically down copies bit 19 into the upper bits: 0xFFFFF becomes
    // 0xFFFFF000 and then 0xFFFFFFFF, which is -1.
    return lit((u32)((i32)(v << 12) >> 12), buf);
}

// Returns operand C and hands operand B back through b. The two need separate buffers because both
// texts are in use at once, and *b may point into bbuf, so bbuf must live as long as *b.
const char* operand_c_for_ffma(XlatCtx* x, u64 w, OpText cbuf, const char** b, OpText bbuf) {
    // In this form, for example op16 0x5180, the roles are swapped: the register field names B and
    // the constant buffer supplies C. In the other forms operand_b decodes B and the register is
    // C.
    if (bits(w, 59, 5) == 0x0A && bits(w, 56, 3) != 0) {
        *b = reg(x, f_rc(w), bbuf);
        return cbuf_ref(x, bits(w, 34, 5), 4ll * bits(w, 20, 14), nullptr, cbuf);
    }
    *b = operand_b(x, w, true, bbuf);
    return reg(x, f_rc(w), cbuf);
}

// Builds the text of one constant-buffer read and records what it touches, so that glsl_output can
// declare a large enough block. off is in bytes; idx is a run-time byte offset added to it, or
// null for a fixed address.
const char* cbuf_ref(XlatCtx* x, u32 cb, i64 off, const char* idx, OpText buf) {
    XlatResult* r = x->res;
    const XlatEnv& env = xlat_env();
    u32 usedval;
    // A word whose value is known at translation time becomes a literal. This returns before the
    // bookkeeping below, so such a read does not mark buffer 1 as used. An offset outside the
    // supplied data falls through to an ordinary reference.
    if (env.inline_c1 && (off & 3) == 0 && !idx && cb == 1 && x->glsl && maxwell_cfg.const_data) {
        if (off >= 0 && (u64)off + 4 <= maxwell_cfg.const_size) {
            u32 v;
            memcpy(&v, (const u8*)maxwell_cfg.const_data + off, 4);
            return lit(v, buf);
        }
    }
    // Buffers 18..31 cannot be bound by the binding scheme; they are printed but refused by
    // the output checks (the use mask goes above 18 bits).
    usedval = cb < 32 ? 1u << cb : 0;
    r->cb_used |= usedval;
    // One bit is kept for each 16-byte row of two 256-byte ranges, and both ranges share the same
    // sixteen bits: 0x130 and 0x530 both set bit 2. An indexed read could land on any row, so it
    // sets them all.
    if (cb == 0) {
        if (idx) r->cb0_window = 0xFFFF;
        else if (off >= 0x110 && off <= 0x20F) r->cb0_window |= (u16)(1u << ((off - 0x110) / 16));
        else if (off >= 0x510 && off <= 0x60F) r->cb0_window |= (u16)(1u << ((off - 0x510) / 16));
    }
    if (cb < XLAT_MAX_CB && off >= 0) {
        // The extent is off + 16 rounded up to a multiple of 256: off 0x24 gives 0x100, while off
        // 0xF4 ends at 0x104 and gives 0x200.
        u64 end = (u64)off + 16;
        if (r->cb_extent[cb] < end) r->cb_extent[cb] = (u32)(((u64)off + 0x10F) & ~0xFFull);
    }
    // The row is unknown until run time, so cbr works it out and clamps it in the shader. cb_rows
    // is left alone because glsl_output gives indexed buffers at least 4096 rows.
    if (idx) {
        r->cb_indexed |= usedval;
        fmt_to(buf, sizeof(OpText), "cbr(cb%u, (%s) + %lldu)", cb, idx, (long long)off);
        return buf;
    }
    // The block is declared as an array of uvec4, so a byte offset splits into row and component:
    // 0x24 is 36, which is row 2, component 1.
    long long row = off / 16, comp = (off / 4) % 4;
    if (cb < XLAT_MAX_CB && off >= 0 && x->cb_rows[cb] < (u64)row + 1) x->cb_rows[cb] = (u32)row + 1;
    // These two words are replaced by the variables stap0 and stap1. The flags make glsl_output
    // call shadow_taps at the start of main.
    if (x->stage == XLAT_FRAGMENT && cb == 4 && (off == 0x240 || off == 0x244)) {
        int k = off == 0x244;
        x->stap_used[k] = true;
        fmt_to(buf, sizeof(OpText), "stap%d", k);
        return buf;
    }
    fmt_to(buf, sizeof(OpText), "cb%u[%lld][%lld]", cb, row, comp);
    return buf;
}

// expr must already be a uint expression, since registers hold raw bits. A write to RZ emits
// nothing.
void store(XlatCtx* x, u32 rd, const char* expr) {
    if (rd >= RZ) return;
    x->reg_used[rd] = 1;
    sp(x->out, "    r%u = %s;\n", rd, expr);
}

// expr is a float expression and its bits are stored unchanged. With sat it is first clamped to
// 0..1.
void fstore(XlatCtx* x, u32 rd, const char* expr, bool sat) {
    if (rd >= RZ) return;
    x->reg_used[rd] = 1;
    if (sat) sp(x->out, "    r%u = as_type<uint>(saturate(%s));\n", rd, expr);
    else sp(x->out, "    r%u = as_type<uint>(%s);\n", rd, expr);
}

// ---------------------------------------------------------------------------------------------
// Classification

namespace {
// R and CB forms by op13 with bit 60 ignored; I form by op16 & 0xFEF8.
bool rcb13(u64 w, u32 v) { return (f_op13(w) & ~0x1000u) == (v & ~0x1000u); }
// The mask leaves out bit 8 of op16, which is bit 56 of the word. There operand_b finds the top
// bit of the immediate, so a negative immediate still matches.
bool i13(u64 w, u32 v) { return (f_op16(w) & 0xFEF8) == v; }
// Ignoring bit 12 lets one pattern cover the register and constant-buffer forms: 0x5BB0 also
// matches 0x4BB0.
bool rcb12(u64 w, u32 v) { return (f_op12(w) & ~0x1000u) == (v & ~0x1000u); }
bool i12(u64 w, u32 v) { return (f_op16(w) & 0xFEF0) == v; }
// n must be at least 1, because shifting a 64-bit value by 64 is undefined.
u32 top(u64 w, int n) { return (u32)(w >> (64 - n)); }

// The number returned by match is passed to fn as its form argument, so the two must agree on what
// each number means.
struct Class {
    EmitFn fn;
    // Returns the form (>= 0) when the word belongs to the class, -1 otherwise.
    int (*match)(u64 w);
};

// Wraps a body in a lambda without captures, which converts to a plain function pointer. The macro
// takes one argument, so a comma outside parentheses in a body would split it.
#define M(body) [](u64 w) -> int { body }
// The first match wins, so the order matters where patterns overlap. op16 0x4980 to 0x49FF
// satisfies both emit_ffma and emit_fset, and emit_ffma must stay ahead to receive it.
const Class k_classes[] = {
    {emit_kil, M(return f_op12(w) == 0xE330 ? 0 : -1;)},
    {emit_exit, M(return f_op12(w) == 0xE300 ? 0 : -1;)},
    {emit_bra_push, M(if ((w >> 5) & 1) return -1; switch (f_op12(w)) {
         case 0xE240: return 0;
         case 0xE290: return 1;
         case 0xE2A0: return 2;
         case 0xE2B0: return 3;
     } return -1;)},
    {emit_pop, M(if (f_op13(w) == 0xF0F8) return 0; if (f_op12(w) == 0xE350) return 1;
                 if (f_op12(w) == 0xE340) return 2; return -1;)},
    {emit_nothing, M(u32 o = f_op13(w); return o == 0xEF98 || o == 0xF0F0 || o == 0x50B0 ? 0 : -1;)},
    {emit_ipa, M(return top(w, 8) == 0xE0 && ((!((w >> 38) & 1) && f_ra(w) == RZ) || ((w >> 38) & 1)) ? 0 : -1;)},
    {emit_ldc, M(return f_op13(w) == 0xEF90 ? 0 : -1;)},
    {emit_ast, M(return f_op13(w) == 0xEFF0 ? 0 : -1;)},
    {emit_ald, M(return f_op13(w) == 0xEFD8 ? 0 : -1;)},
    {[](XlatCtx* x, u64 w, int f) { emit_texs(x, w, f); },
     M(if ((top(w, 8) & 0xF6) == 0xD2) return 1; if ((top(w, 8) & 0xF6) == 0xD0) return 0; return -1;)},
    {[](XlatCtx* x, u64 w, int) { emit_tex(x, w, 0); }, M(return (f_op16(w) & 0xFC38) == 0xC038 ? 0 : -1;)},
    {[](XlatCtx* x, u64 w, int) { emit_tex(x, w, 1); }, M(return f_op13(w) == 0xDEB8 ? 0 : -1;)},
    {emit_txq, M(return f_op13(w) == 0xDF48 ? 0 : -1;)},
    {emit_rro, M(return f_op13(w) == 0x4C90 || f_op13(w) == 0x5C90 || i13(w, 0x3890) ? 0 : -1;)},
    {emit_mufu, M(return f_op13(w) == 0x5080 ? 0 : -1;)},
    {emit_fadd, M(if (rcb13(w, 0x5C58) || i13(w, 0x3858)) return 0; return top(w, 6) == 0x02 ? 1 : -1;)},
    {emit_fmul, M(if (rcb13(w, 0x5C68) || i13(w, 0x3868)) return 0; return top(w, 8) == 0x1E ? 1 : -1;)},
    {emit_ffma, M(u32 o = f_op16(w);
                  if (o >= 0x4980 && o <= 0x49FF) return 0;
                  if ((o & 0xFF80) == 0x5180) return 1;
                  if ((o & 0xFF80) == 0x5980) return 2;
                  if ((o & 0xFE80) == 0x3280) return 3;
                  return top(w, 6) == 0x03 ? 4 : -1;)},
    {emit_fmnmx, M(return rcb13(w, 0x5C60) || i13(w, 0x3860) ? 0 : -1;)},
    {emit_fsetp, M(return rcb12(w, 0x5BB0) || i12(w, 0x36B0) ? 0 : -1;)},
    {emit_fset, M(u32 o = f_op16(w);
                  return top(w, 8) == 0x58 || (o >= 0x4800 && o <= 0x49FF) || (o & 0xFE00) == 0x3000 ? 0 : -1;)},
    {emit_fcmp, M(return rcb12(w, 0x5BA0) || i12(w, 0x36A0) || f_op12(w) == 0x53A0 ? 0 : -1;)},
    {emit_mov, M(if (rcb13(w, 0x5C98) || i13(w, 0x3898)) return 0; return f_op12(w) == 0x0100 ? 1 : -1;)},
    {emit_sel, M(return rcb13(w, 0x5CA0) || i13(w, 0x38A0) ? 0 : -1;)},
    {emit_f2i, M(return rcb13(w, 0x5CB0) || i13(w, 0x38B0) ? 0 : -1;)},
    {emit_i2f, M(return rcb13(w, 0x5CB8) || i13(w, 0x38B8) ? 0 : -1;)},
    {emit_f2f, M(return rcb13(w, 0x5CA8) || i13(w, 0x38A8) ? 0 : -1;)},
    {emit_iadd, M(if (rcb13(w, 0x5C10) || i13(w, 0x3810)) return 0; return (f_op16(w) & 0xFE00) == 0x1C00 ? 1 : -1;)},
    {emit_iadd3, M(return rcb12(w, 0x5CC0) || i12(w, 0x38C0) ? 0 : -1;)},
    {emit_iscadd, M(if (rcb13(w, 0x5C18) || i13(w, 0x3818)) return 0; return top(w, 6) == 0x05 ? 1 : -1;)},
    {emit_isetp, M(return rcb12(w, 0x5B60) || i12(w, 0x3660) ? 0 : -1;)},
    {emit_iset, M(return rcb12(w, 0x5B50) || i12(w, 0x3650) ? 0 : -1;)},
    {emit_imnmx, M(return rcb13(w, 0x5C20) || i13(w, 0x3820) ? 0 : -1;)},
    {emit_shl, M(return rcb13(w, 0x5C48) || i13(w, 0x3848) ? 0 : -1;)},
    {emit_shr, M(return rcb13(w, 0x5C28) || i13(w, 0x3828) ? 0 : -1;)},
    {emit_lop, M(if (rcb13(w, 0x5C40) || i13(w, 0x3840)) return 0; return top(w, 6) == 0x01 ? 1 : -1;)},
    {emit_lop3, M(if (top(w, 6) == 0x0F) return 0; if (f_op13(w) == 0x5BE0) return 1;
                  return (f_op16(w) & 0xFE00) == 0x0200 ? 2 : -1;)},
    {emit_bfe, M(return rcb13(w, 0x5C00) || i13(w, 0x3800) ? 0 : -1;)},
    {emit_bfi, M(if (f_op13(w) == 0x5BF0) return 0; if (f_op13(w) == 0x4BF0) return 1;
                 if (i13(w, 0x36F0)) return 2; return f_op13(w) == 0x53F0 ? 3 : -1;)},
    {emit_xmad, M(u32 o = f_op16(w);
                  if ((o & 0xFF80) == 0x5100) return 0;
                  if ((o & 0xFEC0) == 0x3600) return 1;
                  if (o >= 0x5B00 && o <= 0x5B3F) return 2;
                  return (o & 0xFE00) == 0x4E00 ? 3 : -1;)},
    {emit_s2r, M(return f_op13(w) == 0xF0C8 ? 0 : -1;)},
    {emit_pset, M(return f_op13(w) == 0x5088 ? 0 : -1;)},
    {emit_psetp, M(return f_op13(w) == 0x5090 ? 0 : -1;)},
    {emit_flo, M(return rcb13(w, 0x5C30) || i13(w, 0x3830) ? 0 : -1;)},
    {emit_popc, M(return rcb13(w, 0x5C08) || i13(w, 0x3808) ? 0 : -1;)},
    {emit_imul, M(if (rcb13(w, 0x5C38) || i13(w, 0x3838)) return 0; return top(w, 8) == 0x1F ? 1 : -1;)},
    {emit_i2i, M(return rcb13(w, 0x5CE0) || i13(w, 0x38E0) ? 0 : -1;)},
    {emit_prmt, M(return rcb12(w, 0x5BC0) || i12(w, 0x36C0) || f_op12(w) == 0x53C0 ? 0 : -1;)},
    {emit_shf, M(u32 o = f_op13(w);
                 return o == 0x5BF8 || o == 0x5CF8 || i13(w, 0x36F8) || i13(w, 0x38F8) ? 0 : -1;)},
    {emit_ldg_stg, M(return f_op12(w) == 0xEED0 ? (int)((w >> 51) & 1) : -1;)},
    {nullptr, nullptr},  // packed half precision: emit_half decides itself
    {emit_fswzadd, M(return f_op13(w) == 0x50F8 ? 0 : -1;)},
    {emit_icmp, M(return rcb12(w, 0x5B40) || i12(w, 0x3640) || f_op12(w) == 0x5340 ? 0 : -1;)},
    {emit_shfl, M(return f_op13(w) == 0xEF10 ? 0 : -1;)},
    {emit_stl, M(return f_op13(w) == 0xEF50 ? 0 : -1;)},
    {emit_ldl, M(return f_op13(w) == 0xEF40 ? 0 : -1;)},
    {emit_r2p, M(return rcb13(w, 0x5CF0) || i13(w, 0x38F0) ? 0 : -1;)},
    {emit_p2r, M(return rcb13(w, 0x5CE8) || i13(w, 0x38E8) ? 0 : -1;)},
    {emit_brx, M(return top(w, 12) == 0xE25 && !((w >> 5) & 1) ? 0 : -1;)},
    {emit_vote, M(return f_op13(w) == 0x50E0 ? 0 : -1;)},
    {emit_csetp, M(return f_op13(w) == 0x50A0 ? 0 : -1;)},
    {emit_bar, M(return f_op13(w) == 0xF0A8 ? 0 : -1;)},
    {emit_cset, M(return f_op13(w) == 0x5098 ? 0 : -1;)},
};
#undef M
}  // namespace

// Writes the text of one instruction: the guard's opening line, the output of the first class that
// accepts the word, then the closing brace. pc is stored first because branch and stack emitters
// work out their targets from it.
void emit_insn(XlatCtx* x, u64 w, u32 pc) {
    x->pc = pc;
    u32 o16 = f_op16(w);
    // Stack pushes run whatever their predicate field holds. The mask 0xFFD0 drops bit 5, so the
    // first test covers both 0xE290 and 0xE2B0.
    bool push = (o16 & 0xFFD0) == 0xE290 || (o16 & 0xFFF0) == 0xE2A0 || (o16 & 0xFFF0) == 0xE270;
    bool guarded = false;
    if (!push) {
        u32 p = bits(w, 16, 3);
        bool neg = bits(w, 19, 1);
        // A guard of "not true" can never pass, so no text is written and the word is not even
        // classified. The plain PT guard needs no `if` around the instruction.
        if (p == PT && neg) return;
        if (p != PT) {
            OpText t;
            sp(x->out, "  if (%s) {\n", pred(x, p, neg, t));
            guarded = true;
        }
    }
    bool done = false;
    for (const Class& c : k_classes) {
        // The entry without a matcher hands the word to emit_half, which both tests and emits. If
        // it declines, the search goes on with the entries after it.
        if (!c.match) {
            if (emit_half(x, w)) {
                done = true;
                break;
            }
            continue;
        }
        int form = c.match(w);
        if (form < 0) continue;
        c.fn(x, w, form);
        done = true;
        break;
    }
    if (!done) fail(x, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
    if (guarded) sp(x->out, "  }\n");
}
