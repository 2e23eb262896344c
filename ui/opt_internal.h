// The option rows' shared state and the row engine, for the files of the option-row module only.
#pragma once
#include <imgui.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ui/opt_rows.h"

// Row results.
enum : int { OPT_NONE = 0, OPT_LEFT = -1, OPT_RIGHT = 1, OPT_ACTIVATE = 2 };

constexpr float OPT_ROW_H = 1.9f;          // row height in font sizes
constexpr float OPT_ROW_H_COMPACT = 1.4f;  // after opt_compact
constexpr float OPT_HELD_S = 1.0f;         // a left/right key held this long steps by ten

struct OptState {
    // Settings for the next row.
    bool next_disabled = false, next_mark = false, next_warn = false, row_button = false, next_own = false;
    std::string next_needs;
    bool label_shown = false, value_shown = false, lr_row = false;
    int half = 0;

    // Page.
    std::string page;
    float scale = 1, row_h = OPT_ROW_H;
    int indent = 0, child_depth = 0;
    int pane = 0;
    bool pane_focus = false, stick_used = false;
    std::unordered_map<ImGuiID, int> ids;
    bool scroll_top = false;  // a new page: scroll the rows pane to the top once it is open

    // The row list of one frame of one context.
    std::vector<std::string> rows;
    std::vector<int> row_pane;
    int row_first = -1, row_focus = -1;
    ImGuiContext* list_ctx = nullptr;
    int list_frame = -1;

    // Focus requests.
    bool focus_req = false, take_first = false;
    int focus_row = -1;

    // Description pane.
    std::string desc_hover, desc_focus, desc_shown, desc_first, left_hover, left_focus;
    bool hov_set = false, foc_set = false, left_hov_set = false, left_foc_set = false, listed = false;
    float desc_w = 0, desc_max = 0, desc_max_last = 0;

    // Other.
    float value_x = 0, value_cy = 0;
    float rail_top = 0, rail_x = 0, rail_stub = 0, rail_end = 0;
    bool rail_on = false, held = false, focused_lr = false;
    ImGuiID text_editing = 0;
    int text_focus_frames = 0;
    std::vector<OptLine>* collect = nullptr;
    int collect_indent = 0;
    bool click_silent = false, off_press = false;
    int ntab_ids = 0;
};
extern OptState g_opt;

// What one row shows, after the typed row has made its texts.
struct OptRowSpec {
    const char* label;  // English (the key of the row list and its ImGui id)
    const char* value;  // English unless value_shown; may be null
    bool marked = false;
    const char* desc = nullptr;
    bool caps = true, arrows = false, chevron = false;
};

// The row engine: returns OPT_NONE, OPT_LEFT, OPT_RIGHT or OPT_ACTIVATE.
int opt_row(const OptRowSpec& spec);

// The geometry the drawing pass needs, worked out by the row.
struct OptRowLook {
    ImVec2 pos;
    float w, h;
    bool hot, enabled, button, mark, warn, marked, arrows, chevron, caps;
};
// Draws the pill, arrows, chevron, value and label; the zones of the arrows for the mouse.
void opt_row_draw(const OptRowLook& look, const std::string& label, const std::string& value);
// The arrows' mouse zones: -1 left, +1 right, 0 neither.
int opt_arrow_zone(const OptRowLook& look, const std::string& value, float mouse_x);

// The row list: starts it afresh when the current frame or context is not the one it holds.
void opt_list_touch();
// Right-stick scrolling of the current window (at most once per page).
void opt_stick_scroll();

// The byte length of the longest start of text that, with "..." after it, fits room at font size
// s; it ends at a UTF-8 character boundary.
size_t opt_cut_length(const std::string& text, float s, float room);
