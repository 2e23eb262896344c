// What the NVN front end calls in parts of the renderer that are being built separately.
//
// SEAM: each group below is owned by another part (its owner named at the group). Until the owner
// exists, the seams_*.cpp file named for it gives a weak stand-in with the same signature; the
// owner's own definition replaces it at link time and that seams file goes. The signatures here
// are the ones the owners are asked to keep.
#pragma once
#include "runtime/nvn/cmd_format.h"
#include "runtime/types.h"

struct NvnTexture;

// ---- Render queue and executor (seams_render_queue.cpp) ---------------------------------------------

// True when the render thread runs; the first call decides and starts it.
bool rq_on();
// Prescans the list for fences and queues it; returns the item's sequence.
u64 rq_submit(NvnCmdHandle list);
// Queues a flush item, then drains.
void rq_flush();
// Waits until every queued item is done.
void rq_drain();
// Waits until item seq is done; returns the GPU submission number its work went into.
u64 rq_wait_item(u64 seq);
// Item seq is done already (*gpu gets its submission number); never blocks.
bool rq_item_done(u64 seq, u64* gpu);
// The item a fence placed now belongs to.
u64 rq_fence_seq();
// Fence bookkeeping for the wait statistics.
bool rq_fence_info(u64 seq, u64* queued_after, bool* not_done);
void rq_fence_times(u64 now_ns, u64* queued_to_done_ns, u64* done_before_now_ns);
// Notes (text) or clears (null) what the calling thread waits for.
void rq_watch(const char* what, u64 value);
// Registers the render queue's hang hooks once.
void rq_hang_watch_start();
// The item the calling thread runs when it is the render thread, else 0.
u64 rq_current_item();
// The time origin of the render queue's traces.
u64 rq_trace_origin_ns();
// Queues the destruction of a finalized texture behind the lists submitted before it; returns the
// item's sequence.
u64 rq_destroy_texture(NvnTexture* tex);
// Executes one command list and submits its work on the calling thread.
void backend_execute(NvnCmdHandle list);

// ---- Submission layer of the Vulkan device (seams_render_queue.cpp: the in-place runner answers
// for the submissions it stands in for) ----------------------------------------------------------

// Waits for the last GPU submission and merges shader-memory copies back.
void renderer_sync();
// Submits what was recorded so far and waits for it.
void renderer_flush();
// The submission number that work recorded so far belongs to.
u64 renderer_fence_seq();
// Waits until the GPU completed submission seq (0 returns at once).
void renderer_wait_seq(u64 seq);
// The GPU completed submission seq already; never blocks.
bool renderer_seq_done(u64 seq);
// Game frames presented so far (the present path's frame clock).
u64 renderer_present_count();

// ---- Texture cache, textures and shader preparation (seams_renderer.cpp) -------------------------

// A texture is used through a view of another format.
void backend_texture_view_format(NvnTexture* tex, u32 format);
// The format of an initialized texture's host record.
u32 nvn_texture_format(const NvnTexture* tex);

// ---- Texture cache and present path (seams_backend.cpp) ----------------------------------------------

// Releases the texture cache's state of a texture about to be freed.
void backend_texture_destroyed(NvnTexture* tex);
// CPU writes into guest memory [addr, addr + size).
void backend_pool_written(u64 addr, u64 size);
// Presents a window texture: hands it to the render queue (or presents at once), counts the frame
// and runs the game thread's per-frame hooks.
void backend_present(NvnTexture* tex);

// ---- Frame interpolation (seams_interp.cpp) ---------------------------------------------------------

// Bracket every free of a memory pool (kind 0, with its size), sampler (1) or program (2).
void interp_free_begin(u32 kind, u64 bytes);
void interp_free_end();
// Prepares shaders ahead of play when asked for; answers at once otherwise.
int shader_prep_boot(const char* romfs_dir);
