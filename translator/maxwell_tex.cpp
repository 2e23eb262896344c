// Texture instructions: the scalar forms TEXS and TLDS, the general TEX and its bindless form
// TEX.B, the GLSL sampling builder, the write-back of results, and the assignment of texture
// slots (sampler t<n> at binding 32 + n of the stage set).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "translator/maxwell_internal.h"

namespace {

enum : u32 { T_1D = 0, T_2D = 1, T_3D = 2, T_CUBE = 3, T_2D_ARRAY = 4, T_CUBE_ARRAY = 5, T_1D_ARRAY = 6 };
enum : u32 { K_HANDLES = 8192 };
enum LodMode { LOD_IMPLICIT = 0, LOD_LEVEL = 1, LOD_BIAS = 2 };

using Expr = char[1536];

bool tbit(u64 w, int b) { return ((w >> b) & 1) != 0; }

// Register `base + i` of a consecutive operand run: "0u" when the run starts at RZ or would
// pass the register file.
const char* seq_reg(XlatCtx* x, u32 base, u32 i, OpText buf) {
    if (base == RZ || base + i >= RZ) return "0u";
    return reg(x, base + i, buf);
}

const char* seq_freg(XlatCtx* x, u32 base, u32 i, OpText buf) {
    if (base == RZ || base + i >= RZ) return "as_type<float>(0u)";
    return freg(x, base + i, buf);
}

u32 coord_count(u32 type) {
    if (type == T_1D || type == T_1D_ARRAY) return 1;
    if (type == T_2D || type == T_2D_ARRAY) return 2;
    return 3;
}

bool uses_rscale(const XlatCtx* x) { return x->stage == XLAT_FRAGMENT || x->stage == XLAT_COMPUTE; }

// Integer texel coordinates of a render-scaled texture.
const char* rsc2(XlatCtx* x, int slot, const char* coords, Expr out) {
    if (uses_rscale(x)) {
        x->rscale_used = true;
        fmt_to(out, sizeof(Expr), "rsc(%s, rscale[%d])", coords, slot + 1);
    } else {
        fmt_to(out, sizeof(Expr), "%s", coords);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slots

// The next free slot (zero-filled), or -1 after the error when every slot is taken.
static int new_slot(XlatCtx* x) {
    XlatResult* r = x->res;
    if (r->tex_count >= XLAT_MAX_TEX_USED) {
        fail(x, "too many textures");
        return -1;
    }
    r->tex[r->tex_count] = XlatTexSlot{};
    return r->tex_count++;
}

int tex_slot(XlatCtx* x, u32 handle, u32 type, u32 shadow, u32 array) {
    XlatResult* r = x->res;
    if (handle >= K_HANDLES) return 0;
    bool known = !(type >> 31);
    if (u8 s1 = x->tex_handle_slot[handle]) {
        int s = s1 - 1;
        XlatTexSlot& t = r->tex[s];
        if (x->tex_pending[s] && known) {
            t.type = (u8)type;
            t.shadow = (u8)shadow;
            t.array = (u8)array;
            x->tex_pending[s] = 0;
        } else if (x->glsl && known && !x->tex_pending[s] && (t.type != type || t.shadow != shadow)) {
            fail(x, "texture %u used as two types", handle);
        }
        return s;
    }
    int s = new_slot(x);
    if (s < 0) return 0;
    XlatTexSlot& t = r->tex[s];
    t.handle_off = 4 * handle;
    t.type = known ? (u8)type : (u8)T_2D;
    t.shadow = known ? (u8)shadow : 0;
    t.array = known ? (u8)array : 0;
    x->tex_pending[s] = !known;
    x->tex_handle_slot[handle] = (u8)(s + 1);
    return s;
}

int tex_slot_bindless(XlatCtx* x, u32 cb, u32 off, u32 off2, u32 type, u32 shadow, u32 array) {
    XlatResult* r = x->res;
    for (int s = 0; s < r->tex_count; s++) {
        XlatTexSlot& t = r->tex[s];
        if (!t.bindless || t.cb != cb || t.cb_off != off || t.cb_off2 != off2) continue;
        if (x->glsl && (t.type != type || t.shadow != shadow)) fail(x, "texture c%u[%#x] used as two types", cb, off);
        return s;
    }
    int s = new_slot(x);
    if (s < 0) return 0;
    XlatTexSlot& t = r->tex[s];
    t.type = (u8)type;
    t.shadow = (u8)shadow;
    t.array = (u8)array;
    t.bindless = 1;
    t.cb = cb;
    t.cb_off = off;
    t.cb_off2 = off2;
    if (cb != 0) {
        // The executor reads the handle from this buffer: declare and bind it.
        OpText tmp;
        cbuf_ref(x, cb, off, nullptr, tmp);
        if (off2) cbuf_ref(x, cb, off2, nullptr, tmp);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// The GLSL sampling expression

struct SampleArgs {
    const char* c[3] = {nullptr, nullptr, nullptr};
    const char* layer = nullptr;
    const char* compare = nullptr;
    int lod_mode = LOD_IMPLICIT;
    const char* lod = nullptr;
    const char* offset = nullptr;
};

// Shadow samplers whose explicit level GLSL only offers through an extension glslang lacks:
// the level is reached with gradients that give exactly that level instead.
static bool shadow_level_by_grad(u32 type) { return type == T_2D_ARRAY || type == T_CUBE; }

static void glsl_sample(XlatCtx* x, Expr out, int slot, const SampleArgs& a) {
    const XlatTexSlot& ts = x->res->tex[slot];
    u32 type = ts.type;
    bool shadow = ts.shadow;
    if (type == T_3D && shadow) fail(x, "3d shadow texture");
    if (a.layer && type != T_2D_ARRAY && type != T_CUBE_ARRAY && type != T_1D_ARRAY)
        fail(x, "array lookup on a 3d texture");
    if (x->failed) {
        fmt_to(out, sizeof(Expr), "vec4(0.0f)");
        return;
    }
    u32 n = coord_count(type);
    int mode = a.lod_mode;
    const char* lod = a.lod;
    if (x->stage != XLAT_FRAGMENT) {
        mode = LOD_LEVEL;
        if (!lod) lod = "0.0f";
    }
    char size_lv[sizeof(OpText) + 16];
    if (mode == LOD_LEVEL) fmt_to(size_lv, sizeof size_lv, "int(%s)", lod);
    else fmt_to(size_lv, sizeof size_lv, "0");

    Expr co, co2;
    if (n == 1) {
        if (a.offset)
            fmt_to(co, sizeof co, "(%s + float((%s).x) / float(tsize%d(%s).x))", a.c[0], a.offset, slot, size_lv);
        else
            fmt_to(co, sizeof co, "%s", a.c[0]);
    } else if (n == 2) {
        if (a.offset)
            fmt_to(co2, sizeof co2, "(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy))", a.c[0], a.c[1], a.offset,
                     slot, size_lv);
        else
            fmt_to(co2, sizeof co2, "vec2(%s, %s)", a.c[0], a.c[1]);
        if (uses_rscale(x)) {
            x->rscale_used = true;
            fmt_to(co, sizeof co, "uvs(%s, rscale[%d])", co2, slot + 1);
        } else {
            fmt_to(co, sizeof co, "%s", co2);
        }
    } else if (type == T_3D && a.offset) {
        fmt_to(co, sizeof co, "vec3(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy), %s)", a.c[0], a.c[1], a.offset,
                 slot, size_lv, a.c[2]);
    } else {
        fmt_to(co, sizeof co, "vec3(%s, %s, %s)", a.c[0], a.c[1], a.c[2]);
    }

    Expr p;
    char extra[sizeof(OpText) + 8] = "";
    if (!shadow) {
        if (a.layer) fmt_to(p, sizeof p, "vec%u(%s, float(%s))", n + 1, co, a.layer);
        else fmt_to(p, sizeof p, "%s", co);
    } else if (type == T_CUBE_ARRAY) {
        fmt_to(p, sizeof p, "vec4(%s, float(%s))", co, a.layer ? a.layer : "0u");
        fmt_to(extra, sizeof extra, ", %s", a.compare);
    } else if (type == T_1D) {
        fmt_to(p, sizeof p, "vec3(%s, 0.0f, %s)", co, a.compare);
    } else if (a.layer) {
        fmt_to(p, sizeof p, "vec%u(%s, float(%s), %s)", n + 2, co, a.layer, a.compare);
    } else {
        fmt_to(p, sizeof p, "vec%u(%s, %s)", n + 1, co, a.compare);
    }

    Expr call;
    if (mode == LOD_IMPLICIT) {
        fmt_to(call, sizeof call, "texture(t%d, %s%s)", slot, p, extra);
    } else if (mode == LOD_BIAS) {
        fmt_to(call, sizeof call, "texture(t%d, %s%s, %s)", slot, p, extra, lod);
    } else if (shadow && shadow_level_by_grad(type)) {
        if (type == T_CUBE)
            fmt_to(call, sizeof call,
                     "textureGrad(t%d, %s, cube_grad(%s, %s, float(tsize%d(0).x), 0), cube_grad(%s, %s, "
                     "float(tsize%d(0).x), 1))",
                     slot, p, co, lod, slot, co, lod, slot);
        else
            fmt_to(call, sizeof call,
                     "textureGrad(t%d, %s, vec2(exp2(%s) / float(tsize%d(0).x), 0.0f), vec2(0.0f, exp2(%s) / "
                     "float(tsize%d(0).y)))",
                     slot, p, lod, slot, lod, slot);
        x->tex_grad_used |= type == T_CUBE;
    } else if (shadow && type == T_CUBE_ARRAY) {
        // No level form exists for this sampler: the base level is what the levels of depth
        // cube arrays the game samples hold.
        if (x->stage != XLAT_FRAGMENT) {
            fail(x, "cube array shadow lookup outside a fragment stage");
            fmt_to(out, sizeof(Expr), "vec4(0.0f)");
            return;
        }
        fmt_to(call, sizeof call, "texture(t%d, %s%s)", slot, p, extra);
    } else {
        fmt_to(call, sizeof call, "textureLod(t%d, %s%s, %s)", slot, p, extra, lod);
    }
    if (shadow) fmt_to(out, sizeof(Expr), "vec4(%s)", call);
    else fmt_to(out, sizeof(Expr), "%s", call);
}

// ---------------------------------------------------------------------------------------------
// Results

static void write_tex_result(XlatCtx* x, const char* lookup, u32 mask, u32 rd, u32 rd2, bool two, bool half) {
    sp(x->out, "    { float4 t = %s;\n", lookup);
    int comps[4], nc = 0;
    for (int c = 0; c < 4; c++)
        if ((mask >> c) & 1) comps[nc++] = c;
    if (half) {
        char t[4][16];
        for (int i = 0; i < 4; i++) {
            if (i < nc) fmt_to(t[i], sizeof t[i], "t[%d]", comps[i]);
            else fmt_to(t[i], sizeof t[i], "0.0f");
        }
        if (rd != RZ) {
            use_reg(x, rd);
            sp(x->out, "      r%u = packHalf2x16(vec2(%s, %s));\n", rd, t[0], t[1]);
        }
        if (rd2 != RZ) {
            use_reg(x, rd2);
            sp(x->out, "      r%u = packHalf2x16(vec2(%s, %s));\n", rd2, t[2], t[3]);
        }
    } else {
        u32 dst[4];
        auto at = [](u32 base, u32 k) { return base == RZ || base + k >= RZ ? (u32)RZ : base + k; };
        dst[0] = at(rd, 0);
        dst[1] = at(rd, 1);
        dst[2] = two ? at(rd2, 0) : at(rd, 2);
        dst[3] = two ? at(rd2, 1) : at(rd, 3);
        for (int i = 0; i < nc; i++) {
            if (dst[i] == RZ) continue;
            use_reg(x, dst[i]);
            sp(x->out, "      r%u = as_type<uint>(t[%d]);\n", dst[i], comps[i]);
        }
    }
    sp(x->out, "    }\n");
}

// ---------------------------------------------------------------------------------------------
// TEXS and TLDS

static bool glsl_texs(XlatCtx* x, u64 w, bool tlds, Expr out) {
    u32 form = bits(w, 53, 4), handle = bits(w, 36, 13);
    u32 ra = f_ra(w), rb = f_rb(w);
    OpText b0, b1, b2, b3;
    if (tlds) {
        // Texel fetches take the raw register texts.
        const char* A = seq_reg(x, ra, 0, b0);
        const char* A1 = seq_reg(x, ra, 1, b1);
        const char* B = seq_reg(x, rb, 0, b2);
        const char* B1 = seq_reg(x, rb, 1, b3);
        Expr c, s;
        int slot;
        switch (form) {
            case 0:
                slot = tex_slot(x, handle, T_1D, 0, 0);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, int(%s), 0)", slot, A);
                break;
            case 1:
                slot = tex_slot(x, handle, T_1D, 0, 0);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, int(%s), int(%s))", slot, A, B);
                break;
            case 2:
                slot = tex_slot(x, handle, T_2D, 0, 0);
                fmt_to(c, sizeof c, "uint2(%s, %s)", A, B);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec2(%s), 0)", slot, rsc2(x, slot, c, s));
                break;
            case 4:
                slot = tex_slot(x, handle, T_2D, 0, 0);
                fmt_to(c, sizeof c, "uint2(int2(%s, %s) + int2(int(%s << 28) >> 28, int(%s << 24) >> 28))", A, A1, B, B);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec2(%s), 0)", slot, rsc2(x, slot, c, s));
                break;
            case 5:
                slot = tex_slot(x, handle, T_2D, 0, 0);
                fmt_to(c, sizeof c, "uint2(%s, %s)", A, A1);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec2(%s), int(%s))", slot, rsc2(x, slot, c, s), B);
                break;
            case 7:
                slot = tex_slot(x, handle, T_3D, 0, 0);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec3(%s, %s, %s), 0)", slot, A, A1, B);
                break;
            case 8:
                slot = tex_slot(x, handle, T_2D_ARRAY, 0, 1);
                fmt_to(c, sizeof c, "uint2(%s, %s)", A1, B);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec3(ivec2(%s), int(%s)), 0)", slot, rsc2(x, slot, c, s), A);
                break;
            case 12:
                slot = tex_slot(x, handle, T_2D, 0, 0);
                fmt_to(c, sizeof c, "uint2(int2(%s, %s) + int2(int(%s << 28) >> 28, int(%s << 24) >> 28))", A, A1, B1, B1);
                fmt_to(out, sizeof(Expr), "texelFetch(t%d, ivec2(%s), int(%s))", slot, rsc2(x, slot, c, s), B);
                break;
            default: fail(x, "tlds info %u", form); return false;
        }
        return !x->failed;
    }

    const char* A = seq_freg(x, ra, 0, b0);
    const char* A1 = seq_freg(x, ra, 1, b1);
    const char* B = seq_freg(x, rb, 0, b2);
    const char* B1 = seq_freg(x, rb, 1, b3);
    OpText ai, lay;
    const char* Ai = seq_reg(x, ra, 0, ai);
    SampleArgs s;
    int slot;
    switch (form) {
        case 0: slot = tex_slot(x, handle, T_1D, 0, 0); s.c[0] = A; break;
        case 1: slot = tex_slot(x, handle, T_2D, 0, 0); s.c[0] = A; s.c[1] = B; break;
        case 2:
            slot = tex_slot(x, handle, T_2D, 0, 0);
            s.c[0] = A, s.c[1] = B, s.lod_mode = LOD_LEVEL, s.lod = "0.0f";
            break;
        case 3:
            slot = tex_slot(x, handle, T_2D, 0, 0);
            s.c[0] = A, s.c[1] = A1, s.lod_mode = LOD_LEVEL, s.lod = B;
            break;
        case 4: slot = tex_slot(x, handle, T_2D, 1, 0); s.c[0] = A, s.c[1] = A1, s.compare = B; break;
        case 5:
            slot = tex_slot(x, handle, T_2D, 1, 0);
            s.c[0] = A, s.c[1] = A1, s.compare = B1, s.lod_mode = LOD_LEVEL, s.lod = B;
            break;
        case 6:
            slot = tex_slot(x, handle, T_2D, 1, 0);
            s.c[0] = A, s.c[1] = A1, s.compare = B, s.lod_mode = LOD_LEVEL, s.lod = "0.0f";
            break;
        case 7:
        case 8:
            slot = tex_slot(x, handle, T_2D_ARRAY, 0, 1);
            fmt_to(lay, sizeof lay, "min(%s, uint(tsize%d(0).z) - 1u)", Ai, slot);
            s.c[0] = A1, s.c[1] = B, s.layer = lay;
            if (form == 8) s.lod_mode = LOD_LEVEL, s.lod = "0.0f";
            break;
        case 9:
            slot = tex_slot(x, handle, T_2D_ARRAY, 1, 1);
            s.c[0] = A1, s.c[1] = B, s.layer = Ai, s.compare = B1, s.lod_mode = LOD_LEVEL, s.lod = "0.0f";
            break;
        case 10:
        case 11:
            slot = tex_slot(x, handle, T_3D, 0, 0);
            s.c[0] = A, s.c[1] = A1, s.c[2] = B;
            if (form == 11) s.lod_mode = LOD_LEVEL, s.lod = "0.0f";
            break;
        case 12:
        case 13:
            slot = tex_slot(x, handle, T_CUBE, 0, 0);
            s.c[0] = A, s.c[1] = A1, s.c[2] = B;
            if (form == 13) s.lod_mode = LOD_LEVEL, s.lod = B1;
            break;
        default: fail(x, "texs info %u", form); return false;
    }
    glsl_sample(x, out, slot, s);
    return !x->failed;
}

