// STAND-INS for instruction classes and passes whose own files are not in the tree yet.
// Each group below is compiled only while its file (named in the group's heading) is missing;
// translator/CMakeLists.txt defines ZV_XLAT_HAVE_<GROUP> once the file exists. A stand-in
// emitter refuses its words with a clear error, so no shader is translated wrongly meanwhile.
#include <cstdio>

#include "translator/maxwell_internal.h"

[[maybe_unused]] static void not_yet(XlatCtx* x, u64 w, const char* what) {
    fail(x, "instruction %016llx at %#x: %s are not translated yet", (unsigned long long)w, x->pc, what);
}

#if !ZV_XLAT_HAVE_ALU  // maxwell_alu.cpp: arithmetic, conversion, comparison and bit instructions
#define ALU_STANDIN(name) \
    void name(XlatCtx* x, u64 w, int) { not_yet(x, w, "arithmetic instructions"); }
ALU_STANDIN(emit_rro) ALU_STANDIN(emit_mufu) ALU_STANDIN(emit_fadd) ALU_STANDIN(emit_fmul)
ALU_STANDIN(emit_ffma) ALU_STANDIN(emit_fmnmx) ALU_STANDIN(emit_fsetp) ALU_STANDIN(emit_fset)
ALU_STANDIN(emit_fcmp) ALU_STANDIN(emit_mov) ALU_STANDIN(emit_sel) ALU_STANDIN(emit_f2i)
ALU_STANDIN(emit_i2f) ALU_STANDIN(emit_f2f) ALU_STANDIN(emit_iadd) ALU_STANDIN(emit_iadd3)
ALU_STANDIN(emit_iscadd) ALU_STANDIN(emit_isetp) ALU_STANDIN(emit_iset) ALU_STANDIN(emit_imnmx)
ALU_STANDIN(emit_shl) ALU_STANDIN(emit_shr) ALU_STANDIN(emit_lop) ALU_STANDIN(emit_lop3)
ALU_STANDIN(emit_bfe) ALU_STANDIN(emit_bfi) ALU_STANDIN(emit_xmad) ALU_STANDIN(emit_pset)
ALU_STANDIN(emit_psetp) ALU_STANDIN(emit_flo) ALU_STANDIN(emit_popc) ALU_STANDIN(emit_imul)
ALU_STANDIN(emit_i2i) ALU_STANDIN(emit_prmt) ALU_STANDIN(emit_shf) ALU_STANDIN(emit_fswzadd)
ALU_STANDIN(emit_icmp) ALU_STANDIN(emit_r2p) ALU_STANDIN(emit_p2r) ALU_STANDIN(emit_csetp)
ALU_STANDIN(emit_cset)
#undef ALU_STANDIN
void fcmp_expr(OpText out, u32, const char*, const char*) { snprintf(out, sizeof(OpText), "false"); }
void icmp_expr(OpText out, u32, const char*, const char*, bool) { snprintf(out, sizeof(OpText), "false"); }
#endif

#if !ZV_XLAT_HAVE_MEM  // maxwell_mem.cpp: attribute, constant-buffer and memory instructions
#define MEM_STANDIN(name) \
    void name(XlatCtx* x, u64 w, int) { not_yet(x, w, "memory instructions"); }
MEM_STANDIN(emit_ipa) MEM_STANDIN(emit_ldc) MEM_STANDIN(emit_ast) MEM_STANDIN(emit_ald)
MEM_STANDIN(emit_ldg_stg) MEM_STANDIN(emit_stl) MEM_STANDIN(emit_ldl)
#undef MEM_STANDIN
void attr_load(XlatCtx* x, u32, u32 addr) { fail(x, "attribute %#x: attribute reads are not translated yet", addr); }
void attr_store(XlatCtx* x, u32, u32 addr) { fail(x, "attribute %#x: attribute writes are not translated yet", addr); }
bool glsl_early_tests(XlatCtx* x) {
    const XlatResult* r = x->res;
    return x->glsl && x->stage == XLAT_FRAGMENT && r->gmem_used && maxwell_cfg.gmem_chunk_shift &&
           maxwell_cfg.gmem_lazy && !maxwell_cfg.gmem_fs_miss && !r->discards && !x->depth_written &&
           !x->gmem_written;
}
#endif

#if !ZV_XLAT_HAVE_TEX  // maxwell_tex.cpp: texture instructions and slot assignment
void emit_texs(XlatCtx* x, u64 w, int) { not_yet(x, w, "texture instructions"); }
void emit_tex(XlatCtx* x, u64 w, int) { not_yet(x, w, "texture instructions"); }
// Slot assignment for handles named by the instruction (the TXQ path needs it).
int tex_slot(XlatCtx* x, u32 handle, u32 type, u32 shadow, u32 array) {
    XlatResult* r = x->res;
    if (handle >= 8192) return 0;
    bool known = !(type >> 31);
    if (u8 s1 = x->tex_handle_slot[handle]) {
        int s = s1 - 1;
        XlatTexSlot& t = r->tex[s];
        if (x->tex_pending[s] && known) {
            t.type = (u8)type;
            t.shadow = (u8)shadow;
            t.array = (u8)array;
            x->tex_pending[s] = 0;
        } else if (x->glsl && known && (t.type != type || t.shadow != shadow)) {
            fail(x, "texture %u used as two types", handle);
        }
        return s;
    }
    if (r->tex_count >= XLAT_MAX_TEX_USED) {
        fail(x, "too many textures");
        return 0;
    }
    int s = r->tex_count++;
    XlatTexSlot& t = r->tex[s];
    t.handle_off = 4 * handle;
    t.type = known ? (u8)type : 1;
    t.shadow = known ? (u8)shadow : 0;
    t.array = known ? (u8)array : 0;
    x->tex_pending[s] = !known;
    x->tex_handle_slot[handle] = (u8)(s + 1);
    return s;
}
int tex_slot_bindless(XlatCtx* x, u32, u32, u32, u32, u32, u32) {
    fail(x, "bindless textures are not translated yet");
    return 0;
}
#endif

#if !ZV_XLAT_HAVE_HALF  // maxwell_half.cpp: packed half-precision instructions
bool emit_half(XlatCtx*, u64) { return false; }
#endif

#if !ZV_XLAT_HAVE_PATCH  // maxwell_patch.cpp: game-specific shader patches
void light_tiles_fix(XlatCtx*, const u64*, u32, u32) {}
void ao_grid_fix(XlatCtx*, const u64*, u32, u32) {}
// The shadow-tap values unscaled (the render-scale division belongs to the patch).
void shadow_taps(XlatCtx* x, TextBuf* out) {
    for (int k = 0; k < 2; k++)
        if (x->stap_used[k]) sp(out, "  uint stap%d = cb4[36][%d];\n", k, k);
}
void emit_recolour(TextBuf*, const char*, const char*, const char*) {}
#endif

#if !ZV_XLAT_HAVE_STRUCT  // maxwell_struct.cpp: control-flow structurer
// Until the structurer exists every shader keeps the pc state machine, which is always valid.
bool struct_build(XlatCtx*) { return false; }
TextBuf* struct_block_buf(XlatCtx* x, u32) { return x->out; }
bool struct_print(XlatCtx*, TextBuf*) { return true; }
void struct_free(XlatCtx*) {}
#endif
