// The settings pages' choice tables and the pure decisions behind their rows: which choice a
// setting shows and which value a choice stores, and when a row has any effect.
#pragma once
#include <cstddef>

// Resolution choices "25%", "50%", "75%", "Match display", "1x".."4x".
constexpr int PAGES_RES_CHOICES = 8;
extern const int k_res_mode[PAGES_RES_CHOICES];
int pages_res_index(int resolution);
int pages_res_value(int index);

// FPS target choices "30", "30 outdoors, 60 indoors", "60".
constexpr int PAGES_FPS_CHOICES = 3;
extern const int k_fps_target[PAGES_FPS_CHOICES];
int pages_fps_index(int fps_target);
int pages_fps_value(int index);

// Minimum dynamic resolution choices "360p", "540p", "720p".
constexpr int PAGES_MIN_CHOICES = 3;
extern const int k_min_lines[PAGES_MIN_CHOICES];
int pages_min_index(int dynamic_min);
int pages_min_value(int index);

// Upscaler choices "Bilinear", "AMD FSR 1" (stored 0 and 2).
constexpr int UPSCALER_BILINEAR = 0, UPSCALER_FSR1 = 2;
int pages_ups_index(int upscaler);
int pages_ups_value(int index);

// Frame-rate corner 1..4 as a choice index; a stored corner outside 1..4 is first reset to 1.
int pages_corner_index(int* fps_corner);

// Whether the upscaler does anything: the game renders below the window's height. Percentages
// and dynamic resolution always do; 1x..8x are 1080 lines each (1x is 720 on an integrated GPU);
// "Match display" never does.
bool pages_upscaler_matters(int resolution, bool dynamic, bool integrated, int window_height);

// The name, in its own language, shown for a language code in "Auto (%s)"; "English" for any
// code that is not one of the twelve.
const char* pages_auto_name(const char* code);

// The language choice's first entry: L("Auto (%s)") with the name of the resolved menu language,
// bounded by the buffer and cut at a character boundary.
const char* pages_auto_entry(const char* code, char* buf, size_t size);
