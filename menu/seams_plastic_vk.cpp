// SEAM: weak stand-ins for the plastic theme's Vulkan frame set-up (see gpu/imgui/plastic_vk.h): no
// small copy of the game image, no GPU-time report. The Vulkan side's definitions replace these at
// link time; this file then goes.
#include "gpu/imgui/plastic_vk.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void plastic_frame_begin_vk(VkImageView, const float*, float, float, ImVec2, float) {}
ZV_SEAM void plastic_perf_note_vk(bool) {}
