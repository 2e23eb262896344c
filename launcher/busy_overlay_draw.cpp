// The busy overlay's drawing: one plastic panel on the foreground draw list (above every window,
// with no ImGui focus of its own), its bar, its progress line and the one way out.
#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "launcher/busy_overlay.h"
#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

namespace {

// Draws the whole overlay anew each frame and gathers the input that belongs to it.
// draw_busy_overlay loads the job's atomics into BusyFacts, has busy_view decide what to show,
// sizes the panel from the measured texts and draws from top to bottom. The pills report clicks
// while they are drawn, so busy_overlay_keys runs last, when the frame's BusyKeys are complete.
// Whether the skip question is open is kept between frames in g_prep_skip_ask.
constexpr ImU32 SCREEN_DIM = IM_COL32(0, 0, 0, 170);
constexpr ImU32 CONFIRM_DIM = IM_COL32(0, 0, 0, 120);
constexpr const char* MIDDLE_DOT = "  \xC2\xB7  ";

struct Text {
    ImFont* font;
    float size;
    ImVec2 measure(const std::string& s) const { return font->CalcTextSizeA(size, FLT_MAX, 0, s.c_str()); }
    void draw(ImDrawList* dl, ImVec2 at, ImU32 col, const std::string& s) const {
        dl->AddText(font, size, at, col, s.c_str());
    }
};

// Falls back to ImGui's current font while the launcher's own is not loaded; the size is scaled
// from whichever font was taken.
Text small_text() {
    ImFont* f = g_font_small ? g_font_small : ImGui::GetFont();
    return {f, f->LegacySize * 0.85f};
}

Text title_text() {
    ImFont* f = g_font_menu ? g_font_menu : ImGui::GetFont();
    return {f, f->LegacySize * 0.75f};
}

// Draws one button and returns whether it was clicked this frame. may_highlight affects only the
// look: a pill drawn without highlight still reports its click, so a caller that wants it inactive
// must drop the result. force_hot lights it up wherever the mouse is.
bool pill(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& label, bool may_highlight, float B,
          const Text& t, bool force_hot = false) {
    const PlasticTheme* th = plastic_theme();
    bool hovered = ImGui::IsMouseHoveringRect(min, max, false);
    bool hot = force_hot || (may_highlight && hovered);
    float r = (max.y - min.y) * 0.5f;
    plastic_pill(dl, min, max, r, hot ? th->button_hot : th->row, hot ? 6 * B : 4.5f * B, hot ? 1.0f : 0.7f, B, hot);
    ImVec2 ls = t.measure(label);
    t.draw(dl, ImVec2((min.x + max.x - ls.x) * 0.5f, (min.y + max.y - ls.y) * 0.5f),
           hot ? th->text_on_hot : th->text_on_button, label);
    return hovered && ImGui::IsMouseClicked(0);
}

// "42%  ·  1234/5678": fields of fixed width, so the line keeps still as the numbers change.
void draw_counted(ImDrawList* dl, const BusyView& v, float cx, float y, const Text& t) {
    const PlasticTheme* th = plastic_theme();
    // The widest digit sets the field width, since digits of a proportional font can differ.
    float digit = 0;
    for (char c = '0'; c <= '9'; c++) digit = std::max(digit, t.measure(std::string(1, c)).x);
    std::string total = std::to_string(v.count_total), done = std::to_string(v.count_done);
    char pct[16];
    snprintf(pct, sizeof pct, "%d%%", v.percent);
    // The percent gets room for three digits and the done count as many as the total has. With a
    // total of 1234, a done count of 7 is set against the right edge of a four-digit field, so the
    // slash stays in place.
    float pct_field = 3 * digit + t.measure("%").x, done_field = (float)total.size() * digit;
    float sep = t.measure(MIDDLE_DOT).x, rest = t.measure("/" + total).x;
    float x = cx - (pct_field + sep + done_field + rest) * 0.5f;
    t.draw(dl, ImVec2(x + pct_field - t.measure(pct).x, y), th->text, pct);
    x += pct_field;
    t.draw(dl, ImVec2(x, y), th->text_disabled, MIDDLE_DOT);
    x += sep;
    t.draw(dl, ImVec2(x + done_field - t.measure(done).x, y), th->text_disabled, done);
    t.draw(dl, ImVec2(x + done_field, y), th->text_disabled, "/" + total);
}

// Draws the question over the dimmed panel and stores the clicks on its two answers in keys; it
// closes nothing itself. Both pills have the width of the longer label, and the box grows with the
// message, so translations fit.
void draw_skip_confirm(ImDrawList* dl, ImVec2 pmin, ImVec2 pmax, float B, const Text& t, BusyKeys* keys) {
    const PlasticTheme* th = plastic_theme();
    dl->AddRectFilled(pmin, pmax, CONFIRM_DIM, 14 * B);
    std::string msg = L("Shaders will compile while you play instead, so expect some pop-in.");
    std::string yes = L("Yes, skip"), no = L("No, wait");
    float M = t.measure("A").y;
    ImVec2 ms = t.measure(msg);
    float bw = std::max(t.measure(yes).x, t.measure(no).x) + 64 * B, bh = M + 20 * B;
    float w = std::max(ms.x, 2 * bw + 24 * B) + 64 * B, h = 32 * B + ms.y + 24 * B + bh + 32 * B;
    ImVec2 c((pmin.x + pmax.x) * 0.5f, (pmin.y + pmax.y) * 0.5f);
    ImVec2 min(c.x - w * 0.5f, c.y - h * 0.5f), max(c.x + w * 0.5f, c.y + h * 0.5f);
    plastic_panel(dl, min, max, B);
    t.draw(dl, ImVec2(c.x - ms.x * 0.5f, min.y + 32 * B), th->text, msg);
    float by = min.y + 32 * B + ms.y + 24 * B;
    ImVec2 ymin(c.x - 12 * B - bw, by), ymax(c.x - 12 * B, by + bh);
    ImVec2 nmin(c.x + 12 * B, by), nmax(c.x + 12 * B + bw, by + bh);
    // One answer is lit at a time: Yes while the mouse is on it, otherwise No, which is also what
    // Enter picks.
    bool on_yes = ImGui::IsMouseHoveringRect(ymin, ymax, false);
    keys->click_yes = pill(dl, ymin, ymax, yes, true, B, t, on_yes);
    keys->click_no = pill(dl, nmin, nmax, no, false, B, t, !on_yes);
}

}  // namespace

