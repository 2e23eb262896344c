// SEAM: the option rows and text entry are built elsewhere (ui/). These weak stand-ins draw plain
// Dear ImGui rows so that the launcher's pages work meanwhile.
#include <imgui.h>

#include "launcher/seams_launcher.h"

// Stands in for the option rows with weak functions over plain Dear ImGui widgets. opt_begin and
// opt_end must be paired, since they push and pop an ID. opt_disable_next and opt_action share a
// flag that affects one row.
#define WEAK __attribute__((weak))

namespace {
bool g_next_disabled;
ImVec2 g_last_value;
}  // namespace

WEAK void opt_begin(const char* page_id, float, bool) { ImGui::PushID(page_id); }
WEAK void opt_end() { ImGui::PopID(); }
WEAK void opt_split() {}
WEAK void opt_split_end() {}
WEAK void opt_desc_text() {}
WEAK void opt_section(const char* title) { ImGui::SeparatorText(title); }
WEAK void opt_last_value_pos(float* x, float* y) { *x = g_last_value.x, *y = g_last_value.y; }
WEAK void opt_disable_next() { g_next_disabled = true; }
WEAK bool opt_action(const char* label, const char* value, const char* desc, bool, bool) {
    bool off = g_next_disabled;
    // Cleared at once so that only this row is disabled.
    g_next_disabled = false;
    ImGui::BeginDisabled(off);
    bool hit = ImGui::Selectable(label);
    // The value column starts at 60% of the width: 240 pixels in for a 400-pixel row.
    ImGui::SameLine(ImGui::GetContentRegionAvail().x * 0.6f);
    // Stores the value's left edge at mid-text height for opt_last_value_pos.
    g_last_value = ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + ImGui::GetFontSize() / 2);
    ImGui::TextUnformatted(value ? value : "");
    if (desc && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", desc);
    ImGui::EndDisabled();
    return hit && !off;
}
WEAK void opt_frame_reset() {}
WEAK ImGuiKey ui_pad_key(uint32_t, uint8_t, bool) { return ImGuiKey_None; }
WEAK void ui_pad_release_all(ImGuiIO&) {}
WEAK bool ui_text_busy() { return false; }
WEAK bool osk_is_open() { return false; }
WEAK void osk_draw(ImFont*, float) {}
WEAK bool preview_active() { return false; }
WEAK void preview_safe_area(float, float, float, float) {}
