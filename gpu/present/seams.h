// What the present path needs from other parts of the program: the texture cache, input requests,
// the video recorder and the menu.
//
// SEAM: the menu is built separately; seams_present.cpp gives each of its functions a weak
// stand-in with the same signature, replaced at link time by the owner's own definition. Nothing
// there is the finished behaviour of its owner: the menu draws nothing. The video recorder is
// reached through its registration (media/recorder_link.h).
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct NvnTexture;
struct PresentImage;

// ---- Texture cache ------------------------------------------------------------------------------
void vk_level_change_check();
void renderer_set_scale(float x, float y);
void renderer_set_alloc_scale(float x, float y);

// ---- Input, menu -------------------------------------------------------------------------------
extern int g_debug_frame_request;
extern char g_window_shot_request[256];
void menu_render(VkCommandBuffer cmd, int w, int h);
void menu_test_open();
bool menu_is_open();
void vk_imgui_prerotation(int quarter_turns);
