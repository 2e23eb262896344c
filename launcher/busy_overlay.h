// The busy overlay: the panel over the launcher while the game files are set up or PLAY waits for
// the background shader preparation: title, progress, and Cancel or Skip.
//
// Drawn on the launcher's thread; it reads the job's progress atomics and writes only the cancel
// and skip requests (and its own skip confirmation flag).
#pragma once
#include <functional>
#include <string>

#include "plat/types.h"

struct ImVec2;

// What the overlay shows this frame, decided from the job's published state.
struct BusyFacts {
    float prep_frac = -1.0f;  // g_prep_frac
    u64 prep_count = 0;       // g_prep_count
    float build_frac = -1.0f;
    u64 done = 0, total = 0;
    bool copy_skipped = false;
    bool auto_update = false;
    bool demo = false;
    bool waiting_prep = false;  // PLAY waits for the background preparation
};

enum BusyButton { BUSY_NONE = 0, BUSY_CANCEL = 1, BUSY_SKIP = 2 };

struct BusyView {
    bool prep_mode = false;
    bool building = false;
    double fraction = 0;  // of the bar, 0..1
    int percent = 0;      // whole percent of the fraction
    const char* title = "";
    bool sub_line = false;
    bool darken = true;
    bool counted = false;  // the progress line is "percent  ·  done/total"
    u32 count_done = 0, count_total = 0;
    BusyButton button = BUSY_NONE;
};

BusyView busy_view(const BusyFacts& f);
// The progress line of a view that is not counted: "%s   %d%%" (or "%d%%" in preparation mode).
std::string busy_progress_line(const BusyView& v, const std::string& shown_status);
// Fits "status   NN%" into max_width: whole UTF-8 characters leave the status's end and "..." takes
// their place; the percent always stays. width measures a text.
std::string busy_shorten(const std::string& line, float max_width, const std::function<float(const std::string&)>& width);

// Input of one frame that the overlay reacts to.
struct BusyKeys {
    bool click_button = false;  // left click on the hovered Cancel or Skip pill
    bool back = false;          // Escape or GamepadFaceRight
    bool click_yes = false, click_no = false;
    bool yes_key = false;  // GamepadFaceUp or Space
    bool no_key = false;   // GamepadFaceDown or Enter
};
// Applies one frame's keys: sets g_cancel_build or g_prep_skip, opens or closes the skip
// confirmation (*asking).
void busy_overlay_keys(const BusyView& v, const BusyKeys& k, bool* asking);
// The skip confirmation is open; only the launcher's thread touches it.
extern bool g_prep_skip_ask;

void draw_busy_overlay(ImVec2 size, const std::string& status, bool demo, bool waiting_prep);
