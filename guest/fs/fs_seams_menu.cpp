// SEAM: the in-game menu's save-failure notice. A weak stand-in until the menu is linked; it only
// logs.
#include "guest/fs/fs_service.h"
#include "plat/log.h"

#define LOG_AREA "[menu] "

__attribute__((weak)) void menu_save_failed(const char* folder) {
    rt_log(LOG_AREA "save-failure notice: %s\n", folder && *folder ? folder : "?");
}
