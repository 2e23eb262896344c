// Maxwell shader translator: one stage of a guest GPU program (vertex, fragment or compute) in,
// GLSL 460 text out. The only entry is maxwell_translate; callers hold translate_lock around it
// together with their writes of the per-call maxwell_ switches.
#pragma once
#include "plat/types.h"

enum : u32 { XLAT_VERTEX = 0, XLAT_FRAGMENT = 1, XLAT_COMPUTE = 5 };

// Per-stage options, 52 bytes, filled by the callers. The translator reads only these bytes.
struct XlatOptions {
    u8 attr_type[32];   // vertex: type of input location n: 0 float (vec4), 1 int, 2 uint
    u8 out_type[8];     // fragment: type of colour target t (same coding); byte 0 non-zero also drops the tint
    u8 remap_depth;     // vertex: z = (z + w) / 2
    u8 flip_y;          // vertex: y = -y
    u8 flip_x;          // vertex: x = -x; fragment: mirror x through render-scale entry 65
    u8 unused43;
    u32 vs_out_mask;    // fragment: output mask of the vertex stage; varyings outside it are not read
    u8 glsl;            // 1: GLSL 460; 0 (or null options): the internal dialect, left unwrapped
    u8 unused49[3];
};
static_assert(sizeof(XlatOptions) == 52, "XlatOptions is a 52-byte record");

// One texture slot of a translated stage: sampler t<n> at binding 32 + n of the stage set.
struct XlatTexSlot {
    u32 handle_off;   // byte offset of the handle in the bound texture constant buffer (4 x index)
    u8 type;          // 0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array
    u8 shadow;
    u8 array;
    u32 bindless;     // 1 when the handle came from a constant buffer word
    u32 cb;           // bindless handle: constant buffer index
    u32 cb_off;       //   its byte offset
    u32 cb_off2;      //   second word's byte offset, 0 when the handle is one word
};

enum { XLAT_MAX_CB = 18, XLAT_MAX_TEX = 64, XLAT_MAX_TEX_USED = 31, XLAT_MAX_PUSH = 64 };

// What maxwell_translate returns (zero-filled, freed by maxwell_free). Success is text != null.
struct XlatResult {
    u32 stage;                   // XLAT_VERTEX, XLAT_FRAGMENT or XLAT_COMPUTE
    char* text;                  // shader source, null when the translation failed
    u32 cb_used;                 // bit b: constant buffer b read
    u32 cb_extent[XLAT_MAX_CB];  // end of the highest 16-byte row read, rounded up to 256
    u32 cb_size[XLAT_MAX_CB];    // declared rows x 16; 0 for a buffer read with a register index
    u32 cb_indexed;              // bit b: buffer b read with a register index
    i32 tex_count;
    XlatTexSlot tex[XLAT_MAX_TEX];
    u32 in_mask;                 // vertex: attribute locations read; fragment: varyings read
    u32 out_mask;                // fragment: colour-output mask of the header; vertex: varyings written
    u8 depth_written;
    u8 discards;                 // a KIL was met
    u8 psize_written;
    u8 gmem_used;                // guest memory accessed
    u8 fast_used;                // the GMap/GFast copy pair is used
    u8 gmem_written;
    u8 tint;                     // Tint block declared
    u16 cb0_window;              // bit i: buffer 0 row 0x110/0x510 + 16 i read (0xFFFF when indexed)
    u8 rscale_used;              // RScale block declared
    u8 rscale_extra;             // 0 or 1 extra render-scale entries
    u32 insn_count;              // non-control words translated
    u8 push_count;               // promoted constant-buffer words, at most 64
    u8 push_cb[XLAT_MAX_PUSH];   // per promoted word, in rank order: its buffer
    u16 push_off[XLAT_MAX_PUSH]; //   and its byte offset in that buffer
    u16 push_base;               // push-constant byte offset of the first promoted word
    char error[256];             // first error, NUL-terminated
};

// code: graphics stages start with a 128-byte prefix (program header at bytes 48..127);
// size: byte offset of the stage's constant data after the code (0x10000 when none);
// stage: XLAT_VERTEX, XLAT_FRAGMENT or XLAT_COMPUTE. Never returns null.
XlatResult* maxwell_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt);
void maxwell_free(XlatResult* r);  // null is ignored
void maxwell_disassemble();        // kept for the export table; does nothing

