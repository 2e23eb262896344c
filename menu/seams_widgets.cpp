// SEAM: weak stand-ins for the widgets, the on-screen keyboard and the live preview (see
// menu_neighbours.h): no on-screen keyboard, no gamepad keys, no preview. Their owners'
// definitions replace these at link time; this file then goes.
#include "menu/menu_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void osk_cancel() {}
ZV_SEAM void osk_draw(ImFont*, float) {}
ZV_SEAM int osk_keys(char*, int, int, bool, float, ImFont*, bool, bool) { return 0; }
ZV_SEAM int ui_pad_key(u32, int, bool) { return 0; }
ZV_SEAM void ui_pad_release_all(ImGuiIO& io) { io.ClearInputKeys(); io.ClearInputMouse(); }
ZV_SEAM bool ui_text_busy() { return ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput; }
ZV_SEAM void preview_reset() {}
ZV_SEAM bool preview_active() { return false; }
ZV_SEAM void preview_open(const char*, int) {}
ZV_SEAM void menu_sfx_frame(bool) {}
