// The draw path: one DrawArrays or DrawElements record of a command list becomes a pipeline bound,
// its fixed-function state set as dynamic state, the program's descriptor sets and push constants,
// index and vertex buffers and one draw call (draw.cpp); the pipeline key memo and table
// (pipe_table.cpp); the fixed-function lookup tables and the viewport under render scale
// (draw_ff.cpp); index and vertex data (draw_vertex.cpp).
//
// Everything runs on the thread that executes command lists; nothing here takes a lock of its own.
// The decisions are pure functions with tables of cases in their tests.
#pragma once
#include <vulkan/vulkan.h>

#include <vector>

#include "gpu/pipelines/dstate.h"
#include "gpu/pipelines/pipes.h"
#include "plat/types.h"

// ---- Draw modes ---------------------------------------------------------------------------------

enum : u32 {
    NVN_DRAW_POINTS = 0,
    NVN_DRAW_LINES = 1,
    NVN_DRAW_LINE_LOOP = 2,
    NVN_DRAW_LINE_STRIP = 3,
    NVN_DRAW_TRIANGLES = 4,
    NVN_DRAW_TRIANGLE_STRIP = 5,
    NVN_DRAW_TRIANGLE_FAN = 6,
    NVN_DRAW_QUADS = 7,
    NVN_DRAW_QUAD_STRIP = 8,
    NVN_DRAW_POLYGON = 9,
};
enum : u32 { NVN_INDEX_U8 = 0, NVN_INDEX_U16 = 1, NVN_INDEX_U32 = 2 };

struct DrawMode {
    bool ok;        // false: Vulkan has no form of it (the draw is dropped)
    bool native;    // drawn as recorded; otherwise expanded to triangle-list indices
    u8 klass;       // primitive class of the pipeline key: 0 points, 1 lines, 2 triangles
    VkPrimitiveTopology topology;
};
DrawMode draw_mode(u32 nvn_mode);

// ---- Fixed-function state (draw_ff.cpp) -------------------------------------------------------------

// Each maps an NVN value through its table; a value outside the table gives the safe answer named
// and one log line per site.
VkCompareOp draw_compare_op(u32 nvn_func);    // outside 1..8: ALWAYS
VkStencilOp draw_stencil_op(u32 nvn_op);      // outside 1..8: KEEP
VkCullModeFlags draw_cull_mode(u32 nvn_face); // 1 front, 2 back, everything else none
VkFrontFace draw_front_face(bool lower_left, u32 nvn_front_face, bool flip);

// What the executor state says for the fixed-function setters of one draw.
struct FfFacts {
    u8 depth_stencil[8];
    u8 polygon[4];
    float polygon_offset[3];  // factor, units, clamp
    float blend_color[4];
    u32 stencil_ref[2], stencil_write_mask[2], stencil_value_mask[2];
    bool pass_depth, pass_stencil;
    bool lower_left;
    bool restart_enable;
    u32 nvn_mode;
    bool shadow_map;      // the depth target is the game's shadow map
    double shadow_slope;  // the shadow slope factor (used only for the shadow map)
    // The switches, read by the caller.
    bool no_depth_test, equal_tol, flip_winding, no_depth_bias;
};
struct FfState {
    bool depth_test, depth_write, stencil_test, restart, bias_enable;
    VkCompareOp depth_op;
    SsStencilFace front, back;
    float blend[4];
    VkCullModeFlags cull;
    VkFrontFace front_face;
    VkPrimitiveTopology topology;
    float bias_constant, bias_clamp, bias_slope;
};
FfState draw_ff_decide(const FfFacts& f);
// Sets the state through the dynamic-state filter, in the draw path's order.
void draw_ff_apply(const FfState& s);

// The stretch or fit rule of a draw on an anisotropically scaled presented target.
struct VpFacts {
    float pass_sx, pass_sy;
    u32 pass_w, pass_h;       // pixels of the open pass
    bool has_color, presented;
    u32 target_w, target_h;   // colour target 0 in guest pixels
    float vp[4];              // viewport 0: x, y, width, height
    u64 count;                // x3 of the record
    u32 ntex;                 // fragment texture bindings
    const float (*tex_scale)[2];  // per binding (at least min(ntex, 64))
    const u32 (*tex_size)[2];
    bool ubo_bright_or_dark;  // B: fragment uniform buffer 0's first three floats all < 0.01 or > 0.99
    i64 wide_frame, frame;
};
struct VpChoice {
    float sx, sy, ox, oy;
    bool fitted;
    i64 wide_frame;           // the new value
    bool chosen;              // the rule ran: anisotropic pass scale on the presented colour target
    bool full, high;          // F and H of the rule
};
VpChoice draw_vp_decide(const VpFacts& f);

