// SEAM: weak stand-ins for what the present path needs from the menu (see seams.h). The
// owner's own definition replaces the one here at link time.
#include "gpu/present/seams.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (menu): nothing drawn over the game.
ZV_SEAM void menu_render(VkCommandBuffer, int, int) {}
ZV_SEAM void menu_test_open() {}
ZV_SEAM void vk_imgui_prerotation(int) {}
