// SEAM: weak stand-ins for the menu's fonts and style and for the recorder's last file (see
// pages_neighbours.h). Their owners' definitions replace these at link time; this file then goes.
#include "menu/pages_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM ImFont* g_font;
ZV_SEAM ImFont* g_font_big;
ZV_SEAM void style_init() {}
ZV_SEAM void style_parchment(ImGuiStyle&) {}
ZV_SEAM const char* recorder_last_file() { return ""; }
