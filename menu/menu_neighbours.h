// What the menu calls in the widgets, the live preview, the settings pages and the video recorder.
// Each is declared with the signature its owner keeps; seams_*.cpp give weak stand-ins for the
// owners not linked yet.
#pragma once
#include "imgui.h"
#include "plat/types.h"

// Video recorder.
void recorder_toggle();
bool recorder_active();

// On-screen keyboard and text entry.
void osk_cancel();
void osk_draw(ImFont* font_big, float scale);
// The on-screen keyboard over a text buffer: positive confirms, negative cancels, 0 goes on.
int osk_keys(char* text, int size, int max_units, bool fresh, float scale, ImFont* font_big, bool pad, bool flag);
// The ImGui key of a gamepad button, 0 for none.
int ui_pad_key(u32 joystick_id, int button, bool down);
void ui_pad_release_all(ImGuiIO& io);
bool ui_text_busy();

// Live preview.
void preview_reset();
bool preview_active();
void preview_open(const char* label, int index);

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
void menu_sfx_frame(bool menu);
