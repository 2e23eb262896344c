/*
 * Holds the user's settings in one global, g_settings, and moves them to and from a text file of
 * "key = value" lines. Loading cuts the file into lines, splits each into key and value, and
 * stores what it recognises; keys that match none of its own go to the reader registered by the
 * input bindings. Saving formats the whole text in memory and then replaces the file in one step.
 * Choices marked automatic are filled in once the kind of GPU is known, and the language functions
 * turn a stored index or the host's locale into a language code.
 */
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/log.h"
#include "plat/plat.h"

// Set once, at static initialisation, by the input bindings.
static SettingsLineReader g_binding_read;
static SettingsLinesWriter g_binding_write;

namespace {

// Has to stay constexpr, because constinit below makes the compiler evaluate it. The numbers are
// the codes that load_line and write_settings translate: shadows 2 is "default" in k_shadows, and
// fps_corner 1 is "top_left" in k_fps_corners.
constexpr Settings default_settings() {
    Settings s{};
    s.aspect = 0;
    s.fullscreen = false;
    s.resolution = 0;
    s.resolution_auto = true;
    s.dynamic_resolution = false;
    s.upscaler = 2;
    s.upscaler_auto = true;
    s.antialias = 0;
    s.ambient_occlusion = 0;
    s.shadows = 2;
    s.fps_target = 0;
    s.dynamic_min = 540;
    s.volume = 1.0f;
    s.audio_output = 0;
    s.reverb = true;
    s.movie_audio = true;
    s.record_quality = 1;
    s.record_fps = 0;
    s.record_sound = true;
    s.record_dot = true;
    s.frame_interp = false;
    s.metal_hud = false;
    s.show_fps = 0;
    s.fps_corner = 1;
    s.fps_advanced = false;
    s.rumble = true;
    s.rumble_strength = 100;
    s.controller_light = true;
    s.background_input = true;
    s.pause_unfocused = false;
    s.remember_window = false;
    s.window_width = 0;
    s.window_height = 0;
    s.language = 0;
    s.prompts = 0;
    s.face_buttons_by_label = false;
    s.aspect_asked = false;
    s.menu_tip_seen = false;
    s.onedrive_kept = false;
    s.screen_filter = 0;
    s.touch_controls = 0;
    s.touch_stick_fixed = false;
    s.touch_dpad = false;
    s.touch_edit_button = true;
    s.touch_hide_xy_hud = true;
    s.touch_opacity = 0.6f;
    s.touch_size = 1.0f;
    return s;
}

}  // namespace

// Constant-initialised, so code that runs before main already sees the defaults.
constinit Settings g_settings = default_settings();

// What "auto" currently stands for. settings_resolve_defaults changes these together with the
// settings already marked automatic, and load_line copies them on "auto", so loading and resolving
// give the same values in either order.
i32 g_default_upscaler = 2;
i32 g_default_res_mode = 0;
bool g_gpu_integrated = false;

// The three language tables share one index, which is also the value of Settings::language, so an
// entry has to be added at the same place in each. Index 0 must stay "auto", since load_line
// searches from index 1.
const char* const g_language_codes[SETTINGS_LANGUAGES] = {
    "auto", "ja", "en-US", "es", "fr", "de", "it", "nl", "ru", "ko", "zh-Hans", "zh-Hant", "pt-BR"};
const char* const g_language_names[SETTINGS_LANGUAGES] = {
    "Auto",    "Japanese", "English", "Spanish", "French",
    "German",  "Italian",  "Dutch",   "Russian", "Korean",
    "Chinese (Simplified)", "Chinese (Traditional)", "Portuguese (Brazil)"};
const char* const g_language_endonyms[SETTINGS_LANGUAGES] = {
    "Auto",     "日本語",   "English", "Español", "Français",
    "Deutsch",  "Italiano", "Nederlands", "Русский", "한국어",
    "简体中文", "繁體中文", "Português (Brasil)"};

