// The Controls tab's shared state and tables (controls_tab.cpp, controls_configure.cpp).
#pragma once
#include "menu/controls_tables.h"
#include "plat/types.h"

constexpr int CONTROLS_CATS = 5;
enum : int { CAT_BUTTONS = 0, CAT_TRIGGERS, CAT_STICKS, CAT_DPAD, CAT_MENU };
// Focus requests.
enum : int { CFOCUS_NONE = 0, CFOCUS_LINK = 1, CFOCUS_DEVICE = 2, CFOCUS_CATEGORY = 3, CFOCUS_FIRST_ROW = 4 };

struct ControlsState {
    bool sub = false;        // "Configure inputs" is shown
    int focus = CFOCUS_NONE;
    int focus_frames = 0;    // frames the focus request has been applied
    bool in_right = false;   // a binding row had the focus last frame
    int cat = CAT_BUTTONS;
    bool dev_pad = true;
    u32 dev_id = 0;
    int last_frame = -10;
    int back_frame = -10;
    char msg[160] = "";
    int seen_serial = -1;    // -1 until the first look
    bool serial_known = false;
    int hook_frames = 0;     // YQVUZURA_CONTROLS_SUB: draws that still move the focus
    bool hook_right = false;
};
extern ControlsState g_ctl;

extern const char* const k_cat_name[CONTROLS_CATS];

// One row of a category: a heading (slot -1) or a binding slot with its label.
struct CatRow {
    const char* label;
    int slot;
};
// The rows of a category on the controller or the keyboard; returns the count.
int controls_cat_rows(int cat, bool keyboard, const CatRow** rows);
// The category that shows a slot (keyboard rows for the sticks); Buttons when none does.
int controls_cat_of_slot(int slot);
bool controls_cat_has(int cat, int slot, bool keyboard);

// Focuses the last item with the navigation cursor, scrolled to 30% of the window's height.
void controls_focus_item();
// Carries out focus request `request` on the last item when it is the pending one.
void controls_focus_here(int request);

void controls_main_page(float scale);
void controls_configure_page(float scale);
