// The scripted opening for screenshot runs: the present path calls it at the frame that
// YQVUZURA_MENU_AT names.
#include <cstdlib>
#include <string>

#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"

namespace {

// Tab numbers that ask a question over the bar instead of opening a settings page.
enum : int { TAB_QUIT_ASK = 9, TAB_RESET_ASK = 10 };
enum : int { BAR_SETTINGS = 0, BAR_RESET = 1, BAR_QUIT = 2 };

// An empty variable counts as unset, so callers test for null alone.
const char* env_value(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

void menu_test_open() {
    menu_set_open(true);
    // Plain getenv here: the variable's presence is enough, even with an empty value.
    if (getenv("YQVUZURA_MENU_NOTICE")) {
        const char* dir = env_value("YQVUZURA_SAVE_DIR");
        menu_save_failed(dir ? dir : "?");
    }
    if (const char* bar = env_value("YQVUZURA_MENU_BAR")) {
        // The remainder wraps larger numbers onto the bar, so 6 selects entry 2; text that is no
        // number selects 0. The return leaves the settings window and the preview out.
        menu_bar_select((int)(strtol(bar, nullptr, 10) % 4));
        return;
    }
    const char* tab = env_value("YQVUZURA_MENU_TAB");
    // Without a tab, -1 reaches menu_open_settings as no page request.
    long n = tab ? strtol(tab, nullptr, 10) : -1;
    if (tab && n == TAB_QUIT_ASK) {
        menu_bar_select(BAR_QUIT);
        menu_ask(2);
    } else if (tab && n == TAB_RESET_ASK) {
        menu_bar_select(BAR_RESET);
        menu_ask(1);
    } else {
        menu_bar_select(BAR_SETTINGS);
        menu_open_settings(tab ? (int)n : -1);
    }
    if (const char* label = env_value("YQVUZURA_PREVIEW")) {
        if (tab && n >= 0) g_shown_tab = g_tab = (int)n;
        preview_open(label, -1);
    }
}