namespace {

// Indexed like the touch arrays in Settings, and part of the file's keys: control 7 is saved as
// "touch_ctl_zl". Renaming an entry makes saved lines for that control unreadable.
const char* const k_touch_names[SETTINGS_TOUCH_CONTROLS] = {
    "stick", "a", "b", "x", "y", "l", "r", "zl", "zr", "plus", "minus", "menu", "start", "edit"};
// Serves both show_fps and fps_corner. Index 0 is meaningful only to show_fps, so code reading a
// corner must refuse it.
const char* const k_fps_corners[5] = {"off", "top_left", "top_right", "bottom_left", "bottom_right"};
const char* const k_shadows[6] = {"off", "0.5x", "default", "2x", "3x", "4x"};
const char* const k_prompts[4] = {"auto", "nintendo", "xbox", "playstation"};
const char* const k_screen_filters[4] = {"off", "gameboy", "gameboy_color", "grayscale"};
const char* const k_record_quality[3] = {"low", "medium", "high"};

const char k_header[] =
    "# ZORV Vuvavu settings (edited from the in-game menu: F1, Esc, or Minus+Plus on a controller)";
const char k_default_name[] = "zorvrecomp.ini";
const char k_old_name[] = "yqrecomp.ini";

// Files from older versions carry the previous name; they are moved once per process, and only
// when that cannot replace an existing settings file.
void move_old_file() {
    // A file that opens under the new name ends the move at once. A failed open does not prove the
    // name is free, as the file may merely be unreadable, so both ways of moving below refuse an
    // existing target themselves.
    FILE* f = fopen(k_default_name, "re");
    if (f) {
        fclose(f);
        return;
    }
    if (renameat2(AT_FDCWD, k_old_name, AT_FDCWD, k_default_name, RENAME_NOREPLACE) == 0) return;
    // Only these two errors say that the rename flag is not supported. Others, such as no old file
    // on a first start, leave nothing for the hard link to do.
    if (errno != EINVAL && errno != ENOSYS) return;
    // File systems without no-replace renames: a hard link also refuses an existing target.
    if (link(k_old_name, k_default_name) == 0) unlink(k_old_name);
}

// A path from the environment returns before the move, so such a run leaves the files in the
// working directory alone. The default name is relative and follows the current directory.
// call_once matters because saves may come from different threads.
std::string settings_file() {
    const char* env = getenv("YQVUZURA_SETTINGS");
    if (env && *env) return env;
    static std::once_flag moved;
    std::call_once(moved, move_old_file);
    return k_default_name;
}

// Unlike isspace, this gives the same answer in every locale and accepts negative char values,
// which UTF-8 bytes have where char is signed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// "key = value": a key of 1..63 characters without '=' or blanks, a value of at least one
// character up to the end of the line, cut to 127 characters.
bool split_line(const char* line, char* key, char* value) {
    const char* p = line;
    while (is_blank(*p)) p++;
    size_t k = 0;
    while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
        // An overlong key rejects the line instead of being cut, since a cut key could match a
        // different setting. The limit of 63 leaves the last byte of key[64] for the terminator.
        if (k == 63) return false;
        key[k++] = *p++;
    }
    if (k == 0) return false;
    key[k] = 0;
    while (is_blank(*p)) p++;
    // This is also how comment lines drop out: "# ZORV ..." gives the key "#", and the next
    // character that is not blank is "Z" instead of "=".
    if (*p != '=') return false;
    p++;
    while (is_blank(*p)) p++;
    size_t v = 0;
    while (*p && *p != '\r' && *p != '\n' && v < 127) value[v++] = *p++;
    // For "volume =" the blank skipping runs through the line feed to the terminator, so no value
    // is left and the setting keeps what it had.
    if (v == 0) return false;
    value[v] = 0;
    return true;
}

// A value that does not start with a number leaves its setting unchanged; numbers beyond the
// range of i32 saturate.
bool parse_int(const char* s, i32* out, const char** end = nullptr) {
    char* e;
    long long v = strtoll(s, &e, 10);
    if (e == s) return false;
    // strtoll already stops at the limits of long long, so even a number of thirty digits arrives
    // here as a large value and ends at INT_MAX instead of wrapping in the cast.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = (i32)v;
    if (end) *end = e;
    return true;
}

// Not-a-number and infinities would travel on into the mixer and the UI; they count as no number.
bool parse_float(const char* s, float* out, const char** end = nullptr) {
    char* e;
    float v = strtof(s, &e);
    // Tested before *out is written, so a refused value leaves the setting as it was. "1e99" is
    // refused too, because strtof returns infinity for it.
    if (e == s || !std::isfinite(v)) return false;
    *out = v;
    if (end) *end = e;
    return true;
}

// Words are not understood: "true" returns false and leaves *out alone. Of numbers, only the
// leading integer counts, so "2" is true and "0.5" is false.
bool parse_bool(const char* s, bool* out) {
    i32 v;
    if (!parse_int(s, &v)) return false;
    *out = v != 0;
    return true;
}

