// The typed option rows over the row engine: toggles, choices, sliders, integers, buttons,
// radios, actions, links and text rows.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>

#include "ui/i18n.h"
#include "ui/i18n_format.h"
#include "ui/opt_internal.h"
#include "ui/plastic.h"
#include "ui/preview.h"
#include "ui/text_entry.h"

namespace {

// A format for one value of the kind reference reads: its translation, else itself, else the
// reference. Formats reach snprintf only through here.
const char* value_format(const char* format, const char* reference) {
    if (!format) return reference;
    const char* t = L(format);
    // A translation whose conversions differ from the reference cannot be printed with this value,
    // so the untranslated format is tried next and the reference is the last resort.
    if (i18n_same_conversions(reference, t)) return t;
    return i18n_same_conversions(reference, format) ? format : reference;
}

// An index outside the list, a null list or a null entry gives an empty string, so callers need no
// null check before filling a row.
const char* name_at(const char* const* names, int count, int i) {
    if (!names || i < 0 || i >= count || !names[i]) return "";
    return names[i];
}

// Activation counts as one step forward. With wrap it runs round the end, so with 4 entries index
// 3 goes to (3 + 1) % 4 = 0, while an arrow step from 3 is clamped and stays at 3. An empty list
// gives 0.
int step_choice(int i, int r, int count, bool wrap) {
    int n = i + (r == OPT_ACTIVATE ? 1 : r);
    if (wrap && r == OPT_ACTIVATE) return count > 0 ? n % count : 0;
    return ImClamp(n, 0, ImMax(count - 1, 0));
}

}  // namespace

bool opt_toggle(const char* label, bool* v, bool def, const char* desc) {
    g_opt.lr_row = true;
    OptRowSpec s{label, *v ? "On" : "Off", *v != def, desc};
    // A step in either direction and an activation all flip the value, so the sign of the result
    // does not matter here.
    if (opt_row(s) == OPT_NONE) return false;
    *v = !*v;
    return true;
}

bool opt_preview(const char* label, int* v, const char* const* names, int count, int def, const char* desc,
                 bool wrap, bool preview) {
    // A stored value outside the list is shown as entry 0 and stepped from there. *v itself is not
    // corrected by drawing: with 4 names and *v = 7, a step of +1 writes 1.
    int i = *v >= 0 && *v < count ? *v : 0;
    // Read before opt_row, because the flag belongs to the next row drawn and may not outlast that
    // call.
    bool disabled = g_opt.next_disabled;
    bool scanning = preview && preview_scanning();
    OptRowSpec s{label, name_at(names, count, i), i != def, desc};
    s.arrows = !preview;
    s.chevron = preview;
    int r = opt_row(s);
    // During a scan the result of the drawn row is dropped, and preview_row decides both the new
    // value and what the caller is told.
    if (scanning) return preview_row(label, v, names, count, def, desc, wrap, disabled);
    if (preview) {
        // The row just drawn is the last in the list, hence size - 1. The index is passed only
        // when that row has the navigation focus; otherwise -1 is passed.
        if (r == OPT_ACTIVATE && !g_opt.collect)
            preview_open(label, opt_item_nav_focused() ? (int)g_opt.rows.size() - 1 : -1);
        return false;
    }
    if (r == OPT_NONE) return false;
    int n = step_choice(i, r, count, wrap);
    // A step clamped at either end leaves the index alone and is reported as no change.
    if (n == i) return false;
    *v = n;
    return true;
}

bool opt_choice(const char* label, int* v, const char* const* names, int count, int def, const char* desc,
                bool wrap) {
    return opt_preview(label, v, names, count, def, desc, wrap, false);
}

bool opt_slider(const char* label, float* v, float min, float max, float step, float def, const char* format,
                const char* desc) {
    char text[64];
    // The format is checked against "%g", so it reads exactly one floating-point value, which is
    // what the cast passes.
    snprintf(text, sizeof text, value_format(format, "%g"), (double)*v);
    g_opt.value_shown = true;
    // Floats are compared with a tolerance of 1% of a step: with a step of 0.05, a difference of
    // up to 0.0005 still counts as the default and leaves the row unmarked.
    OptRowSpec s{label, text, std::fabs(*v - def) > 0.01f * step, desc};
    s.arrows = true;
    int r = opt_row(s);
    if (r == OPT_NONE) return false;
    // The value is first snapped to a multiple of step, so an odd stored value joins the grid:
    // 0.47 with a step of 0.1 becomes 0.5, then 0.6 or 0.4. The grid starts at 0, not at min, and
    // step must not be 0.
    float base = std::round(*v / step) * step;
    float n = r == OPT_ACTIVATE ? base + step : base + r * step;
    // Activation past max starts again at min. The tolerance keeps rounding error from wrapping
    // too early: a sum of 1.0000001 with max 1 stays and is clamped to 1 below.
    if (r == OPT_ACTIVATE && n > max + 0.01f * step) n = min;
    *v = n < min ? min : ImMin(n, max);
    return true;
}

