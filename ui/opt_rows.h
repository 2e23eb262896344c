// Option rows: the immediate-mode kit every settings page of the menu and the launcher is written
// in. A page is a left pane of rows beside a right pane with the description of the row under the
// mouse or the pad focus (or custom content). Each row is drawn every frame; its return value says
// whether the user stepped it (-1, +1) or activated it (2), 0 for nothing. "Next" settings apply
// to the row drawn after them.
//
// Runs inside a Dear ImGui frame on the thread that draws that UI (presenting thread for the
// in-game menu, main thread for the launcher); one kit per process, serving whichever context is
// current. No locks.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// One row collected instead of drawn (for the live preview's list of a page's options).
struct OptLine {
    std::string label;  // translated, not upper-cased
    std::string value;  // translated
    bool marked = false;
    int indent = 0;
};

// ---- Pages and panes ----------------------------------------------------------------------------
void opt_begin(const char* page_id, float scale, bool unused = false);
void opt_end();
void opt_split();
void opt_split_end();
void opt_desc_text();
void opt_section(const char* title);
void opt_compact();
int opt_indent(int delta);
void opt_pair_next();
void opt_child_begin(bool emphasised);
void opt_child_end();
void opt_list_begin();
void opt_list_end();
void opt_last_value_pos(float* x, float* y);
// The description the pane shows (kept across frames while the page stays the same).
const std::string& opt_desc_shown();

// ---- Settings for the next row ----------------------------------------------------------------------
void opt_disable_next();
void opt_mark_next();
void opt_warn_next();
void opt_button_next();
void opt_own_next();
void opt_shown_next();
void opt_needs_next(const char* what, const char* value);

// ---- Typed rows (labels, values and descriptions are English and translated by the row) ---------
bool opt_toggle(const char* label, bool* v, bool def, const char* desc);
bool opt_choice(const char* label, int* v, const char* const* names, int count, int def, const char* desc,
                bool wrap);
bool opt_preview(const char* label, int* v, const char* const* names, int count, int def, const char* desc,
                 bool wrap, bool preview);
// format reads one floating-point value; a translation or format that reads anything else is not
// used (the value is shown with "%g").
bool opt_slider(const char* label, float* v, float min, float max, float step, float def, const char* format,
                const char* desc);
// format reads one int; otherwise "%d" is used. at_min: shown instead of the number at min (may be
// null).
bool opt_int(const char* label, int* v, int min, int max, int step, int def, const char* format, const char* desc,
             const char* at_min = nullptr);
bool opt_button(const char* label, const char* desc);
bool opt_radio(const char* label, bool selected, const char* desc);
bool opt_action(const char* label, const char* value, const char* desc, bool caps, bool marked);
bool opt_link(const char* label, const char* value, const char* desc);
bool opt_text(const char* label, char* buf, size_t size, const char* placeholder, const char* desc);
// Inside the page, where the row is drawn.
bool opt_text_editing(const char* label);

// ---- Focus and navigation (for the page owner) ------------------------------------------------------
// The row list holds the rows drawn in the current frame of the current ImGui context: the first
// row of a new frame, or of another context, starts it afresh, so it never outgrows one frame
// whether or not the owner calls opt_frame_reset. Until then it is the last frame's list, which
// opt_nav_step reads before the rows are drawn; a list older than that, or of another context,
// reads as empty.
void opt_frame_reset();
int opt_row_count();
std::string opt_row_label(int index);
int opt_first_row();
int opt_focused_row();
bool opt_nav_step(int dir);
void opt_focus_first(bool on);
void opt_focus_next_row();
void opt_focus_row(int index);
bool opt_focus_first_left();
void opt_focus_item();
bool opt_item_nav_focused();
bool opt_in_right();
bool opt_focused_lr();
bool opt_pressed_back();
bool opt_pressed_left();

// ---- Collecting ---------------------------------------------------------------------------------------
void opt_collect_begin(std::vector<OptLine>* sink);
bool opt_collecting();
void opt_collect_end();

// ---- Click markers (read by the menu's sounds) ---------------------------------------------------
void menu_sfx_click_silent();
void menu_sfx_tab_item();
void menu_sfx_frame(bool back_keys);
bool opt_click_silent();
bool opt_off_press();
int opt_tab_items();
