// SEAM: weak stand-ins for the settings pages and the full performance overlay (see
// menu_neighbours.h): the settings window shows no page, no preview shows, and the overlay only
// the plain frame rate.
// The pages' own definitions replace these at link time; this file then goes.
#include "menu/menu_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void tabs_body(float, void (*)(float), int) {}
ZV_SEAM bool menu_preview_frame(float, ImFont*, ImFont*) { return false; }
ZV_SEAM void perf_overlay(float) {}
ZV_SEAM bool vanilla_popup(float, bool) { return false; }
ZV_SEAM bool controls_ui_took_back() { return false; }
ZV_SEAM int g_tab_request_ext = -1;
ZV_SEAM int g_shown_tab;
ZV_SEAM int g_tab;
ZV_SEAM int g_focus_tab = -99;
ZV_SEAM int g_focus_frames;
ZV_SEAM bool g_page_fresh;
ZV_SEAM bool g_page_fresh_seen;
