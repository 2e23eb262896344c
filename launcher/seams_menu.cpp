// SEAM: the menu's style, settings tabs and pages are built elsewhere (menu/). These weak
// stand-ins keep the launcher's Settings screen an empty panel meanwhile.
#include <imgui.h>

#include "launcher/seams_launcher.h"

#define WEAK __attribute__((weak))

WEAK int g_tab_request_ext = -1;
WEAK void menu_style_begin(float) {}
WEAK void menu_style_end() {}
WEAK void menu_tabs_draw(float scale, ImFont*, ImFont*, bool, void (*system_page)(float), int) {
    if (system_page) system_page(scale);
}
WEAK void menu_tabs_focus(bool) {}
WEAK bool menu_preview_frame(float, ImFont*, ImFont*) { return false; }
WEAK bool menu_reset_corner(float, float, ImFont*, ImFont*, bool) { return false; }
WEAK void menu_bar_picture(float, float) {}
WEAK bool controls_ui_took_back() { return false; }
