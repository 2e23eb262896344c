// SEAM: weak stand-ins for what the window, device and event loop need from parts of the program
// that are built separately (see device_seams.h). Each owner's own definition replaces the one
// here at link time; until then these keep the program and the tests running. Nothing here is the
// finished behaviour of its owner.
#include "runtime/nvn/vulkan/device_seams.h"
#include "runtime/nvn/vulkan/record.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/boot.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/nvn/vulkan/submit.h"

#define ZV_SEAM __attribute__((weak))


// SEAM (menu): consumes nothing, remembers no window size.
ZV_SEAM bool menu_handle_event(const SDL_Event*) { return false; }
ZV_SEAM void menu_apply_window_requests(SDL_Window*) {}
ZV_SEAM void rt_window_remember(SDL_Window*) {}
ZV_SEAM void rt_window_size(int*, int*) {}
