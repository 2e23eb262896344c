// The System page's rows, the storage section, the cloud-folder notice and the data-folder popup,
// drawn as option rows and plastic widgets inside the launcher's Dear ImGui frame.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "launcher/ios_page.h"
#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "core/data_root.h"
#include "plat/plat.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/plastic.h"
#include "ui/ui_fmt.h"

namespace {

// Draws the System tab's rows and the cloud notice, and acts on a press in the same call that
// draws the row. prelaunch_tab opens the option list, adds the game, iOS, storage and font
// sections in order, and closes it. The system windows deliver their picks later through
// callbacks, and a later draw of the font section imports the chosen fonts. The notice is a
// separate ImGui child that reports the user's choice to its caller instead of acting on it. The
// measured size and the delete confirmation persist between frames.
constexpr const char* k_font_desc =
    "Nintendo's fonts aren't included. For the original look, import your own nintendo_udsg-r_std_003 for text, "
    "nintendo_udsg-r_org_zh-cn_003, nintendo_udsg-r_ext_zh-cn_003, nintendo_udjxh-db_zh-tw_003 and "
    "nintendo_udsg-r_ko_003 for Chinese and Korean, and nintendo_ext_003 for button icons. Both .bfttf and .ttf "
    "work.";
constexpr ImVec4 CLOUD_WARN(1.0f, 0.72f, 0.40f, 1.0f);
constexpr ImVec4 CLOUD_TEXT(0.86f, 0.85f, 0.80f, 1.0f);
constexpr ImVec4 CLOUD_BG(0.03f, 0.04f, 0.05f, 0.86f);

// Cached because measuring the files on every frame would be slow.
double g_files_gb = -1;  // size of the game root's files; -1 = measure at the next draw
bool g_confirm_delete = false;
// SDL reads the filter until the callback has run, so it can't be a local of the function that
// opens the window.
SDL_DialogFileFilter g_font_filter = {"Switch fonts", "bfttf;ttf"};

bool read_busy() {
    // The result is a snapshot: a job may start or end right after the lock is released.
    std::lock_guard<std::mutex> g(g_lock);
    return g_busy;
}

void delete_game_files() {
    // Comes before the removal, so background preparation isn't working on files while they are
    // deleted.
    stop_bg_prep();
    bool ok = rt_remove_game_files(g_root.c_str());
    // The cached count and size are reset even when the removal failed, since some of the files
    // may be gone by then.
    g_romfs_count.store(-1);
    g_build_cache_changed.store(true);
    g_files_changes.fetch_add(1);
    set_status(ok ? "Game files deleted." : "Couldn't delete the game files. They aren't in ZORV Vuvavu's data folder.",
               !ok);
    g_files_deleted = true;
    g_files_gb = -1;
    g_confirm_delete = false;
}

void game_file_rows() {
    static int s_askdelete = -1;
    // -1 means the variable hasn't been read yet; afterwards it is 0 or 1, so the environment is
    // consulted once and a later Cancel isn't overridden.
    if (s_askdelete == -1) {
        const char* shot = getenv("YQVUZURA_LAUNCHER_SHOT");
        s_askdelete = shot && strstr(shot, ":askdelete");
        g_confirm_delete |= s_askdelete == 1;
    }
    opt_section("Game files");
    if (g_files_gb < 0) g_files_gb = ui_gb(rt_game_files_size(g_root.c_str()));
    char size[32];
    snprintf(size, sizeof size, "%.1f GB", g_files_gb);
    if (opt_action("Show in Explorer", "", "Opens the folder with ZORV Vuvavu's copy of the game files.", true, false))
        reveal_folder(g_root.c_str());
    // Deleting takes two presses. The first only sets the flag, and the confirmation rows replace
    // this one on the next draw.
    if (!g_confirm_delete) {
        if (opt_action("Delete game files", size,
                       "Frees up the space ZORV Vuvavu's copy of the game files uses. Your saves, settings stay.", true,
                       false))
            g_confirm_delete = true;
        return;
    }
    std::string desc = L("Deletes the extracted game files now.");
    if (rt_dev_mode()) {
        // A leading slash or a drive letter such as "C:" marks a full path, shown as it is. A
        // relative root such as "game" is shown below the data root.
        bool absolute = !g_root.empty() && (g_root[0] == '/' || (g_root.size() > 1 && g_root[1] == ':'));
        std::string where = absolute ? g_root : std::string(rt_data_root()) + "/" + g_root;
        char dev[700];
        snprintf(dev, sizeof dev, L("Dev checkout: this is %s"), where.c_str());
        desc += std::string("\n\n") + dev;
    }
    opt_warn_next();
    if (opt_action("Yes, delete them", size, desc.c_str(), true, false)) delete_game_files();
    if (opt_action("Cancel", "", "Keeps the game files.", true, false)) g_confirm_delete = false;
}

void font_rows() {
    opt_section("Game font");
    // Runs before the groups are checked and the message is read, so a finished import shows in
    // this same draw.
    font_import_frame();
    struct Group {
        const char* label;
        const char* const* names;
        int count;
    } groups[] = {{"Text font", FONT_STD, 4}, {"Chinese and Korean font", FONT_LANG, 8}, {"Button icons", FONT_EXT, 2}};
    bool any = false;
    for (const Group& g : groups) {
        // One file of a group is enough to show it as imported.
        bool have = have_font(g.names, g.count);
        any |= have;
        opt_action(g.label, have ? "Imported" : "Substitute", k_font_desc, true, have);
    }
    std::string desc = L(k_font_desc);
    if (!font_message().empty()) desc += "\n\n" + font_message();
    if (opt_action("Import fonts", "", desc.c_str(), true, false)) {
        g_font_filter.name = L("Switch fonts");
        // Returns before the user has chosen; picked_fonts receives the list later. The last
        // argument allows several files at once.
        SDL_ShowOpenFileDialog(picked_fonts, nullptr, (SDL_Window*)g_launcher_win, &g_font_filter, 1, nullptr, true);
    }
    // The test of any comes first, so the row isn't even drawn when there is nothing to remove.
    if (any && opt_action("Remove imported fonts", "", "Deletes the fonts you imported. The game goes back to the substitutes.",
                          true, false))
        font_remove_all();
}

}  // namespace

