// The launcher's screens (title, Settings, System, iOS) and its small dialogs.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <string>

#include "gamebuild/build_cache.h"
#include "gamebuild/game_version.h"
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
#include "media/bind.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

#define LOG_AREA "[launcher] "

namespace {

const ImVec4 k_warn(1.0f, 0.72f, 0.40f, 1.0f);

// Per-screen memory kept across frames (the Part's function-level state of the shell).
struct ScreenMemory {
    // Lets title_menu give PLAY the first focus once per process, so that a later return to the
    // title doesn't pull the focus from the row g_refocus asks for.
    bool focused_once = false;
    // False until SETTINGS is first chosen; menu_tabs_focus gets the negated value, true on the
    // first opening and false on later ones.
    bool tabs_opened = false;
    int focus_first = 0;
    int seen_frame = -10;
    double files_gb = -1;
    // The g_files_changes count that version_label was read for. The start value differs from a
    // fresh counter, so the first call of release_label reads the label.
    u32 label_of = ~0u;
    std::string version_label;
};
ScreenMemory g_mem;

// The title screen is laid out in units of a 720-high display and the panels in units of a
// 1080-high one. With DisplaySize.y at 1440, scale_s gives 2 and scale_k about 1.33, so the two
// factors can't be swapped.
float scale_s() { return ImGui::GetIO().DisplaySize.y / 720.0f; }
float scale_k() { return ImGui::GetIO().DisplaySize.y / 1080.0f; }

// g_busy is shared with the job threads, so it is read under g_lock. The answer is a snapshot: a
// job may end right after the lock is released.
bool busy_now() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_busy;
}

// Starting the game passes through up to two one-time questions. The aspect dialog comes first and
// opens the menu tip itself when that is still due; with both settings already set, play is raised
// at once. The popup ids belong to the window current here, the one title_screen draws the dialogs
// in.
void open_dialog_for_play(LauncherRun* run) {
    if (!g_settings.aspect_asked) ImGui::OpenPopup("##aspect");
    else if (!g_settings.menu_tip_seen) ImGui::OpenPopup("##menutip");
    else run->play = true;
}

// The 0.5 pivot places the window's middle, not its corner, on the display's centre. A height of 0
// lets ImGui fit the content, and a width of 0 leaves the size to the caller. It acts on the next
// window begun, so call it directly before the Begin.
void centre_next(float width) {
    ImVec2 d = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(d.x / 2, d.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0));
}

constexpr ImGuiWindowFlags DIALOG_FLAGS =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings;

void aspect_dialog(LauncherRun* run, float s) {
    ImVec2 d = ImGui::GetIO().DisplaySize;
    centre_next(std::min(760 * s, 0.8f * d.x));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(36 * s, 28 * s));
    bool open = ImGui::BeginPopupModal("##aspect", nullptr, DIALOG_FLAGS);
    // Begin has read the padding by now. Popping before the early return keeps the style stack
    // balanced on frames where the popup is closed.
    ImGui::PopStyleVar();
    if (!open) return;
    launcher_push_font(g_font_menu);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextWrapped("%s", L("How would you like to play?"));
    ImGui::PopStyleColor();
    ImGui::PopFont();
    launcher_push_font(g_font_small);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->text_disabled);
    ImGui::TextWrapped("%s", L("You can change this any time in Settings."));
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 14 * s));
    float bw = 300 * s, gap = 20 * s;
    // Centres the pair of buttons: at s = 1 in a 760 wide window that is (760 - 600 - 20) / 2 = 70
    // from the left edge.
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - 2 * bw - gap) / 2);
    // -1 means no choice this frame; 0 and 1 are the very values stored in g_settings.aspect.
    int pick = -1;
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    if (ImGui::Button(L("Original 16:9"), ImVec2(bw, 44 * s))) pick = 1;
    ImGui::SameLine(0, gap);
    if (ImGui::Button(L("Unlocked, fill the screen"), ImVec2(bw, 44 * s))) pick = 0;
    ImGui::PopFont();
    if (pick >= 0) {
        g_settings.aspect = pick;
        g_settings.aspect_asked = true;
        settings_save();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    // The tip is opened after EndPopup, so its id is made in the parent window, where
    // menutip_dialog looks it up. Opened inside the modal, it would belong to the popup that is
    // closing.
    if (pick < 0) return;
    if (g_settings.menu_tip_seen) run->play = true;
    else ImGui::OpenPopup("##menutip");
}