// The old reader took anything atoi-like; "match" and other words read as 0.
i32 int_or_zero(const char* s) {
    i32 v = 0;
    parse_int(s, &v);
    return v;
}

int find_name(const char* const* names, int count, const char* value) {
    for (int i = 0; i < count; i++)
        if (strcmp(names[i], value) == 0) return i;
    return -1;
}

// "%f , %f , %f , %d" with the defaults x = y = -1, scale 1, flag 0.
void load_touch_line(int i, const char* value) {
    float nums[3] = {-1.0f, -1.0f, 1.0f};
    i32 flag = 0;
    int count = 0;
    const char* p = value;
    // count ends as the number of values read, and each one after the first needs a comma before
    // it. "0.5, 0.25, x" stops at 2, with the scale still 1 and the flag still 0.
    for (; count < 4; count++) {
        while (is_blank(*p)) p++;
        if (count > 0) {
            if (*p != ',') break;
            p++;
        }
        const char* e;
        if (count < 3) {
            if (!parse_float(p, &nums[count], &e)) break;
        } else if (!parse_int(p, &flag, &e)) {
            break;
        }
        p = e;
    }
    // The writer always gives four numbers; a hand-made line with just a position still places.
    if (count < 2) return;
    Settings& s = g_settings;
    // A negative coordinate means the control has not been moved, yet its scale and flag are still
    // taken. write_touch_lines relies on this when it writes -1 for both coordinates.
    s.touch_placed[i] = nums[0] >= 0 && nums[1] >= 0;
    s.touch_pos[i][0] = nums[0];
    s.touch_pos[i][1] = nums[1];
    s.touch_scale[i] = nums[2];
    s.touch_flag[i] = flag != 0;
}

// Records which of these keys were read with a usable value. The settings themselves cannot tell,
// since false is both their default and a value that can be saved.
struct PresentKeys {
    bool aspect_asked = false;
    bool menu_tip_seen = false;
};

