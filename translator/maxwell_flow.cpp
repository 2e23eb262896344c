// Control flow (KIL, EXIT, BRA, the convergence stacks, BRX), system values (S2R), lane
// exchange (SHFL), barriers and texture size queries (TXQ).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "translator/maxwell_internal.h"

// The result records the discard before the environment variable is checked, so it is reported
// even when the statement is suppressed.
void emit_kil(XlatCtx* x, u64, int) {
    x->res->discards = 1;
    if (getenv("YQVUZURA_NO_DISCARD")) return;
    sp(x->out, x->stage == XLAT_FRAGMENT ? "    discard;\n" : "    /* kil */\n");
}

// In the dispatch loop a `break` leaves just the switch, so exit_now tells the loop to stop after
// it. In a straight-line body the `break` leaves the enclosing `do { } while (false)` and the
// output code after it still runs.
void emit_exit(XlatCtx* x, u64, int) {
    sp(x->out, x->exit_break ? "    exit_now = true; break;\n" : "    break;\n");
}

// Form 0 sets pc and goes round the dispatch loop again; the other forms save the target on one of
// three stacks for a later emit_pop. Form numbers come from the matcher in k_classes.
void emit_bra_push(XlatCtx* x, u64 w, int form) {
    u32 t = branch_target(x->pc, w);
    switch (form) {
        case 0: sp(x->out, "    pc = %uu; continue;\n", t); break;
        case 1: stack_push(x, "ssy", t); break;
        case 2: stack_push(x, "pbk", t); break;
        default: stack_push(x, "pcnt", t); break;
    }
}

// The pcnt form only peeks, so the entry stays on the stack and can serve every pass of a loop.
// The ssy and pbk forms remove theirs.
void emit_pop(XlatCtx* x, u64, int form) {
    if (form == 0) stack_pop(x, "ssy", false, x->pc);
    else if (form == 1) stack_pop(x, "pcnt", true, x->pc);
    else stack_pop(x, "pbk", false, x->pc);
}

// Accepts instructions that need no output. Without a class they would reach the "unknown
// instruction" failure in emit_insn.
void emit_nothing(XlatCtx*, u64, int) {}

void stack_push(XlatCtx* x, const char* s, u32 target) {
    // With static stacks each pop already has its target in pop_target, so there is nothing to
    // save at run time.
    if (x->static_stacks) return;
    // Here the stack is sixteen separate variables instead of an array, so the slot is picked by a
    // chain of comparisons. The counter is masked with 15, so a 17th push lands in slot 0.
    if (x->glsl && maxwell_cfg.glsl_stack_vars) {
        sp(x->out, "    { uint i_ = (%s_n++) & 15u;", s);
        for (int i = 0; i < 16; i++) sp(x->out, " %sif (i_ == %du) %s%d = %uu;", i ? "else " : "", i, s, i, target);
        sp(x->out, " }\n");
        return;
    }
    // The counter is masked like the stack variables' index: a 17th push reuses slot 0 instead
    // of writing past the array.
    sp(x->out, "    %s[(%s_n++) & 15u] = %uu;\n", s, s, target);
}

void stack_pop(XlatCtx* x, const char* s, bool peek, u32 pc) {
    if (x->static_stacks) {
        // pop_target is indexed by instruction number. Instructions are 8 bytes long, so pc 0x48
        // reads entry 9.
        sp(x->out, "    pc = %uu; continue;\n", x->pop_target[pc / 8]);
        return;
    }
    if (!x->glsl || !maxwell_cfg.glsl_stack_vars) {
        // A pop of an empty stack goes to pc 0, which no case has: the invocation ends instead
        // of reading outside the array.
        if (peek) sp(x->out, "    pc = %s_n == 0u ? 0u : %s[(%s_n - 1u) & 15u]; continue;\n", s, s, s);
        else sp(x->out, "    pc = %s_n == 0u ? 0u : %s[(--%s_n) & 15u]; continue;\n", s, s, s);
        return;
    }
    if (peek) sp(x->out, "    { uint i_ = (%s_n - 1u) & 15u; pc = ", s);
    else sp(x->out, "    { uint i_ = (--%s_n) & 15u; pc = ", s);
    // Slots 0 to 14 are tested in turn and slot 15 is the final alternative, since the masked
    // index can be nothing else.
    for (int i = 0; i < 15; i++) sp(x->out, "i_ == %du ? %s%d : ", i, s, i);
    sp(x->out, "%s15; } continue;\n", s);
}

// The target is the address of the next instruction plus the register plus a fixed offset.
// Structured code saves it in brx_tK for the table that belongs to this instruction; otherwise it
// becomes pc and the dispatch loop jumps.
void emit_brx(XlatCtx* x, u64 w, int) {
    OpText ra;
    const char* a = reg(x, f_ra(w), ra);
    u32 off = (u32)f_off24(w);
    if (x->structured) {
        for (int k = 0; k < x->brx_count; k++) {
            const BrxTable& tb = x->brx[k];
            if (tb.word != x->pc / 8) continue;
            x->brx_t_used = true;
            // The first 8-byte word in each group of four is not an instruction, so a target there
            // moves to the next word: 0x40 becomes 0x48, while 0x48 stays.
            sp(x->out, "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u;", x->pc + 8, a, off);
            // A forward table accepts just its listed targets. Anything else becomes 1, which is
            // not a multiple of 8 and so equals no instruction address.
            if (tb.forward) {
                sp(x->out, " brx_t%d = (", k);
                for (int i = 0; i < tb.count; i++) sp(x->out, "%st == 0x%xu", i ? " || " : "", tb.target[i]);
                sp(x->out, ") ? t : 1u; }\n");
            } else {
                sp(x->out, " brx_t%d = t; }\n", k);
            }
            return;
        }
    }
    sp(x->out, "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n",
       x->pc + 8, a, off);
}