// Last step before play: confirming stores that the tip was seen, so open_dialog_for_play skips it
// from then on, and raises run->play, which the frame loop reads at the start of its next
// iteration.
void menutip_dialog(LauncherRun* run, float s) {
    ImVec2 d = ImGui::GetIO().DisplaySize;
    centre_next(std::min(760 * s, 0.8f * d.x));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(36 * s, 28 * s));
    bool open = ImGui::BeginPopupModal("##menutip", nullptr, DIALOG_FLAGS);
    ImGui::PopStyleVar();
    if (!open) return;
    launcher_push_font(g_font_small);
    ImGui::TextWrapped("%s", L("ZORV Vuvavu has its own menu for settings and more."));
    LauncherTipButtons tip = launcher_tip_buttons(bind_label_family());
    char line[512];
    // The translated text is the format string, so a translation has to keep both %s, button first
    // and chord second.
    snprintf(line, sizeof line, L("Open it in game with F1 or Esc, or press the %s or %s together on a controller."),
             L(tip.button), L(tip.chord));
    ImGui::TextWrapped("%s", line);
    ImGui::Dummy(ImVec2(0, 10 * s));
    menu_bar_picture(ImGui::GetContentRegionAvail().x, s);
    ImGui::Dummy(ImVec2(0, 14 * s));
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - 180 * s) / 2);
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    // Enter and the pad's lower face button confirm even when the OK button doesn't hold the
    // focus.
    bool ok = ImGui::Button(L("OK"), ImVec2(180 * s, 44 * s)) || ImGui::IsKeyPressed(ImGuiKey_Enter, true) ||
              ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, true);
    ImGui::PopFont();
    if (ok) {
        g_settings.menu_tip_seen = true;
        settings_save();
        run->play = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// ---- Title screen -------------------------------------------------------------------------------

void heading(float s) {
    ImGui::SetCursorPos(ImVec2(90 * s, 120 * s));
    launcher_push_font(g_font_title);
    float size = ImGui::GetFontSize();
    ImVec2 ts = ImGui::CalcTextSize("ZORV Vuvavu");
    // text_fx paints straight into the draw list and takes no layout space; the Dummy of the
    // measured size below reserves it.
    text_fx(ImGui::GetWindowDrawList(), g_font_title, size, ImGui::GetCursorScreenPos(), 0xFF78E8FF, 0xFF308AFF,
            "ZORV Vuvavu", 3 * s);
    ImGui::Dummy(ts);
    ImGui::PopFont();
}

// Finds the menu's top from the end of three widely spaced rows, counted from 285 * s, minus four
// tight ones. The factors 1.35 and 0.82 go with the g_menu_gap values 0.35 and -0.18, so change
// them together. With s = 1, A = 40 and S = 8 it gives 285 + 3 * 76 - 4 * 46.8 = 325.8.
float menu_top(float s) {
    launcher_push_font(g_font_menu);
    float A = ImGui::CalcTextSize("A").y;
    ImGui::PopFont();
    float S = ImGui::GetStyle().ItemSpacing.y;
    return 285 * s + 3 * (1.35f * A + 6 + 2 * S) - 4 * (0.82f * A + 6 + S);
}

// Draws the rows and turns them into a screen change, a dialog or quitting. g_refocus names the
// row to focus after coming back, 1 for SETTINGS and 2 for the set-up row, and is cleared once
// that row has used it.
void title_menu(LauncherRun* run, float s, bool ready, bool busy) {
    float m = 90 * s;
    ImGui::SetCursorPos(ImVec2(m, menu_top(s)));
    g_menu_gap = -0.18f;
    if (!g_mem.focused_once) launcher_focus_next_item(), g_mem.focused_once = true;
    ImVec2 play_pos = ImGui::GetCursorScreenPos();
    bool play = menu_item(L("PLAY"), ready);
    if (ready) launcher_play_sparkles(play_pos);
    // A play request from outside stays pending until the game files are ready, then acts like a
    // press of PLAY.
    if (g_play_pending && ready) g_play_pending = false, play = true;
    if (play) open_dialog_for_play(run);
    if (g_tip_test) {
        ImGui::OpenPopup(g_settings.aspect_asked ? "##menutip" : "##aspect");
        g_tip_test = false;
    }
    ImGui::SetCursorPosX(m);
    if (g_refocus == 1) launcher_focus_next_item(), g_refocus = 0;
    if (menu_item(L("SETTINGS"), true)) {
        menu_tabs_focus(!g_mem.tabs_opened);
        g_mem.tabs_opened = true;
        run->screen = LAUNCHER_SETTINGS;
    }
    // The set-up row shows while files are lacking or a job runs; during a job it is visible but
    // disabled.
    if (!ready || busy) {
        ImGui::SetCursorPosX(m);
        if (g_refocus == 2) launcher_focus_next_item(), g_refocus = 0;
        if (menu_item(L("SET UP GAME FILES"), !busy)) run->screen = LAUNCHER_SYSTEM;
    }
    ImGui::SetCursorPosX(m);
    // g_menu_gap is a global, so it goes back to its initial 0.35 before the last row.
    g_menu_gap = 0.35f;
    if (menu_item(L("QUIT"), true)) launcher_quit("QUIT");
}

// The points are fractions of the line height: with lh = 20 the stroke runs through (2, 11), (7,
// 16) and (17, 4) relative to p.
void tick(ImDrawList* dl, ImVec2 p, float lh, ImU32 col, float thick) {
    ImVec2 pts[3] = {ImVec2(p.x + 0.1f * lh, p.y + 0.55f * lh), ImVec2(p.x + 0.35f * lh, p.y + 0.8f * lh),
                     ImVec2(p.x + 0.85f * lh, p.y + 0.2f * lh)};
    dl->AddPolyline(pts, 3, col, 0, thick);
}

// The label is looked up again only when g_files_changes has moved, which spares the title screen
// a lookup per frame. If none can be read, it is "?". The returned reference points into g_mem and
// changes with the next lookup.
const std::string& release_label() {
    u32 changes = g_files_changes.load();
    if (changes != g_mem.label_of) {
        g_mem.label_of = changes;
        char buf[32];
        std::string exefs = g_root + "/exefs";
        g_mem.version_label = game_release_label(exefs.c_str(), buf, sizeof buf) ? buf : "?";
    }
    return g_mem.version_label;
}

void two_lines(float m, ImVec4 c1, const std::string& a, ImVec4 c2, const std::string& b) {
    ImGui::PushStyleColor(ImGuiCol_Text, c1);
    ImGui::TextUnformatted(a.c_str());
    ImGui::PopStyleColor();
    // A new line starts at the window's own margin, and the first line may have been indented for
    // the tick, so the column is set again.
    ImGui::SetCursorPosX(m);
    ImGui::PushStyleColor(ImGuiCol_Text, c2);
    ImGui::TextUnformatted(b.c_str());
    ImGui::PopStyleColor();
}

// Chooses between three states. Damage is tested before the plain ready case because damaged files
// can still leave run.status empty, which counts as ready.
void title_status(const LauncherRun& run, float s, bool ready, bool busy) {
    float m = 90 * s, H = ImGui::GetIO().DisplaySize.y;
    launcher_push_font(g_font_small);
    ImGui::SetCursorPos(ImVec2(m, H - 118 * s));
    ImVec4 dim = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    char line[512];
    if (ready && launcher_files_damaged()) {
        snprintf(line, sizeof line, "!  %s", L("Game files damaged or changed"));
        two_lines(m, k_warn, line, dim, L("Copy your game files again, then choose that folder and set them up again."));
    } else if (ready) {
        float lh = ImGui::GetTextLineHeight();
        // The tick goes to the draw list and doesn't move the cursor; the text is then shifted by
        // 1.3 line heights to clear it.
        tick(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), lh, 0xFF8CE68C, 0.12f * lh);
        ImGui::SetCursorPosX(m + 1.3f * lh);
        snprintf(line, sizeof line, L("Nintendo Switch  \xC2\xB7  v%s"), release_label().c_str());
        two_lines(m, ImVec4(0.45f, 0.95f, 0.55f, 1), L("Game files ready."), ImVec4(0.66f, 0.76f, 0.98f, 1), line);
    } else {
        snprintf(line, sizeof line, "!  %s", busy ? L("Setting up the game files...") : shown(run.status).c_str());
        two_lines(m, k_warn, line, dim, busy ? L("Set up the game files to play.") : status_hint(run.status));
    }
    ImGui::PopFont();
}

