// Dear ImGui on the program's Vulkan device: the glue that binds the ImGui Vulkan back end
// (imgui_backend.h) to g_vk, the recorder and the submission slots.
//
// The back end lives per ImGui context. It takes Dear ImGui 1.92's texture requests: the font atlas
// and every other ImTextureData are created, updated and destroyed by the back end while it records
// the draw data, their uploads recorded through the recorder onto the current submission's upload
// command buffer, never submitted to the queue by the back end itself. All calls run on the thread
// that renders the UI (the presenting thread for the menu, the main thread for the launcher), which
// is the renderer's recording thread at that time.
#pragma once
#include <imgui.h>
#include <vulkan/vulkan.h>

#include "gpu/imgui/imgui_backend.h"
#include "plat/types.h"

// Initialises the back end for the current ImGui context; true at once when the context already has
// one. Logs "[vk] ImGui Vulkan backend init failed" and returns false on failure.
bool vk_imgui_backend_init();
// After the font atlas changed outside of a frame: drops the context's textures (destroyed once the
// GPU is done with them), so that the next frame's texture requests create them again. Nothing
// without a back end.
void vk_imgui_fonts_rebuild();
// Drains the recorder, waits for the device, frees the context's pictures and shuts the back end
// down. Nothing without a back end.
void vk_imgui_backend_shutdown();
// Uploads a picture (RGBA8, rows packed) as an ImGui texture of the current context's back end; 0 on
// failure. The upload is recorded through the recorder and goes with the current submission: call
// it outside the span in which a command buffer is recorded directly (before vk_frame_cmd or after
// vk_imgui_render).
ImTextureID vk_imgui_texture_rgba(const void* pixels, int w, int h);
// Frees a picture from vk_imgui_texture_rgba once the GPU is done with the submissions recorded so
// far; 0 or an unknown id does nothing.
void vk_imgui_texture_free(ImTextureID id);
// The swapchain's pre-rotation in quarter turns (0, 1 or 3), forwarded every frame.
void vk_imgui_prerotation(int quarter_turns);
// Records the draw data into cmd, the command buffer the caller draws into directly (the launcher's
// vk_frame_cmd(), the menu's vk_overlay_begin()). Texture requests are recorded first through the
// recorder, which is drained before anything goes into cmd.
void vk_imgui_render(ImDrawData* draw_data, VkCommandBuffer cmd);

// The back end's ImageCount (per-frame vertex and index buffers) for a swapchain of n images: 4 when
// it has fewer than 4, else n + 1.
u32 vk_imgui_image_count(u32 swapchain_images);
// Pictures of vk_imgui_texture_rgba alive over all contexts (tests).
int vk_imgui_pictures_live();
