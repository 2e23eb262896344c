// What the launcher's screens call in parts that are built beside it: the menu's style, tabs and
// pages (menu/). Each is declared with its owner's signature; the seams_*.cpp
// files give weak stand-ins until the owner is linked.
#pragma once
#include <imgui.h>

#include "plat/types.h"

// ---- The menu's style, tabs and pages -----------------------------------------------------------
void menu_style_begin(float scale);
void menu_style_end();
void menu_tabs_draw(float scale, ImFont* font, ImFont* font_big, bool unused, void (*system_page)(float), int page);
void menu_tabs_focus(bool system);
bool menu_preview_frame(float scale, ImFont* font, ImFont* font_big);
bool menu_reset_corner(float size, float scale, ImFont* font, ImFont* font_big, bool unused);
void menu_bar_picture(float width, float scale);
bool controls_ui_took_back();
extern int g_tab_request_ext;