void load_line(const char* key, const char* v, PresentKeys* present) {
    Settings& s = g_settings;
    struct BoolKey {
        const char* key;
        bool* field;
    };
    // A new on/off setting needs a row here and a line in write_settings. aspect_asked and
    // menu_tip_seen are handled further down instead, because they must also report that they were
    // present.
    const BoolKey bools[] = {
        {"fullscreen", &s.fullscreen},
        {"reverb", &s.reverb},
        {"movie_audio", &s.movie_audio},
        {"record_sound", &s.record_sound},
        {"record_dot", &s.record_dot},
        {"fps_advanced", &s.fps_advanced},
        {"frame_interp", &s.frame_interp},
        {"metal_hud", &s.metal_hud},
        {"dynamic_resolution", &s.dynamic_resolution},
        {"touch_stick_fixed", &s.touch_stick_fixed},
        {"touch_edit_button", &s.touch_edit_button},
        {"touch_hide_xy_hud", &s.touch_hide_xy_hud},
        {"touch_dpad", &s.touch_dpad},
        {"rumble", &s.rumble},
        {"controller_light", &s.controller_light},
        {"background_input", &s.background_input},
        {"pause_unfocused", &s.pause_unfocused},
        {"remember_window", &s.remember_window},
        {"face_buttons_by_label", &s.face_buttons_by_label},
        {"onedrive_kept", &s.onedrive_kept},
    };
    for (const BoolKey& b : bools) {
        if (strcmp(key, b.key) == 0) {
            parse_bool(v, b.field);
            return;
        }
    }
    auto is = [&](const char* k) { return strcmp(key, k) == 0; };
    auto eq = [&](const char* text) { return strcmp(v, text) == 0; };
    i32 n;

    if (is("aspect")) {
        s.aspect = eq("original") ? 1 : 0;
    } else if (is("aspect_asked")) {
        if (parse_bool(v, &s.aspect_asked)) present->aspect_asked = true;
    } else if (is("menu_tip_seen")) {
        if (parse_bool(v, &s.menu_tip_seen)) present->menu_tip_seen = true;
    } else if (is("volume")) {
        parse_float(v, &s.volume);
    } else if (is("touch_opacity")) {
        parse_float(v, &s.touch_opacity);
    } else if (is("touch_size")) {
        parse_float(v, &s.touch_size);
    } else if (is("audio_output")) {
        s.audio_output = eq("5.1") ? 1 : 0;
    } else if (is("record_quality")) {
        s.record_quality = eq("low") ? 0 : eq("high") ? 2 : 1;
    } else if (is("record_fps")) {
        if (parse_int(v, &n)) s.record_fps = n == 30 ? 1 : 0;
    } else if (is("show_fps")) {
        int i = find_name(k_fps_corners, 5, v);
        if (i >= 0) s.show_fps = i;
        else if (parse_int(v, &n)) s.show_fps = n != 0 ? 2 : 0;
    } else if (is("fps_corner")) {
        int i = find_name(k_fps_corners, 5, v);
        // Refuses index 0, because "off" is not a corner.
        if (i >= 1) s.fps_corner = i;
    } else if (is("resolution")) {
        if (eq("auto")) {
            s.resolution_auto = true;
            // dynamic_resolution is left alone here; it has a key of its own, and only the value
            // "dynamic" below sets it from this one.
            s.resolution = g_default_res_mode;
            return;
        }
        s.resolution_auto = false;
        if (eq("dynamic")) {
            s.dynamic_resolution = true;
            s.resolution = 0;
        } else if (eq("50%")) {
            // Codes 10 to 12 are the scales below full size, kept clear of the whole multiples.
            // They are not in order of size: 10 is 75%, 11 is 25% and 12 is 50%, the same as in
            // resolution_text.
            s.resolution = 12;
        } else if (eq("25%")) {
            s.resolution = 11;
        } else if (eq("75%") || eq("67%")) {
            s.resolution = 10;
        } else {
            // The number ends at the first character that is not a digit, so "3x" gives 3. "8x" is
            // held at 4, and "match" has no number and gives 0.
            n = int_or_zero(v);
            s.resolution = n >= 5 ? 4 : n <= 0 ? 0 : n;
        }
    } else if (is("upscaler")) {
        if (eq("auto")) {
            s.upscaler_auto = true;
            s.upscaler = g_default_upscaler;
        } else {
            s.upscaler_auto = false;
            s.upscaler = eq("bilinear") ? 0 : 2;
        }
    } else if (is("antialias")) {
        s.antialias = eq("off") ? 0 : 1;
    } else if (is("shadows")) {
        // The results are indices into k_shadows, which write_settings uses to turn them back into
        // words. "high" is a second spelling of "2x", and an unknown word gives 2, "default".
        s.shadows = eq("off") ? 0 : eq("0.5x") ? 1 : (eq("2x") || eq("high")) ? 3 : eq("3x") ? 4 : eq("4x") ? 5 : 2;
    } else if (is("ambient_occlusion")) {
        s.ambient_occlusion = eq("high") ? 1 : eq("off") ? 2 : 0;
    } else if (is("dynamic_min")) {
        // Only 360, 540 and 720 are possible: 600 becomes 540, while a value without a number
        // changes nothing.
        if (parse_int(v, &n)) s.dynamic_min = (n == 360 || n == 720) ? n : 540;
    } else if (is("fps_target")) {
        s.fps_target = eq("30") ? 1 : eq("mixed") ? 2 : 0;
    } else if (is("touch_controls")) {
        s.touch_controls = eq("always") ? 1 : eq("off") ? 2 : 0;
    } else if (strncmp(key, "touch_ctl_", 10) == 0) {
        int i = find_name(k_touch_names, SETTINGS_TOUCH_CONTROLS, key + 10);
        // An unknown control name is dropped here and does not reach the bindings reader, so no
        // binding key may start with "touch_ctl_".
        if (i >= 0) load_touch_line(i, v);
    } else if (is("rumble_strength")) {
        parse_int(v, &s.rumble_strength);
    } else if (is("window_size")) {
        i32 w, h;
        const char* e;
        // The first number must end exactly at the "x", as in "1280x720". Both values are stored
        // only after both were read, so a damaged line cannot mix a new width with an old height.
        if (parse_int(v, &w, &e) && *e == 'x' && parse_int(e + 1, &h)) {
            s.window_width = w;
            s.window_height = h;
        }
    } else if (is("prompts")) {
        s.prompts = eq("nintendo") ? 1 : eq("xbox") ? 2 : eq("playstation") ? 3 : 0;
    } else if (is("language")) {
        const char* code = eq("zh-CN") ? "zh-Hans" : eq("zh-TW") ? "zh-Hant" : v;
        // The search skips "auto", so its result is one too low: "ja" is found at 0 and stored as
        // 1. "auto" and unknown codes are not found and give 0.
        int i = find_name(g_language_codes + 1, SETTINGS_LANGUAGES - 1, code);
        s.language = i >= 0 ? i + 1 : 0;
    } else if (is("screen_filter")) {
        int i = find_name(k_screen_filters, 4, v);
        if (i >= 0) s.screen_filter = i;
    } else if (g_binding_read) {
        g_binding_read(key, v);
    }
}

