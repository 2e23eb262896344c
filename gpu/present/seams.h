// What the present path needs from other parts of the program: the texture cache and the menu's
// state. The video recorder is reached through its registration (media/recorder_link.h), the menu's
// drawing through the menu's own (menu_install).
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct NvnTexture;
struct PresentImage;

// ---- Texture cache ------------------------------------------------------------------------------
void vk_level_change_check();
void renderer_set_scale(float x, float y);
void renderer_set_alloc_scale(float x, float y);

// ---- Input, menu state ---------------------------------------------------------------------------
extern int g_debug_frame_request;
extern char g_window_shot_request[256];
bool menu_is_open();
