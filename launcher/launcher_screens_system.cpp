// The launcher's System and iOS screens: setting up, resuming or deleting the game files, the
// storage rows, the build cache and the status block.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <string>

#include "gamebuild/build_cache.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "gamebuild/iosexport.h"
#include "launcher/busy_overlay.h"
#include "launcher/ios_page.h"
#include "menu/menu_style.h"
#include "menu/pages.h"
#include "launcher/system_page.h"
#include "launcher/update_check.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/text_entry.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/plastic.h"
#include "ui/ui_fmt.h"

namespace {

struct SystemMemory {
    // Counts down the frames in which focus_row still claims the focus after the screen opens.
    int focus_first = 0;
    // Frame number of the last drawing; a gap to the current frame means the screen was just
    // opened.
    int seen_frame = -10;
    // Size shown on the delete row. A negative value means not measured, so the files are measured
    // once and again only after a reset.
    double files_gb = -1;
};
SystemMemory g_sys;

float scale_k() { return ImGui::GetIO().DisplaySize.y / 1080.0f; }

// The flag is taken before the disk is looked at, so a change reported while the two checks run
// raises it again and is picked up by the next call.
void refresh_cache_flags() {
    if (!g_build_cache_changed.exchange(false)) return;
    g_resumable = build_cache_resumable(g_root.c_str());
    g_has_build_cache = build_cache_present(g_root.c_str());
}

// Acts on the row drawn just before it, hence the offset of -1; call it directly after that row.
void focus_row() {
    if (g_sys.focus_first > 0) ImGui::SetItemDefaultFocus(), ImGui::SetKeyboardFocusHere(-1);
}

// launcher_delete_game_files has already refreshed run->status, so the background is dropped only
// when the files are really no longer usable, not merely because deletion was tried.
void delete_files(LauncherRun* run) {
    bool ok = launcher_delete_game_files(run);
    if (ok) set_status("Game files deleted.");
    else set_status("Couldn't delete the game files. They aren't in ZORV Vuvavu's data folder.", true);
    if (!run->status.empty()) launcher_drop_background();
    g_confirm_delete = false;
    g_sys.files_gb = -1;
}

// Deleting takes two steps: the first row raises g_confirm_delete, and the Yes and Cancel rows
// replace it from the next frame on. Going back or leaving the screen lowers the flag too.
void ready_rows(LauncherRun* run) {
    if (g_sys.files_gb < 0) g_sys.files_gb = ui_gb(rt_game_files_size(g_root.c_str()));
    char size[32];
    snprintf(size, sizeof size, "%.1f GB", g_sys.files_gb);
    opt_section(L("Game files"));
    if (!g_confirm_delete) {
        if (opt_action(L("Delete game files"), size,
                       L("Frees up the space ZORV Vuvavu's copy of the game files uses. Your saves and settings stay."),
                       true, false))
            g_confirm_delete = true;
        focus_row();
        return;
    }
    if (opt_action(L("Yes, delete them"), size, L("Deletes the extracted game files now."), true, false))
        delete_files(run);
    if (opt_action(L("Cancel"), "", L("Keeps the game files."), true, false)) g_confirm_delete = false;
}

std::string folder_desc(const std::string& src) {
    std::string d = L("Pick the folder with your extracted exefs and romfs from Zorvadia HD for Switch. ZORV Vuvavu "
                      "doesn't include the game.");
    if (!src.empty()) d += std::string("\n\n") + L("Chosen:") + " " + src;
    return d;
}

std::string setup_desc(const JobStatus& js) {
    std::string d = L("Copies the files ZORV Vuvavu needs and recompiles the game from them. You only do this once, "
                      "and it takes a while.");
    if (!js.title.empty()) d += "\n\n" + shown(js.title);
    if (!js.hint.empty()) d += ".\n" + shown(js.hint);
    return d;
}

void folder_tick(float F) {
    float x = 0, y = 0;
    opt_last_value_pos(&x, &y);
    // No usable position for the value text, so there is nothing to draw beside.
    if (x <= 0) return;
    // Offsets are fractions of the font size, left of the value: with x = 500 and F = 20 the
    // points lie at x = 480.6, 485 and 493.
    ImVec2 pts[3] = {ImVec2(x - 0.97f * F, y), ImVec2(x - 0.75f * F, y + 0.22f * F), ImVec2(x - 0.35f * F, y - 0.25f * F)};
    ImGui::GetWindowDrawList()->AddPolyline(pts, 3, 0xFF78DC78, 0, 0.11f * F);
}

void setup_rows(const JobStatus& js, const std::string& src) {
    opt_section(L("Your copy of the game"));
    // Affects the next row alone, so it has to come right before it.
    if (js.busy) opt_disable_next();
    // The picker doesn't block: it returns at once and answers later through picked.
    if (opt_action(L("Game files folder"), src.empty() ? L("Choose...") : L("Selected"), folder_desc(src).c_str(), true,
                   false))
        SDL_ShowOpenFolderDialog(picked, nullptr, g_launcher_win, nullptr, false);
    if (!src.empty()) folder_tick(ImGui::GetFontSize());
    focus_row();
    opt_section(L("Set up"));
    refresh_cache_flags();
    // Resume is offered only when idle, with no folder chosen and a resumable build on disk;
    // choosing a folder turns it back into a full set-up.
    const char* label = js.busy || !src.empty() || !g_resumable ? L("Set up game files") : L("Resume setup");
    // Without a chosen folder, set-up can still run if the copied files pass their check.
    bool enabled = !js.busy && (!src.empty() || check_copied_files(g_root).empty());
    if (!enabled) opt_disable_next();
    if (opt_action(label, js.busy ? L("Working...") : "", setup_desc(js).c_str(), true, false) && enabled) {
        // job_try_begin claims the job slot first; if another job holds it, nothing is started.
        if (job_try_begin()) job_start(extract_thread, nullptr, "the setup");
        g_sys.files_gb = -1;
    }
}

void clear_cache_row() {
    refresh_cache_flags();
    if (!g_has_build_cache) return;
    opt_section(L("Build cache"));
    if (!opt_action(L("Clear build cache"), "", L("Deletes the built game code. It gets rebuilt the next time you set up."),
                    true, false))
        return;
    // Makes the next refresh_cache_flags look at the disk again, so this section disappears once
    // the cache is gone.
    g_build_cache_changed.exchange(true);
    char ios[1100];
    // Only ever a folder inside the data folder: a failed or empty answer removes nothing.
    if (iosexport_build_dir(ios, sizeof ios) && ios[0]) launcher_remove_inside(ios, rt_data_root());
    char msg[512] = "";
    if (build_cache_clear(g_root.c_str(), msg, sizeof msg)) set_status("Build cache cleared.");
    else set_status("Couldn't clear the build cache.", true, msg);
}

// Shows one message by precedence: the job's own title, then the state of the game files, then
// damage. While a job is busy without a title, the file state is held back.
void status_block(const LauncherRun& run, const JobStatus& js, bool ready) {
    float k = scale_k();
    ImGui::Dummy(ImVec2(0, 14 * k));
    const PlasticTheme* t = plastic_theme();
    auto line = [](ImU32 col, const std::string& text) {
        ImGui::PushStyleColor(ImGuiCol_Text, col);
        ImGui::TextWrapped("%s", text.c_str());
        ImGui::PopStyleColor();
    };
    if (!js.title.empty()) {
        line(js.failed ? t->text_warn : js.busy ? t->title : t->section, shown(js.title));
        if (js.failed && !js.hint.empty()) line(t->text, shown(js.hint));
    } else if (!js.busy && !run.status.empty() && run.status != "No game files yet") {
        line(t->text_warn, shown(run.status));
        line(t->text, status_hint(run.status));
    } else if (ready && launcher_files_damaged()) {
        line(ImGui::GetColorU32(ImVec4(1.0f, 0.72f, 0.40f, 1)), L("Game files damaged or changed"));
        line(ImGui::GetColorU32(ImVec4(0.86f, 0.85f, 0.80f, 1)),
             L("Copy your game files again, then choose that folder and set them up again."));
    }
}

// The first back press only withdraws an open delete confirmation. Otherwise the screen may close
// unless text is being typed, a job runs or the data folder dialog is open.
bool system_back(const JobStatus& js) {
    bool back = ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
    if (!back) return false;
    if (g_confirm_delete) {
        g_confirm_delete = false;
        return false;
    }
    return !ui_text_busy() && !js.busy && df_state() == DF_CLOSED;
}

void close_system(LauncherRun* run, bool ios) {
    settings_save();
    g_confirm_delete = false;
    // Names the title row to focus: SETTINGS for the iOS page, which is opened from there, or the
    // set-up row.
    g_refocus = ios ? 1 : 2;
    run->screen = LAUNCHER_TITLE;
}

}  // namespace

