// The launcher's pure decisions: what a stick position, a clock reading, a picture size, a time or
// an automation text means, apart from the window, ImGui's state and the environment they come
// from. Every function here takes facts and returns choices; the shell and the screens act on them.
#pragma once
#include <imgui.h>

#include <cstddef>

#include "plat/types.h"

// ---- Left stick as a D-pad ----------------------------------------------------------------------

// A stick direction that is not held becomes held beyond LAUNCHER_STICK_PRESS; a held one stays
// held beyond LAUNCHER_STICK_KEEP. The gap between them keeps a stick resting halfway from
// chattering, and a stick on its way back from releasing too early.
constexpr float LAUNCHER_STICK_PRESS = 0.5f;
constexpr float LAUNCHER_STICK_KEEP = 0.3f;
// Analog stick keys: the left stick's at LAUNCHER_STICK_KEEP, the right stick's (scrolling) here.
constexpr float LAUNCHER_RSTICK_DEAD = 0.1f;

// Whether a direction is held after the stick reads `along` in that direction (the axis value,
// negated for the negative direction).
bool launcher_stick_hold(bool held, float along);

// One key event for ImGui.
struct LauncherKeyEvent {
    ImGuiKey key;
    bool down;
    float value;  // analog value; 0 for the digital keys
    bool analog;
};
// The held directions of the left stick: x negative, x positive, y negative, y positive.
struct LauncherStick {
    bool held[4];
};
// The key events of one gamepad axis motion (v = raw value / 32767): the D-pad changes of the left
// stick with hysteresis, then the analog stick keys. Returns the count written (at most 4).
int launcher_axis_keys(LauncherStick* stick, int axis, float v, LauncherKeyEvent out[4]);

// ---- Frame pacing -------------------------------------------------------------------------------

// The frame period for a display refresh rate; SDL reports 0 (or nonsense) when it does not know,
// and then 60 Hz is assumed.
u64 launcher_frame_period_ns(float refresh_hz);
struct LauncherPace {
    u64 sleep_until;  // 0: no sleep
    u64 now;          // the frame's time after the sleep
    u64 next_frame;   // the next deadline
};
// An absolute deadline: a deadline ahead by at most one period is slept to; one further away
// (after a stall, or the first frame with next_frame 0) is not waited for.
LauncherPace launcher_pace(u64 now, u64 next_frame, u64 period);

// ---- Title picture ------------------------------------------------------------------------------

// Texture rectangle of a picture of pw x ph that covers a display of dw x dh without distortion:
// the longer side of the picture is cropped equally at both ends.
struct LauncherUv {
    float u0, v0, u1, v1;
};
LauncherUv launcher_cover_uv(float pw, float ph, float dw, float dh);

// ---- Title effects ------------------------------------------------------------------------------

// Strength (0..1) of the PLAY item's sparkle `which` (0 the large one, 1 the small one) at ImGui
// time t seconds; 0 between flashes.
float launcher_sparkle_strength(int which, double t);
// The eight points of a sparkle's star (long points at even indices).
void launcher_sparkle_points(ImVec2 centre, float radius, float strength, float angle, ImVec2 out[8]);
// Colour of a text vertex at height y for text drawn at top_y in a font of `size` pixels: top
// colour down to 20 % of the size, bottom colour from 85 %, mixed per channel between.
ImU32 launcher_fx_colour(ImU32 top, ImU32 bottom, float y, float top_y, float size);

// The in-game menu tip's button and chord for a controller family (taken modulo 3), English
// texts to translate.
struct LauncherTipButtons {
    const char* button;
    const char* chord;
};
LauncherTipButtons launcher_tip_buttons(int family);

// ---- Automation texts ---------------------------------------------------------------------------

enum LauncherScreen : int {
    LAUNCHER_TITLE = 0,
    LAUNCHER_SETTINGS = 1,
    LAUNCHER_SYSTEM = 2,
    LAUNCHER_IOS = 3,
};

// YQVUZURA_LAUNCHER_SHOT: "N" or "N:token". Without a frame number of at least 1 nothing applies.
struct LauncherShot {
    int frame;        // the drawn frame to photograph; 0 none
    int screen;       // starting screen; -1 unchanged
    bool tabs_focus;  // menu_tabs_focus(true)
    int tab;          // settings tab request; -1 none
    bool preparing;   // shader preparation demo (666 of 1585 at 0.42)
    bool skip_ask;    // ... with the Skip confirmation open
    int fail;         // set_failure index; -1 none
    bool confirm_delete;
    bool tip;         // the first-play dialog due opens at once
    bool recompiling;
    bool notice;
    bool aspect;      // the picture-shape question opens at once
    bool test_busy;   // the busy overlay's demo state
    bool no_bg_prep;  // keeps the background preparation from starting
};
LauncherShot launcher_parse_shot(const char* value);

// The key names of YQVUZURA_LAUNCHER_KEYS.
struct LauncherKeyName {
    const char* name;
    ImGuiKey key;
};
extern const LauncherKeyName k_launcher_keys[12];
// The key events the script gives at key-script frame kf: a key goes down at its frame F and up at
// F + 2. Entries without ":" or a frame number, and unknown names, give nothing. Returns the count
// written (at most max).
int launcher_keys_at(const char* script, int kf, LauncherKeyEvent* out, int max);

// YQVUZURA_LAUNCHER_DATA_PICK: a folder, optionally ending in ":move" or ":fresh".
struct LauncherDataPick {
    char folder[1100];
    bool move, fresh;
    bool fits;  // false when the folder did not fit (then it is empty)
};
LauncherDataPick launcher_parse_data_pick(const char* value);

// Whether `path` names something strictly inside the folder `root` (both absolute, compared after
// removing "." and ".." steps and repeated or trailing slashes): never the folder itself, nor
// anything above or beside it.
bool launcher_path_inside(const char* path, const char* root);
