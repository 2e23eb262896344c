// SEAM: the iOS export page is built elsewhere (gamebuild/, launcher/). These weak stand-ins show
// a plain line on the iOS screen meanwhile.
#include <imgui.h>

#include "launcher/seams_launcher.h"

#define WEAK __attribute__((weak))

WEAK void ios_export_ui_init(const IosExportHost*) {}
WEAK void ios_export_rows(bool, bool, SDL_Window*) { ImGui::TextUnformatted("iOS export"); }
WEAK bool ios_export_page_requested() { return false; }
WEAK bool iosexport_build_dir(char* path, size_t size) {
    if (size) path[0] = 0;
    return false;
}