bool opt_int(const char* label, int* v, int min, int max, int step, int def, const char* format, const char* desc,
             const char* at_min) {
    char text[96];
    if (*v == min && at_min)
        snprintf(text, sizeof text, "%s", L(at_min));
    else
        snprintf(text, sizeof text, value_format(format, "%d"), *v);
    g_opt.value_shown = true;
    OptRowSpec s{label, text, *v != def, desc};
    s.arrows = true;
    int r = opt_row(s);
    if (r == OPT_NONE) return false;
    // Wider than int, so that adding a step near the limits of int cannot overflow before the
    // range check.
    long long n;
    if (r == OPT_ACTIVATE) {
        n = (long long)*v + step;
        if (n > max) n = min;
    } else {
        // A held step moves ten times as far when the range is longer than 40 steps. For 0 to 100,
        // a step of 1 becomes 10 (100 > 40), but a step of 5 stays 5 (100 is not above 200).
        long long k = g_opt.held && (long long)max - min > 40LL * step ? 10 : 1;
        n = ImClamp((long long)*v + r * step * k, (long long)min, (long long)max);
    }
    if (n == *v) return false;
    *v = (int)n;
    return true;
}

bool opt_button(const char* label, const char* desc) {
    g_opt.row_button = true;
    // A left or right step on a button row is ignored; the caller hears of activation alone.
    return opt_row({label, "", false, desc}) == OPT_ACTIVATE;
}

// Draws over the last submitted item, using its rectangle and hover state, so it has to follow
// opt_row with no other item between them.
static void draw_ring(bool selected, bool disabled) {
    const PlasticTheme* t = plastic_theme();
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    float fs = ImGui::GetFontSize(), sc = g_opt.scale, r = 0.32f * fs;
    bool hot = ImGui::IsItemHovered() || opt_item_nav_focused();
    ImVec2 c(mx.x - 16 * sc - r, (mn.y + mx.y) / 2);
    ImU32 ring = disabled ? t->text_disabled : hot ? t->text_on_hot : t->arrow;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircle(c, r, ring, 0, 2.2f * sc);
    if (selected) dl->AddCircleFilled(c, 0.55f * r, hot ? t->text_on_hot : ImGui::ColorConvertFloat4ToU32(t->row_hot));
}

bool opt_radio(const char* label, bool selected, const char* desc) {
    bool disabled = g_opt.next_disabled;
    int r = opt_row({label, "", false, desc});
    // A collected row is not drawn, so there would be no item of its own to put the ring on.
    if (!g_opt.collect) draw_ring(selected, disabled);
    // Activating the entry that is already selected reports nothing, so callers see true just for
    // a real change.
    return r == OPT_ACTIVATE && !selected;
}

bool opt_action(const char* label, const char* value, const char* desc, bool caps, bool marked) {
    const char* v = value ? value : "";
    if (!*v && caps) g_opt.row_button = true;
    OptRowSpec s{label, v, marked, desc};
    s.caps = caps;
    return opt_row(s) == OPT_ACTIVATE;
}

bool opt_link(const char* label, const char* value, const char* desc) {
    OptRowSpec s{label, value ? value : "", false, desc};
    s.chevron = true;
    return opt_row(s) == OPT_ACTIVATE;
}

static bool text_edit(const char* label, char* buf, size_t size, const char* placeholder, const char* desc) {
    ImGui::PushID(label);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Focus is requested again on each of the first frames, because ImGui activates the field
    // later than the request. The counter also holds off the closing test below: it goes 2, 1, 0,
    // so the first editing frame cannot end the edit.
    if (g_opt.text_focus_frames > 0) {
        ImGui::SetKeyboardFocusHere();
        g_opt.text_focus_frames--;
    }
    bool confirmed = ui_input_text("##text", buf, size, ImGuiInputTextFlags_EnterReturnsTrue, L(placeholder), L(label));
    // This field replaces the option row, so it has to hand its own description to the pane.
    if (ImGui::IsItemFocused()) {
        const char* d = L(desc);
        g_opt.desc_focus = d ? d : "";
    }
    // Editing ends on confirm, on cancel, or once the field is no longer active. The on-screen
    // keyboard is exempt from that last case, since its modal takes the activity away from the
    // field while the text is still being edited.
    if (confirmed || ui_input_text_cancelled() ||
        (g_opt.text_focus_frames == 0 && !ImGui::IsItemActive() && !osk_is_open()))
        g_opt.text_editing = 0;
    ImGui::PopID();
    return confirmed;
}

bool opt_text(const char* label, char* buf, size_t size, const char* placeholder, const char* desc) {
    ImGuiID id = ImGui::GetID(label);
    // While rows are collected, the field being edited is listed like an ordinary row instead of
    // being drawn as an input.
    if (id == g_opt.text_editing && !g_opt.collect) return text_edit(label, buf, size, placeholder, desc);
    g_opt.value_shown = true;
    const char* v = buf && *buf ? buf : placeholder ? L(placeholder) : "";
    // Activation merely arms the editor, which takes the place of the row from the next frame on.
    // True is returned later, by text_edit, when the text is confirmed.
    if (opt_row({label, v, false, desc}) == OPT_ACTIVATE) {
        g_opt.text_editing = id;
        g_opt.text_focus_frames = 2;
    }
    return false;
}

bool opt_text_editing(const char* label) {
    return g_opt.text_editing != 0 && ImGui::GetID(label) == g_opt.text_editing;
}
