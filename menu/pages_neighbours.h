// What the pages call in the menu's frame and style, and in the video recorder; each is declared
// with the signature its owner keeps.
#pragma once
#include <imgui.h>


// The menu's fonts (null until loaded) and style.
extern ImFont* g_font;
extern ImFont* g_font_big;
void style_init();
void style_parchment(ImGuiStyle& style);
// The open change (the settings file is written when the menu closes).
void menu_set_open(bool open);
bool menu_is_open();
// The fullscreen setting changed: the main thread applies it.
void menu_want_fullscreen_apply();

// The video recorder.
void recorder_toggle();
bool recorder_active();
const char* recorder_last_file();