void emit_texs(XlatCtx* x, u64 w, int tlds) {
    static const u8 k_mask_one[8] = {1, 2, 4, 8, 3, 9, 10, 12};
    static const u8 k_mask_two[8] = {7, 11, 13, 14, 15, 15, 15, 15};
    u32 rd = f_rd(w), rd2 = bits(w, 28, 8), sel = bits(w, 50, 3);
    Expr e;
    if (!glsl_texs(x, w, tlds != 0, e)) return;
    u32 mask = rd2 == RZ ? k_mask_one[sel] : k_mask_two[sel];
    write_tex_result(x, e, mask, rd, rd2, true, !tbit(w, 59));
}

// ---------------------------------------------------------------------------------------------
// TEX and TEX.B

namespace {

bool is_cb_mov(u64 w) { return f_op13(w) == 0x4C98; }
bool is_cb_ldc(u64 w) { return f_op13(w) == 0xEF90 && f_ra(w) == RZ && bits(w, 44, 2) == 0; }
bool is_reg_move(u64 w) {
    return (f_op13(w) == 0x5C98 && bits(w, 39, 4) == 15) ||
           (f_op13(w) == 0x5C10 && f_ra(w) == RZ && bits(w, 47, 3) == 0);
}
bool is_or_shape(u64 w) { return bits(w, 41, 2) == 1 && bits(w, 39, 2) == 0 && bits(w, 44, 4) == 0; }

struct CbWord {
    u32 cb, off;
};

CbWord cb_source(u64 w) {
    if (is_cb_mov(w)) return {bits(w, 34, 5), bits(w, 20, 14) * 4};
    return {bits(w, 36, 5), (u32)(i32)(int16_t)bits(w, 20, 16)};
}

// Follows register moves back from word `from` to the constant-buffer word that fills `r`.
bool trace_to_cb(const XlatCtx* x, u32 from, u32 r, CbWord* out) {
    for (u32 i = std::min(from, x->nwords); i-- > 1;) {
        if ((i & 3) == 0) continue;
        u64 w = x->words[i];
        if (f_rd(w) != r) continue;
        if (is_cb_mov(w) || is_cb_ldc(w)) {
            *out = cb_source(w);
            return true;
        }
        if (is_reg_move(w)) {
            r = f_rb(w);
            continue;
        }
        if ((w >> 60) == 0xE) continue;
        return false;
    }
    return false;
}

}  // namespace

