// What the menu's files share: the queued input events, the open state and the notice, read and
// changed only through these functions (the state lives in menu_intake.cpp).
#pragma once
#include <SDL3/SDL.h>

#include <atomic>
#include <string>
#include <vector>

#include "plat/types.h"

// One queued UI input event; every field is zero unless the kind sets it.
struct QEvent {
    enum Kind : i32 { KEY = 0, ANALOG = 1, MOUSE_POS = 2, MOUSE_BUTTON = 3, WHEEL = 4, TOUCH = 5, TEXT = 6, RESET = 7 };
    i32 kind;
    SDL_Event sdl;  // kind TOUCH only
    i32 key;        // an ImGuiKey (KEY, ANALOG)
    bool down;      // KEY, MOUSE_BUTTON
    float value;    // ANALOG, 0..1
    float x, y;     // MOUSE_POS (window pixels), WHEEL
    i32 button;     // MOUSE_BUTTON: 0 left, 1 right, 2 any other
    char text[32];  // TEXT: at most 31 bytes of whole UTF-8 sequences, NUL-terminated
};

// Console keyboard entry states.
enum : int { KBD_IDLE = 0, KBD_TYPING = 1, KBD_CONFIRMED = 2, KBD_CANCELLED = 3 };

// The queue holds at most this many events; an overflowing one replaces the queue by a reset, so a
// stalled presenting thread cannot grow it without end and no key stays held.
constexpr size_t MENU_QUEUE_CAP = 4096;

void menu_push(const QEvent& e);
// Takes the whole queue (leaving it empty) or drops it; the count is looked at under the lock.
void menu_take_events(std::vector<QEvent>* out);
void menu_drop_events();
bool menu_events_empty();

// The open change to state `open` (nothing when it already holds).
void menu_set_open(bool open);
int menu_kbd();
// Atomic exchange; returns the old state.
int menu_kbd_exchange(int state);
bool menu_last_pad();
bool menu_text_busy();
void menu_set_text_busy(bool busy);
// -1 the bar, 0 the settings window.
int menu_page();
void menu_set_page(int page);
// Main thread: takes the request to apply the fullscreen setting.
bool menu_take_fullscreen_apply();
// The fullscreen setting changed: the main thread applies it at its next idle step.
void menu_want_fullscreen_apply();
// Takes the pending notice text (empty when none).
std::string menu_take_notice();
float menu_pixel_density();
void menu_set_window_pixels(float density, int width, int height);
// The window's size in pixels as the main thread last saw it.
void menu_window_pixels(int* width, int* height);

// The frame's side (menu_frame.cpp): the bar selection, the question asked (-1 none, 1 reset,
// 2 quit) and the settings window with an optional page request (n < 0: none).
void menu_bar_select(int entry);
int menu_bar_selection();
void menu_ask(int question);
int menu_asked();
void menu_ask_done();
void menu_open_settings(int page);
// The settings pages' tab focus, re-armed at each opening of a question or the settings window.
void menu_focus_rearm(bool settings);