void prelaunch_tab(float scale) {
    opt_begin("##gamefiles", scale);
    game_file_rows();
    opt_section("iOS");
    ios_export_prelaunch(read_busy());
    storage_rows(false);
    font_rows();
    opt_end();
}

void storage_rows(bool busy) {
    // Null when the folder may be changed; otherwise the reason, which is added to the description
    // and disables the row.
    const char* fixed = rt_data_root_fixed();
    std::string desc = std::string(L("Where ZORV Vuvavu keeps game files, saves and settings.")) + "\n\n" + rt_data_root();
    if (fixed) desc += std::string("\n\n") + L(fixed);
    opt_section("Storage");
    if (!storage_row_enabled(fixed, busy)) opt_disable_next();
    if (opt_action("Data folder", "Change...", desc.c_str(), true, false))
        SDL_ShowOpenFolderDialog(picked_data, nullptr, (SDL_Window*)g_launcher_win, nullptr, false);
}

// Returns 0 for no choice, 1 to keep the folder and 2 to choose another. Nothing is drawn until a
// first count has finished.
int onedrive_notice(float scale, float width, bool whole) {
    onedrive_count_request(onedrive_key(whole));
    double gb = onedrive_gb();
    if (gb < 0) return 0;
    int result = 0;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, CLOUD_BG);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14 * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * scale, 18 * scale));
    ImGui::BeginChild("##onedrive", ImVec2(width, 0), ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_AlwaysUseWindowPadding);
    ImGui::PushTextWrapPos(0);
    char line[400];
    snprintf(line, sizeof line, L("!  This folder is synced by %s"), g_onedrive_name.c_str());
    ImGui::TextColored(CLOUD_WARN, "%s", line);
    // Rounded to whole gigabytes but never below one: 0.3 reads as 1 and 6.7 as 7.
    snprintf(line, sizeof line, L("About %.0f GB of game files will upload to your %s."), gb < 1.0 ? 1.0 : gb,
             g_onedrive_name.c_str());
    ImGui::TextColored(CLOUD_TEXT, "%s", line);
    ImGui::Dummy(ImVec2(0, 4 * scale));
    // With a fixed data folder there is nothing to choose, so both buttons are left out and the
    // result stays 0.
    if (!rt_data_root_fixed()) {
        // A running job blocks only the change of folder; keeping it can still be chosen.
        ImGui::BeginDisabled(read_busy());
        if (ImGui::Button(L("Choose another folder"))) result = 2;
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (ImGui::Button(L("Keep it here"))) result = 1;
    }
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    // The pops must match the two style variables and one colour pushed above, or the style leaks
    // into whatever is drawn next.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    return result;
}