// The reverse of the "resolution" branch in load_line. Code 0 becomes "match", which reads back as
// 0 because it contains no number.
std::string resolution_text(const Settings& s) {
    if (s.resolution_auto) return "auto";
    int r = s.resolution;
    if (r >= 1 && r <= 8) return std::to_string(r) + "x";
    if (r == 10) return "75%";
    if (r == 11) return "25%";
    if (r == 12) return "50%";
    return "match";
}

const char* upscaler_name(int u) { return u == 0 ? "bilinear" : u == 2 ? "fsr1" : "metalfx"; }

// Writes a line only for a control that was moved, flagged or resized; the rest keep the built-in
// layout. An unmoved first button at scale 1.5 gives "touch_ctl_a = -1.0000, -1.0000, 1.50, 0".
void write_touch_lines(FILE* f, const Settings& s) {
    for (int i = 0; i < SETTINGS_TOUCH_CONTROLS; i++) {
        // A scale of 0.1 or less counts as not set and is written as 1, so a moved control that
        // was never resized comes back at normal size.
        float scale = s.touch_scale[i] <= 0.1f ? 1.0f : s.touch_scale[i];
        float x, y;
        int flag;
        if (s.touch_placed[i]) {
            x = s.touch_pos[i][0];
            y = s.touch_pos[i][1];
            flag = s.touch_flag[i] ? 1 : 0;
        } else if (s.touch_flag[i]) {
            x = y = -1.0f;
            flag = 1;
        } else if (s.touch_scale[i] > 0.1f && std::fabs(s.touch_scale[i] - 1.0f) > 0.01f) {
            x = y = -1.0f;
            flag = 0;
        } else {
            continue;
        }
        fprintf(f, "touch_ctl_%s = %.4f, %.4f, %.2f, %d\n", k_touch_names[i], x, y, scale, flag);
    }
}

