// The live preview's logic: the row's report during the scan pass, the keys and clicks, the
// "Save changes?" question and the end of a preview.
#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

#include "plat/log.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/preview_internal.h"

// Runs one option's preview as a small state machine held in g_pv. preview_draw reads the input,
// turns it into a pending step or jump, then re-runs the option's page off screen; when the page
// reaches the previewed row, preview_row applies the pending change to the real value and reports
// its text and limits back. The strip is drawn last, from that fresh report, and leaves the hit
// rectangles that the next frame's click is tested against. Input must therefore come before the
// scan, and the scan before the strip.
PreviewState g_pv;
PreviewRect g_pv_hits[PREVIEW_HITS];

namespace {

std::vector<OptLine> g_sink;  // the scan's collected rows (not used further)
bool g_confirm_shown = false;  // the screenshot hook has asked its question in this process

// Screenshot hook: the first time a previewed row is found, one step right and the question.
void confirm_hook() {
    // Runs after the scan, so the question shows in this frame's strip while the step waits for
    // the next scan.
    static int s_on = -1;
    if (g_confirm_shown || !g_pv.seen || !rt_env_set_flag(&s_on, "YQVUZURA_PREVIEW_CONFIRM")) return;
    g_confirm_shown = true;
    g_pv.step = 1;
    g_pv.asking = true;
    g_pv.choice = 0;
}

struct PreviewInput {
    bool left, right, confirm, back;
    int hit;
};

bool pressed_any(std::initializer_list<ImGuiKey> keys, bool repeat, ImGuiID owner) {
    for (ImGuiKey k : keys)
        if (ImGui::IsKeyPressed(k, repeat ? ImGuiInputFlags_Repeat : ImGuiInputFlags_None, owner)) return true;
    return false;
}

// Left and right repeat while held; confirm and back do not, so a held Back that opens the
// question does not go on to answer it.
PreviewInput read_input() {
    ImGuiID owner = ImGui::GetID("##preview_lr");
    // Claimed anew in each frame because ImGui drops a key's owner after release. While the claim
    // holds, code that asks as another owner does not see these presses.
    for (ImGuiKey k : {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight, ImGuiKey_LeftArrow, ImGuiKey_RightArrow})
        ImGui::SetKeyOwner(k, owner);
    PreviewInput in;
    in.left = pressed_any({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true, owner);
    in.right = pressed_any({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true, owner);
    in.confirm = pressed_any({ImGuiKey_GamepadFaceDown, ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space}, false,
                             ImGuiKeyOwner_Any);
    in.back = pressed_any({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false, ImGuiKeyOwner_Any);
    // The rectangles are those of the last strip drawn; before the first one they are empty and
    // nothing can be hit.
    in.hit = ImGui::IsMouseClicked(ImGuiMouseButton_Left) ? preview_hit_at(ImGui::GetIO().MousePos) : -1;
    return in;
}

// True when the preview ends.
bool decide_normal(const PreviewInput& in) {
    // A disabled option ignores steps and reset but can still be left.
    if (!g_pv.disabled) {
        if (in.left || in.hit == PREVIEW_LEFT)
            g_pv.step = -1;
        else if (in.right || in.hit == PREVIEW_RIGHT)
            g_pv.step = 1;
        if (in.hit == PREVIEW_RESET && g_pv.current != g_pv.def) g_pv.jump = g_pv.def;
    }
    if (in.confirm || in.hit == PREVIEW_APPLY) return true;
    if (in.back || in.hit == PREVIEW_RETURN) {
        // Nothing to save when the value is back where it started, even if it was changed in
        // between.
        if (g_pv.current == g_pv.initial) return true;
        g_pv.asking = true;
        g_pv.choice = 0;
    }
    return false;
}

// With two answers, left and right both just flip the choice. A click outranks confirm, and
// confirm outranks back, which counts as No.
bool decide_question(const PreviewInput& in) {
    if (in.left || in.right) g_pv.choice ^= 1;
    int answer = -1;
    if (in.hit == PREVIEW_YES || in.hit == PREVIEW_NO)
        answer = in.hit == PREVIEW_YES ? 0 : 1;
    else if (in.confirm)
        answer = g_pv.choice;
    else if (in.back)
        answer = 1;
    if (answer < 0) return false;
    g_pv.choice = answer;
    // The changes are already in the option's value, so Yes needs no work and No must jump back.
    // The scan that follows in the same frame carries out the jump.
    if (answer == 1) g_pv.jump = g_pv.initial;
    return true;
}

void scan(const std::function<void()>& page) {
    ImGuiIO& io = ImGui::GetIO();
    // Far off screen, yet sized like a real page so that its layout can run normally.
    ImGui::SetNextWindowPos(ImVec2(-20000, -20000));
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.8f, io.DisplaySize.y * 0.8f));
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                         ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin("##preview_scan", nullptr, f);
    g_pv.scanning = true;
    // Cleared before the page runs; if no row sets it again, the preview ends.
    g_pv.seen = false;
    g_sink.clear();
    opt_collect_begin(&g_sink);
    page();
    opt_collect_end();
    g_pv.scanning = false;
    ImGui::End();
}

}  // namespace

int preview_hit_at(ImVec2 p) {
    int hit = -1;
    for (int i = 0; i < PREVIEW_HITS; i++) {
        const PreviewRect& r = g_pv_hits[i];
        // The width test skips rectangles that were not drawn. Right and bottom edges are
        // exclusive, so touching rectangles do not both match.
        if (r.x1 > r.x0 && p.x >= r.x0 && p.x < r.x1 && p.y >= r.y0 && p.y < r.y1) hit = i;
    }
    return hit;
}

// Starts from a fresh record: initial is -1 until the first scan finds the row, and rectangles of
// an earlier preview cannot catch a click.
void preview_open(const char* label, int row) {
    g_pv = PreviewState();
    g_pv.active = true;
    g_pv.label = label ? label : "";
    g_pv.row = row;
    for (PreviewRect& r : g_pv_hits) r = PreviewRect();
}

void preview_reset() { g_pv.active = false; }
bool preview_active() { return g_pv.active; }
// The pointer belongs to g_pv and holds until the next preview_open.
const char* preview_label() { return g_pv.active ? g_pv.label.c_str() : ""; }
bool preview_scanning() { return g_pv.scanning; }
bool preview_asking() { return g_pv.active && g_pv.asking; }

// Must be called before the row it describes: the next preview_row takes the notes.
void preview_text(const char* note, const char* value_note) {
    if (!g_pv.scanning) return;
    g_pv.note = note ? note : "";
    g_pv.value_note = value_note ? value_note : "";
}

bool preview_row(const char* label, int* value, const char* const* names, int count, int def, const char* desc,
                 bool wrap, bool disabled) {
    std::string note, value_note;
    // Taken out before the label is compared, so that a note meant for another row does not carry
    // over to the previewed one.
    note.swap(g_pv.note);
    value_note.swap(g_pv.value_note);
    if (!g_pv.active || !label || g_pv.label != label || count < 1) return false;
    g_pv.seen = true;
    // A value out of range is treated as 0, but is not written back unless a change follows.
    int cur = *value >= 0 && *value < count ? *value : 0;
    if (g_pv.initial == -1) g_pv.initial = cur;
    bool changed = false;
    if (disabled) {
        // Pending changes are dropped, or they would take effect once the option is enabled again.
        g_pv.step = 0;
        g_pv.jump = -1;
    } else if (g_pv.jump >= 0 || g_pv.step) {
        // A jump outranks a step, and one past the end leaves the value alone. The second modulo
        // handles negatives: with 5 values, stepping left from 0 gives -1, then 4. Without wrap
        // the value stays at 0 and no change is reported.
        int target = g_pv.jump >= 0 ? (g_pv.jump < count ? g_pv.jump : cur)
                     : wrap           ? ((cur + g_pv.step) % count + count) % count
                                      : ImClamp(cur + g_pv.step, 0, count - 1);
        g_pv.step = 0;
        g_pv.jump = -1;
        if (target != cur) {
            *value = cur = target;
            changed = true;
        }
    }
    g_pv.current = cur;
    g_pv.count = count;
    g_pv.def = def;
    g_pv.wrap = wrap;
    g_pv.disabled = disabled;
    g_pv.value_text = L_line(names && names[cur] ? names[cur] : "");
    // The note was written before the change and describes the old value, so it is left out until
    // the next scan.
    if (!value_note.empty() && !changed) g_pv.value_text += " (" + value_note + ")";
    const char* d = !note.empty() ? L(note.c_str()) : L(desc);
    g_pv.desc = d ? d : "";
    return changed;
}

bool preview_draw(float scale, ImFont* font, ImFont* big, const std::function<void()>& page) {
    if (!g_pv.active) return false;
    PreviewInput in = read_input();
    bool ended = g_pv.asking ? decide_question(in) : decide_normal(in);
    // Runs even when the preview is ending, since the last jump or step is applied in here.
    scan(page);
    confirm_hook();
    if (ended || !g_pv.seen) {
        g_pv.active = false;
        g_pv.asking = false;
        if (g_pv.row >= 0) opt_focus_row(g_pv.row);
        return true;
    }
    preview_strip(scale, font, big);
    return false;
}

bool preview_hit_rect(int which, ImVec2* min, ImVec2* max) {
    // An undrawn rectangle has no width and gives false; min and max are then left untouched.
    if (which < 0 || which >= PREVIEW_HITS || g_pv_hits[which].x1 <= g_pv_hits[which].x0) return false;
    if (min) *min = ImVec2(g_pv_hits[which].x0, g_pv_hits[which].y0);
    if (max) *max = ImVec2(g_pv_hits[which].x1, g_pv_hits[which].y1);
    return true;
}
