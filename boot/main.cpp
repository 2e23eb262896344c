// zorvrecomp: the host runtime of ZORV Vuvavu.
#include <cstring>

#include "boot/boot_loop.h"
#include "core/fatal.h"
#include "core/msgbox.h"
#include "plat/plat.h"

int main(int argc, char** argv) {
    plat_std_fds_open();
    // The crash notice is this program run again by a failing process: it only shows the notice,
    // without a session log or anything else of a start.
    if (argc >= 2 && strcmp(argv[1], "--crash-notice") == 0) return rt_crash_notice_main(argc, argv);
    crash_handler_install();
    plat_set_message_box_impl(rt_sdl_message_box);
    return boot_main(argc, argv);
}