// Acts on the notice's answer: 2 opens the folder picker, whose result arrives later through
// picked_data, and 1 stores that the folder stays, which stops title_screen from showing the
// notice. Other values change nothing.
void cloud_result(int r) {
    if (r == 2) SDL_ShowOpenFolderDialog(picked_data, nullptr, g_launcher_win, nullptr, false);
    if (r == 1) {
        g_settings.onedrive_kept = true;
        settings_save();
        rt_log(LOG_AREA "%s warning: kept here\n", g_onedrive_name.c_str());
    }
}

void title_screen(LauncherRun* run) {
    float s = scale_s();
    ImVec2 d = ImGui::GetIO().DisplaySize;
    // Both states are read once, so the menu, the notice and the status text agree within the
    // frame.
    bool ready = run->status.empty(), busy = busy_now();
    heading(s);
    title_menu(run, s, ready, busy);
    menu_style_begin(d.y / 1080.0f);
    plastic_widgets(true);
    // Drawn after title_menu, so a popup it opened shows in the same frame; the aspect dialog goes
    // first because it may open the tip.
    aspect_dialog(run, s);
    menutip_dialog(run, s);
    plastic_widgets(false);
    menu_style_end();
    title_status(*run, s, ready, busy);
    if (g_onedrive == 1 && !g_settings.onedrive_kept) {
        // On a 1280 by 720 display w is min(537.6, 560) = 537.6, and the notice starts at x = 1280
        // - 537.6 - 60 = 682.4.
        float w = std::min(0.42f * d.x, 560 * s);
        ImGui::SetCursorPos(ImVec2(d.x - w - 60 * s, 60 * s));
        cloud_result(onedrive_notice(s, w, ready));
    }
    launcher_version_label();
    launcher_hooks_font_label();
}

