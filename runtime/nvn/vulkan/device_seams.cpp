// SEAM: weak stand-ins for the menu (see device_seams.h). The owner's own definitions replace the
// ones here at link time; nothing here is the finished behaviour of the menu.
#include "runtime/nvn/vulkan/device_seams.h"

#include <SDL3/SDL.h>

#define ZV_SEAM __attribute__((weak))

// SEAM (menu): consumes nothing, remembers no window size.
ZV_SEAM bool menu_handle_event(const SDL_Event*) { return false; }
ZV_SEAM void menu_apply_window_requests(SDL_Window*) {}
ZV_SEAM void rt_window_remember(SDL_Window*) {}
ZV_SEAM void rt_window_size(int*, int*) {}
