// The present path: a texture the game presents through NVN becomes an image on the window.
//
// backend_present runs on the presenting game thread: it hands the present to the render queue
// (or performs it inline when the render thread is off), counts the game frame and runs the game
// thread's per-frame hooks. backend_present_now runs where the render queue executes items: it
// acquires a window image, chooses the render scale, draws the final image through the post
// passes, captures the frame for the video recorder, draws the menu, saves requested screenshots,
// presents and keeps the periodic statistics lines.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>

#include "plat/types.h"

struct NvnTexture;

// Game thread.
void backend_present(NvnTexture* tex);
// One present of tex; frame is the frame count before backend_present counted this present.
void backend_present_now(NvnTexture* tex, u64 frame);
// Shows the last presented texture again (no frame counted, no hooks).
void backend_represent();
// Game frames presented so far.
u64 renderer_present_count();
// The frame of the work being executed (texture and guest-memory freshness stamps).
u64 renderer_exec_frame();
u64 vk_frame_counter();
// The crop rectangle applied to saved screenshots.
float* vk_shot_crop();
// Hooks the render thread calls around each item.
int backend_pool_push();
void backend_pool_pop();
// Hands finished recorder readbacks to the video recorder.
void rec_collect();
// The status a process ending with status should end with once the renderer stopped: a window
// shot asked for (YQVUZURA_WINDOW_SHOT) and never saved turns a success into a failure, with a
// line that says so.
int present_exit_status(int status);

// Nanoseconds the calling thread spent handing frames over, and in the hooks after it.
extern thread_local u64 g_present_ns;
extern thread_local u64 g_hooks_ns;
// The present being drawn falls in the debug-frame window.
extern std::atomic<bool> g_debug_frame;

// Pure parts, for tests.
// The debug-frame window: start (0 none), length (< 2 means 1), frame.
bool present_debug_window(u64 start, u64 length, u64 frame);
// The next frame of a comma list of ascending frame numbers at or after pos that equals frame;
// pos moves forward past smaller numbers. True when frame is listed.
bool present_list_hit(const char* list, size_t* pos, u64 frame);
