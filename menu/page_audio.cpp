// The Audio page: volume, output layout, movie sound and reverb.
#include <cmath>

#include "menu/pages.h"
#include "core/settings.h"
#include "ui/opt_rows.h"

namespace {
// Lays out the Audio page, whose rows write their settings in place, except the volume, which
// becomes a percentage for its slider and is turned back when the slider moves.
const char* const g_audio_outs[] = {"Stereo", "5.1"};
}

void audio_draw(float page_scale) {
    opt_begin("##audio", page_scale, false);
    opt_section("Volume");
    // The stored volume is a factor where 1 is normal, so 0.85 shows as 85. Rounding hides float
    // noise, and the setting keeps its exact value until the slider reports a change.
    float pct = std::round(100.0f * g_settings.volume);
    if (opt_slider("Volume", &pct, 0, 200, 5, 100, "%g%%", "The game's volume. 100% is normal, higher is louder."))
        g_settings.volume = pct / 100.0f;
    opt_choice("Output", &g_settings.audio_output, g_audio_outs, 2, 0,
               "Stereo for speakers and headphones. 5.1 sends the game's surround mix to a 5.1 system.", true);
    opt_toggle("Movie audio", &g_settings.movie_audio, true,
               "Sound in the opening and ending movies. Changes the next time a movie plays.");
    opt_section("Effects");
    opt_toggle("Enable reverb", &g_settings.reverb, true, "The game's echo in caves, dungeons and big rooms.");
    opt_end();
}
