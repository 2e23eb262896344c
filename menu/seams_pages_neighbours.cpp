// SEAM: weak stand-ins for the menu frame's fonts, style and open state and for the recorder (see
// pages_neighbours.h), so the pages link alone. Their owners' definitions replace these at link
// time; this file then goes.
#include "menu/pages_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM ImFont* g_font;
ZV_SEAM ImFont* g_font_big;
ZV_SEAM void style_init() {}
ZV_SEAM void style_parchment(ImGuiStyle&) {}
ZV_SEAM void menu_set_open(bool) {}
ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM std::atomic<bool> g_want_fullscreen_apply{false};
ZV_SEAM void recorder_toggle() {}
ZV_SEAM bool recorder_active() { return false; }
ZV_SEAM const char* recorder_last_file() { return ""; }
