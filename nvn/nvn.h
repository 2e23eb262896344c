// The NVN front end as the rest of the program sees it: syncs, the device's process-wide words,
// the submit and wait time counters, and the game-specific renderer hooks the draw path asks.
//
// The game reaches the NVN entry points themselves only through the HLE table (nvnBootstrapLoader
// and nvnDeviceGetProcAddress); they are not called from host code.
#pragma once
#include "plat/types.h"

// The host record of a sync object, its pointer in the first word of the game's object.
struct NvnSync {
    u32 state;  // 1 once a fence was placed (or a window acquire signalled it); never cleared
    u32 pad;
    u64 seq;    // a render-queue item while the render thread runs, else a GPU submission; 0: nothing to wait for
};

// Answers of nvnSyncWait.
enum : u32 {
    NVN_SYNC_ALREADY_SIGNALED = 0,
    NVN_SYNC_CONDITION_SATISFIED = 1,
    NVN_SYNC_TIMEOUT_EXPIRED = 2,
};

// The sync record of a guest sync object, made (zeroed) when the object has none yet. Safe when
// several threads ask at once: exactly one record is installed.
NvnSync* nvn_sync_of(u64 sync_object);
// Stamps a fence: state 1 and the sequence. Does nothing on the render thread while it runs an
// item (the render queue stamped the sync when it queued the list).
void nvn_sync_set_seq(u64 sync_object, u64 seq);
// Places a fence on the record: the sequence, then state 1, so that a waiter on another thread
// that sees the state also sees the sequence.
void nvn_sync_fence(NvnSync* s, u64 seq);

// The game's window origin mode (0 lower-left) and depth mode; 0 again after every teardown.
u32 nvn_window_origin();
u32 nvn_depth_mode();
void nvn_device_reset();

// Per guest thread: nanoseconds spent in nvnQueueSubmitCommands, and waiting for the GPU in
// nvnQueueFinish and nvnSyncWait (read by the frame pacer).
extern __thread u64 g_submit_ns;
extern __thread u64 g_gpu_wait_ns;

// ---- Game renderer hooks ----------------------------------------------------------------------------
// The draw path asks these whether a game-specific treatment applies; none is active in this build.

struct HudBars;
bool mirror_scene_size(u32 tex_w, u32 tex_h, u32 target_w, u32 target_h);
void scene_size_log(bool answer, u32 tex_w, u32 tex_h, u32 target_w, u32 target_h);
void mirror_scene_covered();
void mirror_layout_fill(u64 addr, u64 size);
bool mirror_draw(bool scene_size);
bool hud_corners_bars(u64 frame, u32 target_w, u32 target_h, HudBars* out);
bool hud_corners_active();
u64 hud_corners_ubo(u64 addr, u64 size, float a, float b);
bool pause_fill_backdrop(u32 w, u32 h);
bool pause_fill_scene_pane(bool flag, u64 addr, u64 size);
u64 pause_fill_ubo(u64 addr, u64 size, float a, float b);
void widescreen_backdrop_seen();
void widescreen_scene_ubo(u64 addr, u64 size);
bool widescreen_ui_pane_partial(u64 addr, u64 size);
float widescreen_effect_stretch(u64 fs_hash);
bool pot_level_active();
bool pot_glow_active();
u32 pot_tint(u64 ubo_addr, void* out64, u32 state);
bool pot_instance_gold(const void* entry64);
void pot_gold_tint(const void* p);
bool pets_hide_item_cursor();
