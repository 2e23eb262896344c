// What the menu calls in the settings pages and the video recorder, besides the interface kit's
// headers.
#pragma once
#include "imgui.h"
#include "plat/types.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "movies/recorder.h"
#include "ui/text_entry.h"


// Live preview, hosted by the pages.
// True while a preview is open; draws it over the pages (the caller's fonts).
bool menu_preview_frame(float scale, ImFont* font, ImFont* font_big);

// Settings pages and the full performance overlay.
void tabs_body(float scale, void (*system_page)(float), int page);
// The full "##fps" overlay; the caller has placed the window.
// The full frame-rate window (fps_advanced), placed by the caller; fps is the rate shown.
void perf_overlay(float scale, double fps);
// The "##vanilla" question; true in the frame the reset was made.
bool vanilla_popup(float scale, bool in_game);
// True during the frame in which the Controls tab consumed a back press.
bool controls_ui_took_back();
// The page asked for from outside the strip (-1 none), and the page shown and selected.
extern int g_tab_request_ext;
extern int g_shown_tab;
extern int g_tab;
// The strip's focus: the tab that takes it (-1 the first, -100 the selected), the frames it has
// been applied, and whether the page was just opened.
extern int g_focus_tab;
extern int g_focus_frames;
extern bool g_page_fresh;
extern bool g_page_fresh_seen;