// The constant-buffer words a bindless handle register was built from: one word, or two
// ORed together. Returns false (after the error) when the handle has another origin.
static bool trace_bindless(XlatCtx* x, u32 reg_n, u32* cb, u32* off, u32* off2) {
    u32 r = reg_n;
    bool have_second = false;
    CbWord second{};
    u64 last = 0;
    u32 here = x->words ? std::min(x->pc / 8, x->nwords) : 0;
    for (u32 i = here; i-- > 1;) {
        if ((i & 3) == 0) continue;
        u64 w = x->words[i];
        if (f_rd(w) != r) continue;
        last = w;
        if (is_cb_mov(w) || is_cb_ldc(w)) {
            CbWord first = cb_source(w);
            if (have_second && second.cb != first.cb) break;
            *cb = first.cb;
            *off = first.off;
            *off2 = have_second ? second.off : 0;
            return true;
        }
        if (is_reg_move(w)) {
            r = f_rb(w);
            continue;
        }
        if (f_op13(w) == 0x4C40 && is_or_shape(w) && !have_second) {
            second = {bits(w, 34, 5), bits(w, 20, 14) * 4};
            have_second = true;
            r = f_ra(w);
            continue;
        }
        if (f_op13(w) == 0x5C40 && is_or_shape(w) && !have_second && i > 1) {
            if (!trace_to_cb(x, i, f_rb(w), &second)) break;
            have_second = true;
            r = f_ra(w);
            continue;
        }
        if ((w >> 60) == 0xE) continue;
        break;
    }
    fail(x, "bindless tex: handle r%u not from a constant buffer (%016llx)", reg_n, (unsigned long long)last);
    return false;
}

