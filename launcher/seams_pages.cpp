// SEAM: the launcher's System page, busy overlay and update check, and the iOS export page, are
// built elsewhere (launcher/, gamebuild/). These weak stand-ins show plain texts meanwhile.
#include <imgui.h>

#include "launcher/seams_launcher.h"

// Gives weak definitions of page state and functions, which the linker passes over when an
// ordinary definition of the same symbol is present. The queries answer false, zero or empty, and
// the text helpers tag_label and shown return their input unchanged. Because update_tag is empty
// here, launcher_version_label draws no update banner.
#define WEAK __attribute__((weak))

WEAK bool g_files_deleted;
WEAK bool g_df_auto_move, g_df_auto_fresh;
WEAK std::string g_df_pick;
WEAK int g_df;
WEAK bool g_prep_skip_ask;

WEAK void update_check_start() {}
WEAK std::string update_tag() { return {}; }
WEAK std::string tag_label(const std::string& tag, bool) { return tag; }
WEAK void draw_busy_overlay(ImVec2, const std::string& status, bool, bool) {
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    // End must follow Begin even when the window is collapsed or clipped.
    ImGui::Begin("##busy", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted(status.empty() ? "Preparing shaders" : status.c_str());
    ImGui::End();
}
WEAK void prelaunch_tab(float) {}
WEAK void storage_rows(bool) {}
WEAK std::string shown(const std::string& status) { return status; }
WEAK std::string status_hint(const std::string&) { return {}; }
WEAK int onedrive_notice(float, float, bool) { return 0; }
WEAK void picked(void*, const char* const*, int) {}
WEAK void picked_data(void*, const char* const*, int) {}
WEAK void data_folder_popup() {}
WEAK void ios_export_ui_init(const IosExportHost*) {}
WEAK void ios_export_rows(bool, bool, SDL_Window*) { ImGui::TextUnformatted("iOS export"); }
WEAK bool ios_export_page_requested() { return false; }
WEAK bool iosexport_build_dir(char* path, size_t size) {
    // The terminator is written only when there is room for it, so a zero size leaves path
    // untouched.
    if (size) path[0] = 0;
    return false;
}
