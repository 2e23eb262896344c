// The tab strip of the settings pages and the page under it. Shoulder buttons (or Q and E) move
// between tabs without wrapping; Down from a tab, or on a page just opened, enters the page's first
// row; navigating up out of the page gives the focus back to the selected tab. A focus request
// is repeated for a few frames because ImGui drops one made before the item exists.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "menu/pages.h"
#include "menu/pages_neighbours.h"
#include "menu/tabs_internal.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/plastic.h"
#include "ui/text_entry.h"

int g_tab = PAGE_GENERAL;
int g_shown_tab = PAGE_ALL;
// The two request slots mark "none" differently: -2 here, -1 in g_tab_request_ext. tabs_body moves
// an external request into this one, and select_requested clears it in the same frame whether or
// not it could be met.
int g_tab_request = -2;
int g_tab_request_ext = -1;
int g_focus_tab = TAB_FOCUS_NONE;
int g_focus_frames;
bool g_page_fresh;
bool g_page_fresh_seen;
// Carries a page entry over to the next frame: draw_page sets it after the page has drawn and
// consumes it before the page's first item.
bool g_page_focus_next;

namespace {

constexpr int NO_REQUEST = -2;
constexpr int FOCUS_HOLD_FRAMES = 3;

struct TabName {
    int id;
    const char* label;
};
const TabName k_tab_names[] = {{PAGE_VIDEO, "Video"},     {PAGE_AUDIO, "Audio"},     {PAGE_CONTROLS, "Controls"},
                               {PAGE_QUIT, "Quit"},       {PAGE_GENERAL, "General"}, {PAGE_RECORDING, "Recording"},
                               {PAGE_SYSTEM, "System"}};
const int k_all_pages[] = {PAGE_GENERAL, PAGE_CONTROLS, PAGE_VIDEO, PAGE_AUDIO, PAGE_RECORDING};

// Strip state that outlives a frame. nav_in_page is written at the end of tabs_body and read in
// the next call, so it tells where the focus came from.
struct Strip {
    int focused_tab = TAB_FOCUS_NONE;  // the tab that has the ImGui focus
    bool nav_in_page = false;          // last frame the navigation focus was inside the page
    int cycle_calls = 0, cycle_next = 1;
};
Strip g_strip;

struct Keys {
    bool down, up, switched, entered;
};

// Returns a position in the list, not a page id; -1 when the id is not listed, which callers must
// test before indexing.
int tab_index(const TabList& list, int id) {
    for (int i = 0; i < list.count; i++)
        if (list.tabs[i].id == id) return i;
    return -1;
}

bool popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel); }

// Test hook: every N-th call asks for the next tab, once through the list.
void tab_cycle(const TabList& list) {
    static int s_every = -1;
    if (s_every < 0) {
        const char* v = getenv("YQVUZURA_MENU_TAB_CYCLE");
        s_every = v ? std::max(atoi(v), 0) : 0;
    }
    // With N = 30, calls 30, 60, 90 and so on pass. The request starts at index 1 and stops after
    // the last entry.
    if (!s_every || ++g_strip.cycle_calls % s_every) return;
    if (g_strip.cycle_next < list.count) g_tab_request_ext = list.tabs[g_strip.cycle_next++].id;
}

// Shoulder buttons and Q/E: the neighbouring enabled tab, no wrap.
bool tab_keys(const TabList& list) {
    int dir = 0;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false) || ImGui::IsKeyPressed(ImGuiKey_E, false)) dir = 1;
    // Tested second, so left wins when both directions are pressed in one frame.
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false) || ImGui::IsKeyPressed(ImGuiKey_Q, false)) dir = -1;
    if (!dir) return false;
    int at = tab_index(list, g_tab);
    // Disabled tabs are stepped over. With five tabs and the last selected, dir 1 gives i = 5 and
    // the loop ends without a request; a selected id missing from the list (at = -1) also leaves
    // the loop unentered.
    for (int i = at + dir; at >= 0 && i >= 0 && i < list.count; i += dir) {
        if (!list.tabs[i].enabled) continue;
        g_tab_request = list.tabs[i].id;
        g_focus_tab = list.tabs[i].id;
        g_focus_frames = 0;
        return true;
    }
    return false;
}

