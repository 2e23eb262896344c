// What the submission layer, the upload ring, counter reports and the statistics need from the
// NVN executor, the shader builders and the present path.
//
// SEAM: those owners are being built separately. Until each exists, submit_seams.cpp gives a weak
// stand-in with the same signature; the owner's own definition replaces it at link time.
#pragma once
#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/submit.h"
#include "runtime/types.h"

// ---- NVN executor ---------------------------------------------------------------------------------

// Ends the open rendering pass (site: the caller's id for the pass-end statistics; 0 generic).
void vk_end_pass_at(int site);
// Clears the first word of the record of dynamic state already set in the command buffer.
void vk_dyn_state_forget();
// Destroys deferred objects whose submission completed.
void vk_collect_dead();
// Hang diagnostics: what the recording thread waits for (null, 0: nothing).
void rq_watch(const char* what, u64 seq);
// Under gmir_lock, when the guest-memory copy buffer exists: copies GPU writes of shader-visible
// guest memory back (gmir_merge_locked).
void gmir_merge_if_present();
// Shader global memory is served by copies.
bool gmir_on();
// The guest-page tracking of the executor could be set up.
bool pt_init();
// Under gw_inv_lock, with the guest-heap copy mode on: drops pending GPU-write records whose
// submission number is <= done.
void gw_inv_drop_done(u64 done);
// The guest-heap chunk table: lazy import is configured (chunk size, miss table, chunks, lazy
// import on), the chunks, each one's offset in the heap, its accesses that missed since the last
// take (count, lowest missed word; both reset to 0 and 0xFFFFFFFF), its import, and the memory of
// chunks to import from the start next time.
bool gc_lazy_active();
int gc_chunk_count();
u64 gc_chunk_offset(int i);
u32 gc_take_misses(int i, u32* lowest);
bool gc_imported(int i);
void gc_import(int i);
void gc_remember(int i);
// Records copies of guest memory (window offsets regions[i].src) into dst at regions[i].dst.
void gmem_copy(VkCommandBuffer cb, VkBuffer dst, const VcRegion* regions, int count);
// The game's NVN window origin mode (0: lower-left).
int nvn_window_origin();
// Live backend textures and their bytes.
int vk_tex_live();
u64 vk_tex_live_bytes();
// Guest-heap chunks: imported so far, their bytes, whether the heap is in chunks, lazy import on.
struct ChunkStats {
    int imported;
    u64 bytes;
    bool chunked;
    bool lazy;
};
ChunkStats gc_stats();

// ---- Shader builders --------------------------------------------------------------------------

struct LongBuild {
    const char* label;
    u64 hash0, hash1;
    u64 age_s;
};
// Under builds_lock: the in-progress builds with a label, not yet reported, started at least
// min_age_ns before now_ns; each is marked reported. Returns how many were written (at most max).
int builds_take_long(u64 now_ns, u64 min_age_ns, LongBuild* out, int max);

// ---- Present path -------------------------------------------------------------------------------

// The submission being ended carries in-between frame work (a replay of game lists, or the
// in-between present).
bool interp_in_between();
// GPU milliseconds of the composed in-between image and of the replayed game lists.
void interp_compose_gpu(double ms);
void interp_replay_gpu(double ms);
// The timestamp to store for a counter report (the pacer may stretch a paired end while it holds
// 30 fps). prev: the previous report of the same submission, or 0.
u64 pace_end_counter(u64 prev_report, u64 report, u64 ticks);
// The pacer holds 30 fps.
bool pace_is_slow();
// Frames over their budget since the last call (cleared).
u64 pace_frames_over();
