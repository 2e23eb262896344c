// Internals of the Maxwell translator shared by the driver, the GLSL output pass and the
// instruction emitters. Nothing here is visible outside translator/.
//
// How an emitter works. There is no intermediate representation: emit_insn classifies each
// 64-bit word by a fixed sequence of tests (k_classes in maxwell_emit.cpp), opens the guard
// predicate, calls the class's emitter, closes the guard. The emitter reads the word's fields in
// place and appends statements in the emission dialect (as_type<uint>(x), as_type<float>(x),
// saturate, bfe_u, cbr, in.a3, out.v1, ...) to x->out with sp(); the GLSL pass rewrites the
// dialect and declares what the emitters marked used.
//
// Helpers an emitter calls, and for what:
//   reg(x, n, buf)         source register text: "r%d" (marks used) or "0u" for RZ
//   freg(x, n, buf)        the same read as a float: "as_type<float>(r%d)"
//   pred(x, n, neg, buf)   predicate text: "p%d" / "!p%d" (marks used), "true"/"false" for PT
//   set_pred(x, n)         marks predicate n (0..6) used before the emitter writes "p%d = ..."
//   operand_b(x, w, fp, buf)          B operand: constant buffer, register or 20-bit immediate
//   operand_c_for_ffma(x, w, cbuf, &b, bbuf)  third operand of FFMA-like classes (RCB form)
//   cbuf_ref(x, cb, off, idx, buf)    one constant-buffer word; records use, extent, rows
//   fmods(src, abs, neg, buf)         wraps an operand in "(-abs(%s))", "abs(%s)", "(-%s)"
//   lit(v, buf)            "0x%08xu"; flit(bits, buf) "as_type<float>(0x%08xu)"
//   store(x, rd, expr)     "    r%d = %s;\n" unless rd is RZ (marks rd used)
//   fstore(x, rd, expr, sat)  "    r%d = as_type<uint>(%s);\n", with saturate() when sat
//   fail(x, fmt, ...)      records the first error; the translation then yields no text
// Every operand text fits in an OpText (256 bytes); compose bigger texts with snprintf into a
// local buffer of your own (statements up to a few KB are fine: sp grows the output).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include "plat/types.h"
#include "translator/maxwell.h"

// ---------------------------------------------------------------------------------------------
// Text buffers

