// The on-screen keyboard: a modal key grid over a copy of a field's text, written back on OK.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>

#include "ui/context_watch.h"
#include "ui/i18n.h"
#include "ui/osk_internal.h"
#include "ui/plastic.h"
#include "ui/text_entry.h"

OskState g_osk;
// Set by osk_cancel and consumed by osk_draw through an exchange, so one request cancels once. It
// is atomic because it may be raised away from the drawing thread.
std::atomic<bool> g_osk_cancel_req{false};

namespace {

const char* const k_upper_rows[4] = {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ-.'!", "0123456789"};
const char* const k_lower_rows[4] = {"abcdefghij", "klmnopqrst", "uvwxyz-.'!", "0123456789"};

// Kept between frames, and set again by osk_keys on the first frame of a new keyboard.
bool g_upper = true;
constexpr ImGuiID k_hook_owner = 0x6F736B20;  // "osk ": this module's context hooks

// A context that goes with the keyboard open takes the keyboard with it, unconfirmed: its field's
// buffer may go with it.
void forget_context(ImGuiContext* ctx, ImGuiContextHook*) {
    // A context other than the one the keyboard was opened in can go without disturbing it.
    if (g_osk.ctx != ctx) return;
    g_osk.state = OSK_CLOSED;
    g_osk.target_buf = nullptr;
    g_osk.result_code = 0;
    g_osk.ctx = nullptr;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void append(char* text, size_t max_len, char c) {
    size_t n = strlen(text);
    // max_len leaves out the terminator, so the buffer needs max_len + 1 bytes. A character that
    // does not fit is dropped.
    if (n >= max_len) return;
    text[n] = c;
    text[n + 1] = 0;
}

// in_popup must be true only between the begin and end of the modal, because CloseCurrentPopup
// acts on the popup being built. The field's buffer is written on confirm alone; any other code
// leaves it untouched.
void close_keyboard(int code, bool in_popup) {
    if (in_popup) ImGui::CloseCurrentPopup();
    if (code == OSK_CONFIRMED && g_osk.target_buf) {
        osk_copy_text(g_osk.target_buf, g_osk.target_size, g_osk.text);
        if (g_osk.target_flags & ImGuiInputTextFlags_CharsUppercase) osk_upper_ascii(g_osk.target_buf);
    }
    // The outcome stays in the record under the field's id with the frame number, since the
    // keyboard closes outside the call that opened it.
    g_osk.result_id = g_osk.target_id;
    g_osk.result_code = code;
    g_osk.result_frame = ImGui::GetFrameCount();
    g_osk.state = OSK_CLOSED;
    g_osk.target_buf = nullptr;
    // The flag is put back only if osk_draw took it away, so a context without keyboard navigation
    // does not gain it.
    if (g_osk.nav_keyboard_was_on) ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    g_osk.nav_keyboard_was_on = false;
}

// The characters typed on a keyboard and the delete keys.
void typed_keys(char* text, size_t max_len, ImGuiID owner) {
    ImGuiIO& io = ImGui::GetIO();
    for (ImWchar c : io.InputQueueCharacters)
        if (c >= 32 && c <= 126) append(text, max_len, (char)c);
    // Emptying the queue keeps a widget drawn later in the frame from receiving the same
    // characters.
    io.InputQueueCharacters.resize(0);
    // The pad's back button is tested with the owner id that osk_keys claimed it under; a held key
    // or button repeats the deletion.
    if (ImGui::IsKeyPressed(ImGuiKey_Backspace, true) ||
        ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, ImGuiInputFlags_Repeat, owner))
        osk_delete_last(text);
}

int result_keys() {
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false)) return OSK_CONFIRMED;
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) return OSK_CANCELLED;
    if (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false))
        return OSK_CONFIRMED;
    return OSK_EDITING;
}

float key_size(float scale, bool compact) {
    float k = 70 * scale;
    if (!compact) return k;
    const ImGuiStyle& st = ImGui::GetStyle();
    // Five rows of keys (four of characters and the bottom one) with four gaps must fit in 62% of
    // the display height. With a height of 1000 and a spacing of 5 that is (620 - 20) / 5 = 120.
    // Keys may grow past the normal size to fill the width, but never past this.
    float by_h = (0.62f * ImGui::GetIO().DisplaySize.y - 4 * st.ItemSpacing.y) / 5;
    float by_w = (ImGui::GetContentRegionAvail().x - 9 * st.ItemSpacing.x) / 10;
    return ImMin(by_h, ImMax(by_w, k));
}

