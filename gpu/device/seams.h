// What the window, device and event loop call in other parts of the program.

#pragma once
#include <cstddef>

#include "plat/types.h"

struct SDL_Window;
union SDL_Event;

// Frame interpolation: the interpolation mode wanted now (2: in-between frames).
int interp_wanted();

// Render queue and executor.
void rq_drain();
void rq_stop();
bool rq_stopping();
void vk_textures_reset();

