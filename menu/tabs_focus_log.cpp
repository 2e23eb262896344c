// YQVUZURA_MENU_FOCUS_LOG: after each Down or Up press in the pages, one line a few frames later
// says where the focus went and where it should have gone, for scripted runs that check the
// pages' navigation without looking at pictures.
#include <cstdio>
#include <string>

#include "menu/pages.h"
#include "menu/tabs_internal.h"
#include "plat/log.h"
#include "ui/opt_rows.h"

#define LOG_AREA "[menu] "

namespace {

constexpr int CHECK_AFTER_FRAMES = 3;

struct Pending {
    int frames_left = 0;  // 0: nothing pending
    const char* move = "";
    std::string from, want;
    bool first_down = false;
};
Pending g_check;

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

std::string tab_text(int id) {
    char buf[32];
    snprintf(buf, sizeof buf, "tab %d", id);
    return buf;
}

// Where the focus is now: a tab, or a row of the page.
std::string focus_text() {
    if (tabs_focused() != TAB_FOCUS_NONE) return tab_text(tabs_focused());
    int row = opt_focused_row();
    return row >= 0 ? quoted(opt_row_label(row)) : std::string("nothing");
}

}  // namespace

void tabs_focus_log_press(bool down, bool up, bool entered, int from_row) {
    static int s_on = -1;
    if (!rt_env_flag(&s_on, "YQVUZURA_MENU_FOCUS_LOG") || (!down && !up)) return;
    Pending p;
    p.frames_left = CHECK_AFTER_FRAMES;
    bool on_tabs = entered || from_row < 0 || tabs_focused() != TAB_FOCUS_NONE;
    p.from = on_tabs ? "the tab bar" : quoted(opt_row_label(from_row));
    int first = opt_first_row();
    if (down && entered) {
        p.first_down = g_page_fresh_seen;
        p.move = g_page_fresh_seen ? "first Down" : "Down from the tab bar";
        p.want = quoted(opt_row_label(first));
    } else if (down) {
        int next = from_row + 1 < opt_row_count() ? from_row + 1 : from_row;
        p.move = "Down";
        p.want = on_tabs ? tab_text(tabs_focused()) : quoted(opt_row_label(next));
    } else if (!on_tabs && from_row == first) {
        p.move = "Up from the top row";
        p.want = tab_text(g_tab);
    } else {
        p.move = "Up";
        p.want = on_tabs ? tab_text(tabs_focused()) : quoted(opt_row_label(from_row - 1));
    }
    g_page_fresh_seen = false;
    g_check = p;
}

void tabs_focus_log_frame(const char* page) {
    if (!g_check.frames_left || --g_check.frames_left) return;
    if (g_check.first_down && opt_row_count() == 0) {
        rt_log(LOG_AREA "focus check: first Down on %s SKIP (no option rows)\n", page);
        return;
    }
    std::string now = focus_text();
    rt_log(LOG_AREA "focus check: %s on %s from %s -> %s (want %s) %s\n", g_check.move, page, g_check.from.c_str(),
           now.c_str(), g_check.want.c_str(), now == g_check.want ? "OK" : "");
}