void draw_busy_overlay(ImVec2 size, const std::string& status, bool demo, bool waiting_prep) {
    // The values are listed in the order of BusyFacts' members, so a change to that struct must be
    // followed here.
    BusyFacts f{g_prep_frac.load(), g_prep_count.load(), g_build_frac.load(), g_done.load(), g_total.load(),
                g_copy_skipped.load(), g_auto_update.load(), demo, waiting_prep};
    BusyView v = busy_view(f);
    const PlasticTheme* th = plastic_theme();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    // Lengths are written for a screen 1080 high and scaled by B: on a 2160 high screen 36 * B is
    // 72 pixels.
    float B = size.y / 1080.0f;
    Text t = small_text(), tt = title_text();
    float M = t.measure("A").y;
    if (v.darken) dl->AddRectFilled(ImVec2(0, 0), size, SCREEN_DIM);

    std::string title = L(v.title);
    std::string sub = v.sub_line ? L("This only needs to be done once and may take a while.") : "";
    std::string line = v.prep_mode ? busy_progress_line(v, "")
                                   : busy_progress_line(v, demo ? L("Setting up the game files...") : shown(status));
    // At 1920x1080 the panel starts at 900, as 0.6 * 1920 = 1152 is more. It grows until the
    // longest text fits with 48 on either side, but stops at 1888 to stay on the screen.
    float w = std::min(0.6f * size.x, 900 * B);
    for (const std::string* s : {&sub, &line, &title})
        if (!s->empty()) w = std::max(w, (s == &title ? tt : t).measure(*s).x + 96 * B);
    w = std::min(w, size.x - 32 * B);
    // A counted line is left alone because draw_counted builds its own text from the view.
    if (!v.counted) line = busy_shorten(line, w - 96 * B, [&](const std::string& s) { return t.measure(s).x; });

    ImVec2 ts = tt.measure(title);
    // The sum repeats the steps that y takes below, plus the optional second line and the button,
    // so a changed gap has to be changed in both places.
    float h = 36 * B + ts.y + 30 * B + 24 * B + 26 * B + M + (v.sub_line ? 14 * B + M : 0) + 40 * B +
              (v.button != BUSY_NONE ? 28 * B + M : 0);
    ImVec2 min((size.x - w) * 0.5f, (size.y - h) * 0.5f), max(min.x + w, min.y + h);
    plastic_panel(dl, min, max, B);
    float y = min.y + 36 * B;
    tt.draw(dl, ImVec2((size.x - ts.x) * 0.5f, y), th->title, title);
    y += ts.y + 30 * B;
    plastic_progress(dl, ImVec2(min.x + 48 * B, y), ImVec2(max.x - 48 * B, y + 24 * B), (float)std::max(v.fraction, 0.0), B);
    y += 24 * B + 26 * B;
    if (v.counted)
        draw_counted(dl, v, size.x * 0.5f, y, t);
    else
        t.draw(dl, ImVec2((size.x - t.measure(line).x) * 0.5f, y), th->text, line);
    if (v.sub_line) t.draw(dl, ImVec2((size.x - t.measure(sub).x) * 0.5f, y + M + 14 * B), th->text_disabled, sub);

    BusyKeys keys;
    // Key repeat is off: a held Escape would otherwise open the skip question and close it again.
    keys.back = ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
    keys.yes_key = ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false) || ImGui::IsKeyPressed(ImGuiKey_Space, false);
    keys.no_key = ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, false) || ImGui::IsKeyPressed(ImGuiKey_Enter, false);
    if (v.button != BUSY_NONE) {
        bool cancel = v.button == BUSY_CANCEL;
        // Once the request is made the pill changes its label, loses its highlight and has its
        // clicks dropped until the job reacts.
        bool pending = cancel ? g_cancel_build.load() : g_prep_skip.load() != 0;
        std::string label = cancel ? L(pending ? "Cancelling..." : "Cancel") : L(pending ? "Skipping..." : "Skip");
        float bw = cancel ? 300 * B : t.measure(label).x + 44 * B;
        ImVec2 bmin((size.x - bw) * 0.5f, max.y - 50 * B - M), bmax(bmin.x + bw, max.y - 34 * B);
        keys.click_button = pill(dl, bmin, bmax, label, !pending && !g_prep_skip_ask, B, t) && !pending;
    }
    // The question is drawn before the keys are applied, so the click that opens it cannot also
    // answer it: its answers first appear in the next frame. The Skip pill beneath may still
    // report a click, which busy_overlay_keys ignores while asking.
    if (v.button == BUSY_SKIP && g_prep_skip_ask && g_prep_skip.load() == 0) draw_skip_confirm(dl, min, max, B, t, &keys);
    busy_overlay_keys(v, keys, &g_prep_skip_ask);
}