void key_grid(char* text, size_t max_len, float k, bool focus_first) {
    const char* const* rows = g_upper ? k_upper_rows : k_lower_rows;
    for (int r = 0; r < 4; r++) {
        for (int i = 0; rows[r][i]; i++) {
            if (i) ImGui::SameLine();
            char label[2] = {rows[r][i], 0};
            if (ImGui::Button(label, ImVec2(k, k))) append(text, max_len, rows[r][i]);
            // FocusItem acts on the item just submitted, so this has to come right after the first
            // button. The cursor is made visible so that a pad user sees where typing starts.
            if (focus_first && r == 0 && i == 0) {
                ImGui::FocusItem();
                ImGui::SetNavCursorVisible(true);
            }
        }
    }
}

int bottom_row(char* text, size_t max_len, float k, bool compact) {
    // Two keys and the gap between them, so a wide button lines up with two columns of the grid.
    float sp = ImGui::GetStyle().ItemSpacing.x, wide = 2 * k + sp;
    int r = OSK_EDITING;
    if (ImGui::Button(g_upper ? "abc" : "ABC", ImVec2(wide, k))) g_upper = !g_upper;
    ImGui::SameLine();
    // The space key does nothing while the text is empty, so it cannot produce a leading space.
    if (ImGui::Button(compact ? "Space" : L("Space"), ImVec2(compact ? wide : 3 * k, k)) && text[0])
        append(text, max_len, ' ');
    ImGui::SameLine();
    if (ImGui::Button(compact ? "Delete" : L("Delete"), ImVec2(wide, k))) osk_delete_last(text);
    ImGui::SameLine();
    if (ImGui::Button(compact ? "Cancel" : L("Cancel"), ImVec2(wide, k))) r = OSK_CANCELLED;
    ImGui::SameLine();
    if (compact) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.80f, 0.60f, 0.15f, 0.85f));
    if (ImGui::Button(compact ? "OK" : L("OK"), ImVec2(wide, k))) r = OSK_CONFIRMED;
    if (compact) ImGui::PopStyleColor();
    return r;
}

void hint_line(const char* text, size_t max_len, bool compact) {
    char line[256];
    // The length shown is in bytes, the same unit as the limit.
    osk_hint(line, sizeof line, (int)strlen(text), (int)max_len, compact);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(line);
    ImGui::PopStyleColor();
}

}  // namespace

void osk_hint(char* out, size_t size, int len, int max, bool compact) {
    if (compact && !ui_typing_by_pad())
        snprintf(out, size, L("Tap the letters, then OK      (%d / %d)"), len, max);
    else
        snprintf(out, size, L("%s  type      %s  delete      %s  OK      (%d / %d)"), ui_pad_confirm_label(),
                 ui_pad_back_label(), ui_pad_start_label(), len, max);
}

