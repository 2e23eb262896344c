// The launcher's picture of the in-game menu bar, for its tip about opening the menu: the bar's
// look drawn from the same plastic pieces, scaled down to the width given.
#include <imgui.h>

#include <algorithm>

#include "menu/pages.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

namespace {

const char* const k_entries[] = {"Settings", "Reset", "Quit"};

}  // namespace

void menu_bar_picture(float width, float s) {
    const PlasticTheme* t = plastic_theme();
    float fs = ImGui::GetFontSize();
    float label_w[3], natural = 20 * s + 60 * s + fs;
    for (int i = 0; i < 3; i++) natural += 54 * s + (label_w[i] = ImGui::CalcTextSize(L(k_entries[i])).x);
    float k = natural > 0 ? std::min(width / natural, 1.0f) : 1.0f;
    float u = s * k, text = fs * k;
    ImVec2 at = ImGui::GetCursorScreenPos();
    float h = 60 * u + 20 * u + text;
    ImGui::Dummy(ImVec2(width, h));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float left = at.x + (width - natural * k) / 2, right = left + natural * k;
    plastic_panel(dl, ImVec2(left, at.y), ImVec2(right, at.y + h), s);
    float x = left + 30 * u, y = at.y + 30 * u, eh = 20 * u + text;
    for (int i = 0; i < 3; i++) {
        bool sel = i == 0;
        float w = 44 * u + label_w[i] * k;
        plastic_pill(dl, ImVec2(x, y), ImVec2(x + w, y + eh), 10 * u, sel ? t->highlight : t->header,
                     sel ? 7 * u : 4 * u, sel ? 1.0f : 0.55f, u, sel);
        dl->AddText(nullptr, text, ImVec2(x + 22 * u, y + (eh - text) / 2), sel ? t->text_on_hot : t->text,
                    L(k_entries[i]));
        x += w + 10 * u;
    }
    // The close button: a round pill with a cross.
    ImVec2 c0(right - 30 * u - eh, y), c1(right - 30 * u, y + eh);
    plastic_pill(dl, c0, c1, eh / 2, t->row, 6 * u, 1.0f, u, false);
    float inset = 0.32f * eh;
    dl->AddLine(ImVec2(c0.x + inset, c0.y + inset), ImVec2(c1.x - inset, c1.y - inset), t->text, 3.9f * u);
    dl->AddLine(ImVec2(c1.x - inset, c0.y + inset), ImVec2(c0.x + inset, c1.y - inset), t->text, 3.9f * u);
}
