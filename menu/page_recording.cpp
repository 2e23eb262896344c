// The Recording page: start and stop the gameplay recorder, find the videos, and the options of
// the next recording.
#include <sys/stat.h>

#include "core/folder_url.h"
#include "menu/pages.h"
#include "menu/pages_neighbours.h"
#include "core/settings.h"
#include "ui/opt_rows.h"

namespace {

const char* const k_qualities[] = {"Low", "Medium", "High"};
const char* const k_rates[] = {"60 fps", "30 fps"};

void recorder_rows() {
    bool active = recorder_active();
    opt_button_next();
    if (opt_action(active ? "Stop recording" : "Start recording", active ? "Recording" : "F8",
                   "Records the game, without the menu, to the recordings folder. F8 starts and stops it at any time.",
                   true, false)) {
        recorder_toggle();
        // The recording should not show the menu: starting one hands the screen back to the game.
        if (recorder_active() && menu_is_open()) menu_set_open(false);
    }
    const char* last = recorder_last_file();
    if (last && *last) opt_action("Last video", last, "The newest recording in the recordings folder.", true, false);
    opt_button_next();
    if (opt_action("Open recordings folder", "", "Shows your recordings in the file browser.", true, false)) {
        // The working directory is the data folder.
        mkdir("recordings", 0755);
        rt_reveal_folder("recordings");
    }
}

void option_rows(bool active) {
    opt_section("Options");
    if (active) opt_disable_next();
    opt_choice("Quality", &g_settings.record_quality, k_qualities, 3, 1,
               "Higher looks sharper and makes bigger files. Used from the next recording.", true);
    if (active) opt_disable_next();
    opt_choice("Frame rate", &g_settings.record_fps, k_rates, 2, 0,
               "Frames per second in the video. Used from the next recording.", true);
    if (active) opt_disable_next();
    opt_toggle("Record sound", &g_settings.record_sound, true,
               "The game's sound in the video. Used from the next recording.");
    opt_toggle("Recording dot", &g_settings.record_dot, true,
               "A red dot in the corner while recording. It is never in the video.");
}

}  // namespace

void recording_draw(float page_scale) {
    opt_begin("##recording", page_scale, false);
    opt_section("Recording");
    recorder_rows();
    option_rows(recorder_active());
    opt_end();
}
