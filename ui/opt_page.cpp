// Pages of option rows: the rows pane in its well, the description pane or a custom right pane,
// sections, pairs, child rails, scrolling lists and right-stick scrolling.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>

#include "ui/i18n.h"
#include "ui/opt_internal.h"
#include "ui/plastic.h"

// Lays out one page per frame as two panes side by side. opt_begin resets the page state and opens
// the rows pane; after the rows, the page closes either with opt_end, which puts the description
// on the right, or with opt_split, more rows and opt_split_end. Both endings pop the ID that
// opt_begin pushed, so exactly one of them must run. Rows leave their hovered and focused
// descriptions in g_opt, and closing the rows pane picks the text to show from these.
OptState g_opt;

namespace {

void push_spacing() {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4 * g_opt.scale));
}

// A request from opt_focus_first becomes take_first here, so the next enabled row claims the
// focus; a navigation move still pending is cancelled, or it could carry the focus elsewhere.
// desc_max restarts for this frame's measuring, while desc_max_last keeps the previous frame's
// result for opt_list_begin.
void start_page_state(const char* id, float sc) {
    g_opt.scale = sc;
    g_opt.take_first = g_opt.focus_req;
    g_opt.focus_req = false;
    if (g_opt.take_first) ImGui::NavMoveRequestCancel();
    g_opt.indent = g_opt.child_depth = 0;
    g_opt.next_needs.clear();
    g_opt.desc_hover.clear();
    g_opt.desc_focus.clear();
    g_opt.hov_set = g_opt.foc_set = g_opt.left_hov_set = g_opt.left_foc_set = false;
    g_opt.row_h = OPT_ROW_H;
    g_opt.listed = false;
    g_opt.desc_max_last = g_opt.desc_max;
    g_opt.desc_max = 0;
    if (g_opt.page != id) {
        g_opt.page = id;
        g_opt.desc_shown.clear();
        g_opt.desc_max_last = 0;
        g_opt.desc_w = 0;
        g_opt.scroll_top = true;
    }
}

// The rows pane's navigation is flattened into the page's, so the pad moves between its rows and
// the right pane's as if they were one window.
constexpr ImGuiChildFlags k_rows_child = ImGuiChildFlags_NavFlattened;

void end_rows_pane() {
    ImGui::PopStyleVar();
    // The variable gives a fraction of the scroll range: 0.5 puts a pane that can scroll 300
    // pixels at 150.
    if (const char* v = getenv("YQVUZURA_OPT_SCROLL"))
        ImGui::SetScrollY((float)atof(v) * ImGui::GetScrollMaxY());
    if (g_opt.pane_focus) opt_stick_scroll();
    ImGui::EndChild();
    // An empty description counts as none here. With nothing hovered or focused the last text
    // stays, and desc_first serves just while no text has been shown.
    if (!g_opt.desc_hover.empty())
        g_opt.desc_shown = g_opt.desc_hover;
    else if (!g_opt.desc_focus.empty())
        g_opt.desc_shown = g_opt.desc_focus;
    else if (g_opt.desc_shown.empty())
        g_opt.desc_shown = g_opt.desc_first;
}

// Takes the width the rows pane left: of 1000 pixels at scale 1, opt_begin uses 480, this pane
// starts at 504 and gets 496. pane_focus restarts so that it then speaks for this pane's rows.
void open_right_pane(const char* id, ImGuiWindowFlags flags) {
    float sc = g_opt.scale;
    g_opt.pane_focus = false;
    ImGui::SameLine(0, 0);
    ImVec2 pos = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
    float x0 = pos.x + 24 * sc;
    plastic_well(ImGui::GetWindowDrawList(), ImVec2(x0 - 6 * sc, pos.y - 6 * sc),
                 ImVec2(pos.x + avail.x + 6 * sc, pos.y + avail.y + 6 * sc), sc);
    ImGui::SetCursorScreenPos(ImVec2(x0, pos.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * sc, 6 * sc));
    ImGui::BeginChild(id, ImVec2(0, avail.y), ImGuiChildFlags_AlwaysUseWindowPadding, flags);
    ImGui::PopStyleVar();
}

// Goes into active child windows too, because the rows of a list such as ##list register in the
// list's own window.
bool had_nav_items(ImGuiWindow* w) {
    if (w->DC.NavLayersActiveMask & 1) return true;
    for (ImGuiWindow* c : w->DC.ChildWindows)
        if (c->Active && had_nav_items(c)) return true;
    return false;
}

}  // namespace