// A system value without a case reads as zero, and its number is left as a comment in the
// generated text. The tid and ctaid names are turned into GLSL built-ins by rewrite_id.
void emit_s2r(XlatCtx* x, u64 w, int) {
    u32 sr = bits(w, 20, 8), rd = f_rd(w);
    if (rd == RZ) return;
    char buf[64];
    const char* v;
    switch (sr) {
        case 0: v = "0u"; break;
        // These are the bits of -1.0f.
        case 18: v = "0xbf800000u"; break;
        case 33: v = "tid.x"; break;
        case 34: v = "tid.y"; break;
        case 35: v = "tid.z"; break;
        case 37: v = "ctaid.x"; break;
        case 38: v = "ctaid.y"; break;
        case 39: v = "ctaid.z"; break;
        default: fmt_to(buf, sizeof buf, "0u /* sr %#x */", sr); v = buf; break;
    }
    store(x, rd, v);
}

// Vertex shaders get the lane's own value back. Otherwise the value comes either from derivatives
// inside the pixel quad or from the subgroup function for the mode.
void emit_shfl(XlatCtx* x, u64 w, int) {
    OpText ra, lb;
    char val[2 * sizeof(OpText)];
    const char* a = reg(x, f_ra(w), ra);
    const char* lane;
    bool imm = (w >> 28) & 1;
    u32 ilane = bits(w, 20, 5);
    if (imm) {
        fmt_to(lb, sizeof lb, "%uu", ilane);
        lane = lb;
    } else {
        lane = reg(x, f_rb(w), lb);
    }
    u32 mode = bits(w, 30, 2);
    const char* v = a;
    if (x->stage == XLAT_VERTEX) {
        v = a;
    } else if (maxwell_cfg.glsl_quad_deriv && x->stage == XLAT_FRAGMENT) {
        // XOR with 1, 2 or 3 reaches the horizontal, vertical or diagonal neighbour in a 2x2 quad,
        // which qswap1 to qswap3 rebuild from derivatives. Other modes and run-time lanes keep the
        // lane's own value here.
        if (mode == 3 && imm && ilane >= 1 && ilane <= 3) {
            fmt_to(val, sizeof val, "as_u(qswap%u(as_f(%s)))", ilane, a);
            x->quad_swaps = true;
            v = val;
        }
    } else {
        static const char* const fn[4] = {"subgroupShuffle", "subgroupShuffleUp", "subgroupShuffleDown",
                                          "subgroupShuffleXor"};
        fmt_to(val, sizeof val, "%s(%s, uint(%s))", fn[mode], a, lane);
        v = val;
    }
    store(x, f_rd(w), v);
    u32 pd = bits(w, 48, 3);
    if (pd != PT) {
        set_pred(x, pd);
        sp(x->out, "    p%u = true;\n", pd);
    }
}

void emit_vote(XlatCtx* x, u64, int) { sp(x->out, "    /* vote.vtg */\n"); }

void emit_bar(XlatCtx* x, u64, int) {
    // barrier() is not available in vertex or fragment GLSL, so those stages get a comment
    // instead.
    sp(x->out, x->stage == XLAT_COMPUTE ? "    barrier();\n" : "    /* bar */\n");
}

void emit_txq(XlatCtx* x, u64 w, int) {
    u32 handle = bits(w, 36, 13), query = bits(w, 22, 6), mask = bits(w, 31, 4), rd = f_rd(w);
    if (query != 1) {
        fail(x, "txq type %u", query);
        return;
    }
    // Components go to consecutive registers from Rd; a mask that would run past the register
    // file names no real register and is refused.
    u32 ncomp = (u32)__builtin_popcount(mask);
    // Starting at r253, two components end at r254 and pass, while three would need register 255,
    // which is RZ. Rd equal to RZ is allowed because nothing is stored for it below.
    if (rd != RZ && rd + ncomp > RZ) {
        fail(x, "txq writes past r254 (r%u, %u components)", rd, ncomp);
        return;
    }
    int s = tex_slot(x, handle, 1u << 31, 0, 0);
    OpText lb;
    const char* lv = reg(x, f_ra(w), lb);
    if (x->stage == XLAT_VERTEX) {
        sp(x->out,
           "    { uint lv = %s; uvec4 q = uvec4(uint(tsize%d(int(lv)).x), uint(tsize%d(int(lv)).y), 1u, "
           "uint(textureQueryLevels(t%d)));\n",
           lv, s, s, s);
    } else {
        // The real texture size is scaled by z/x and w/y of the slot's entry and rounded to
        // nearest: 1920 with x = 1.5 and z = 1.0 gives 1280. glsl_output does not declare rscale
        // for vertex shaders, hence the separate branch above.
        x->rscale_used = true;
        sp(x->out,
           "    { uint lv = %s; uvec4 q = uvec4(uint(floor(float(tsize%d(int(lv)).x) * rscale[%d].z / "
           "rscale[%d].x + 0.5f)), uint(floor(float(tsize%d(int(lv)).y) * rscale[%d].w / rscale[%d].y + "
           "0.5f)), 1u, uint(textureQueryLevels(t%d)));\n",
           lv, s, s + 1, s + 1, s, s + 1, s + 1, s);
    }
    if (rd != RZ) {
        u32 k = rd;
        // The chosen components are packed without gaps: mask 1001 in binary with Rd 4 gives r4 =
        // q[0] and r5 = q[3].
        for (int c = 0; c < 4; c++) {
            if (!((mask >> c) & 1)) continue;
            use_reg(x, k);
            sp(x->out, "      r%u = q[%d];\n", k, c);
            k++;
        }
    }
    sp(x->out, "    }\n");
}
