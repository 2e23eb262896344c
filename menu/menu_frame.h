// The parts of the menu frame in their own files (all on the presenting thread, inside the menu's
// ImGui frame; s is the UI scale, lengths given in pixels at 1080 lines).
#pragma once
#include <string>

// Frames built and frames recorded again from the last draw data (tests and benchmarks).
struct MenuFrameCounts {
    long built, reused;
};
MenuFrameCounts& menu_frame_counts();

// The plain "##fps" window, or the full overlay's when fps_advanced is on.
void fps_overlay(float s, double fps);
void recording_dot(float s, int width);

// The bar slides in again at its next showing.
void menu_bar_reset();
void menu_bar_draw(float s, double now);
void ask_popup(float s);
// The save-failure notice; closing it clears *notice and, when *closes, closes the menu.
void notice_popup(float s, std::string* notice, bool* closes);
void settings_window(float s, int* shown);
