// The text field that opens the on-screen keyboard when the pad activates it, and the queries of
// whether text is being typed.
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/i18n.h"
#include "ui/osk_internal.h"
#include "ui/text_entry.h"

namespace {

// Holds the outcome of the latest ui_input_text call only, so ui_input_text_cancelled has to be
// asked before the next field is drawn.
bool g_cancelled_now = false;
std::atomic<bool> g_typing_pad{false};

// No system keyboard or SDL text input for a field the on-screen keyboard edits.
void drop_text_request() {
    GImGui->PlatformImeData.WantTextInput = false;
    GImGui->PlatformImeData.WantVisible = false;
}

// Must run right after the field is submitted, since IsItemActivated refers to the last item.
bool activated_from_pad(ImGuiID id) {
    ImGuiContext& g = *GImGui;
    bool by_nav = g.NavActivateId == id;
    bool activated = ImGui::IsItemActivated() && g.ActiveIdSource != ImGuiInputSource_Mouse;
    return (by_nav || activated) && g.NavInputSource == ImGuiInputSource_Gamepad;
}

// A null or empty title falls back to the hint, and a null or empty hint to the translated
// default.
const char* title_of(const char* hint, const char* title) {
    return title && *title ? title : hint && *hint ? hint : L("Enter text");
}

}  // namespace

bool ui_input_text(const char* label, char* buf, size_t size, ImGuiInputTextFlags flags, const char* hint,
                   const char* title) {
    g_cancelled_now = false;
    bool r = hint ? ImGui::InputTextWithHint(label, hint, buf, size, flags) : ImGui::InputText(label, buf, size, flags);
    ImGuiID id = ImGui::GetItemID();
    // Only the field that owns the result takes it, in the frame it was set or the next: one from
    // frame 100 is taken in 100 or 101, not in 102. Clearing it delivers it once.
    if (g_osk.result_code && g_osk.result_id == id && ImGui::GetFrameCount() - g_osk.result_frame <= 1) {
        if (g_osk.result_code == OSK_CONFIRMED)
            r = true;
        else
            g_cancelled_now = true;
        g_osk.result_code = 0;
        g_osk.result_id = 0;
    }
    // Read before ClearActiveID below, which would make IsItemActivated false.
    bool from_pad = activated_from_pad(id);
    if (g_osk.state == OSK_OPEN && g_osk.target_id == id && ImGui::GetActiveID() == id) {
        ImGui::ClearActiveID();
        drop_text_request();
    }
    if (g_osk.state == OSK_CLOSED && !(flags & ImGuiInputTextFlags_ReadOnly) && from_pad) {
        if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
        drop_text_request();
        osk_open(id, buf, size, flags, title_of(hint, title));
        // Editing has only begun; a later call with the same id reports the confirmation.
        return false;
    }
    return r;
}

bool ui_input_text_cancelled() { return g_cancelled_now; }

// The context check comes before GetIO and GImGui, which need a context.
bool ui_text_busy() {
    if (g_osk.state == OSK_OPEN) return true;
    if (!ImGui::GetCurrentContext()) return false;
    return ImGui::GetIO().WantTextInput || GImGui->PlatformImeData.WantTextInput;
}

bool ui_text_typed_into() {
    if (!ImGui::GetCurrentContext()) return false;
    return ImGui::GetIO().WantTextInput && g_osk.state == OSK_CLOSED;
}

void ui_typing_pad(bool on) { g_typing_pad.exchange(on); }
bool ui_typing_by_pad() { return g_typing_pad.load(); }
void ui_text_inline(bool) {}
bool ui_text_field_rect(ImVec2*, ImVec2*) { return false; }
