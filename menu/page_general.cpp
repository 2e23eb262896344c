// The General page: interface language, pausing when the window loses the focus, and input while
// another window is in front.
#include <cstring>

#include "media/input.h"
#include "menu/pages.h"
#include "menu/pages_tables.h"
#include "core/settings.h"
#include "ui/opt_rows.h"

namespace {

const char* language_desc() {
    bool english_menu = strcmp(settings_menu_language(), "en-US") == 0;
    if (english_menu || strcmp(settings_language(), "en-US") != 0)
        return "The language of the menus and the game's text. The game's text changes after a restart.";
    return "The language of the menus. The game has no text in this language, so it stays English.";
}

void language_row() {
    char auto_entry[64];
    const char* names[SETTINGS_LANGUAGES];
    names[0] = pages_auto_entry(settings_menu_language(), auto_entry, sizeof auto_entry);
    for (int i = 1; i < SETTINGS_LANGUAGES; i++) names[i] = g_language_endonyms[i];
    int lang = g_settings.language;
    if (opt_choice("Language", &lang, names, SETTINGS_LANGUAGES, 0, language_desc(), true)) {
        g_settings.language = lang;
        settings_save();
    }
}

}  // namespace

void general_draw(float page_scale) {
    opt_begin("##general", page_scale, false);
    opt_section("General");
    language_row();
    if (opt_toggle("Pause on focus lost", &g_settings.pause_unfocused, false,
                   "The game pauses while its window isn't in front."))
        settings_save();
    // The settings file's default is on: controllers keep working behind another window unless
    // the user turns it off.
    if (opt_toggle("Allow background inputs", &g_settings.background_input, true,
                   "Controllers keep working while another window is in front. macOS may ask for Input "
                   "Monitoring permission.")) {
        input_apply_background();
        settings_save();
    }
    opt_end();
}