void opt_begin(const char* id, float sc, bool) {
    start_page_state(id, sc);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    float w = 0.48f * avail.x;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    plastic_well(ImGui::GetWindowDrawList(), ImVec2(pos.x - 6 * sc, pos.y - 6 * sc),
                 ImVec2(pos.x + w + 6 * sc, pos.y + avail.y + 6 * sc), sc);
    ImGui::PushID(id);
    ImGui::BeginChild("##rows", ImVec2(w, avail.y), k_rows_child, 0);
    // SetScrollY acts on the current window, so the request has to wait until the child is open.
    if (g_opt.scroll_top) {
        g_opt.scroll_top = false;
        ImGui::SetScrollY(0);
    }
    push_spacing();
    g_opt.desc_first.clear();
    // The counts of repeated labels restart with the page, so a repeated row gets the same ImGui
    // id in every frame.
    g_opt.ids.clear();
    g_opt.pane = 0;
    g_opt.stick_used = g_opt.pane_focus = false;
}

void opt_end() {
    end_rows_pane();
    open_right_pane("##desc", ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    opt_desc_text();
    opt_stick_scroll();
    ImGui::EndChild();
    ImGui::PopID();
}

void opt_split() {
    end_rows_pane();
    // The left pane's reports are set aside before the right pane's rows write to the same fields;
    // opt_desc_text weighs both sets.
    g_opt.left_hover = g_opt.desc_hover;
    g_opt.left_focus = g_opt.desc_focus;
    g_opt.left_hov_set = g_opt.hov_set;
    g_opt.left_foc_set = g_opt.foc_set;
    g_opt.desc_hover.clear();
    g_opt.desc_focus.clear();
    g_opt.hov_set = g_opt.foc_set = false;
    open_right_pane("##right", 0);
    g_opt.pane = 1;
    push_spacing();
    g_opt.indent = 0;
}

void opt_split_end() {
    ImGui::PopStyleVar();
    opt_stick_scroll();
    ImGui::EndChild();
    ImGui::PopID();
}

void opt_desc_text() {
    // With a list on the page, hover beats focus and, within each, the right pane beats the left.
    // The set flags are tested rather than the texts, so a row without a description shows a blank
    // instead of its predecessor's text.
    if (g_opt.listed) {
        if (g_opt.hov_set)
            g_opt.desc_shown = g_opt.desc_hover;
        else if (g_opt.left_hov_set)
            g_opt.desc_shown = g_opt.left_hover;
        else if (g_opt.foc_set)
            g_opt.desc_shown = g_opt.desc_focus;
        else if (g_opt.left_foc_set)
            g_opt.desc_shown = g_opt.left_focus;
        else if (g_opt.desc_shown == g_opt.desc_first)
            g_opt.desc_shown.clear();
    }
    ImGui::SetWindowFontScale(1.3f);
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(g_opt.desc_shown.c_str());
    ImGui::PopTextWrapPos();
    ImGui::SetWindowFontScale(1.0f);
}

void opt_section(const char* title) {
    if (g_opt.collect) return;
    std::string text = i18n_upper(L(title));
    if (ImGui::GetCursorPosY() > ImGui::GetStyle().WindowPadding.y + 1) ImGui::Dummy(ImVec2(0, 10 * g_opt.scale));
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->section);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

void opt_compact() { g_opt.row_h = OPT_ROW_H_COMPACT; }

int opt_indent(int delta) {
    g_opt.indent = ImMax(0, g_opt.indent + delta);
    return g_opt.indent;
}

// half runs 1 for the left row, 2 for the right one, then back to 0; opt_row advances it.
void opt_pair_next() { g_opt.half = 1; }

// Reads the last item's rectangle, so it must directly follow the parent row. Nested levels share
// the outermost rail. The extra scale unit subtracted from the middle matches the pill, which is
// drawn that much above the row's centre.
void opt_child_begin(bool emphasised) {
    if (g_opt.collect) return;
    if (g_opt.child_depth++ > 0) return;
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    float sc = g_opt.scale;
    g_opt.rail_top = g_opt.rail_end = (mn.y + mx.y) / 2 - sc;
    g_opt.rail_x = mn.x - 4 * sc;
    g_opt.rail_stub = mn.x + 1.5f * sc;
    g_opt.rail_on = emphasised;
}

void opt_child_end() {
    if (g_opt.collect || g_opt.child_depth == 0) return;
    // opt_row moves rail_end down to each child row; if no row came, both ends are equal and
    // nothing is drawn.
    if (--g_opt.child_depth > 0 || g_opt.rail_top >= g_opt.rail_end) return;
    float sc = g_opt.scale;
    const PlasticTheme* th = plastic_theme();
    ImVec4 c = g_opt.rail_on ? th->rim_hot : ImVec4(th->rim.x, th->rim.y, th->rim.z, th->rim.w * 0.5f);
    ImU32 col = ImGui::ColorConvertFloat4ToU32(c);
    float t = ImMax(2 * sc, 1.0f);
    // An odd thickness shifts the lines by half a pixel: scale 1.5 gives t = 3 and o = 0.5, scale
    // 1 gives 2 and 0.
    float o = ((int)std::lround(t)) % 2 ? 0.5f : 0.0f;
    float x = std::floor(g_opt.rail_x) + o, y0 = std::floor(g_opt.rail_top) + o, y1 = std::floor(g_opt.rail_end) + o;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec4 clip = dl->_ClipRectStack.back();
    // The rail lies left of the rows' edge, where the pane's own clip rectangle could hide it, so
    // the clip is widened on that side.
    dl->PushClipRect(ImVec2(clip.x - 6 * sc, clip.y), ImVec2(clip.z, clip.w));
    dl->AddLine(ImVec2(x, y0), ImVec2(x, y1), col, t);
    dl->AddLine(ImVec2(x - t / 2, y0), ImVec2(g_opt.rail_stub, y0), col, t);
    dl->AddLine(ImVec2(x - t / 2, y1), ImVec2(g_opt.rail_stub, y1), col, t);
    dl->PopClipRect();
}

void opt_list_begin() {
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const ImGuiStyle& st = ImGui::GetStyle();
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // Width for measuring descriptions, with the scrollbar's width taken off whether or not it is
    // showing, so the wrapping stays the same when it appears.
    g_opt.desc_w = avail.x - (win->ScrollbarY ? 0 : st.ScrollbarSize);
    g_opt.listed = true;
    float fs = ImGui::GetFontSize(), sc = g_opt.scale;
    // Keeps room under the list for the tallest description of the last frame, at least two lines.
    // With font 20, scale 1, spacing 4 and 600 pixels available, that is 52 + 14 + 8 + 4 = 78, so
    // the list may grow to 522. A very long description can't push the limit below 35% of the
    // height.
    float reserve = ImMax(g_opt.desc_max_last, 2 * 1.3f * fs) + 14 * sc + 2 * st.ItemSpacing.y + 4 * sc;
    float hmax = ImMax(avail.y - reserve, 0.35f * avail.y);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, hmax));
    ImGui::BeginChild("##list", ImVec2(0, 0), ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_NavFlattened);
    g_opt.pane_focus = false;
}

