// Window frames: one swapchain image from acquire to present.
//
// Three frame slots rotate so the CPU may prepare a frame while up to two earlier ones are still
// on the GPU or queued for presentation. A frame is open from a successful vk_frame_begin to
// vk_frame_end; while open, everything is recorded into the current submission (vk_cmd) with
// dynamic rendering into the acquired image, suspended around copies and post passes. All calls
// come from the presenting thread (the render thread, or the main thread in the launcher).
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>

#include "plat/types.h"

// Acquires a window image and begins rendering into it cleared to rgba. False when no frame began
// (zero-sized window, stopping render queue, failed acquire); nothing was recorded then.
bool vk_frame_begin(const float rgba[4]);
// Ends the rendering into the window image when a frame is open (the frame stays open).
void vk_frame_suspend();
// Re-opens the rendering into the window image keeping its contents, full viewport and scissor.
void vk_frame_resume();
// Finishes, submits and presents the open frame; saves the window image as a PNG at shot when not
// null. Returns false only when a requested screenshot could not be saved.
bool vk_frame_end(const char* shot);
// The command buffer the menu records its overlay into, and its end (used: what begin returned).
VkCommandBuffer vk_overlay_begin(VkCommandBuffer cmd);
void vk_overlay_end(VkCommandBuffer cmd, VkCommandBuffer used);
// The number of the overlay ended last (each vk_overlay_end counts one).
u64 vk_overlay_last();
// Executes the overlay numbered `last` again in the open frame, without recording it anew, when it
// is still the last one ended and intact; false when it is not (the caller records it again).
bool vk_overlay_repeat(VkCommandBuffer cmd, u64 last);
// The current command buffer after draining the recorder (the launcher records into it directly).
VkCommandBuffer vk_frame_cmd();
// The swapchain extent, width in the low 32 bits.
u64 vk_frame_extent();
void renderer_window_size(int* w, int* h);
// A window rectangle in swapchain coordinates under the surface pre-rotation.
void vk_sc_rect(VkRect2D* out, int x, int y, int w, int h);
void vk_sc_viewport(VkViewport* out, float x, float y, float w, float h);
// Quarter turns of the surface pre-rotation; always 0 on this platform.
int vk_sc_rotation();
// Whether a frame is open.
bool vk_frame_open();
// The image the open frame renders into (null when none).
VkImage vk_frame_image();
// A full barrier on level 0, layer 0 of an image moving it between layouts.
VkImageMemoryBarrier2 vk_layout_barrier(VkImage img, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to);
// Records a full barrier on level 0, layer 0 of an image moving it between layouts.
void vk_image_barrier(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect, VkImageLayout from,
                      VkImageLayout to);
// Writes RGBA pixels (tightly packed) as a PNG. Logs the outcome; false on failure.
bool vk_save_png(const char* path, const u8* rgba, u32 w, u32 h);

// Turns pixels read back from a swapchain image of `format` into RGBA with opaque alpha, in place.
// False for formats whose bytes it cannot turn into 8-bit RGBA (the caller then saves nothing).
// sRGB formats keep their stored bytes: a PNG holds sRGB-encoded values already.
bool frame_pixels_to_rgba(u8* px, u64 count, VkFormat format);

// The acquire's wait, apart from the device: takes bounded steps (each a vkAcquireNextImageKHR with
// a timeout) while they time out, and gives up with VK_NOT_READY once stopping() answers true
// after a step that timed out; any other result of a step is the result.
using VkAcquireStep = VkResult (*)(void* ctx);
VkResult vk_acquire_steps(VkAcquireStep step, void* ctx, bool (*stopping)());

// Cumulative window waits: ns for a frame slot, ns inside the acquire, ns inside the present, and
// presents. The recorder's present replay adds the last two.
extern std::atomic<u64> g_vk_frame_waits[4];
void vk_frame_waits(u64 out[4]);

// The final game image of the frame and its texture-coordinate rectangle (for the menu backdrop);
// cleared at every vk_frame_begin.
extern VkImageView g_vk_scene_view;
extern float g_vk_scene_uv[4];