// Runs before select_requested, so a tab switch made here shows in the same frame. An open popup
// or busy text entry keeps both the tab keys and the direction keys from acting.
Keys page_keys(const TabList& list, bool all) {
    Keys k{};
    bool free = !popup_open() && !ui_text_busy();
    if (all && free) k.switched = tab_keys(list);
    if (free) {
        k.down = ImGui::IsKeyPressed(ImGuiKey_GamepadDpadDown, true) ||
                 ImGui::IsKeyPressed(ImGuiKey_GamepadLStickDown, true) || ImGui::IsKeyPressed(ImGuiKey_DownArrow, true);
        k.up = ImGui::IsKeyPressed(ImGuiKey_GamepadDpadUp, true) || ImGui::IsKeyPressed(ImGuiKey_GamepadLStickUp, true) ||
               ImGui::IsKeyPressed(ImGuiKey_UpArrow, true);
    }
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) g_page_fresh = false;
    bool tab_lit = g_strip.focused_tab != TAB_FOCUS_NONE && GImGui->NavCursorVisible;
    if (k.down && !k.switched && (tab_lit || g_page_fresh)) {
        // ImGui has already turned the same press into a move of its own; without the cancel,
        // focus would also move by that request while the page is being entered.
        ImGui::NavMoveRequestCancel();
        g_page_fresh = false;
        g_focus_tab = TAB_FOCUS_NONE;
        g_focus_frames = 0;
        opt_focus_first(true);
        k.entered = true;
    } else {
        opt_focus_first(false);
        // opt_nav_step gets the first chance at a vertical step, and ImGui's own move is dropped
        // only if it returns true. Down wins if both directions are pressed.
        if (!k.switched && (k.up || k.down) && opt_nav_step(k.down ? 1 : -1)) ImGui::NavMoveRequestCancel();
    }
    return k;
}

// A request for an unlisted or disabled tab is dropped, not kept for later. Afterwards a selection
// that is itself unlisted or disabled falls back to the first entry, unless the list is empty.
void select_requested(const TabList& list) {
    if (g_tab_request != NO_REQUEST) {
        int i = tab_index(list, g_tab_request);
        if (i >= 0 && list.tabs[i].enabled) g_tab = g_tab_request;
        g_tab_request = NO_REQUEST;
    }
    int i = tab_index(list, g_tab);
    if ((i < 0 || !list.tabs[i].enabled) && list.count) g_tab = list.tabs[0].id;
}

// Test hook YQVUZURA_MENU_SCROLL: option rows scroll in a list of their own inside the page, so
// whichever of the page and its lists scrolls furthest is the one moved.
void scroll_page(float fraction) {
    ImGuiWindow* target = ImGui::GetCurrentWindow();
    for (ImGuiWindow* child : target->DC.ChildWindows)
        if (child->ScrollMax.y > target->ScrollMax.y) target = child;
    // The fraction is of the target's own range: 0.5 with a ScrollMax.y of 400 scrolls to 200.
    ImGui::SetScrollY(target, fraction * target->ScrollMax.y);
}

void draw_page(int id, float scale, void (*system_page)(float), bool entered) {
    // g_shown_tab starts as PAGE_ALL, which is never a drawn page, so the first page drawn also
    // counts as newly opened. A focus still pending from the previous page is discarded.
    if (id != g_shown_tab) {
        g_shown_tab = id;
        g_page_fresh = true;
        g_page_fresh_seen = true;
        g_page_focus_next = false;
    }
    ImGui::Dummy(ImVec2(1, 4 * scale));
    // NavFlattened lets directional navigation cross between the strip and this child as if they
    // were one window.
    ImGui::BeginChild("##page", ImVec2(0, 0), ImGuiChildFlags_NavFlattened);
    if (g_page_focus_next) {
        g_page_focus_next = false;
        // Focuses the next item submitted, so it must come before the page draws its widgets.
        ImGui::SetKeyboardFocusHere();
        ImGui::SetNavCursorVisible(true);
    }
    switch (id) {
    case PAGE_SYSTEM:
        if (system_page) system_page(scale);
        break;
    case PAGE_VIDEO: tab_display(); break;
    case PAGE_AUDIO: audio_draw(ImGui::GetFontSize() / 34.0f); break;
    case PAGE_CONTROLS: controls_tab_draw(scale); break;
    case PAGE_GENERAL: general_draw(scale); break;
    case PAGE_RECORDING: recording_draw(ImGui::GetFontSize() / 34.0f); break;
    default: break;
    }
    // -2 means the variable has not been read yet and -1 means scrolling is off; 0 is a valid
    // fraction, the top.
    static float s_scroll = -2;
    if (s_scroll == -2) {
        const char* v = getenv("YQVUZURA_MENU_SCROLL");
        s_scroll = v && *v ? (float)atof(v) : -1;
    }
    if (s_scroll >= 0) scroll_page(s_scroll);
    // Must follow the page's drawing: if the first-row request is still outstanding then, the next
    // frame focuses the page's first item instead.
    if (entered && opt_focus_first_left()) g_page_focus_next = true;
    ImGui::EndChild();
}

}  // namespace

