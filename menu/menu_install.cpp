// The menu's registrations with the floors below it, made once at start-up.
#include "menu/menu.h"
#include "menu/menu_keyboard.h"
#include "guest/fs/fs_service.h"
#include "guest/hle/services/services.h"
#include "gpu/device/device.h"
#include "gpu/present/present.h"

namespace {

const VkMenu k_menu = {
    menu_handle_event, menu_apply_window_requests, rt_window_size, rt_window_remember, rt_window_closing,
    menu_render,       menu_test_open,
};

}  // namespace

void menu_install() {
    vk_set_menu(&k_menu);
    fs_set_save_failed_notice(menu_save_failed);
    swkbd_set_entry(menu_keyboard_run);
    kbd_set_represent(backend_represent);
}