// Every switch that steers the translator, in one record so that a test can run each
// configuration in one process. The per-call ones are written by the callers under
// translate_lock before each translation; the renderer set-up ones once before any translation.
// The env_ fields cache the YQVUZURA_ variables: ENV_UNREAD until the first translation reads
// them, ENV_ABSENT when the variable is not set (the field's documented default applies), else
// the variable's number. A test may set them directly, or call maxwell_config_reread_env.
enum : int { MAXWELL_ENV_UNREAD = -2, MAXWELL_ENV_ABSENT = -1 };
struct MaxwellConfig {
    u64 gmem_base = 0x7240000000ull;   // per call: start of the shader-visible guest window
    u64 gmem_size = 0x400000000ull;    // per call: its size (16 GiB)
    u32 gmem_chunk_shift = 0;          // log2 of the chunk size; 0 = one buffer over the window
    u8 gmem_lazy = 0;                  // chunks imported lazily (GChunks)
    u8 gmem_fs_miss = 0;               // fragment stages count misses too
    u8 gmem_mirror = 0;                // guest memory served by copies
    u8 glsl_structured = 0;            // default of static stacks and structured output
    u8 glsl_push = 0;                  // default of push-constant promotion
    u8 glsl_stack_vars = 0;            // state-machine stacks as 16 variables each
    u8 glsl_fast_minmax = 0;           // plain min/max/clamp
    u8 glsl_tint_branch = 0;           // recolour code under the RECOLOUR constant
    u8 glsl_quad_deriv = 0;            // fragment quad lane from the fragment position
    const void* const_data = nullptr;  // per call: the stage's constant data (buffer 1)
    u32 const_size = 0;                // its size in bytes
    u32 push_base = 0;                 // per call: byte offset of the stage's first push word
    i32 push_cap = 32;                 // per call: push-constant words available
    u64 dbg_code = 0;                  // per call: guest address of the code whose fragment stage captures
    i32 dbg_pc = -1;                   //   pc of the capture, -1 none
    i32 dbg_reg = 0;                   //   register % 1000; / 1000 = 0 whole float, k half k - 1
    u64 dbg_vs = 0;                    // unused by GLSL output

    int env_static_stacks = MAXWELL_ENV_UNREAD;   // YQVUZURA_VK_STATIC_STACKS, default glsl_structured
    int env_structure = MAXWELL_ENV_UNREAD;       // YQVUZURA_VK_STRUCTURE, default glsl_structured
    int env_structure_brx = MAXWELL_ENV_UNREAD;   // YQVUZURA_VK_STRUCTURE_BRX, default 1
    int env_brx_all_labels = MAXWELL_ENV_UNREAD;  // YQVUZURA_BRX_ALL_LABELS, default 0
    int env_save_msl = MAXWELL_ENV_UNREAD;        // YQVUZURA_SAVE_MSL, on whenever set
    int env_exact_h2f = MAXWELL_ENV_UNREAD;       // YQVUZURA_VK_EXACT_H2F, default 0
    int env_push_cb = MAXWELL_ENV_UNREAD;         // YQVUZURA_VK_PUSH_CB, default glsl_push
    int env_push_vs = MAXWELL_ENV_UNREAD;         // YQVUZURA_VK_PUSH_VS, default 1
    int env_inline_c1 = MAXWELL_ENV_UNREAD;       // YQVUZURA_VK_INLINE_C1, default glsl_push
    int env_ao_no_grid = MAXWELL_ENV_UNREAD;      // YQVUZURA_AO_NO_GRID, on whenever set
};
extern MaxwellConfig maxwell_cfg;

// Marks every env_ field unread, so the next translation reads the environment again.
void maxwell_config_reread_env();

// The exported switch names, as views of the record.
inline u64& maxwell_gmem_base = maxwell_cfg.gmem_base;
inline u64& maxwell_gmem_size = maxwell_cfg.gmem_size;
inline u32& maxwell_gmem_chunk_shift = maxwell_cfg.gmem_chunk_shift;
inline u8& maxwell_gmem_lazy = maxwell_cfg.gmem_lazy;
inline u8& maxwell_gmem_fs_miss = maxwell_cfg.gmem_fs_miss;
inline u8& maxwell_gmem_mirror = maxwell_cfg.gmem_mirror;
inline u8& maxwell_glsl_structured = maxwell_cfg.glsl_structured;
inline u8& maxwell_glsl_push = maxwell_cfg.glsl_push;
inline u8& maxwell_glsl_stack_vars = maxwell_cfg.glsl_stack_vars;
inline u8& maxwell_glsl_fast_minmax = maxwell_cfg.glsl_fast_minmax;
inline u8& maxwell_glsl_tint_branch = maxwell_cfg.glsl_tint_branch;
inline u8& maxwell_glsl_quad_deriv = maxwell_cfg.glsl_quad_deriv;
inline const void*& maxwell_const_data = maxwell_cfg.const_data;
inline u32& maxwell_const_size = maxwell_cfg.const_size;
inline u32& maxwell_push_base = maxwell_cfg.push_base;
inline i32& maxwell_push_cap = maxwell_cfg.push_cap;
inline u64& maxwell_dbg_code = maxwell_cfg.dbg_code;
inline i32& maxwell_dbg_pc = maxwell_cfg.dbg_pc;
inline i32& maxwell_dbg_reg = maxwell_cfg.dbg_reg;
inline u64& maxwell_dbg_vs = maxwell_cfg.dbg_vs;
