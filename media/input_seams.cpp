// SEAM (menu, recorder, window requests): the in-game menu, the video recorder and the window's
// move and resize requests are built separately. Until they exist, these weak stand-ins answer for
// them: the menu is never open and never captures input, the recorder never starts, and the window requests are
// plain words that nothing carries out. Their owners' definitions replace these at link time; this file then goes.
#include "media/input.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM bool menu_input_captured() { return false; }
ZV_SEAM void recorder_start() {}
ZV_SEAM void recorder_stop() {}
extern "C" {
ZV_SEAM u32 g_window_resize_request;
ZV_SEAM u64 g_window_move_request;
}