// ---- Game renderer hooks (draw_hooks.cpp) -------------------------------------------------------------

// Which game renderer hooks a draw asks, decided from the executor state; the draw path calls each
// one named at its fixed point. Their answers change nothing here.
enum : u32 {
    HOOK_SCENE_SIZE = 0x1,         // mirror_scene_size, then scene_size_log
    HOOK_SCENE_COVERED = 0x2,      // mirror_scene_covered
    HOOK_LAYOUT_FILL = 0x4,        // mirror_layout_fill with vertex uniform buffer 0
    HOOK_GLOW_AT_TINT = 0x8,       // pot_glow_active where the tint block is made
    HOOK_GLOW_AT_DRAW = 0x10,      // pot_glow_active before the draw call
    HOOK_UI_PANE_PARTIAL = 0x20,   // widescreen_ui_pane_partial with vertex uniform buffer 0
    HOOK_PAUSE_BACKDROP = 0x40,    // pause_fill_backdrop with binding 0's size
    HOOK_PAUSE_SCENE_PANE = 0x80,  // pause_fill_scene_pane
    HOOK_PAUSE_UBO = 0x100,        // pause_fill_ubo, then hud_corners_ubo
};
// NVN texture flags bit 3 (compressible).
constexpr u32 NVN_TEXTURE_COMPRESSIBLE = 8;
// Draws of at most this many vertices or indices may be full-target draws.
constexpr u64 FULL_DRAW_COUNT = 6;

// F and H of the fit rule: a draw of at most FULL_DRAW_COUNT whose viewport 0 (x, y, w, h) starts
// at the origin and is as wide (full) and as high (high) as the target.
struct DrawCover {
    bool full, high;
};
DrawCover draw_cover(u64 count, const float vp[4], u32 target_w, u32 target_h);

struct MirrorHookFacts {
    bool has_color, presented;  // colour target 0 exists; it is a presented texture
    bool blended;               // blending on colour target 0
    u32 target_w, target_h;
    float vp[4];
    u64 count;                  // x3 of the record
    u32 ntex;                   // fragment texture bindings
    bool tex0;                  // binding 0 resolves to a texture of the bound pool
    u32 tex0_w, tex0_h, tex0_flags;
};
// HOOK_SCENE_SIZE, HOOK_SCENE_COVERED and HOOK_LAYOUT_FILL.
u32 draw_mirror_hooks(const MirrorHookFacts& f);

struct GlowHookFacts {
    bool fs_tint;               // the fragment translation declares the tint block
    u32 vs_cb_used;             // the vertex translation's constant-buffer mask
    u64 vs_ubo2_addr, vs_ubo2_size;
    bool vs_storage_used;       // the vertex translation uses storage buffer 0
    u64 vs_sbuf0_addr;
};
// HOOK_GLOW_AT_TINT and HOOK_GLOW_AT_DRAW.
u32 draw_glow_hooks(const GlowHookFacts& f);

// HOOK_UI_PANE_PARTIAL, HOOK_PAUSE_BACKDROP, HOOK_PAUSE_SCENE_PANE and HOOK_PAUSE_UBO of a draw whose
// fit or stretch rule gave c; vs_ubo0: vertex uniform buffer 0 is bound.
u32 draw_vp_hooks(const VpFacts& f, const VpChoice& c, bool vs_ubo0);

// ---- Pipeline key memo and table (pipe_table.cpp) ------------------------------------------------------

// What a draw's pipeline key is made from.
struct PipeDrawInputs {
    u32 pass_ncolor, pass_samples;
    u32 pass_color[8];
    u32 pass_depth, pass_stencil;
    u32 channel_mask;
    u32 nattrs, nstreams;
    u32 attrs[16];
    u32 streams[16][2];
    u32 colors[8];            // NVN formats of the colour targets, 0 none
    u8 blend[8][8];
    u8 color_state, a2c, klass, fill;
};

struct KeyMemo {
    u32 key_gen;
    PipeDrawInputs in;
    PipelineRecord* rec;
    VertexInputState vis;
};

// The pipeline record of these inputs: the program's memo, else the table, else a prepared one,
// else a new record whose build is queued. Writes the vertex input the key was filled with.
// mode: the NVN draw mode (for the records noted while recording).
PipelineRecord* pipe_lookup(ShaderProgram* p, const PipeDrawInputs& in, u32 nvn_mode, VertexInputState* vis);
// Clears the table and makes every memo stale (executor reset between boots).
void pipe_table_reset();

