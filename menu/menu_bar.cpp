// The menu bar that slides in from the top, its reset and quit questions, and the save-failure
// notice over it.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "menu/menu.h"
#include "menu/menu_frame.h"
#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
#include "core/reboot.h"
#include "plat/log.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

// Draws the menu bar and its two popups and carries out what is picked in them. menu_bar_draw
// slides the bar in, passes it keys and mouse, and opens the question popup while menu_asked
// reports a question; ask_popup and notice_popup then draw their contents. Picking Reset or Quit
// on the bar just asks; the question's own buttons save the settings and then request the reboot
// or push the quit event. The bar's selection, the pending question and the open state are reached
// through the menu_ functions, while the slide's start time, the last mouse position and the
// question's frame count are kept here.
#define LOG_AREA "[menu] "

namespace {

// The first three values index g_bar_names and the entry loops. BAR_CLOSE is the round button,
// which has no text and is drawn separately.
enum : int { BAR_SETTINGS = 0, BAR_RESET = 1, BAR_QUIT = 2, BAR_CLOSE = 3, BAR_ENTRIES = 4 };
enum : int { ASK_RESET = 1, ASK_QUIT = 2 };
enum : int { REBOOT_GAME = 1, REBOOT_LAUNCHER = 2 };
constexpr double SLIDE_S = 0.18;
constexpr int ASK_SCRIPTED_FRAME = 30;

const char* const g_bar_names[] = {"Settings", "Reset", "Quit"};

// Negative until the first draw after a reset, which stores its own time as the start of the
// slide.
double g_bar_t0 = -1;
ImVec2 g_last_mouse(-1, -1);
int g_ask_frames;

// ImGui's own navigation is kept out of the bar because bar_keys moves the selection itself; with
// both, one press could act twice.
const ImGuiWindowFlags k_bar_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs |
                                     ImGuiWindowFlags_NoNavFocus;

bool any_pressed(std::initializer_list<ImGuiKey> keys, bool repeat) {
    for (ImGuiKey k : keys)
        if (ImGui::IsKeyPressed(k, repeat)) return true;
    return false;
}

void activate(int entry) {
    switch (entry) {
    case BAR_SETTINGS: menu_open_settings(-1); break;
    case BAR_RESET: menu_ask(ASK_RESET); break;
    case BAR_QUIT: menu_ask(ASK_QUIT); break;
    // Covers BAR_CLOSE.
    default: menu_set_open(false); break;
    }
}

// Directions repeat while held; the shoulder buttons, Q and E step once per press. The selection
// is read again before it is activated, so a move in the same frame counts, and confirm wins over
// back when both are pressed.
void bar_keys(bool quiet) {
    if (!quiet) return;
    int cur = menu_bar_selection();
    if (any_pressed({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true) ||
        any_pressed({ImGuiKey_GamepadR1, ImGuiKey_E}, false))
        menu_bar_select(cur + 1);
    if (any_pressed({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true) ||
        any_pressed({ImGuiKey_GamepadL1, ImGuiKey_Q}, false))
        menu_bar_select(cur - 1);
    if (any_pressed({ImGuiKey_GamepadFaceDown, ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space}, false))
        activate(menu_bar_selection());
    else if (any_pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false))
        menu_set_open(false);
}

struct EntryLayout {
    float pad, gap, shrink;
};

// Fits three entries and the close button into the bar, giving up padding first and text size
// second. With s = 1, border 30, eh 44 and a 600 wide bar, 466 remain. Texts of 400 need 532 at
// full padding, so padding drops from 22 to 11 and the text keeps its size. Texts of 440 reach the
// padding floor of 8 and shrink to 418 / 440 = 0.95. Shrinking stops at 0.6.
EntryLayout entry_layout(float s, float win_w, float border, float eh, const float* widths) {
    float sum = widths[0] + widths[1] + widths[2];
    EntryLayout l{22 * s, 10 * s, 1.0f};
    float avail = win_w - 2 * border - eh - 3 * l.gap;
    if (avail < sum + 6 * l.pad) l.pad = std::max((avail - sum) / 6, 8 * s);
    if (avail < sum + 6 * l.pad && sum > 0) l.shrink = std::max((avail - 6 * l.pad) / sum, 0.6f);
    return l;
}

ImVec4 pill_colour(bool selected, bool hovered) {
    const PlasticTheme& t = *plastic_theme();
    ImVec4 c = selected ? t.highlight : hovered ? t.row_marked : t.header;
    if (selected && hovered) c = ImVec4(c.x * 0.88f, c.y * 0.88f, c.z * 0.88f, c.w);
    return c;
}

void bar_entries(float s, float border, float eh, bool moved) {
    const PlasticTheme& t = *plastic_theme();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 wp = ImGui::GetWindowPos();
    float size = ImGui::GetFontSize();
    float widths[3];
    // Measured with the current font, so the caller must have pushed the menu font already.
    for (int i = 0; i < 3; i++) widths[i] = ImGui::CalcTextSize(L(g_bar_names[i])).x;
    EntryLayout l = entry_layout(s, ImGui::GetWindowWidth(), border, eh, widths);
    float x = wp.x + border, y = wp.y + border;
    for (int i = 0; i < 3; i++) {
        float w = 2 * l.pad + widths[i] * l.shrink;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        // The entries share one label, so the index is what makes their ImGui ids differ.
        ImGui::PushID(i);
        bool pressed = ImGui::InvisibleButton("##entry", ImVec2(w, eh));
        bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        // Hovering selects only while the mouse moves; otherwise a resting pointer would take the
        // selection back from the keys on every frame.
        if (hovered && moved) menu_bar_select(i);
        if (pressed) {
            menu_bar_select(i);
            activate(i);
        }
        // Read after the hover and click handling, so a new selection is highlighted in this
        // frame.
        bool sel = menu_bar_selection() == i;
        ImVec2 a(x, sel ? y : y + 2 * s), b(x + w, y + eh - 2 * s);
        plastic_pill(dl, a, b, l.gap, pill_colour(sel, hovered), sel ? 7 * s : 4 * s, sel ? 1.0f : 0.55f, s, sel);
        float ts = size * l.shrink;
        ImVec2 tp(x + l.pad, y + (eh - ts) / 2 - (sel ? 2 : 1) * s);
        dl->AddText(ImGui::GetFont(), ts, tp, sel ? t.text_on_hot : t.text, L(g_bar_names[i]));
        x += w + l.gap;
    }
    ImVec2 cp(wp.x + ImGui::GetWindowWidth() - border - eh, y);
    // The highlight goes into the draw list before the button and so lies behind it.
    if (menu_bar_selection() == BAR_CLOSE) {
        float r = 5 * s + eh / 2;
        plastic_pill(dl, ImVec2(cp.x - 5 * s, cp.y - 5 * s), ImVec2(cp.x + eh + 5 * s, cp.y + eh + 5 * s), r,
                     t.highlight, 7 * s, 1.0f, s, true);
    }
    ImGui::SetCursorScreenPos(cp);
    if (plastic_close_button(eh, s)) menu_set_open(false);
    if (ImGui::IsItemHovered() && moved) menu_bar_select(BAR_CLOSE);
}

// YQVUZURA_MENU_ASK: the button a question answers by itself on its 30th frame (0 none).
int scripted_answer() {
    // -1 means the variable hasn't been read yet. It is read once, and a missing or unknown value
    // gives 0.
    static int answer = -1;
    if (answer < 0) {
        const char* v = getenv("YQVUZURA_MENU_ASK");
        answer = !v ? 0 : !strcmp(v, "cancel") ? 1 : !strcmp(v, "launcher") ? 2 : !strcmp(v, "reset") ? 3 : 0;
    }
    return answer;
}

float button_width(float s) {
    float widest = 0;
    // Measures the translated labels of both questions, so their buttons are equally wide
    // whichever is shown.
    for (const char* b : {"Cancel", "Reset", "Return to Launcher", "Quit"})
        widest = std::max(widest, ImGui::CalcTextSize(L(b)).x);
    return std::max(260 * s, widest + 2 * ImGui::GetStyle().FramePadding.x + 16 * s);
}

// Must run inside the popup. The question has to be marked done as well, since menu_bar_draw opens
// the popup again while one is pending. Zeroing the count lets the next question start from its
// first frame.
void ask_end() {
    menu_ask_done();
    g_ask_frames = 0;
    ImGui::CloseCurrentPopup();
}

void answer_reset() {
    rt_log(LOG_AREA "reset: the game boots again\n");
    // Saved before the reboot is requested, so the settings are written by the time it can begin.
    settings_save();
    rt_request_reboot(REBOOT_GAME);
    menu_set_open(false);
}

void answer_launcher() {
    rt_log(LOG_AREA "quit: back to the start screen\n");
    settings_save();
    rt_request_reboot(REBOOT_LAUNCHER);
    menu_set_open(false);
}

// Goes through SDL's event queue, so the quit is handled by the event loop like any other and not
// from inside the drawing code.
void answer_quit() {
    rt_log(LOG_AREA "quit: to the desktop\n");
    settings_save();
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
}

void popup_title(const char* text) {
    // A null font with size 0 keeps the current font and size, so the title still draws when the
    // big font isn't there.
    ImGui::PushFont(g_menu_font_big, g_menu_font_big ? g_menu_font_big->LegacySize : 0);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void center_next() {
    // Set on every frame because the popups size themselves to their contents; the 0.5 pivot keeps
    // their middle on the viewport's centre.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
}

bool back_pressed() { return any_pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false); }

// The next button takes the focus when the popup appears, shown, so the first Return presses it.
void focus_default_button() {
    // Asking on every frame would pull the focus back, and the other buttons could not be reached.
    // The call must come right before the button it is meant for.
    if (!ImGui::IsWindowAppearing()) return;
    ImGui::SetKeyboardFocusHere();
    ImGui::SetNavCursorVisible(true);
}

}  // namespace

void menu_bar_reset() { g_bar_t0 = -1; }

void menu_bar_draw(float s, double now) {
    if (g_bar_t0 < 0) g_bar_t0 = now;
    // Runs from 0 to 1 over SLIDE_S and stays there. The cubic curve starts fast and settles:
    // halfway, at 0.09 s, e is 1 - 0.125 = 0.875.
    double p = std::min((now - g_bar_t0) / SLIDE_S, 1.0);
    float e = (float)(1 - std::pow(1 - p, 3));
    ImGui::PushFont(g_menu_font, g_menu_font ? g_menu_font->LegacySize : 0);
    float fs = ImGui::GetFontSize();
    float border = 30 * s, eh = 20 * s + fs, bh = 2 * border + eh, m = 12 * s;
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    // At e = 0 the top is at -bh, just out of view; at e = 1 it rests at the margin m.
    ImGui::SetNextWindowPos(ImVec2(m, m - (m + bh) * (1 - e)));
    ImGui::SetNextWindowSize(ImVec2(d.x - 2 * m, bh));
    ImVec2 mouse = ImGui::GetIO().MousePos;
    bool moved = mouse.x != g_last_mouse.x || mouse.y != g_last_mouse.y;
    g_last_mouse = mouse;
    // Asked outside the bar's window: the notice's name is looked up where it was opened.
    bool notice = ImGui::IsPopupOpen("##notice");
    if (ImGui::Begin("##bar", nullptr, k_bar_flags)) {
        // The bar ignores keys while text is being entered or a popup is up, so a press meant for
        // the popup doesn't also move or close the bar.
        bool quiet = !menu_text_busy() && menu_asked() < 0 && !notice;
        bar_keys(quiet);
        bar_entries(s, border, eh, moved);
    }
    ImGui::End();
    ImGui::PopFont();
    // Done after End, outside the bar's window, because ImGui derives a popup's id from the window
    // it is opened in and ask_popup looks it up from outside.
    if (menu_asked() >= 0 && !ImGui::IsPopupOpen("##ask")) ImGui::OpenPopup("##ask");
}

void ask_popup(float s) {
    center_next();
    if (!ImGui::BeginPopupModal("##ask", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                                      ImGuiWindowFlags_AlwaysAutoResize))
        return;
    int ask = menu_asked();
    g_ask_frames++;
    popup_title(L(ask == ASK_QUIT ? "Quit" : "Reset Game"));
    ImGui::TextUnformatted(L("Progress since your last save is lost."));
    float bw = button_width(s);
    // Nonzero on one frame at most. An answer that the current question has no button for does
    // nothing.
    int scripted = g_ask_frames == ASK_SCRIPTED_FRAME ? scripted_answer() : 0;
    focus_default_button();
    bool cancel = ImGui::Button(L("Cancel"), ImVec2(bw, 0)) || back_pressed() || scripted == 1;
    ImGui::SetItemDefaultFocus();
    if (ask == ASK_RESET) {
        ImGui::SameLine();
        // A chosen answer also sets cancel, so every way out ends in the one ask_end call below.
        if (ImGui::Button(L("Reset"), ImVec2(bw, 0)) || scripted == 3) answer_reset(), cancel = true;
    } else {
        ImGui::SameLine();
        if (ImGui::Button(L("Return to Launcher"), ImVec2(bw, 0)) || scripted == 2) answer_launcher(), cancel = true;
        ImGui::SameLine();
        if (ImGui::Button(L("Quit"), ImVec2(bw, 0))) answer_quit(), cancel = true;
    }
    // ask below 0 means the question was withdrawn while its popup was still open.
    if (cancel || ask < 0) ask_end();
    ImGui::EndPopup();
}

// A non-empty notice is what keeps this popup up: it is opened again until OK or back clears the
// text. The caller owns both values. When closes is set, dismissing the notice also closes the
// menu, and the flag is then reset.
void notice_popup(float s, std::string* notice, bool* closes) {
    if (notice->empty()) return;
    if (!ImGui::IsPopupOpen("##notice")) ImGui::OpenPopup("##notice");
    center_next();
    if (!ImGui::BeginPopupModal("##notice", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    popup_title(L("Couldn't save"));
    // Wraps the text 820 scaled pixels from its left edge, so a long folder path can't stretch the
    // self-sizing popup.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 820 * s);
    ImGui::TextUnformatted(L("The game may say it saved, but it didn't. Your previous save is unchanged."));
    ImGui::TextUnformatted(L("Make sure this folder can be written to and the disk has free space:"));
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->text_disabled);
    ImGui::TextUnformatted(notice->c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    focus_default_button();
    bool ok = ImGui::Button(L("OK"), ImVec2(260 * s, 0)) || back_pressed();
    ImGui::SetItemDefaultFocus();
    if (ok) {
        notice->clear();
        if (*closes && menu_is_open()) menu_set_open(false);
        *closes = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
