// The menu's frame over the game: drawn on the presenting thread once per image put on screen.
#include <string>

#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_keyboard.h"
#include "menu/menu_neighbours.h"
#include "runtime/settings.h"

namespace {

std::string g_notice;
bool g_notice_closes;

// A pending save-failure text becomes the notice over the bar, opening the menu when it is closed.
void notice_intake() {
    std::string pending = menu_take_notice();
    if (pending.empty() || !g_notice.empty()) return;
    g_notice = pending;
    if (!menu_is_open()) {
        menu_set_open(true);
        g_notice_closes = true;
    }
    menu_set_page(-1);
}

}  // namespace

const std::string& menu_notice() { return g_notice; }

void menu_render(VkCommandBuffer cmd, int width, int height) {
    notice_intake();
    kbd_frame_begin();
    bool open = menu_is_open();
    int kbd = menu_kbd();
    if (!open && kbd != KBD_TYPING && g_settings.show_fps == 0 && !(recorder_active() && g_settings.record_dot)) {
        menu_drop_events();
        kbd_frame_end();
        return;
    }
    kbd_frame_end();
}
