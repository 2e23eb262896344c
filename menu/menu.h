// The in-game menu: its input filter and open state (main thread), its frame drawn over the game
// (presenting thread), the console keyboard entry (a game thread waits in it), its style and fonts,
// and the window requests only the main thread may carry out.
//
// The floors below reach the menu only through what `menu_install` registers with them.
#pragma once
#include <vulkan/vulkan.h>

union SDL_Event;
struct SDL_Window;

// Registers the menu with the window's event loop, the present path, the file system's save
// reports and the software keyboard. Called once at start-up, before the window exists.
void menu_install();

// ---- Input and open state (any thread reads; only the main thread calls menu_handle_event) ----
// True when the event was consumed; the caller then keeps it from the game's input.
bool menu_handle_event(const SDL_Event* event);
bool menu_is_open();
// The menu is open or the console keyboard is typing: the game's input reads as idle.
bool menu_input_captured();
void menu_toggle();
// Any thread: the folder of a save that could not be committed ("?" when null or empty); the next
// drawn frame shows the notice.
void menu_save_failed(const char* folder);
// Between two boots: closes the menu and the keyboard entry and drops queued input.
void menu_reset();
// The present path's scripted opening (YQVUZURA_MENU_AT).
void menu_test_open();

// ---- Frame (presenting thread) ----------------------------------------------------------------
void menu_render(VkCommandBuffer cmd, int width, int height);
// The frame rate the overlay shows: the menu's own meter while the overlay cache is on, else
// ImGui's. Inside the menu's frame only.
double menu_fps_shown();

// ---- Console keyboard entry (game thread) -----------------------------------------------------
// Blocks until the entry ends. 1 when a non-empty text was confirmed and written to out (at most
// out_size - 1 bytes and a NUL); else 0 with out untouched.
int menu_keyboard_run(const char* initial, int max_len, char* out, int out_size);
// Cuts the entry's text to at most max UTF-16 units at a whole UTF-8 sequence, and at the first
// invalid or incomplete one; returns the units kept.
int kbd_cut(int max);

// ---- Window (main thread) ---------------------------------------------------------------------
// The remembered window size, when there is one worth using; otherwise leaves the values alone.
void rt_window_size(int* width, int* height);
// The window whose size is stored when it closes (later calls replace it).
void rt_window_remember(SDL_Window* window);
// The window is closing: stores its size when that is wanted and changed. SDL must still be up.
void rt_window_closing(SDL_Window* window);
void menu_apply_window_requests(SDL_Window* window);