void osk_upper_ascii(char* text) {
    // Bytes of multi-byte UTF-8 characters lie above the ASCII range and pass through unchanged.
    for (char* p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
}

void osk_copy_text(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    // Steps back to the start of the character that was cut. With size 4 and "abé" (four bytes), n
    // starts at 3 on the second byte of é, moves to 2 on its lead byte and stops, leaving "ab".
    if (src && src[n] != 0)  // cut short: do not end inside a character
        while (n > 0 && is_continuation((unsigned char)src[n])) n--;
    // memmove, so source and destination may overlap.
    if (n) memmove(dst, src, n);
    dst[n] = 0;
}

void osk_delete_last(char* text) {
    size_t n = strlen(text), end = n;
    while (end > 0 && is_continuation((unsigned char)text[end - 1])) end--;
    // The loop above has skipped the continuation bytes. If there were none, one plain byte goes;
    // if a lead byte stands before them, it goes too, so é (C3 A9) disappears whole. Continuation
    // bytes without a lead are removed alone, and an empty text stays empty.
    if (end == n || (end > 0 && (unsigned char)text[end - 1] >= 0xC0)) end = end > 0 ? end - 1 : 0;
    text[end] = 0;
}

int osk_keys(char* text, size_t capacity, int max_len, bool first_frame, float scale, ImFont* font,
             bool start_upper, bool compact) {
    if (!text || capacity == 0) return OSK_CANCELLED;
    if (first_frame) g_upper = start_upper;
    ImGuiID owner = ImGui::GetID("##osk_keys");
    // Claiming the back button keeps ImGui's own navigation from taking it as cancel while it
    // serves as delete here. It must happen before typed_keys reads the button.
    ImGui::SetKeyOwner(ImGuiKey_GamepadFaceRight, owner);
    // The limit is in bytes without the terminator: a capacity of 128 with max_len 12 gives 12,
    // while max_len 0 or 200 gives 127.
    size_t max = max_len > 0 && (size_t)max_len < capacity ? (size_t)max_len : capacity - 1;
    typed_keys(text, max, owner);
    int r = result_keys();

    if (font) ImGui::PushFont(font, 0);
    ImGui::PushTextWrapPos(0);
    // The trailing underscore stands in for a caret. The text is passed as an argument, so a
    // percent sign in it is printed as it is.
    ImGui::Text("%s_", text);
    ImGui::PopTextWrapPos();
    if (font) ImGui::PopFont();

    float k = key_size(scale, compact);
    // In the compact layout the first key is focused only when the pad is typing.
    key_grid(text, max, k, first_frame && (!compact || ui_typing_by_pad()));
    int b = bottom_row(text, max, k, compact);
    // Keys and buttons can both give a result in one frame; a confirm from either wins over a
    // cancel.
    if (b) r = r == OSK_CONFIRMED || b == OSK_CONFIRMED ? OSK_CONFIRMED : OSK_CANCELLED;
    hint_line(text, max, compact);
    return r;
}

// buf is kept by pointer until the keyboard closes, so it has to stay valid that long. Edits go to
// the copy in g_osk.text, and the context is watched so that the pointer is dropped if the context
// goes first.
void osk_open(ImGuiID id, char* buf, size_t size, ImGuiInputTextFlags flags, const char* title) {
    g_osk.state = OSK_OPEN;
    g_osk.first_frame = true;
    g_osk.result_code = 0;
    g_osk.target_id = id;
    g_osk.target_buf = buf;
    g_osk.target_size = size;
    g_osk.target_flags = flags;
    g_osk.ctx = ImGui::GetCurrentContext();
    ui_watch_context(g_osk.ctx, k_hook_owner, forget_context);
    osk_copy_text(g_osk.text, OSK_TEXT, buf);
    osk_copy_text(g_osk.title, OSK_TITLE, title);
}

bool osk_is_open() { return g_osk.state == OSK_OPEN; }

void osk_cancel() { g_osk_cancel_req.exchange(true); }

void osk_draw(ImFont* font, float scale) {
    if (g_osk.state != OSK_OPEN) return;
    bool cancel = g_osk_cancel_req.exchange(false);
    if (g_osk.ctx != ImGui::GetCurrentContext()) {  // opened by the other interface
        // Clearing the target first keeps close_keyboard from touching the field's buffer from a
        // different context.
        g_osk.target_buf = nullptr;
        g_osk.nav_keyboard_was_on = false;  // that context's flag, not this one's
        close_keyboard(OSK_CANCELLED, false);
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    if (!ImGui::IsPopupOpen("##osk")) {
        ImGui::OpenPopup("##osk");
        // With keyboard navigation on, Space or Enter would press the focused key as well as
        // acting as typed input. The flag is taken away once, when the popup opens, and remembered
        // for closing.
        if (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) {
            io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
            g_osk.nav_keyboard_was_on = true;
        }
    }
    // The modal contains no ImGui text field that would ask the platform for character input, so
    // it asks for it itself in each frame it is drawn.
    GImGui->PlatformImeData.WantTextInput = true;
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(ImMin(0.9f * io.DisplaySize.x, 1100 * scale), 0));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    // False means that the popup was closed some other way, which counts as a cancel. EndPopup
    // must not be called in this case.
    if (!ImGui::BeginPopupModal("##osk", nullptr, flags)) {
        close_keyboard(OSK_CANCELLED, false);
        return;
    }
    if (font) ImGui::PushFont(font, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextUnformatted(g_osk.title);
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
    // A requested cancel skips the keys for this frame, so nothing typed at the same moment can
    // confirm. Otherwise the limit is the smaller buffer less its terminator: 31 for a field of 32
    // bytes, 127 for one of 200.
    int r = cancel ? OSK_CANCELLED
                   : osk_keys(g_osk.text, OSK_TEXT, (int)ImMin(g_osk.target_size, OSK_TEXT) - 1, g_osk.first_frame,
                              scale, font, true, false);
    g_osk.first_frame = false;
    if (r != OSK_EDITING) close_keyboard(r, true);
    ImGui::EndPopup();
}
