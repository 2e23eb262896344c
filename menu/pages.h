// The settings pages: the tab strip and the page of the selected tab (General, Controls, Video,
// Audio, Recording), drawn inside the in-game menu's settings window or the launcher's settings
// screen; the "Reset to vanilla?" question, the live preview's page and the launcher's picture of
// the menu bar. Every row reads and writes g_settings directly; a change takes effect at once.
//
// Drawing thread only (the presenting thread in game, the main thread in the launcher), inside an
// ImGui frame of whichever context is current.
#pragma once
#include <imgui.h>

// Page ids.
enum : int {
    PAGE_ALL = -1000,  // tabs_body: the strip with every tab
    PAGE_SYSTEM = -1,  // the launcher's System page (its callback)
    PAGE_VIDEO = 0,
    PAGE_AUDIO = 1,
    PAGE_CONTROLS = 8,
    PAGE_QUIT = 9,
    PAGE_GENERAL = 11,
    PAGE_RECORDING = 12,
};
// Tab focus requests beside page ids.
enum : int { TAB_FOCUS_FIRST = -1, TAB_FOCUS_NONE = -99, TAB_FOCUS_SELECTED = -100 };

// The strip's state, shared with the menu frame that opens the settings window.
extern int g_tab;              // page selected in the strip
extern int g_shown_tab;        // page drawn last
extern int g_tab_request;      // page the strip selects next frame; -2 none
extern int g_tab_request_ext;  // page asked for from outside; -1 none
extern int g_focus_tab;        // a page id, or a TAB_FOCUS_* request
extern int g_focus_frames;
extern bool g_page_fresh;       // the next Down enters the page's first row
extern bool g_page_fresh_seen;  // the same for the focus log
extern bool g_page_focus_next;  // the page's first item takes the focus next frame

// page PAGE_ALL: the strip and the selected page; any other id: that page alone (with the System
// entry when a callback is given), g_tab unchanged by the call.
void tabs_body(float scale, void (*system_page)(float), int page);
// The launcher's entry: tabs_body with the menu's style and the given fonts, restored after.
void menu_tabs_draw(float scale, ImFont* font, ImFont* font_big, bool unused, void (*system_page)(float), int page);
// Re-arms the strip's focus: the first tab (system) or the selected one.
void menu_tabs_focus(bool system);

// The live preview over the pages; true while one is open.
bool menu_preview_frame(float scale, ImFont* font, ImFont* font_big);
// The preview's page: General or Video, whichever is shown.
void preview_page();

// The launcher's "Reset to vanilla" corner; true when the reset was made.
bool menu_reset_corner(float size, float scale, ImFont* font, ImFont* font_big, bool unused);
// The "##vanilla" question; true in the frame the reset was made.
bool vanilla_popup(float scale, bool in_game);
// The launcher's picture of the in-game menu bar, width wide at the cursor.
void menu_bar_picture(float width, float scale);

void tab_display();
void general_draw(float page_scale);
void audio_draw(float page_scale);
void recording_draw(float page_scale);
int menu_page_head();
float menu_page_corner();

// The Controls tab.
void controls_tab_draw(float scale);
// True during the ImGui frame in which the tab consumed a back press.
bool controls_ui_took_back();
// What the tab shows: "Configure inputs" is open, its category, and the line under its rows.
bool controls_sub_shown();
int controls_category();
const char* controls_message();

// The "##fps" overlay in its full form (fps_advanced on) with the frame rate shown; the caller
// has placed the window.
void perf_overlay(float scale, double fps);