// ---- Panels of the other screens ------------------------------------------------------------------

}  // namespace

// Dims the whole window, paints the panel and begins a transparent child over it. The caller must
// call ImGui::EndChild whatever this returns, as ImGui requires for child windows.
bool launcher_panel_begin(const char* id) {
    float k = scale_k();
    ImVec2 wp = ImGui::GetWindowPos(), d = ImGui::GetIO().DisplaySize;
    // At 1920 by 1080 the panel is min(1500, 1728) = 1500 wide and 1044 high, so it starts at x =
    // 210 and y = 18.
    float pw = std::min(1500 * k, 0.9f * d.x), ph = d.y - 36 * k;
    ImVec2 min(wp.x + (d.x - pw) / 2, wp.y + (d.y - ph) / 2), max(min.x + pw, min.y + ph);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Black with the theme's dim as alpha: 0.5 becomes 127 in the top byte.
    dl->AddRectFilled(wp, ImVec2(wp.x + d.x, wp.y + d.y), (ImU32)(plastic_theme()->dim * 255) << 24);
    plastic_panel(dl, min, max, k);
    ImGui::SetCursorScreenPos(min);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14 * k);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28 * k, 24 * k));
    // NavFlattened lets keyboard and pad navigation cross between this child and its parent
    // window.
    bool open = ImGui::BeginChild(id, ImVec2(pw, ph), ImGuiChildFlags_AlwaysUseWindowPadding,
                                  ImGuiWindowFlags_NavFlattened);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    return open;
}