struct TextBuf {
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;
};
// printf into the buffer; returns the number of characters appended.
int sp(TextBuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vsp(TextBuf* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Makes room for need bytes in all (the text and its NUL).
void tb_grow(TextBuf* b, size_t need);
// Appends n bytes as they are. Inline: the output passes copy most of the text in short pieces.
inline void tb_put(TextBuf* b, const char* s, size_t n) {
    if (b->len + n + 1 > b->cap) tb_grow(b, b->len + n + 1);
    memcpy(b->p + b->len, s, n);
    b->len += n;
    b->p[b->len] = 0;
}
// Appends a string literal.
template <size_t N>
inline void tb_lit(TextBuf* b, const char (&s)[N]) {
    tb_put(b, s, N - 1);
}
void tb_free(TextBuf* b);

// Per-thread buffers kept from one translation to the next: a stage's text runs to hundreds of
// KB, and fresh pages for it on every translation cost more than writing it.
enum { TB_BODY, TB_REWRITE, TB_OUTPUT, TB_SCRATCH_COUNT };
// Scratch buffer k, empty, with the room of its earlier use; the caller owns it until it gives
// it back.
TextBuf tb_scratch_take(int k);
// Keeps b as scratch buffer k for the next translation (a very large one is freed instead).
void tb_scratch_give(int k, TextBuf* b);

using OpText = char[256];

// ---------------------------------------------------------------------------------------------
// Instruction word fields

inline u32 bits(u64 w, int lo, int n) { return (u32)((w >> lo) & ((1ull << n) - 1)); }
inline u32 f_rd(u64 w) { return bits(w, 0, 8); }
inline u32 f_ra(u64 w) { return bits(w, 8, 8); }
inline u32 f_rb(u64 w) { return bits(w, 20, 8); }
inline u32 f_rc(u64 w) { return bits(w, 39, 8); }
inline u32 f_op16(u64 w) { return bits(w, 48, 16); }
inline u32 f_op13(u64 w) { return f_op16(w) & 0xFFF8; }
inline u32 f_op12(u64 w) { return f_op16(w) & 0xFFF0; }
// Signed 24-bit branch offset of bits 20-43.
inline i32 f_off24(u64 w) { return (i32)((u32)bits(w, 20, 24) << 8) >> 8; }
constexpr u32 RZ = 255;  // register zero
constexpr u32 PT = 7;    // predicate true

// ---------------------------------------------------------------------------------------------
// Prepass records

struct BrxTable {
    u64 word;         // word index of the BRX
    i32 count;        // number of targets
    u32 target[256];  // sorted ascending, distinct
    u8 forward;       // the BRX lies before its lowest target
};

// ---------------------------------------------------------------------------------------------
// Per-translation state, zero-filled at the start of every maxwell_translate call.

struct XlatCtx {
    // --- what every emitter reads
    u32 pc;                   // byte offset of the current word (written by emit_insn)
    u32 stage;                // XLAT_VERTEX, XLAT_FRAGMENT, XLAT_COMPUTE
    const XlatOptions* opt;   // null in the dialect-only mode
    XlatResult* res;
    TextBuf* out;             // where statements go (the body, or a structured block's buffer)
    bool glsl;                // GLSL output asked for

    // --- used marks: only marked names are declared
    u8 reg_used[256];
    u8 pred_used[8];
    bool cc_used;             // cc, ccz, ccs
    bool lmem_used;
    bool vid_used, iid_used, fragpos_used, front_facing_used, lane_used;
    bool rscale_used;
    bool quad_swaps;          // qswap1..3
    bool gmem_written;        // a guest-memory store was emitted
    bool stap_used[2];        // shadow-tap variables stap0, stap1
    bool ao_white;            // fragment epilogue turns c0 white when rscale[65].z > 0
    bool dbg_capture;         // this fragment stage captures a register into dbgv

    // --- stage interface noted by the attribute emitters
    u32 in_mask;              // vertex: attributes read; fragment: varyings read
    u32 out_mask;             // vertex: varyings written
    u8 in_comp_mask[32];      // vertex inputs: components read
    u32 flat_mask;            // fragment inputs interpolated flat
    u32 noperspective_mask;   // fragment inputs without perspective
    int ipa_mode;             // -1 unless IPA is reading: 0 pass, 1 multiply, 2 constant, 3 sc
    u32 ipa_mul_reg;          // multiplier register of mode 1

    // --- constant buffers: highest row + 1 read directly, per buffer
    u32 cb_rows[XLAT_MAX_CB];

    // --- control-flow frame (set by the driver before emission)
    bool exit_break;          // the body is the pc state machine inside its loop
    bool static_stacks;       // every SYNC/BRK/CONT was resolved: pop_target holds them
    u32* pop_target;          // per word index (pc / 8): resolved pop target pc, 0 none
    bool structured;
    BrxTable* brx;            // jump tables kept for the structurer
    int brx_count;
    bool brx_t_used;          // some brx_t%d variable was assigned
    u32 lmem_words;           // local memory size in 32-bit words
    bool depth_written;
    bool failed;              // first error recorded; the loop stops

    // --- prepass
    const u64* words;         // the stage's instruction words (control words included)
    u32 nwords;               // words up to the end of the program
    u8* label;                // per word index (+4): 1 when the word starts a case
    bool branchy;
    int goto_flags;           // number of g%d flags of the structured body

    // --- textures
    u8 tex_handle_slot[8192]; // handle index -> slot + 1 (0 none yet)
    u8 tex_pending[XLAT_MAX_TEX];  // slot type not known yet (made by TXQ)
    bool tex_grad_used;       // the cube_grad helper is needed

    // --- structurer state (opaque to everyone else)
    void* ast;
};

// snprintf that cuts at the buffer's end (operand and statement texts are bounded by their
// short operands, so no text comes near its buffer's size).
int fmt_to(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Records the first error (formatted into res->error) and marks the translation failed.
void fail(XlatCtx* x, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------------------------
// Operand and naming helpers (maxwell_emit.cpp)

const char* reg(XlatCtx* x, u32 n, OpText buf);
const char* freg(XlatCtx* x, u32 n, OpText buf);
const char* pred(XlatCtx* x, u32 n, bool neg, OpText buf);
void set_pred(XlatCtx* x, u32 n);
void use_reg(XlatCtx* x, u32 n);  // marks r<n> used (no-op for RZ)
const char* lit(u32 v, OpText buf);
const char* flit(u32 bits, OpText buf);
const char* fmods(const char* src, bool abs, bool neg, OpText buf);
// fp: immediate is the top 20 bits of a binary32 value. Returns buf or the constant "0u".
const char* operand_b(XlatCtx* x, u64 w, bool fp, OpText buf);
// Returns the third operand's text (in cbuf); *b receives the B text (in bbuf or a constant).
const char* operand_c_for_ffma(XlatCtx* x, u64 w, OpText cbuf, const char** b, OpText bbuf);
// idx: index expression text or null. Returns buf (or a literal for an inlined buffer-1 word).
const char* cbuf_ref(XlatCtx* x, u32 cb, i64 off, const char* idx, OpText buf);
void store(XlatCtx* x, u32 rd, const char* expr);
void fstore(XlatCtx* x, u32 rd, const char* expr, bool sat);

void emit_insn(XlatCtx* x, u64 w, u32 pc);

// Relative branch target of a word at pc: pc + 8 + offset, moved past a scheduling word.
u32 branch_target(u32 pc, u64 w);

// ---------------------------------------------------------------------------------------------
// Class emitters, called by emit_insn in classification order. Signature: (ctx, word, form);
// the guard is already open and is closed after the call. `form` tells which alternative of
// the class's row matched (listed with each function). Emitters that do not need it ignore it.
using EmitFn = void (*)(XlatCtx* x, u64 w, int form);

// Arithmetic, conversion, comparison and bit instructions: translator/maxwell_alu.cpp.
void emit_rro(XlatCtx*, u64, int);      // 0
void emit_mufu(XlatCtx*, u64, int);     // 0
void emit_fadd(XlatCtx*, u64, int);     // 0 FADD (R/CB/I), 1 FADD32I
void emit_fmul(XlatCtx*, u64, int);     // 0 FMUL, 1 FMUL32I
void emit_ffma(XlatCtx*, u64, int);     // 0 CB, 1 RCB, 2 R, 3 I, 4 FFMA32I
void emit_fmnmx(XlatCtx*, u64, int);
void emit_fsetp(XlatCtx*, u64, int);
void emit_fset(XlatCtx*, u64, int);
void emit_fcmp(XlatCtx*, u64, int);
void emit_mov(XlatCtx*, u64, int);      // 0 MOV, 1 MOV32I
void emit_sel(XlatCtx*, u64, int);
void emit_f2i(XlatCtx*, u64, int);
void emit_i2f(XlatCtx*, u64, int);
void emit_f2f(XlatCtx*, u64, int);
void emit_iadd(XlatCtx*, u64, int);     // 0 IADD, 1 IADD32I
void emit_iadd3(XlatCtx*, u64, int);
void emit_iscadd(XlatCtx*, u64, int);   // 0 ISCADD, 1 ISCADD32I
void emit_isetp(XlatCtx*, u64, int);
void emit_iset(XlatCtx*, u64, int);
void emit_imnmx(XlatCtx*, u64, int);
void emit_shl(XlatCtx*, u64, int);
void emit_shr(XlatCtx*, u64, int);
void emit_lop(XlatCtx*, u64, int);      // 0 LOP, 1 LOP32I
void emit_lop3(XlatCtx*, u64, int);     // 0 I, 1 R, 2 CB
void emit_bfe(XlatCtx*, u64, int);
void emit_bfi(XlatCtx*, u64, int);      // 0 R, 1 CB, 2 I, 3 RCB
void emit_xmad(XlatCtx*, u64, int);     // 0 RCB, 1 I, 2 R, 3 CB
void emit_pset(XlatCtx*, u64, int);
void emit_psetp(XlatCtx*, u64, int);
void emit_flo(XlatCtx*, u64, int);
void emit_popc(XlatCtx*, u64, int);
void emit_imul(XlatCtx*, u64, int);     // 0 IMUL, 1 IMUL32I
void emit_i2i(XlatCtx*, u64, int);
void emit_prmt(XlatCtx*, u64, int);
void emit_shf(XlatCtx*, u64, int);
void emit_fswzadd(XlatCtx*, u64, int);
void emit_icmp(XlatCtx*, u64, int);
void emit_r2p(XlatCtx*, u64, int);
void emit_p2r(XlatCtx*, u64, int);
void emit_csetp(XlatCtx*, u64, int);
void emit_cset(XlatCtx*, u64, int);
// Comparison texts into a caller buffer (also used by the half-precision class).
void fcmp_expr(OpText out, u32 cond, const char* a, const char* b);
void icmp_expr(OpText out, u32 cond, const char* a, const char* b, bool is_signed);

// Attribute, constant-buffer and memory instructions: translator/maxwell_mem.cpp.
void emit_ipa(XlatCtx*, u64, int);
void emit_ldc(XlatCtx*, u64, int);
void emit_ast(XlatCtx*, u64, int);
void emit_ald(XlatCtx*, u64, int);
void emit_ldg_stg(XlatCtx*, u64, int);  // 0 LDG, 1 STG (bit 51)
void emit_stl(XlatCtx*, u64, int);
void emit_ldl(XlatCtx*, u64, int);
void attr_load(XlatCtx* x, u32 rd, u32 addr);
void attr_store(XlatCtx* x, u32 rs, u32 addr);
bool glsl_early_tests(XlatCtx* x);

// Texture instructions: translator/maxwell_tex.cpp.
void emit_texs(XlatCtx* x, u64 w, int tlds);      // 0 TEXS, 1 TLDS
void emit_tex(XlatCtx* x, u64 w, int bindless);   // 0 TEX, 1 TEX.B
// type with bit 31 set: not known yet (TXQ). Returns the slot number.
int tex_slot(XlatCtx* x, u32 handle, u32 type, u32 shadow, u32 array);
int tex_slot_bindless(XlatCtx* x, u32 cb, u32 off, u32 off2, u32 type, u32 shadow, u32 array);

// Packed half precision: translator/maxwell_half.cpp. Returns true when it handled the word.
bool emit_half(XlatCtx* x, u64 w);

// Control flow, system values, lanes, barriers, texture queries: translator/maxwell_flow.cpp.
void emit_kil(XlatCtx*, u64, int);
void emit_exit(XlatCtx*, u64, int);
void emit_bra_push(XlatCtx*, u64, int);  // 0 BRA, 1 SSY, 2 PBK, 3 PCNT
void emit_pop(XlatCtx*, u64, int);       // 0 SYNC, 1 CONT, 2 BRK
void emit_nothing(XlatCtx*, u64, int);   // MEMBAR, DEPBAR, NOP
void emit_txq(XlatCtx*, u64, int);
void emit_s2r(XlatCtx*, u64, int);
void emit_shfl(XlatCtx*, u64, int);
void emit_brx(XlatCtx*, u64, int);
void emit_vote(XlatCtx*, u64, int);
void emit_bar(XlatCtx*, u64, int);
void stack_push(XlatCtx* x, const char* stack, u32 target);
void stack_pop(XlatCtx* x, const char* stack, bool peek, u32 pc);

// Game-specific patches: translator/maxwell_patch.cpp. The two instruction patches run right
// after emit_insn for every translated word; the others print inside glsl_finish.
void light_tiles_fix(XlatCtx* x, const u64* words, u32 count, u32 pc);
void ao_grid_fix(XlatCtx* x, const u64* words, u32 count, u32 pc);
void shadow_taps(XlatCtx* x, TextBuf* out);
void emit_recolour(TextBuf* out, const char* target, const char* vec3, const char* vec4);

// Control-flow structurer: translator/maxwell_struct.cpp. struct_build returns false when it
// gives up (no error: the state machine is used). While structured, the driver sends each
// instruction's text to struct_block_buf(x, word index) and prints the tree with struct_print.
bool struct_build(XlatCtx* x);
TextBuf* struct_block_buf(XlatCtx* x, u32 word_index);
bool struct_print(XlatCtx* x, TextBuf* out);  // false: a goto was left
void struct_free(XlatCtx* x);

// ---------------------------------------------------------------------------------------------
// Driver and output internals

// Environment switches resolved against their defaults (reads the environment on first use).
struct XlatEnv {
    bool static_stacks, structure, structure_brx, brx_all_labels, save_msl, exact_h2f;
    bool push_cb, push_vs, inline_c1, ao_no_grid;
};
const XlatEnv& xlat_env();

// The dialect-to-GLSL spelling pass alone (also used by tests). Appends to out; false after fail.
bool glsl_rewrite(XlatCtx* x, const char* s, size_t len, TextBuf* out);
// The GLSL passes, the tail of maxwell_translate (maxwell_glsl.cpp). Returns the final text
// (heap, caller frees) or null after fail.
char* glsl_output(XlatCtx* x, TextBuf* body);
// The internal dialect wrapped minimally (no GLSL asked for).
char* dialect_output(XlatCtx* x, TextBuf* body);
