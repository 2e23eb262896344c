// What the present path needs from other parts of the program: the texture cache, input requests,
// the video recorder and the menu's open state (the menu itself registers with the device).
//
// SEAM: the video recorder is built separately; seams_present.cpp gives each of its functions a
// weak stand-in with the same signature, replaced at link time by the recorder's own definition.
// Nothing there is its finished behaviour: the recorder never wants frames.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct NvnTexture;
struct PresentImage;

// ---- Texture cache ------------------------------------------------------------------------------
void vk_level_change_check();
void renderer_set_scale(float x, float y);
void renderer_set_alloc_scale(float x, float y);

// ---- Input, video recorder, menu state -----------------------------------------------------------------
extern int g_debug_frame_request;
extern char g_window_shot_request[256];
bool recorder_wants_frame();
void recorder_video_frame(const void* pixels, int w, int h, int stride, bool bgra, u64 t_ns);
bool menu_is_open();
