// What the NVN front end calls in parts of the renderer that are being built separately.
//
// SEAM: each group below is owned by another part (its owner named at the group). Until the owner
// exists, the seams_*.cpp file named for it gives a weak stand-in with the same signature; the
// owner's own definition replaces it at link time and that seams file goes. The signatures here
// are the ones the owners are asked to keep.
#pragma once
#include "frame/interp.h"
#include "runtime/nvn/cmd_format.h"
#include "runtime/nvn/rq.h"
#include "runtime/types.h"

struct NvnTexture;

// ---- Executor, present path, textures and uploads (seams_executor.cpp) ------------------------------
// What the render thread runs (or the calling thread, without one).

// Executes one command list and submits its work on the calling thread.
void backend_execute(NvnCmdHandle list);
// Shows a presented texture in the window (present counter: game frames presented before it).
void backend_present_now(NvnTexture* tex, u64 present_counter);
// Empties pool slots, hands the texture to the texture cache and frees its record.
void nvn_texture_destroy(NvnTexture* tex);
// Stores a movie frame as the texture's pending upload; frees pixels.
void backend_upload_now(NvnTexture* tex, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch,
                        i32 chroma_offset);

// ---- Submission layer of the Vulkan device (runtime/nvn/vulkan/submit.h) ------------------------------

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
// The last submission number handed to the recorder, and the last one handed to the queue.
u64 renderer_issued_seq();
u64 renderer_submit_seq();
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

// Prepares shaders ahead of play when asked for; answers at once otherwise.
void shader_prep_boot(const char* romfs_dir);