// Each key written here is one that load_line reads, so a key or word changed on one side has to
// be changed on the other.
void write_settings(FILE* f, const Settings& s) {
    // Checks the index before using it, so a setting outside its table is saved as the fallback
    // word instead of reading past the array.
    auto pick = [](const char* const* names, int count, int i, const char* fallback) {
        return i >= 0 && i < count ? names[i] : fallback;
    };
    fprintf(f, "%s\n", k_header);
    fprintf(f, "aspect = %s\n", s.aspect == 1 ? "original" : "unlocked");
    fprintf(f, "fullscreen = %d\n", s.fullscreen ? 1 : 0);
    fprintf(f, "volume = %.2f\n", s.volume);
    fprintf(f, "audio_output = %s\n", s.audio_output == 1 ? "5.1" : "stereo");
    fprintf(f, "reverb = %d\n", s.reverb ? 1 : 0);
    fprintf(f, "movie_audio = %d\n", s.movie_audio ? 1 : 0);
    fprintf(f, "record_quality = %s\n", pick(k_record_quality, 3, s.record_quality, "medium"));
    fprintf(f, "record_fps = %d\n", s.record_fps == 1 ? 30 : 60);
    fprintf(f, "record_sound = %d\n", s.record_sound ? 1 : 0);
    fprintf(f, "record_dot = %d\n", s.record_dot ? 1 : 0);
    fprintf(f, "show_fps = %s\n", pick(k_fps_corners, 5, s.show_fps, "off"));
    fprintf(f, "fps_corner = %s\n", s.fps_corner >= 1 && s.fps_corner <= 4 ? k_fps_corners[s.fps_corner] : "top_left");
    fprintf(f, "fps_advanced = %d\n", s.fps_advanced ? 1 : 0);
    fprintf(f, "frame_interp = %d\n", s.frame_interp ? 1 : 0);
    fprintf(f, "upscaler = %s\n", s.upscaler_auto ? "auto" : upscaler_name(s.upscaler));
    fprintf(f, "antialias = %s\n", s.antialias == 1 ? "smaa" : "off");
    fprintf(f, "shadows = %s\n", pick(k_shadows, 6, s.shadows, "default"));
    fprintf(f, "ambient_occlusion = %s\n", s.ambient_occlusion == 1 ? "high" : s.ambient_occlusion == 2 ? "off" : "switch");
    fprintf(f, "resolution = %s\n", resolution_text(s).c_str());
    fprintf(f, "dynamic_resolution = %d\n", s.dynamic_resolution ? 1 : 0);
    fprintf(f, "dynamic_min = %d\n", s.dynamic_min);
    fprintf(f, "fps_target = %s\n", s.fps_target == 1 ? "30" : s.fps_target == 2 ? "mixed" : "60");
    fprintf(f, "touch_controls = %s\n", s.touch_controls == 1 ? "always" : s.touch_controls == 2 ? "off" : "auto");
    fprintf(f, "touch_opacity = %.2f\n", s.touch_opacity);
    fprintf(f, "touch_stick_fixed = %d\n", s.touch_stick_fixed ? 1 : 0);
    fprintf(f, "touch_hide_xy_hud = %d\n", s.touch_hide_xy_hud ? 1 : 0);
    fprintf(f, "touch_edit_button = %d\n", s.touch_edit_button ? 1 : 0);
    fprintf(f, "touch_size = %.2f\n", s.touch_size);
    fprintf(f, "touch_dpad = %d\n", s.touch_dpad ? 1 : 0);
    write_touch_lines(f, s);
    fprintf(f, "rumble = %d\n", s.rumble ? 1 : 0);
    fprintf(f, "rumble_strength = %d\n", s.rumble_strength);
    fprintf(f, "controller_light = %d\n", s.controller_light ? 1 : 0);
    fprintf(f, "background_input = %d\n", s.background_input ? 1 : 0);
    fprintf(f, "pause_unfocused = %d\n", s.pause_unfocused ? 1 : 0);
    fprintf(f, "remember_window = %d\n", s.remember_window ? 1 : 0);
    // Without a known size the line is left out, and the next start keeps the default of 0 by 0.
    if (s.window_width > 0 && s.window_height > 0)
        fprintf(f, "window_size = %dx%d\n", s.window_width, s.window_height);
    // The mask keeps the index within the four names: 3 is "playstation", and 4 wraps to "auto".
    fprintf(f, "prompts = %s\n", k_prompts[s.prompts & 3]);
    fprintf(f, "face_buttons_by_label = %d\n", s.face_buttons_by_label ? 1 : 0);
    fprintf(f, "language = %s\n", s.language >= 1 && s.language < SETTINGS_LANGUAGES ? g_language_codes[s.language] : "auto");
    // Must be written even when it is 0, as must menu_tip_seen: settings_read takes a missing key
    // to mean that the question was already settled.
    fprintf(f, "aspect_asked = %d\n", s.aspect_asked ? 1 : 0);
    fprintf(f, "menu_tip_seen = %d\n", s.menu_tip_seen ? 1 : 0);
    fprintf(f, "onedrive_kept = %d\n", s.onedrive_kept ? 1 : 0);
    fprintf(f, "screen_filter = %s\n", pick(k_screen_filters, 4, s.screen_filter, "off"));
    if (g_binding_write) g_binding_write(f);
}

// A settings file reached through a symbolic link (kept in a dotfiles folder, say) is replaced at
// the link's target, so the link survives the save.
std::string save_target(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath allocates its result, hence the free once it is copied. It fails for a link
        // whose target is gone, and then the link's own path is returned.
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string r = real;
            free(real);
            return r;
        }
    }
    return path;
}

// Menu and launcher may save from different threads; they share one temporary file.
std::mutex g_save_lock;

}  // namespace