// The table itself, for tests and the memo-less path: finds the record of a key (whole keys
// compared) or inserts the one make() returns. The table grows before it is three quarters full,
// so a probe always ends.
struct PipeTableStats {
    u64 entries, capacity;
    u64 memo_hits, table_hits, made, prepared, hash_collisions;
};
PipeTableStats pipe_table_stats();
using PipeMakeFn = PipelineRecord* (*)(const PipelineKey* key, u64 hash, void* ctx);
PipelineRecord* pipe_table_get(const PipelineKey* key, u64 hash, PipeMakeFn make, void* ctx);
// Takes every record of program p out of the table and hands them to the caller, who frees them
// (the program is going away; no draw will ask for them again).
void pipe_table_forget(const ShaderProgram* p, std::vector<PipelineRecord*>* out);

// VertexInputDesc (as the key fill writes it) as the dynamic-state setter's record.
void pipe_vertex_input_of(const VertexInputDesc& d, VertexInputState* out);

// ---- Index and vertex data (draw_vertex.cpp) -------------------------------------------------------------

// Triangle-list indices of a fan, polygon (mode 6 or 9) or quad list (mode 7) of count vertices:
// vertex k is the k-th index of data (8-, 16- or 32-bit by index type, read only within data_len
// bytes) or first + k without data. Writes at most draw_expand_count(mode, count) entries.
u64 draw_expand_count(u32 mode, u64 count);
u64 draw_expand(u32 mode, u64 count, const void* data, u64 data_len, u32 index_type, u32 first, u32* out);
// 8-bit indices as 16-bit ones; with restart 0xFF becomes 0xFFFF. Returns the largest index other
// than a restart (0 when all are restarts).
u32 draw_widen8(const u8* src, u64 count, bool restart, u16* out);
// The largest index of count 16- or 32-bit indices other than the restart value r (in that width).
u32 draw_index_max(const void* data, u64 count, u32 index_type, u32 r);
// Bytes of vertex binding data a draw reads: stride t, divisor d (0 per vertex), v vertices,
// instances from base_instance.
u64 draw_vertex_bytes(u32 stride, u32 divisor, u64 vertices, u32 base_instance, u32 instances);
// The first attribute the program reads (bit per location in reads) whose offset passes
// max_offset, or whose stream's stride passes max_stride; kind VERTEX_MISS_NONE when all fit.
// Attributes are NVN attribute words, streams {stride, divisor}.
enum : u32 { VERTEX_MISS_NONE, VERTEX_MISS_OFFSET, VERTEX_MISS_STRIDE };
struct VertexLimitMiss {
    u32 kind;
    u32 index;  // the attribute, or the stream
    u32 value, limit;
};
VertexLimitMiss draw_vertex_limits(const u32* attrs, u32 nattrs, const u32 (*streams)[2], u32 nstreams, u32 reads,
                                   u32 max_stride, u32 max_offset);
// Bytes of a vertex buffer copied for a draw that needs `need`: never past the buffer's size, or
// for a buffer of size 0 past what is left of its memory pool (pool_left, 0 when in none); at
// least 16 and at most 64 MiB.
u64 draw_vertex_copy_bytes(u64 need, u64 size, u64 pool_left);

// The index and vertex buffers of one draw, bound through the dynamic-state filter.
struct DrawGeometry {
    bool indexed;
    u32 count;           // index or vertex count of the draw call
    u32 instances;
    u32 first;           // first vertex (not indexed)
    i32 base_vertex;
    u32 base_instance;
};
// record: the draw record; indexed: recorded as DrawElements; mode: its draw-mode row.
bool draw_bind_geometry(const u8* record, bool indexed, const DrawMode& mode, const VertexInputState& vis,
                        DrawGeometry* out);

// Whether guest memory [addr, addr + len) can be bound in place (kind 0 vertex, 1 index data).
bool guest_direct(int kind, u64 addr, u64 len, VkBuffer* buf, u64* offset);

struct DrawVertexStats {
    u64 direct, copied, expanded, widened, zero_bindings;
    u64 copied_bytes;  // of vertex buffers
};
DrawVertexStats draw_vertex_stats();
// On a reboot of the game: the next bind beyond the heap import tries to grow it again.
void draw_vertex_reset();

// ---- Counters ---------------------------------------------------------------------------------------------

struct DrawStats {
    u64 recorded, dropped;
    u64 fitted, stretched;
};
DrawStats draw_stats();