void emit_tex(XlatCtx* x, u64 w, int bindless) {
    static const u32 k_type[4][2] = {{T_1D, T_1D_ARRAY}, {T_2D, T_2D_ARRAY}, {T_3D, T_3D}, {T_CUBE, T_CUBE_ARRAY}};
    u32 dim = bits(w, 29, 2), array = tbit(w, 28), dc = tbit(w, 50);
    u32 type = k_type[dim][array];
    bool offsets = bindless ? tbit(w, 36) : tbit(w, 54);
    u32 lodm = bindless ? bits(w, 37, 3) : bits(w, 55, 3);
    u32 ra = f_ra(w), rb = f_rb(w), rd = f_rd(w), mask = bits(w, 31, 4);
    int slot;
    if (bindless) {
        u32 cb, off, off2;
        if (!trace_bindless(x, rb, &cb, &off, &off2)) return;
        slot = tex_slot_bindless(x, cb, off, off2, type, dc, array);
    } else {
        slot = tex_slot(x, bits(w, 36, 13), type, dc, array);
    }
    if (x->failed) return;

    // Operands from Ra: the layer, then the coordinates.
    OpText ab[4], lay;
    u32 ia = 0;
    SampleArgs s;
    if (array && type != T_3D) {
        OpText t;
        fmt_to(lay, sizeof lay, "min(uint(%s), uint(tsize%d(0).z) - 1u)", seq_reg(x, ra, ia++, t), slot);
        s.layer = lay;
    }
    for (u32 k = 0; k < coord_count(type); k++) s.c[k] = seq_freg(x, ra, ia++, ab[k]);

    // Operands from Rb (past the handle for TEX.B): level or bias, offsets, compare value.
    OpText lb, ob, cb_, t1, t2;
    u32 ib = bindless ? 1 : 0;
    u32 m = lodm >= 6 ? lodm - 4 : lodm >= 4 ? 0 : lodm;
    if (m == 2 || m == 3) {
        s.lod = seq_freg(x, rb, ib++, lb);
        s.lod_mode = m == 2 ? LOD_BIAS : LOD_LEVEL;
    } else if (m == 1) {
        s.lod = "0.0f";
        s.lod_mode = LOD_LEVEL;
    }
    if (offsets) {
        const char* o = seq_reg(x, rb, ib++, t1);
        fmt_to(ob, sizeof ob, "int2(int(%s << 28) >> 28, int(%s << 24) >> 28)", o, o);
        s.offset = ob;
        (void)t2;
    }
    if (dc) s.compare = seq_freg(x, rb, ib++, cb_);
    Expr e;
    glsl_sample(x, e, slot, s);
    if (x->failed) return;
    write_tex_result(x, e, mask, rd, RZ, false, false);
}
