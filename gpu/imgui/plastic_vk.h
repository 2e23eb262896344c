// The plastic theme's Vulkan drawing: the pieces queued by ui/plastic.h as ImGui draw callbacks are
// shaded by a pipeline of their own while the ImGui back end records the draw data, and a 64 x 32
// copy of the game image tells them how bright the scene behind the menu is.
//
// All calls run on the thread that builds and renders the UI frame.
#pragma once
#include <imgui.h>
#include <vulkan/vulkan.h>

#include "plat/types.h"

// Bytes of a piece's push constants: rect, col, col2, p, q, f0, f1 (seven vec4).
constexpr u32 PLASTIC_PUSH_BYTES = 112;

// Once per UI frame before the draw data is recorded: builds the pipelines on first use, sets the
// frame state (framebuffer size, mouse in ImGui pixels with a negative coordinate for none, design
// scale) and, with a game image view (GENERAL layout), renders the small copy of uv (left, top,
// width, height; normalised). The copy is complete before any later direct recording: the recorder
// is drained after it.
void plastic_frame_begin_vk(VkImageView view, const float uv[4], float fbw, float fbh, ImVec2 mouse, float scale);
// Once per presented menu frame: the GPU-time report of YQVUZURA_UI_PERF.
void plastic_perf_note_vk(bool open);
// The draw callback that shades one queued piece into the frame's command buffer; the back end
// registers it with the interface kit when it starts (plastic_set_draw).
void draw_cb(const ImDrawList* list, const ImDrawCmd* cmd);

// Creates the pieces' and the small copy's pipelines and objects once from the GLSL texts; later
// calls return the first result.
bool vk_plastic_init(const char* vs, const char* fs, const char* bg_fs);
// Renders the 64 x 32 copy of the game image through the recorder.
void vk_plastic_bg(VkImageView view, const float uv[4]);
// Records one piece directly into cb: push data of len bytes, scissor in framebuffer pixels,
// drawn repeat times.
void vk_plastic_draw(VkCommandBuffer cb, const void* push, u32 len, i32 x, i32 y, i32 w, i32 h, float fbw,
                     float fbh, int repeat);

// Tests: the small copy's image (null before it exists) and pieces' pipelines made so far.
VkImage vk_plastic_bg_image();
int vk_plastic_pipelines_made();
