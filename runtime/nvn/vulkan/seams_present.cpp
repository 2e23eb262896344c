// SEAM: weak stand-ins for what the present path needs from parts built separately (see
// seams_present.h). Each owner's own definition replaces the one here at link time.
#include "runtime/nvn/vulkan/seams_present.h"

#include "runtime/log.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (render queue): no render thread; presents run inline.
ZV_SEAM bool rq_on() { return false; }
ZV_SEAM void rq_present(NvnTexture*, u64, int) {}
ZV_SEAM bool rq_present_is_repeat() { return false; }
ZV_SEAM u64 rq_current_item() { return 0; }
ZV_SEAM u64 rq_frame() { return 0; }

// SEAM (texture cache): no game textures have images yet.
ZV_SEAM PresentImage* vk_tex(NvnTexture*, int) { return nullptr; }
ZV_SEAM void vk_level_change_check() {}
ZV_SEAM bool renderer_save_texture_tex(NvnTexture*, const char* path) {
    rt_log("[vk] saving %s failed: no texture saver\n", path);
    return false;
}
ZV_SEAM void renderer_set_scale(float, float) {}
ZV_SEAM void renderer_set_alloc_scale(float, float) {}

// SEAM (frame pacer, dynamic resolution): no pacing; the dynamic factor stays 1.
ZV_SEAM void pace_frame() {}
ZV_SEAM void output_scale_note_split(const FrameSplit*) {}
ZV_SEAM double output_scale_dynamic_step(double, double, double) { return 1.0; }

// SEAM (frame interpolation): off.
ZV_SEAM int interp_wanted() { return 0; }
ZV_SEAM u64 interp_replay_salt() { return 0; }
ZV_SEAM void interp_present_between(NvnTexture*, u64, int) {}
ZV_SEAM void ip_space() {}

// SEAM (input, video recorder, menu): no input step, no recording, nothing drawn over the game.
ZV_SEAM void input_frame(u64) {}
ZV_SEAM int g_debug_frame_request;
ZV_SEAM char g_window_shot_request[256];
ZV_SEAM bool recorder_wants_frame() { return false; }
ZV_SEAM void recorder_video_frame(const void*, int, int, int, bool, u64) {}
ZV_SEAM void menu_render(VkCommandBuffer, int, int) {}
ZV_SEAM void menu_test_open() {}
ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM void vk_imgui_prerotation(int) {}
// SEAM (frame pacer): hitches are only logged.
ZV_SEAM void pace_hitch(const char* reason) { rt_log("[pace] hitch: %s\n", reason); }