// Background preparation is stopped and waited for before anything is removed, so it can't work on
// files that are disappearing. The status is checked again even if the removal failed.
bool launcher_delete_game_files(LauncherRun* run) {
    launcher_stop_prep();
    bool ok = rt_remove_game_files(g_root.c_str());
    g_romfs_count = -1;
    g_build_cache_changed.exchange(true);
    // Makes release_label and launcher_files_damaged drop what they cached about the old files.
    g_files_changes.fetch_add(1);
    run->status = check_game_files(g_root);
    return ok;
}

void launcher_draw_system(LauncherRun* run, bool ios) {
    // One copy of the job state serves the whole frame, so the rows, the close button and the
    // overlay agree.
    JobStatus js = job_status();
    ImVec2 d = ImGui::GetIO().DisplaySize;
    // An automatic update shows just the overlay, without rows to press.
    if (js.busy && g_auto_update.load()) {
        draw_busy_overlay(d, js.title, false, false);
        return;
    }
    float k = scale_k();
    bool close = false;
    std::string src;
    {
        // The job side shares g_src; copying it under the lock lets the rows use it without
        // holding the lock while drawing.
        std::lock_guard<std::mutex> lock(g_lock);
        src = g_src;
    }
    bool ready = run->status.empty() && !js.busy;
    if (launcher_panel_begin("##setup")) {
        menu_style_begin(k);
        plastic_widgets(true);
        launcher_push_font(g_font_small);
        ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
        launcher_push_font(g_font_menu);
        ImGui::TextUnformatted(ios ? L("Vuvavu for iOS") : L("System"));
        ImGui::PopFont();
        ImGui::PopStyleColor();
        if (!js.busy) close = plastic_close_corner(44, k);
        int frame = ImGui::GetFrameCount();
        // Last drawn in frame 100 and now in frame 160, 100 differs from 159, so the focus
        // countdown starts again at 4. In consecutive frames it just runs down.
        if (g_sys.seen_frame != frame - 1) g_sys.focus_first = 4;
        g_sys.seen_frame = frame;
        opt_begin(ios ? "##ios" : "##files", k);
        if (ios) {
            ios_export_rows(ready, js.busy, g_launcher_win);
            focus_row();
        } else if (ready) {
            ready_rows(run);
        } else {
            setup_rows(js, src);
        }
        if (!ios) storage_rows(js.busy);
        // Clearing the cache is not offered during a job, which may be building into it.
        if (!ios && !js.busy) clear_cache_row();
        status_block(*run, js, ready);
        opt_end();
        if (g_sys.focus_first > 0) g_sys.focus_first--;
        close = close || system_back(js);
        ImGui::PopFont();
        plastic_widgets(false);
        menu_style_end();
    }
    // Stands outside the if because the child has to be ended even when it wasn't visible.
    ImGui::EndChild();
    if (close && !js.busy) close_system(run, ios);
    if (js.busy || run->shot.test_busy) draw_busy_overlay(d, js.title, run->shot.test_busy, false);
}
