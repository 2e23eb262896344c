// The settings record and its file.
//
// Every user choice lives in `g_settings` and in "zorvrecomp.ini" in the data folder (or the file
// named by YQVUZURA_SETTINGS). `settings_load` fills the record once per process; the menu and the
// launcher change fields with plain stores and call `settings_save`, which rewrites the whole file;
// every other part reads the fields at its next use, without a lock.
#pragma once
#include <cstdio>

#include "plat/types.h"

constexpr int SETTINGS_TOUCH_CONTROLS = 14;
constexpr int SETTINGS_LANGUAGES = 13;

struct Settings {
    i32 aspect;               // 1 the game's own aspect ratio ("original"), 0 unlocked
    bool fullscreen;
    i32 resolution;           // 0 match the window, 1..8 that multiple, 10 75%, 11 25%, 12 50%
    bool resolution_auto;     // resolution follows the default
    bool dynamic_resolution;
    i32 upscaler;             // 0 bilinear, 1 metalfx, 2 fsr1
    bool upscaler_auto;       // upscaler follows the GPU's default
    i32 antialias;            // 1 smaa, 0 off
    i32 ambient_occlusion;    // 0 switch, 1 high, 2 off
    i32 shadows;              // index into off, 0.5x, default, 2x, 3x, 4x
    i32 fps_target;           // 0 60, 1 30, 2 mixed
    i32 dynamic_min;          // lowest dynamic-resolution height: 360, 540 or 720
    float volume;             // 0.0 to 2.0
    i32 audio_output;         // 0 stereo, 1 5.1
    bool reverb;
    bool movie_audio;
    i32 record_quality;       // 0 low, 1 medium, 2 high
    i32 record_fps;           // 1 means 30, 0 means 60
    bool record_sound;
    bool record_dot;
    bool frame_interp;
    bool metal_hud;           // read from the file, never written
    i32 show_fps;             // 0 off, 1 top_left, 2 top_right, 3 bottom_left, 4 bottom_right
    i32 fps_corner;           // 1..4 as in show_fps
    bool fps_advanced;
    bool rumble;
    i32 rumble_strength;      // 25 to 100
    bool controller_light;
    bool background_input;
    bool pause_unfocused;
    bool remember_window;
    i32 window_width;         // remembered window size (key "window_size")
    i32 window_height;
    i32 language;             // index into g_language_codes, 0 auto
    i32 prompts;              // 0 auto, 1 nintendo, 2 xbox, 3 playstation
    bool face_buttons_by_label;
    bool aspect_asked;
    bool menu_tip_seen;
    bool onedrive_kept;
    i32 screen_filter;        // 0 off, 1 gameboy, 2 gameboy_color, 3 grayscale
    i32 touch_controls;       // 0 auto, 1 always, 2 off
    bool touch_stick_fixed;
    bool touch_dpad;
    bool touch_edit_button;
    bool touch_hide_xy_hud;
    float touch_opacity;
    float touch_size;
    // On-screen touch controls: kept in the file for other builds of the program, unused here.
    bool touch_placed[SETTINGS_TOUCH_CONTROLS];
    float touch_pos[SETTINGS_TOUCH_CONTROLS][2];
    float touch_scale[SETTINGS_TOUCH_CONTROLS];  // 0.1 or less means 1.0
    bool touch_flag[SETTINGS_TOUCH_CONTROLS];
};

extern Settings g_settings;

// GPU-dependent defaults, settled by settings_resolve_defaults.
extern i32 g_default_upscaler;
extern i32 g_default_res_mode;
extern bool g_gpu_integrated;

extern const char* const g_language_codes[SETTINGS_LANGUAGES];
extern const char* const g_language_names[SETTINGS_LANGUAGES];
extern const char* const g_language_endonyms[SETTINGS_LANGUAGES];

// Fills g_settings from the file; only the first call of a process does anything.
void settings_load();
// The reading part of settings_load: fills g_settings from the lines of an open settings file.
void settings_read(FILE* f);
// Rewrites the whole file from g_settings. The previous file stays whole until the new one is
// completely on disk; false (logged) when it could not be written.
bool settings_save();
// Settles the defaults that depend on the GPU; called once the Vulkan device is chosen.
void settings_resolve_defaults(bool integrated);
// The interface language code: the setting, or the user's own language.
const char* settings_menu_language();
// The language code handed to the game (the game has no Brazilian Portuguese).
const char* settings_language();
// English name of settings_menu_language().
const char* settings_language_name();
// Name of touch control 0..13; "" for any other index.
const char* touch_control_name(int index);

// The input bindings own the lines of their own keys. They register, before the first load, a
// reader that settings_load hands every line whose key is not a settings key (true when the line
// was a binding line) and a writer that settings_save lets append their lines.
typedef bool (*SettingsLineReader)(const char* key, const char* value);
typedef void (*SettingsLinesWriter)(FILE* f);
void settings_set_binding_lines(SettingsLineReader read, SettingsLinesWriter write);
