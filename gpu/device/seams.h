// What the window, device and event loop call in other parts of the program.
//
// SEAM: the menu is built separately. Until it exists,
// device_seams.cpp gives their functions weak stand-ins with the same signatures; the owner's own
// definition replaces each at link time. The signatures here are the ones the owners are asked to
// keep.
#pragma once
#include <cstddef>

#include "plat/types.h"

struct SDL_Window;
union SDL_Event;

// Menu.
bool menu_handle_event(const SDL_Event* event);
void menu_apply_window_requests(SDL_Window* window);
void rt_window_remember(SDL_Window* window);
void rt_window_size(int* width, int* height);

// Frame interpolation: the interpolation mode wanted now (2: in-between frames).
int interp_wanted();

// Render queue and executor.
void rq_drain();
void rq_stop();
bool rq_stopping();
void vk_textures_reset();

