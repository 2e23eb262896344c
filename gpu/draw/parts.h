// What the draw path asks of the program lookup at draw time, the feedback snapshots and the
// draw diagnostics. The draw path (draw.cpp) calls these in its fixed order of steps; each part
// keeps its own state behind them.
#pragma once
#include <atomic>
#include <vulkan/vulkan.h>

#include "gpu/shaders/keys.h"
#include "plat/types.h"

struct NvnProgram;
struct NvnTexture;
struct PipelineKey;
struct ShaderProgram;
struct XlatOptions;
struct XlatTexSlot;

// ---- Programs at draw time ----
// The ShaderProgram of an NVN program translated with these options, found in the memos or the
// program table, or made and queued for translation. Null only when the NVN program lacks its
// vertex or its fragment stage.
ShaderProgram* get_program(const NvnProgram* program, const XlatOptions* vopt, const XlatOptions* fopt);
// Waits within the presented frame's stall budget for a build-state word to leave BUILD_BUSY;
// true when it is BUILD_READY on return.
bool build_wait(std::atomic<u32>* state);
// The stale check of both stages: a program whose guest code changed is translated again.
void prog_fp_check(ShaderProgram* p, const NvnProgram* program);
// The ShaderRec of the current executor state for this program; answers the topology class.
u32 rec_from_state(ShaderRec* out, bool mirror, u32 nvn_mode);
// YQVUZURA_PREP_CHECK is on (read once).
bool prep_check_on();
// Reports how a pipeline met at draw time differs from the closest prepared one.
void prep_check(const PipelineKey* key, ShaderHash vs, ShaderHash fs, const ShaderRec* rec);

// ---- Feedback snapshots ----
constexpr u32 FEEDBACK_MAX = 4;
// The current draw's textures that it both samples and renders to, and the snapshot views bound
// in their place (texture_info consults them). Compute dispatches clear nfeedback.
extern NvnTexture* feedback_tex[FEEDBACK_MAX];
extern VkImageView feedback_view[FEEDBACK_MAX];
extern u32 nfeedback;
// Names the writer that the next snapshots_invalidate calls report.
extern const char* snap_reason;
// Fills feedback_tex / feedback_view for the current draw, copying targets into snapshots.
void resolve_feedback();
// t's place in feedback_tex, or -1 when the current draw does not render to it (or t is null).
int feedback_index(const NvnTexture* t);
// The snapshot view bound in place of a stage's texture binding, or null when the binding samples
// no texture of feedback_tex.
VkImageView feedback_view_of(u32 stage, const XlatTexSlot& slot);

// ---- Draw diagnostics ----
// The fragment hash of the current draw, exported for logs and GPU-profile labels.
extern u64 g_cur_fs_hash;
// The fragment identity of a fragment stage entry: the 512 bytes from byte 48 of its code, cut at
// the end of its code and constant data; 0 without code.
u64 fs_identity_hash(const void* fs_stage);
// The debug-frame lines of one draw (program: the draw's ShaderProgram).
void debug_draw(const ShaderProgram* program, const u8* record, bool indexed);
// The copy-trace line of one draw.
void ct_draw(const ShaderProgram* program);
// The debug-frame viewport line, after the viewport is set.
void debug_draw_viewport(const float vp[4], float stretch, const i32 scissor[4], const u32 pass_wh[2]);
// The per-draw image dump of YQVUZURA_DEBUG_DRAWS, after a draw was recorded.
void debug_draw_dump();
// GPU-profile marks: the first draw after a mark names its fragment hash; every draw counts.
void debug_draw_profile_note();
// Number of differing fields between two keys, described into text when given.
u32 pk_diff(const PipelineKey* a, const PipelineKey* b, char* text, size_t size);