void opt_list_end() {
    if (g_opt.pane_focus) opt_stick_scroll();
    ImGui::EndChild();
    float sc = g_opt.scale;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float aw = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(pos.x + 4 * sc, pos.y + 6 * sc), ImVec2(pos.x + aw - 4 * sc, pos.y + 6 * sc),
                IM_COL32(0, 0, 0, 110), 1.5f * sc);
    ImVec4 rim = plastic_theme()->rim;
    rim.w = 0.45f;
    dl->AddLine(ImVec2(pos.x + 4 * sc, pos.y + 7.5f * sc), ImVec2(pos.x + aw - 4 * sc, pos.y + 7.5f * sc),
                ImGui::ColorConvertFloat4ToU32(rim), 1.2f * sc);
    ImGui::Dummy(ImVec2(0, 14 * sc));
}

// Either pointer may be null. An x of 0 means the last row drew no value, and y is then left from
// an earlier row.
void opt_last_value_pos(float* x, float* y) {
    if (x) *x = g_opt.value_x;
    if (y) *y = g_opt.value_cy;
}

const std::string& opt_desc_shown() { return g_opt.desc_shown; }

// Scrolls a window that holds the focused row or has no rows to navigate. A window with nothing to
// scroll returns before stick_used is set, leaving the stick to the next pane.
void opt_stick_scroll() {
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    float max = ImGui::GetScrollMaxY();
    if (max <= 0 || g_opt.stick_used) return;
    if (!g_opt.pane_focus && had_nav_items(win)) return;
    float v = ImGui::GetKeyData(ImGuiKey_GamepadRStickDown)->AnalogValue -
              ImGui::GetKeyData(ImGuiKey_GamepadRStickUp)->AnalogValue;
    if (std::fabs(v) <= 0.18f) return;
    // Rescales what lies beyond the dead zone to 0..1: v = 0.59 gives t = 0.5 and 8.5 font sizes
    // per second, a full push 28.
    float t = ImMin((std::fabs(v) - 0.18f) / 0.82f, 1.0f);
    float speed = (26 * t * t + 2) * ImGui::GetFontSize() * ImGui::GetIO().DeltaTime;
    ImGui::SetScrollY(win, ImClamp(ImGui::GetScrollY() + (v < 0 ? -speed : speed), 0.0f, max));
    g_opt.stick_used = true;
}
