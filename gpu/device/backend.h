// The device's side of the NVN front end's back end (nvn/backend.h): the functions it
// registers there, named as the front end knows them. The registration happens when the device is
// linked in.
#pragma once
#include <vulkan/vulkan.h>

#include "nvn/cmd_format.h"
#include "plat/types.h"

struct NvnTexture;

// Executes one command list and submits its work on the calling thread.
void backend_execute(NvnCmdHandle list);
// Shows a presented texture in the window (present counter: game frames presented before it).
void backend_present_now(NvnTexture* tex, u64 present_counter);
// Stores a movie frame as the texture's pending upload; frees pixels.
void backend_upload_now(NvnTexture* tex, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch,
                        i32 chroma_offset);
// Presents a window texture: hands it to the render queue (or presents at once), counts the frame
// and runs the game thread's per-frame hooks.
void backend_present(NvnTexture* tex);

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

// A texture is used through a view of another format.
void backend_texture_view_format(NvnTexture* tex, u32 format);
// Releases the texture cache's state of a texture about to be freed.
void backend_texture_destroyed(NvnTexture* tex);
// CPU writes into guest memory [addr, addr + size).
void backend_pool_written(u64 addr, u64 size);

// The VkFormat that holds NVN format 53 on this device, decided once from the device's features.
VkFormat depth24_stencil8();