namespace {

void panel_title(const char* text) {
    launcher_push_font(g_font_menu);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Key repeat is off, so holding the key doesn't close one thing after another.
bool back_pressed() {
    return ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
}

void settings_screen(LauncherRun* run) {
    float k = scale_k();
    // An active preview takes over the whole frame; the panel and the checks for leaving wait
    // until it ends.
    if (preview_active()) {
        preview_safe_area(0, 0, 0, 0);
        menu_preview_frame(k, g_font_small, g_font_menu);
        return;
    }
    bool close = false;
    if (launcher_panel_begin("##settings")) {
        plastic_widgets(true);
        launcher_push_font(g_font_small);
        panel_title(L("Settings"));
        close = plastic_close_corner(44, k);
        if (menu_reset_corner(44, k, g_font_small, g_font_menu, false)) settings_save();
        menu_tabs_draw(k, g_font_small, g_font_menu, false, prelaunch_tab, -1000);
        bool typing = ui_text_busy();
        // The back key may already be meant for a text field, an open popup, a binding capture or
        // the controls page. It closes the screen only if none of them claims it and the focus is
        // in this window.
        if (!typing && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) &&
            !bind_capture_active(nullptr, nullptr, nullptr) && !controls_ui_took_back() &&
            ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && back_pressed())
            close = true;
        ImGui::PopFont();
        plastic_widgets(false);
    }
    ImGui::EndChild();
    // A request for the iOS page leaves Settings just as closing does, and wins when both happen
    // in one frame.
    bool ios = ios_export_page_requested();
    if (!close && !ios) return;
    bind_capture_cancel();
    settings_save();
    g_refocus = 1;
    run->screen = ios ? LAUNCHER_IOS : LAUNCHER_TITLE;
}

}  // namespace

// Draws one screen per frame. The screens move on by writing run->screen, which takes effect here
// in the next frame.
void launcher_draw_screen(LauncherRun* run) {
    switch (run->screen) {
    case LAUNCHER_SETTINGS: settings_screen(run); break;
    case LAUNCHER_SYSTEM: launcher_draw_system(run, false); break;
    case LAUNCHER_IOS: launcher_draw_system(run, true); break;
    default: title_screen(run); break;
    }
}

void launcher_draw_dialogs() {
    // A non-empty g_notice is what opens the dialog, from whichever screen is showing. It has to
    // be cleared on closing, or the dialog would open again in the next frame.
    if (!g_notice.empty() && !ImGui::IsPopupOpen("##notice")) ImGui::OpenPopup("##notice");
    centre_next(0);
    if (!ImGui::BeginPopupModal("##notice", nullptr, DIALOG_FLAGS | ImGuiWindowFlags_AlwaysAutoResize)) return;
    float k = scale_k();
    launcher_push_font(g_font_small);
    // The window sizes itself to its content, so long text needs an explicit wrap position.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 900 * k);
    ImGui::TextUnformatted(g_notice.c_str());
    ImGui::PopTextWrapPos();
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    if (ImGui::Button(L("OK"), ImVec2(240 * k, 0)) || back_pressed()) {
        g_notice.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::PopFont();
    ImGui::EndPopup();
}

// Cheap enough to call per frame: the check of the copied files is cached and the rest compares
// counters. A wanted size of 0 skips the size comparison. With nothing missing, 1000 bytes wanted
// against 990 found counts as damaged, while 0 wanted does not.
bool launcher_files_damaged() {
    // The copied files are looked at again only after the game files changed.
    static u32 seen = ~0u;
    static bool copied = false;
    u32 changes = g_files_changes.load();
    if (changes != seen) seen = changes, copied = check_copied_files(g_root).empty();
    if (!copied) return false;
    u64 want = g_romfs_want.load();
    return g_romfs_missing.load() > 0 || (want != 0 && want != g_romfs_bytes.load());
}
