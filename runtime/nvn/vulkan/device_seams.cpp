// SEAM: weak stand-ins for the menu and the executor's reset (see device_seams.h). Each owner's
// own definition replaces the one here at link time; nothing here is the finished behaviour of its
// owner.
#include "runtime/nvn/vulkan/device_seams.h"

#include "runtime/nvn/vulkan/compute.h"
#include "runtime/nvn/vulkan/draw.h"
#include "runtime/nvn/vulkan/draw_program.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/stage.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (menu): consumes nothing, remembers no window size.
ZV_SEAM bool menu_handle_event(const SDL_Event*) { return false; }
ZV_SEAM void menu_apply_window_requests(SDL_Window*) {}
ZV_SEAM void rt_window_remember(SDL_Window*) {}
ZV_SEAM void rt_window_size(int*, int*) {}

// SEAM (executor reset): the executor's state and guest memory are reset; the rest of the
// executor's reset is not built.
ZV_SEAM void vk_exec_reset() {
    stage_reset();
    gmem_reset();
    pipe_table_reset();
    st_defaults();
    draw_programs_reset();
    cs_table_reset();
}
