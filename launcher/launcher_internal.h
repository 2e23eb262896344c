// The launcher shell's state and the parts of one launcher frame, shared by the shell, the title
// screen's look, the screens and the automation hooks. Everything here runs on the main thread.
#pragma once
#include <imgui.h>

#include <string>

#include "launcher/launcher_decide.h"
#include "plat/types.h"

// ---- State of the process (kept across launcher runs) -------------------------------------------

extern ImFont* g_font_title;
extern ImTextureID g_bg;  // the title picture; 0 none
extern int g_bg_w, g_bg_h;
extern int g_onedrive;          // -1 not checked yet, 0 no, 1 the data folder is cloud-synced
extern bool g_prep_wait;        // PLAY waits for the background shader preparation
extern bool g_play_pending;     // a seeded PLAY, done by the title screen once the game is ready
extern int g_refocus;           // title item to focus next: 0 none, 1 SETTINGS, 2 SET UP GAME FILES
extern bool g_confirm_delete;   // the System screen's delete confirmation is open
extern bool g_tip_test;         // open the due first-play dialog on the next title frame
extern std::string g_notice;    // the "##notice" dialog's text; empty: closed
extern float g_menu_gap;        // gap after a title-menu item, in its line heights
extern bool g_resumable, g_has_build_cache;
// The data-folder window's pick, under g_lock (defined by the data-folder code).
extern std::string g_df_pick;

// ---- One launcher run ---------------------------------------------------------------------------

struct LauncherRun {
    std::string status;  // the game status: empty when the game is ready to play
    int screen = LAUNCHER_TITLE;
    bool play = false;   // play requested; the hand-over begins at the next frame
    LauncherShot shot{};
    int shot_frames = 0;  // frames drawn in this run
    double play_at = -1, skip_at = -1;  // automation timers in seconds; negative: none
    u64 t0_ms = 0;
    bool autoplay_after_job = false;
};

// Whether the copied game files are damaged or changed (the title and System status lines).
bool launcher_files_damaged();

// ---- Title screen's look (launcher_title.cpp) ---------------------------------------------------

// Pushes one of the launcher's fonts at the size it was built at (the frame's global scale applies
// over it); null pushes the current font.
inline void launcher_push_font(ImFont* font) { ImGui::PushFont(font, font ? font->LegacySize : 0.0f); }

void load_fonts();
void load_background();
// Frees the title picture (at hand-over and when the game files stop being ready).
void launcher_drop_background();
void text_fx(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 top, ImU32 bottom, const char* text,
             float shadow);
bool menu_item(const char* label, bool enabled);
// Gives the keyboard and controller focus to the next menu_item.
void launcher_focus_next_item();
void sparkle(ImDrawList* dl, ImVec2 c, float r, float a, float angle);
// The background layers under every screen, into ImGui's background draw list.
void launcher_draw_background(bool ready, bool auto_update);
// PLAY's two sparkles beside the item drawn at pos.
void launcher_play_sparkles(ImVec2 pos);
// The version label and, when a newer release is published, the update banner.
void launcher_version_label();

// ---- Screens (launcher_screens.cpp) ---------------------------------------------------------------

// Draws the current screen into the "##launcher" window; may change run->screen and run->play.
void launcher_draw_screen(LauncherRun* run);
// The dialogs drawn over every screen (notice), not disabled while PLAY waits.
void launcher_draw_dialogs();
// The System screen, or the iOS screen (launcher_screens_system.cpp).
void launcher_draw_system(LauncherRun* run, bool ios);
// The panel shared by the Settings, System and iOS screens: opens its child window (end it with
// ImGui::EndChild whatever this returns).
bool launcher_panel_begin(const char* id);

// ---- Automation hooks (launcher_hooks.cpp) ------------------------------------------------------

// The screenshot, automatic-play, foreground-preparation, data-pick, extract and set-up hooks at
// entry; `runs` counts the earlier launcher runs of the process.
void launcher_hooks_entry(LauncherRun* run, int runs);
// The delete hook, after the automatic rebuild's decision.
void launcher_hooks_delete(LauncherRun* run);
// The PLAY and SKIP timers of this frame.
void launcher_hooks_timers(LauncherRun* run, u64 now_ms);
// The key script's events of this drawn frame.
void launcher_hooks_keys();
// The screenshot path at this run's shot frame, else null (counts the drawn frame).
const char* launcher_hooks_shot(LauncherRun* run);
// The font file's name over the title screen while YQVUZURA_LAUNCHER_FONT is set.
void launcher_hooks_font_label();

// ---- Shell (launcher_shell.cpp) -----------------------------------------------------------------

// Stops the background shader preparation before an action that needs the workers or the files.
void launcher_stop_prep();
// Removes the game files (never outside the data folder), stops the background preparation and
// marks every view of the files stale; the run's status tells what is missing now. False when
// nothing was removed.
bool launcher_delete_game_files(LauncherRun* run);
// QUIT and a window close: saves the settings changed on the launcher's screens, asks every
// running job to stop and ends the process through its exit path (which ends the child process
// groups): no static destructor runs beside a live job thread.
[[noreturn]] void launcher_quit(const char* why);
