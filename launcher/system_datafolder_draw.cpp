// The data-folder popup: the chosen folder's choices, the move's progress and the messages.
#include <imgui.h>

#include <cstdio>

#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "core/data_root.h"
#include "ui/i18n.h"
#include "ui/plastic.h"
#include "ui/ui_fmt.h"

namespace {

// Draws the data-folder modal afresh each launcher frame, from the state that df_state reports. A
// pending pick is taken first; then the scale, the back key and the button size go into a Popup,
// which one drawing function per state receives. Those functions touch no files themselves: they
// turn a press, or one of the g_df_auto flags standing in for a press, into a df_ call. The state
// is read again afterwards, so a popup that was closed by such a call disappears in the same
// frame.
constexpr ImVec4 TITLE_GOLD(0.93f, 0.76f, 0.33f, 1.0f);
constexpr ImVec4 CLOUD_WARN(1.0f, 0.72f, 0.40f, 1.0f);
constexpr const char* POPUP_ID = "##datafolder";

// Rebuilt every frame. s is the display height over 1080, so 1 at 1080 pixels and 2 at 2160; back
// is true only in the frame where the key goes down.
struct Popup {
    float s;
    bool back;
    ImVec2 button;
};

void warn_text(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->text_warn);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

bool button(const Popup& p, const char* label, bool enabled = true) {
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button(L(label), p.button);
    ImGui::EndDisabled();
    // Leaves the cursor on the same row, so successive calls line the buttons up from left to
    // right.
    ImGui::SameLine();
    return pressed;
}

void choose_state(const Popup& p) {
    const DataTarget& t = df_target();
    ImGui::TextDisabled("%s", t.path);
    char line[400];
    if (!df_cloud().empty()) {
        snprintf(line, sizeof line, L("This folder is synced by %s too."), df_cloud().c_str());
        ImGui::TextColored(CLOUD_WARN, "%s", line);
    }
    // The cases are tried in order: an unusable folder hides the other choices, and existing data
    // hides the offer to move.
    DfChoice c = df_choice(t);
    if (c.message) {
        warn_text(L_line(t.message));
        if (button(p, "OK") || p.back) df_close();
        return;
    }
    if (c.use_it) {
        ImGui::TextUnformatted(L("This folder already has ZORV Vuvavu data. Use it?"));
        if (button(p, "Use it") || g_df_auto_fresh) {
            // Cleared before acting, so one automatic request counts as one press.
            g_df_auto_fresh = false;
            df_use();
        } else if (button(p, "Cancel") || p.back) {
            df_close();
        }
        return;
    }
    snprintf(line, sizeof line, L("Move your saves, settings and game files there, %.1f GB in all, or start fresh?"),
             ui_gb(t.move_bytes));
    ImGui::TextUnformatted(line);
    if (c.low_room) {
        snprintf(line, sizeof line, L("Not enough space there. Only %.1f GB is free."), ui_gb(t.free_bytes));
        warn_text(line);
    }
    // The automatic move obeys the same room check as the button; without enough room its flag
    // stays set and nothing moves.
    bool move = button(p, "Move", c.move_ok) || (c.move_ok && g_df_auto_move);
    bool fresh = button(p, "Start fresh") || g_df_auto_fresh;
    // Focus goes to the next widget, Cancel, so a confirm key pressed as the popup appears doesn't
    // start a move.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    bool cancel = button(p, "Cancel") || p.back;
    // All three buttons are drawn before any of them acts. If several are true at once, Move wins
    // over Start fresh, and that over Cancel.
    if (move) {
        g_df_auto_move = false;
        df_move();
    } else if (fresh) {
        g_df_auto_fresh = false;
        df_use();
    } else if (cancel) {
        df_close();
    }
}

void moving_state(const Popup& p) {
    static const char* const steps[] = {"Copying...", "Checking the copy...", "Removing the old copy..."};
    // The worker's values are read once here, so the title and the Cancel button agree within a
    // frame.
    int result = g_df_result.load(), step = g_df_step.load();
    // Keeps the index inside steps: -1 becomes 0 and 5 becomes 2.
    step = step < 0 ? 0 : step > 2 ? 2 : step;
    bool cancelling = df_cancelling();
    ImGui::TextUnformatted(L(result == 1 ? "Restarting..." : cancelling ? "Cancelling..." : steps[step]));
    plastic_progress_bar(result == 1 ? 1.0f : g_df_frac.load(), ImVec2(900 * p.s, 24 * p.s), nullptr, p.s);
    bool cancel = false;
    // Cancelling is possible while copying or checking. From step 2 on the old copy is being
    // removed, so the button and the back key no longer count.
    if (result == 0 && step <= 1) cancel = button(p, "Cancel", !cancelling) || p.back;
    df_moving_frame(cancel);
}

void message_state(const Popup& p) {
    warn_text(L_line(df_error()));
    char line[1200];
    snprintf(line, sizeof line, L("Your data is still in %s"), rt_data_root());
    ImGui::TextUnformatted(line);
    if (button(p, "OK") || p.back) df_close();
}

}  // namespace

void data_folder_popup() {
    // Must come before the closed test, because taking a pick is what leaves the closed state.
    if (df_take_pick()) ImGui::OpenPopup(POPUP_ID);
    if (df_state() == DF_CLOSED) return;
    ImGuiIO& io = ImGui::GetIO();
    Popup p{io.DisplaySize.y / 1080.0f, false, ImVec2(0, 0)};
    p.button = ImVec2(240 * p.s, 0);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(POPUP_ID, nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::OpenPopup(POPUP_ID);  // the popup stack was reset under it: keep it open
        return;
    }
    p.back = ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
    if (g_font_menu) ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
    ImGui::TextColored(TITLE_GOLD, "%s", L(df_state() == DF_MOVING ? "Moving your data" : "Data folder"));
    if (g_font_menu) ImGui::PopFont();
    if (g_font_small) ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    ImGui::PushTextWrapPos(900 * p.s);
    switch (df_state()) {
    case DF_CHOOSE: choose_state(p); break;
    case DF_MOVING: moving_state(p); break;
    default: message_state(p); break;
    }
    ImGui::PopTextWrapPos();
    if (g_font_small) ImGui::PopFont();
    // ImGui wants this call between the popup's begin and end.
    if (df_state() == DF_CLOSED) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}