namespace {

// Reads one piece of a line: up to size - 1 bytes, ending after a line feed. *whole is true when
// the piece ends its line (a line feed or the end of the file). The length is counted, not taken
// from the text, so a NUL byte inside a line cannot make it look unfinished. False at the end.
bool read_piece(FILE* f, char* buf, size_t size, bool* whole) {
    size_t n = 0;
    int c = EOF;
    while (n + 1 < size && (c = getc(f)) != EOF) {
        buf[n++] = (char)c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    // Nothing read means the end of the file, since even an empty line yields its line feed.
    if (n == 0) return false;
    if (c == '\n' || c == EOF) {
        *whole = true;
    } else {
        // A full piece: the line ends here when only its line feed (or nothing) follows.
        int next = getc(f);
        *whole = next == EOF || next == '\n';
        // Only a byte that continues the line goes back, to begin the next piece. A line feed
        // stays consumed, or the next call would return it as an extra empty line.
        if (next != EOF && next != '\n') ungetc(next, f);
    }
    return true;
}

}  // namespace

void settings_load() {
    static bool loaded = false;
    if (loaded) return;
    // Set before the file is opened, so a missing file is not looked for again by later calls.
    loaded = true;

    std::string path = settings_file();
    FILE* f = fopen(path.c_str(), "re");
    // With no file, aspect_asked and menu_tip_seen keep their default of false, which marks a
    // first start. An empty file is treated differently: settings_read sets both.
    if (!f) return;
    settings_read(f);
    fclose(f);
    rt_log("[settings] loaded %s\n", path.c_str());
}

void settings_read(FILE* f) {
    Settings& s = g_settings;
    PresentKeys present;
    bool any_line = false;
    bool continuation = false;
    char line[256];
    char key[64];
    char value[128];
    bool whole = false;
    while (read_piece(f, line, sizeof line, &whole)) {
        any_line = true;
        // The tail of an overlong line is not a line of its own: text deep inside a long value
        // must not be taken for a setting.
        bool skip = continuation;
        // skip has to take the old value before this line changes it. A line of 600 bytes arrives
        // as pieces of 255, 255 and 90: the first is parsed, the other two are skipped, and the
        // last one clears the flag for the next line.
        continuation = !whole;
        if (skip) continue;
        if (split_line(line, key, value)) load_line(key, value, &present);
    }

    if (!any_line) {
        s.aspect_asked = true;
        s.menu_tip_seen = true;
    } else {
        // Files from before these questions existed should not ask them again; only a first
        // start without any file does.
        if (!present.aspect_asked) s.aspect_asked = true;
        if (!present.menu_tip_seen) s.menu_tip_seen = true;
    }

    // Done after the last line so that the order of keys in the file does not matter. With
    // "bottom_left" for show_fps and "top_left" for fps_corner, both end as 3.
    if (s.show_fps >= 1 && s.show_fps <= 4) s.fps_corner = s.show_fps;
    // Two comparisons are enough for the range, because parse_float lets no NaN through.
    if (s.volume < 0.0f) s.volume = 0.0f;
    if (s.volume > 2.0f) s.volume = 2.0f;
    // An out-of-range strength goes to full, not to the nearest limit: 10 becomes 100, not 25.
    if (s.rumble_strength < 25 || s.rumble_strength > 100) s.rumble_strength = 100;
}

bool settings_save() {
    std::lock_guard<std::mutex> lock(g_save_lock);
    std::string path = settings_file();
    std::string target = save_target(path);
    // A crash or a full disk mid-save never leaves a cut-off settings file behind.
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    bool ok = f != nullptr;
    if (f) {
        write_settings(f, g_settings);
        // The buffer and its length are final only after fclose, which also reports a failed write
        // to memory. That is why the text is not used before this point, and why a failure here
        // keeps the existing file.
        ok = fclose(f) == 0;
    }
    ok = ok && plat_replace_file(target.c_str(), text, len);
    free(text);
    if (!ok) {
        rt_log("[settings] cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

void settings_resolve_defaults(bool integrated) {
    const char* env = getenv("YQVUZURA_INTEGRATED");
    // A set variable overrides the caller in both directions: "1" forces integrated, while "0" or
    // a word without a number forces the other case.
    if (env && *env) integrated = int_or_zero(env) != 0;
    Settings& s = g_settings;
    g_gpu_integrated = integrated;
    g_default_upscaler = integrated ? 0 : 2;
    g_default_res_mode = 0;
    // A value the user chose is not touched; only the automatic ones follow the GPU.
    if (s.upscaler_auto) s.upscaler = g_default_upscaler;
    if (s.resolution_auto) s.resolution = 0;
    // resolution_text would answer "auto" here, so the log line gets the mode that "auto" resolves
    // to.
    std::string res = s.resolution_auto ? "match" : resolution_text(s);
    rt_log("[settings] %s GPU: upscaler %s (%s), resolution %s (%s)%s, anti-aliasing %s\n",
           integrated ? "integrated" : "discrete / other", upscaler_name(s.upscaler),
           s.upscaler_auto ? "default" : "chosen", res.c_str(), s.resolution_auto ? "default" : "chosen",
           s.dynamic_resolution ? ", dynamic" : "", s.antialias == 1 ? "smaa" : "off");
}

namespace {

// Maps one locale name ("zh_HK.UTF-8", "pt_PT", "de") to a language the program has, or null.
const char* match_locale(const char* raw) {
    char name[64];
    snprintf(name, sizeof name, "%s", raw);
    // These names carry no language, so null lets host_language try its next candidate.
    if (!name[0] || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0) return nullptr;

    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; };
    if (name[0] == 'z' && name[1] == 'h' && strchr("_-.@", name[2])) {
        // strchr also matches the terminating zero: a bare "zh".
        char* cut = strpbrk(name, ".@");
        // Removes the character set and modifier before the name is split: "zh_HK.UTF-8" becomes
        // "zh_HK", whose parts "zh" and "hk" give "zh-Hant".
        if (cut) *cut = 0;
        bool traditional_region = false;
        for (char* part = name; part;) {
            char* next = strpbrk(part, "_-");
            if (next) *next++ = 0;
            for (char* c = part; *c; c++) *c = lower(*c);
            if (strcmp(part, "hant") == 0) return "zh-Hant";
            if (strcmp(part, "hans") == 0) return "zh-Hans";
            // A region is only noted, while a script returns at once, so the script wins wherever
            // it stands: "zh_Hans_HK" gives "zh-Hans".
            if (!strcmp(part, "hk") || !strcmp(part, "mo") || !strcmp(part, "tw")) traditional_region = true;
            part = next;
        }
        return traditional_region ? "zh-Hant" : "zh-Hans";
    }

    char sub[8];
    size_t n = 0;
    // Takes the language part alone, so "pt_PT" becomes "pt" and maps to "pt-BR". The test of *c
    // must come first, because strchr would also find the terminator; the limit of 7 leaves room
    // for the zero in sub.
    for (const char* c = name; *c && !strchr(".@_-", *c) && n < 7; c++) sub[n++] = lower(*c);
    sub[n] = 0;
    static const char* const map[][2] = {{"ja", "ja"}, {"ko", "ko"}, {"ru", "ru"}, {"nl", "nl"},
                                         {"de", "de"}, {"it", "it"}, {"fr", "fr"}, {"es", "es"},
                                         {"en", "en-US"}, {"pt", "pt-BR"}};
    for (const auto& m : map)
        if (strcmp(sub, m[0]) == 0) return m[1];
    return nullptr;
}

// The user's languages in order of preference: the LANGUAGE list, then the locale that decides
// message texts (LC_ALL over LC_MESSAGES over LANG).
const char* host_language() {
    // Worked out on the first call and kept, so later changes to the environment have no effect.
    // With LANGUAGE "sv:de" and LANG "fr_FR" the list is "sv:de:fr_FR"; "sv" has no match, and the
    // answer is "de".
    static const char* const lang = [] {
        std::string list;
        if (const char* l = getenv("LANGUAGE")) list = l;
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = getenv(var);
            if (v && *v) {
                list += ':';
                list += v;
                break;
            }
        }
        size_t start = 0;
        // An empty list still makes one pass with an empty name, which match_locale turns down.
        // After the last name start is one past the size, which ends the loop.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string name = list.substr(start, end - start);
            if (const char* code = match_locale(name.c_str())) return code;
            start = end + 1;
        }
        return "en-US";
    }();
    return lang;
}

}  // namespace

// Index 0 and any index outside the table fall back to the host's language, so the result is a
// real language code and not "auto".
const char* settings_menu_language() {
    int l = g_settings.language;
    if (l >= 1 && l < SETTINGS_LANGUAGES) return g_language_codes[l];
    return host_language();
}

// Portuguese exists for the menu only: callers of this function get "en-US" in its place, and
// every other code passes through unchanged.
const char* settings_language() {
    const char* code = settings_menu_language();
    return strcmp(code, "pt-BR") == 0 ? "en-US" : code;
}

const char* settings_language_name() {
    int i = find_name(g_language_codes, SETTINGS_LANGUAGES, settings_menu_language());
    return i >= 0 ? g_language_names[i] : "English";
}

// An index out of range gives an empty string instead of null, so the result can be printed or
// compared directly.
const char* touch_control_name(int index) {
    return index >= 0 && index < SETTINGS_TOUCH_CONTROLS ? k_touch_names[index] : "";
}

// Has to run before settings_load: with no reader set, binding lines in the file are dropped as
// they are read, and a later save would not bring them back.
void settings_set_binding_lines(SettingsLineReader read, SettingsLinesWriter write) {
    g_binding_read = read;
    g_binding_write = write;
}
