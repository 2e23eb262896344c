// The bar's selection, the question asked over it and the settings window's opening: shared by the
// bar's own keys and the scripted opening, both on the presenting thread.
#include <atomic>

#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"

namespace {

constexpr int BAR_ENTRIES = 4;

std::atomic<int> g_bar_cur{0};
std::atomic<int> g_ask{-1};
// Tab focus re-arm of the settings window (-1 the first opening in this run, else -100).
bool g_settings_opened_before;

}  // namespace

// Any whole number selects an entry: the ones outside 0..3 wrap around the four.
void menu_bar_select(int entry) { g_bar_cur.store(((entry % BAR_ENTRIES) + BAR_ENTRIES) % BAR_ENTRIES); }
int menu_bar_selection() { return g_bar_cur.load(); }

void menu_ask(int question) {
    menu_focus_rearm(false);
    g_ask.store(question);
}

int menu_asked() { return g_ask.load(); }
void menu_ask_done() { g_ask.store(-1); }

void menu_focus_rearm(bool settings) {
    g_focus_tab = settings && !g_settings_opened_before ? -1 : -100;
    if (settings) g_settings_opened_before = true;
    g_focus_frames = 0;
    g_page_fresh = g_page_fresh_seen = true;
}

void menu_open_settings(int page) {
    menu_focus_rearm(true);
    menu_set_page(0);
    if (page >= 0) g_tab_request_ext = page;
}
