// The strip of tab pills. Labels shrink (to 60% at most) only after the padding has given way, so
// the strip fits the launcher's narrow screens in every language.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "menu/pages.h"
#include "menu/tabs_internal.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/plastic.h"

namespace {

// One draw's measurements in screen pixels. label_w holds widths already multiplied by text_k, so
// a pill is 2 * pad + label_w wide and its text can be centred without scaling again.
struct StripSizes {
    float h, pad, gap, lead, text_k;
    float label_w[TABS_MAX];
};

// With s = 1, seven tabs and labels 400 wide in total, fixed is 7 * 2 + 6 * 8 = 62. A w of 602
// gives pad (602 - 462) / 14 = 10 and full-size text; at 424 pad stops at 3 and text_k becomes
// (424 - 62 - 42) / 400 = 0.8.
StripSizes strip_sizes(const TabList& list, float s) {
    StripSizes z{};
    float fs = ImGui::GetFontSize();
    int n = list.count;
    z.h = fs + 20 * s;
    z.pad = 20 * s;
    z.gap = 8 * s;
    z.lead = 2 * s;
    z.text_k = 1;
    float labels = 0;
    for (int i = 0; i < n; i++) labels += z.label_w[i] = ImGui::CalcTextSize(L(list.tabs[i].label)).x;
    float w = ImGui::GetContentRegionAvail().x - 4 * s;
    float fixed = n * z.lead + (n - 1) * z.gap;
    float t = labels + fixed;
    if (n && t + 2 * z.pad * n > w) z.pad = std::max((w - t) / (2 * n), 3 * s);
    // The tests of n and labels keep an empty list or empty labels from dividing by zero.
    if (n && labels > 0 && t + 2 * z.pad * n > w) {
        z.text_k = std::max((w - fixed - 2 * z.pad * n) / labels, 0.6f);
        for (int i = 0; i < n; i++) z.label_w[i] *= z.text_k;
    }
    return z;
}

// The focus request for this tab: taken for a few frames, then dropped.
void take_focus(int id, bool selected) {
    bool wanted = id == g_focus_tab || (g_focus_tab == TAB_FOCUS_SELECTED && selected);
    if (!wanted) return;
    ImGui::FocusItem();
    ImGui::SetNavCursorVisible(true);
    // Only the matching tab gets this far, so the count rises once per drawn strip and the request
    // ends at the third.
    if (++g_focus_frames >= 3) {
        g_focus_tab = TAB_FOCUS_NONE;
        g_focus_frames = 0;
    }
}

void draw_pill(const TabEntry& tab, ImVec2 mn, ImVec2 mx, float label_w, float text_k, float s, bool selected,
               bool lit) {
    const PlasticTheme* t = plastic_theme();
    bool raised = selected || (tab.enabled && lit);
    ImVec4 fill = selected ? t->highlight : lit && tab.enabled ? t->highlight_dim : t->header;
    // A selected pill is already highlighted, so focus or hover shows on it as a 12% darker fill.
    if (selected && lit) fill = ImVec4(fill.x * 0.88f, fill.y * 0.88f, fill.z * 0.88f, fill.w);
    if (!tab.enabled) fill.w *= 0.45f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 top(mn.x, raised ? mn.y : mn.y + 2 * s);
    plastic_pill(dl, top, ImVec2(mx.x, mx.y - 2 * s), 10 * s, fill, raised ? 7 * s : 4 * s, raised ? 1.0f : 0.55f, s,
                 raised);
    float size = ImGui::GetFontSize() * text_k;
    float lift = selected ? 2 * s : 1 * s;
    ImVec2 at(mn.x + (mx.x - mn.x - label_w) / 2, (mn.y + mx.y - size) / 2 - lift);
    ImU32 col = raised ? t->text_on_hot : tab.enabled ? t->text : t->text_disabled;
    dl->AddText(nullptr, size, at, col, L(tab.label));
}

}  // namespace

void tabs_strip_draw(const TabList& list, float s, bool has_system) {
    StripSizes z = strip_sizes(list, s);
    // Without the System tab, a request for the first tab goes to the General page instead.
    if (!has_system && g_focus_tab == TAB_FOCUS_FIRST) g_focus_tab = PAGE_GENERAL;
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float x = origin.x;
    int focused = TAB_FOCUS_NONE;
    for (int i = 0; i < list.count; i++) {
        const TabEntry& tab = list.tabs[i];
        float w = 2 * z.pad + z.label_w[i];
        x += z.lead;
        ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
        // The buttons share the label "##tab"; the pushed ID is what keeps them apart.
        ImGui::PushID(tab.id + 2);
        ImGui::BeginDisabled(!tab.enabled);
        // ImGui's own focus frame is made transparent because draw_pill shows focus through lit.
        ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
        const ImGuiButtonFlags flags = (int)ImGuiButtonFlags_EnableNav | (int)ImGuiButtonFlags_PressedOnClick;
        bool pressed = ImGui::InvisibleButton("##tab", ImVec2(w, z.h), flags);
        ImGui::PopStyleColor();
        bool selected = tab.id == g_tab;
        take_focus(tab.id, selected);
        // The lit look needs a visible nav cursor, but focused below is recorded without it, so
        // tabs_focused() also knows of a hidden focus.
        bool nav_focused = ImGui::IsItemFocused() && GImGui->NavCursorVisible;
        if (ImGui::IsItemFocused()) focused = tab.id;
        if (pressed && tab.enabled) g_tab = tab.id;
        // Read again after the press, so a pill pressed in this frame is already drawn as
        // selected.
        selected = tab.id == g_tab;
        draw_pill(tab, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), z.label_w[i], z.text_k, s, selected,
                  nav_focused || ImGui::IsItemHovered());
        ImGui::EndDisabled();
        ImGui::PopID();
        menu_sfx_tab_item();
        x += w + z.gap;
    }
    tabs_set_focused(focused);
    // Puts the page below the strip at its left edge. ImGui wants an item after a moved cursor
    // before the window's bounds grow, hence the empty Dummy.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + z.h));
    ImGui::Dummy(ImVec2(0, 0));
}
