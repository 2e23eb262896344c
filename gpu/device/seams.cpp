// SEAM: weak stand-ins for the menu (see device_seams.h). The owner's own definitions replace the
// ones here at link time; nothing here is the finished behaviour of the menu.
#include "gpu/device/seams.h"

#include <SDL3/SDL.h>

#include "media/input.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (menu): consumes nothing, remembers no window size. Of the window requests it carries out
// the scripted ones, size and position, which need no menu: only the main thread may change the
// window, so the scripted input leaves them in words for this idle step.
ZV_SEAM bool menu_handle_event(const SDL_Event*) { return false; }
ZV_SEAM void menu_apply_window_requests(SDL_Window* window) {
    if (u32 size = __atomic_exchange_n(&g_window_resize_request, 0u, __ATOMIC_ACQ_REL))
        SDL_SetWindowSize(window, (int)(size >> 16), (int)(size & 0xFFFF));
    if (u64 at = __atomic_exchange_n(&g_window_move_request, 0ull, __ATOMIC_ACQ_REL))
        SDL_SetWindowPosition(window, (int)((at >> 16) & 0xFFFF) - 32768, (int)(at & 0xFFFF) - 32768);
}
ZV_SEAM void rt_window_remember(SDL_Window*) {}
ZV_SEAM void rt_window_size(int*, int*) {}