const char* tabs_label(int id) {
    for (const TabName& t : k_tab_names)
        if (t.id == id) return t.label;
    return "";
}

// The system tab, when there is a callback for it, is at index 0, so it is also the fallback in
// select_requested. A single page gives at most two entries, PAGE_ALL at most six.
TabList tabs_list(void (*system_page)(float), int page) {
    TabList list{};
    if (system_page) list.tabs[list.count++] = {tabs_label(PAGE_SYSTEM), PAGE_SYSTEM, true};
    if (page != PAGE_ALL) {
        list.tabs[list.count++] = {tabs_label(page), page, true};
        return list;
    }
    for (int id : k_all_pages) list.tabs[list.count++] = {tabs_label(id), id, true};
    return list;
}

int tabs_focused() { return g_strip.focused_tab; }
void tabs_set_focused(int id) { g_strip.focused_tab = id; }

void tabs_body(float scale, void (*system_page)(float), int page) {
    bool all = page == PAGE_ALL;
    TabList list = tabs_list(system_page, page);
    // A single-page call borrows g_tab for this frame and restores it at the end, so the tab
    // chosen in the full settings survives.
    int kept_tab = g_tab;
    if (!all) g_tab = page;
    tab_cycle(list);
    if (g_tab_request_ext != -1) {
        g_tab_request = g_tab_request_ext;
        g_tab_request_ext = -1;
    }
    // Read before page_keys, which may itself move the focused row, so the log gets the row the
    // press started from.
    int from_row = opt_focused_row();
    Keys k = page_keys(list, all);
    tabs_focus_log_press(k.down, k.up, k.entered, from_row);
    opt_frame_reset();
    ImGuiWindow* strip_window = ImGui::GetCurrentWindow();
    ImGuiContext& g = *GImGui;
    // Focus was inside the page last frame and has just landed in the strip's window: it is
    // redirected to the selected tab, whichever item ImGui picked.
    if (g_strip.nav_in_page && g.NavWindow == strip_window && g.NavJustMovedToId && !popup_open()) {
        g_focus_tab = TAB_FOCUS_SELECTED;
        g_focus_frames = 0;
    }
    select_requested(list);
    if (all) tabs_strip_draw(list, scale, system_page != nullptr);
    int at = tab_index(list, g_tab);
    if (at >= 0) draw_page(list.tabs[at].id, scale, system_page, k.entered);
    // Taken after the page is drawn, for the next frame's test. The strip's own window is
    // excluded, so true means a window below it.
    g_strip.nav_in_page = g.NavWindow && g.NavWindow != strip_window && ImGui::IsWindowChildOf(g.NavWindow, strip_window, false);
    tabs_focus_log_frame(tabs_label(g_tab));
    if (!all) g_tab = kept_tab;
}

void menu_tabs_focus(bool system) {
    // TAB_FOCUS_FIRST reaches the system tab because tabs_list puts it at the front.
    g_focus_tab = system ? TAB_FOCUS_FIRST : TAB_FOCUS_SELECTED;
    g_focus_frames = 0;
    g_page_fresh = true;
    g_page_fresh_seen = true;
}

void menu_tabs_draw(float scale, ImFont* font, ImFont* font_big, bool, void (*system_page)(float), int page) {
    ImFont* kept_font = g_font;
    ImFont* kept_big = g_font_big;
    // A full copy, since the steps below change the global style in place. ScaleAllSizes
    // multiplies the sizes already there, so it comes after the theme has been set; restoring the
    // copy keeps the scaled sizes from leaking into other windows.
    ImGuiStyle kept_style = ImGui::GetStyle();
    g_font = font;
    g_font_big = font_big;
    style_init();
    style_parchment(ImGui::GetStyle());
    ImGui::GetStyle().ScaleAllSizes(scale);
    tabs_body(scale, system_page, page);
    ImGui::GetStyle() = kept_style;
    g_font = kept_font;
    g_font_big = kept_big;
}

int menu_page_head() { return 0; }
float menu_page_corner() { return 0.0f; }
