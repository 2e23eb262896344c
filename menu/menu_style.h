// The menu's Dear ImGui style and fonts, for the in-game menu and the launcher's menu-styled
// screens. Drawing thread only, on the current context.
#pragma once
#include "imgui.h"

// The menu's fonts in the current context's atlas (null until loaded): text 34 px, large text
// 56 px, display 39 px, large display 72 px.
extern ImFont* g_font;
extern ImFont* g_font_big;
extern ImFont* g_menu_font;
extern ImFont* g_menu_font_big;

// Makes the current style the menu's base style.
void style_init();
// The plastic theme's colours; window backgrounds clear, since the plastic frame draws the panels.
void style_parchment(ImGuiStyle& style);
// Saves the current style, then makes it the menu's, scaled; menu_style_end brings the saved back.
void menu_style_begin(float scale);
void menu_style_end();
// Rebuilds the current context's atlas with the four fonts.
void menu_load_fonts();
