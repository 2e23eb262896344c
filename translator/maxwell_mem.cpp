// Attribute, constant-buffer, guest-memory and local-memory instructions: IPA, ALD, AST, LDC,
// LDG, STG, LDL and STL, with the attribute helpers and the early-fragment-test decision.
//
// Guest memory is reached through the accessors the output pass declares (GMR/GMW/GMAND/GMOR,
// their vector forms, and the copy lookup gfind/gfindw into gfast_). An address outside the
// shader-visible window is not an error: loads give 0 and stores are dropped.
#include <cstdarg>
#include <cstdio>

#include "translator/maxwell_internal.h"

namespace {


using Stmt = char[1024];

bool bit(u64 w, int b) { return ((w >> b) & 1) != 0; }

// A vector access names Rd, Rd + 1, ...; a word whose range would run past the register file
// (r255 is RZ, r256 does not exist) is refused instead of naming registers nobody declares.
bool vector_regs_ok(XlatCtx* x, u32 first, u32 count) {
    // A vector from RZ reads as zeros and writes nothing.
    if (first == RZ || first + count - 1 <= RZ) return true;
    fail(x, "register r%u out of range", first + count - 1);
    return false;
}

// Number of 32-bit words of an LDG/STG/LDL/STL size code; 0 for the sub-word sizes.
u32 mem_words(u32 size) {
    if (size < 4) return 0;
    return size == 4 ? 1 : size == 5 ? 2 : 4;
}

// 20..43 sign-extended from bit 43.
i32 off24(u64 w) { return (i32)(bits(w, 20, 24) << 8) >> 8; }

u32 lmem_mask(XlatCtx* x) {
    // The dialect-only output keeps a fixed 256-word array; GLSL output sizes it in the prepass.
    u32 words = x->lmem_words ? x->lmem_words : 256;
    return words - 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Attributes

void attr_load(XlatCtx* x, u32 rd, u32 addr) {
    if (rd == RZ) return;
    OpText t, m;
    const char* e = t;
    bool known = false;
    if (x->stage == XLAT_VERTEX) {
        if (addr >= 0x80 && addr < 0x280) {
            u32 idx = (addr - 0x80) / 16, comp = (addr / 4) % 4;
            x->in_mask |= 1u << idx;
            x->in_comp_mask[idx] |= (u8)(1u << comp);
            fmt_to(t, sizeof t, "as_type<uint>(in.a%u[%u])", idx, comp);
            known = true;
        } else if (addr == 0x2F8) {
            x->iid_used = true;
            e = "iid";
            known = true;
        } else if (addr == 0x2FC) {
            x->vid_used = true;
            e = "vid";
            known = true;
        }
    } else if (x->stage == XLAT_FRAGMENT) {
        if (addr >= 0x70 && addr < 0x80) {
            u32 c = (addr - 0x70) / 4;
            x->fragpos_used = true;
            if (c == 0 && x->opt && x->opt->flip_x) {
                x->rscale_used = true;
                fmt_to(t, sizeof t, "as_type<uint>(rscale[65][0] - (in.pos[0] - rscale[0][2]) / rscale[0][0])");
            } else if (c < 2) {
                // Render targets may be scaled: give the game its own unscaled coordinates.
                x->rscale_used = true;
                fmt_to(t, sizeof t, "as_type<uint>((in.pos[%u] - rscale[0][%u]) / rscale[0][%u])", c, c + 2, c);
            } else {
                fmt_to(t, sizeof t, "as_type<uint>(in.pos[%u])", c);
            }
            known = true;
        } else if (addr >= 0x80 && addr < 0x280) {
            u32 idx = (addr - 0x80) / 16, comp = (addr / 4) % 4;
            const XlatOptions* o = x->opt;
            if (o && (o->vs_out_mask != 0 || o->glsl) && !((o->vs_out_mask >> idx) & 1)) {
                // The vertex stage never writes this varying: read the default (0, 0, 0, 1).
                e = comp == 3 ? "0x3f800000u" : "0u";
            } else {
                x->in_mask |= 1u << idx;
                bool linear = (x->noperspective_mask >> idx) & 1;
                if (linear && x->ipa_mode == 1 && x->ipa_mul_reg != RZ)
                    // Screen-linear: interpolated without 1/w, so there is nothing to undo.
                    fmt_to(t, sizeof t, "as_type<uint>(in.v%u[%u] * as_type<float>(%s))", idx, comp,
                           reg(x, x->ipa_mul_reg, m));
                else if (linear)
                    fmt_to(t, sizeof t, "as_type<uint>(in.v%u[%u])", idx, comp);
                else if (x->ipa_mode == 1 && x->ipa_mul_reg != RZ)
                    fmt_to(t, sizeof t, "as_type<uint>(in.v%u[%u] * in.pos.w * as_type<float>(%s))", idx, comp,
                             reg(x, x->ipa_mul_reg, m));
                else if (x->ipa_mode == 0)
                    fmt_to(t, sizeof t, "as_type<uint>(in.v%u[%u] * in.pos.w)", idx, comp);
                else
                    fmt_to(t, sizeof t, "as_type<uint>(in.v%u[%u])", idx, comp);
            }
            known = true;
        } else if (addr == 0x2E0 || addr == 0x2E4) {
            fmt_to(t, sizeof t, "as_type<uint>(point_coord[%u])", (addr - 0x2E0) / 4);
            known = true;
        } else if (addr == 0x3FC) {
            x->front_facing_used = true;
            e = "(front_facing ? 0xFFFFFFFFu : 0u)";
            known = true;
        }
    }
    if (!known) {
        fmt_to(t, sizeof t, "0u /* attr %#x */", addr);
        e = t;
    }
    store(x, rd, e);
}

void attr_store(XlatCtx* x, u32 rs, u32 addr) {
    bool generic = addr >= 0x80 && addr < 0x280;
    if (x->glsl && x->stage != XLAT_VERTEX) {
        // Only the vertex stage has these outputs; keep the record of what was written.
        if (addr == 0x6C) x->res->psize_written = 1;
        if (generic) x->out_mask |= 1u << ((addr - 0x80) / 16);
        sp(x->out, "    /* store attr %#x */\n", addr);
        return;
    }
    OpText s;
    if (addr == 0x6C) {
        x->res->psize_written = 1;
        sp(x->out, "    out.psize = as_type<float>(%s);\n", reg(x, rs, s));
    } else if (addr >= 0x70 && addr < 0x80) {
        sp(x->out, "    out.pos[%u] = as_type<float>(%s);\n", (addr - 0x70) / 4, reg(x, rs, s));
    } else if (generic) {
        u32 idx = (addr - 0x80) / 16;
        x->out_mask |= 1u << idx;
        sp(x->out, "    out.v%u[%u] = as_type<float>(%s);\n", idx, (addr / 4) % 4, reg(x, rs, s));
    } else {
        sp(x->out, "    /* store attr %#x */\n", addr);
    }
}

void emit_ipa(XlatCtx* x, u64 w, int) {
    u32 addr = bits(w, 28, 10), mode = bits(w, 54, 2), rd = f_rd(w);
    if (bit(w, 38)) fail(x, "ipa idx");
    if (mode == 2 && addr >= 0x80 && addr < 0x280) x->flat_mask |= 1u << ((addr - 0x80) / 16);
    x->ipa_mode = (int)mode;
    x->ipa_mul_reg = bits(w, 20, 8);
    attr_load(x, rd, addr);
    x->ipa_mode = -1;
    if (bit(w, 51) && rd != RZ) sp(x->out, "    r%u = as_type<uint>(saturate(as_type<float>(r%u)));\n", rd, rd);
}

void emit_ald(XlatCtx* x, u64 w, int) {
    u32 count = bits(w, 47, 2) + 1, addr = bits(w, 20, 10), rd = f_rd(w);
    if (f_ra(w) != RZ) fail(x, "indexed ld a[]");
    if (!vector_regs_ok(x, rd, count)) return;
    x->ipa_mode = -1;  // a plain read, never interpolated
    for (u32 k = 0; k < count; k++) attr_load(x, rd == RZ ? (u32)RZ : rd + k, addr + 4 * k);
}

void emit_ast(XlatCtx* x, u64 w, int) {
    u32 count = bits(w, 47, 2) + 1, addr = bits(w, 20, 10), rs = f_rd(w);
    if (!vector_regs_ok(x, rs, count)) return;
    for (u32 k = 0; k < count; k++) attr_store(x, rs == RZ ? (u32)RZ : rs + k, addr + 4 * k);
}

// ---------------------------------------------------------------------------------------------
// Constant buffers

void emit_ldc(XlatCtx* x, u64 w, int) {
    u32 cb = bits(w, 36, 5), off = bits(w, 20, 16), size = bits(w, 48, 3), ra = f_ra(w), rd = f_rd(w);
    u32 count = size == 5 ? 2 : 1;
    if (!vector_regs_ok(x, rd, count)) return;
    OpText ib;
    const char* idx = nullptr;
    bool block = false;
    if (ra != RZ) {
        idx = reg(x, ra, ib);
        if (count == 2 && rd != RZ && (ra == rd || ra == rd + 1)) {
            // The first word's store would overwrite the index the second word needs.
            sp(x->out, "    { uint ldc_addr = %s;\n", idx);
            idx = "ldc_addr";
            block = true;
        }
    }
    for (u32 k = 0; k < count; k++) {
        OpText t;
        const char* e = cbuf_ref(x, cb, (i64)off + 4 * k, idx, t);
        if (idx && cb < XLAT_MAX_CB) x->res->cb_extent[cb] = 0x10000;
        if (rd != RZ) store(x, rd + k, e);
    }
    if (block) sp(x->out, "    }\n");
}

// ---------------------------------------------------------------------------------------------
// Guest memory

void emit_ldg_stg(XlatCtx* x, u64 w, int form) {
    bool is_store = form == 1 || bit(w, 51);
    u32 size = bits(w, 48, 3), ra = f_ra(w), rd = f_rd(w);
    u32 nw = mem_words(size);
    if (nw > 1 && is_store && !vector_regs_ok(x, rd, nw)) return;
    long long off = off24(w);
    x->res->gmem_used = 1;

    OpText a, a1;
    Stmt addr;
    if (ra == RZ) fmt_to(addr, sizeof addr, "ulong(%lld)", off);
    else if (bit(w, 45))
        fmt_to(addr, sizeof addr, "((ulong(%s) << 32 | ulong(%s)) + ulong(%lld))", ra == 254 ? "0u" : reg(x, ra + 1, a1),
                 reg(x, ra, a), off);
    else fmt_to(addr, sizeof addr, "(ulong(%s) + ulong(%lld))", reg(x, ra, a), off);
    sp(x->out, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul;\n", addr,
       (unsigned long long)maxwell_gmem_base, (unsigned long long)maxwell_gmem_size);

    bool vec = maxwell_gmem_lazy && maxwell_gmem_chunk_shift != 0 && size >= 5;
    bool mirror = maxwell_gmem_mirror != 0;
    bool copy = x->stage == XLAT_COMPUTE || mirror;
    const char* lane_mask = size < 2 ? "3ul" : "2ul";
    u32 vmask = size < 2 ? 0xFFu : 0xFFFFu;
    OpText vb;
    const char* val = reg(x, rd, vb);  // the value register of a sub-word store

    // Registers of a vector: r255 in a store reads as 0; loads write only registers below 255.
    auto vreg = [&](u32 k, OpText buf) -> const char* { return reg(x, rd == RZ ? (u32)RZ : rd + k, buf); };
    auto writes = [&](u32 k) { return rd != RZ && rd + k < RZ; };

    if (is_store) {
        x->gmem_written = true;
        x->res->gmem_written = 1;
    }
    if (copy) {
        x->res->fast_used = 1;
        sp(x->out, "      uint fw = ok ? %s(uint(ga >> 2)) : 0xFFFFFFFFu;\n", is_store && !mirror ? "gfindw" : "gfind");
        const char* fallback = mirror ? "false" : "ok";
        if (is_store) {
            if (nw && vec) {
                for (u32 k = 0; k < nw; k++) {
                    OpText r;
                    sp(x->out, "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s;\n", k, vreg(k, r));
                }
                sp(x->out, "      if (fw == 0xFFFFFFFFu && ok) GMW%u(uint(ga >> 2), uvec%u(", nw, nw);
                for (u32 k = 0; k < nw; k++) {
                    OpText r;
                    sp(x->out, "%s%s", k ? ", " : "", vreg(k, r));
                }
                sp(x->out, "));\n");
            } else if (nw) {
                for (u32 k = 0; k < nw; k++) {
                    OpText r;
                    const char* rt = vreg(k, r);
                    sp(x->out, "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s; else if (%s) GMW(uint(ga >> 2) + %uu, %s);\n",
                       k, rt, fallback, k, rt);
                }
            } else {
                sp(x->out, "      if (ok) { uint sh = uint(ga & %s) * 8u; uint v = (%s & 0x%xu) << sh;\n", lane_mask, val, vmask);
                sp(x->out, "        if (fw != 0xFFFFFFFFu) { atomicAnd(gfast_.w[fw], ~(0x%xu << sh)); atomicOr(gfast_.w[fw], v); }\n",
                   vmask);
                if (mirror) sp(x->out, "      }\n");
                else sp(x->out, "        else { GMAND(uint(ga >> 2), ~(0x%xu << sh)); GMOR(uint(ga >> 2), v); } }\n", vmask);
            }
        } else if (rd != RZ) {
            if (!nw) {
                static const char* const ext[4] = {"(%s >> (uint(ga & 3ul) * 8u)) & 0xFFu",
                                                   "uint(sx8(%s >> (uint(ga & 3ul) * 8u)))",
                                                   "(%s >> (uint(ga & 2ul) * 8u)) & 0xFFFFu",
                                                   "uint(sx16(%s >> (uint(ga & 2ul) * 8u)))"};
                Stmt fa, gb;
                fmt_to(fa, sizeof fa, ext[size], "gfast_.w[fw]");
                fmt_to(gb, sizeof gb, ext[size], "GMR(uint(ga >> 2))");
                use_reg(x, rd);
                if (mirror) sp(x->out, "      r%u = fw != 0xFFFFFFFFu ? %s : 0u;\n", rd, fa);
                else sp(x->out, "      r%u = fw != 0xFFFFFFFFu ? %s : ok ? %s : 0u;\n", rd, fa, gb);
            } else if (vec) {
                sp(x->out, "      { uvec%u t = fw != 0xFFFFFFFFu ? uvec%u(", nw, nw);
                for (u32 k = 0; k < nw; k++) sp(x->out, "%sgfast_.w[fw + %uu]", k ? ", " : "", k);
                sp(x->out, ") : ok ? GMR%u(uint(ga >> 2)) : uvec%u(0u);\n", nw, nw);
                for (u32 k = 0; k < nw; k++) {
                    if (!writes(k)) continue;
                    use_reg(x, rd + k);
                    sp(x->out, "        r%u = t[%u];\n", rd + k, k);
                }
                sp(x->out, "      }\n");
            } else {
                for (u32 k = 0; k < nw; k++) {
                    if (!writes(k)) continue;
                    use_reg(x, rd + k);
                    if (mirror) sp(x->out, "      r%u = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : 0u;\n", rd + k, k);
                    else
                        sp(x->out, "      r%u = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : ok ? GMR(uint(ga >> 2) + %uu) : 0u;\n",
                           rd + k, k, k);
                }
            }
        }
    } else if (is_store) {
        if (!nw) {
            sp(x->out,
               "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & %s) * 8u; GMAND(wi, ~(0x%xu << sh)); GMOR(wi, (%s & 0x%xu) << sh); }\n",
               lane_mask, vmask, val, vmask);
        } else if (vec) {
            sp(x->out, "      if (ok) GMW%u(uint(ga >> 2), uvec%u(", nw, nw);
            for (u32 k = 0; k < nw; k++) {
                OpText r;
                sp(x->out, "%s%s", k ? ", " : "", vreg(k, r));
            }
            sp(x->out, "));\n");
        } else {
            for (u32 k = 0; k < nw; k++) {
                OpText r;
                sp(x->out, "      if (ok) GMW(uint(ga >> 2) + %uu, %s);\n", k, vreg(k, r));
            }
        }
    } else if (rd != RZ) {
        if (!nw) {
            static const char* const ext[4] = {"(GMR(uint(ga >> 2)) >> (uint(ga & 3ul) * 8u)) & 0xFFu",
                                               "uint(sx8(GMR(uint(ga >> 2)) >> (uint(ga & 3ul) * 8u)))",
                                               "(GMR(uint(ga >> 2)) >> (uint(ga & 2ul) * 8u)) & 0xFFFFu",
                                               "uint(sx16(GMR(uint(ga >> 2)) >> (uint(ga & 2ul) * 8u)))"};
            use_reg(x, rd);
            sp(x->out, "      if (ok) r%u = %s; else r%u = 0u;\n", rd, ext[size], rd);
        } else if (vec) {
            sp(x->out, "      { uvec%u t = ok ? GMR%u(uint(ga >> 2)) : uvec%u(0u);\n", nw, nw, nw);
            for (u32 k = 0; k < nw; k++) {
                if (!writes(k)) continue;
                use_reg(x, rd + k);
                sp(x->out, "        r%u = t[%u];\n", rd + k, k);
            }
            sp(x->out, "      }\n");
        } else {
            for (u32 k = 0; k < nw; k++) {
                if (!writes(k)) continue;
                use_reg(x, rd + k);
                sp(x->out, "      if (ok) r%u = GMR(uint(ga >> 2) + %uu); else r%u = 0u;\n", rd + k, k, rd + k);
            }
        }
    }
    sp(x->out, "    }\n");
}

// ---------------------------------------------------------------------------------------------
// Local memory: a per-invocation word array; addresses wrap inside it.

static void local_addr(XlatCtx* x, u64 w) {
    x->lmem_used = true;
    u32 off = (u32)off24(w), ra = f_ra(w);
    OpText a;
    if (ra == RZ) sp(x->out, "    { uint la = %uu;\n", off);
    else sp(x->out, "    { uint la = (%s + %uu);\n", reg(x, ra, a), off);
}

void emit_stl(XlatCtx* x, u64 w, int) {
    u32 size = bits(w, 48, 3), rs = f_rd(w), nw = mem_words(size);
    if (nw > 1 && !vector_regs_ok(x, rs, nw)) return;
    u32 mask = lmem_mask(x);
    local_addr(x, w);
    OpText r;
    if (!nw) {
        u32 vm = size < 2 ? 0xFFu : 0xFFFFu;
        sp(x->out,
           "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & %uu; lmem[i] = (lmem[i] & ~(0x%xu << sh)) | ((%s & 0x%xu) << sh);\n",
           mask, vm, reg(x, rs, r), vm);
    } else {
        for (u32 k = 0; k < nw; k++)
            sp(x->out, "      lmem[((la >> 2) + %uu) & %uu] = %s;\n", k, mask, reg(x, rs == RZ ? (u32)RZ : rs + k, r));
    }
    sp(x->out, "    }\n");
}

void emit_ldl(XlatCtx* x, u64 w, int) {
    u32 size = bits(w, 48, 3), rd = f_rd(w), nw = mem_words(size);
    u32 mask = lmem_mask(x);
    local_addr(x, w);
    if (!nw) {
        static const char* const ext[4] = {"(v >> sh) & 0xFFu", "uint(int(char((v >> sh) & 0xFFu)))", "(v >> sh) & 0xFFFFu",
                                           "uint(int(short((v >> sh) & 0xFFFFu)))"};
        if (rd != RZ) {
            use_reg(x, rd);
            sp(x->out, "      uint v = lmem[(la >> 2) & %uu]; uint sh = (la & 3u) * 8u; r%u = %s;\n", mask, rd, ext[size]);
        }
    } else if (rd != RZ) {
        for (u32 k = 0; k < nw && rd + k < RZ; k++) {
            use_reg(x, rd + k);
            sp(x->out, "      r%u = lmem[((la >> 2) + %uu) & %uu];\n", rd + k, k, mask);
        }
    }
    sp(x->out, "    }\n");
}

// ---------------------------------------------------------------------------------------------

bool glsl_early_tests(XlatCtx* x) {
    return x->glsl && x->stage == XLAT_FRAGMENT && x->res->gmem_used && maxwell_gmem_chunk_shift != 0 &&
           maxwell_gmem_lazy && !maxwell_gmem_fs_miss && !x->res->discards && !x->depth_written && !x->gmem_written;
}
