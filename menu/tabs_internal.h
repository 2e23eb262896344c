// The tab strip's pieces, shared by its files (tabs.cpp, tabs_strip.cpp, tabs_focus_log.cpp).
#pragma once

constexpr int TABS_MAX = 7;

struct TabEntry {
    const char* label;  // English
    int id;
    bool enabled;
};
struct TabList {
    TabEntry tabs[TABS_MAX];
    int count;
};

// The tab list of one call: System (with a callback), then one page or all of them in order.
TabList tabs_list(void (*system_page)(float), int page);
const char* tabs_label(int id);
// The tab that had the ImGui focus in the last strip drawn (TAB_FOCUS_NONE: none).
int tabs_focused();
void tabs_set_focused(int id);

// Draws the strip: sizes, focus requests, selection by press, the pills and labels.
void tabs_strip_draw(const TabList& list, float scale, bool has_system);

// YQVUZURA_MENU_FOCUS_LOG: note a Down or Up press (before the page is drawn) and, three frames
// later, log where the focus went.
void tabs_focus_log_press(bool down, bool up, bool entered, int from_row);
void tabs_focus_log_frame(const char* page);
