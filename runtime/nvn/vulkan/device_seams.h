// What the window, device and event loop call in other parts of the program.
//
// SEAM: the owners of these functions (the boot loop, the NVN executor, the present path, the
// input, the menu and the pipeline caches) are being built separately. Until each exists,
// device_seams.cpp gives a weak stand-in with the same signature; the owner's own definition
// replaces it at link time. The signatures here are the ones the owners are asked to keep.
#pragma once
#include <cstddef>

#include "runtime/types.h"

struct SDL_Window;
union SDL_Event;

// Input.
void input_apply_background();
void input_load_user_mappings();
void input_rumble_poll();
void input_rumble_stop();
void input_led_poll();
void input_led_stop();
void input_pad_poll();
bool input_user_blocked(const SDL_Event* event);
void input_cursor_event(const SDL_Event* event);
void input_handle_event(const SDL_Event* event);

// Menu.
bool menu_handle_event(const SDL_Event* event);
void menu_apply_window_requests(SDL_Window* window);
void rt_window_remember(SDL_Window* window);
void rt_window_size(int* width, int* height);

// Present path.
int interp_wanted();
// Acquires a window image and begins rendering into it cleared to rgba; false when no frame began.
bool vk_frame_begin(const float rgba[4]);
// Finishes, submits and presents the window image (no screenshot when shot is null).
void vk_frame_end(const char* shot);

// Render queue and executor.
void rq_drain();
void rq_stop();
bool rq_stopping();
void vk_exec_init();
void vk_exec_reset();
void vk_textures_reset();

