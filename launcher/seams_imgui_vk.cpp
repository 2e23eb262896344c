// SEAM: the Dear ImGui Vulkan back end, its glue and the plastic look are built elsewhere
// (gpu/imgui/, ui/). These weak stand-ins draw nothing: the launcher runs its frames on the clear
// colour meanwhile.
#include <imgui.h>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "ui/plastic.h"

#define WEAK __attribute__((weak))

WEAK bool vk_imgui_backend_init() {
    // Texture requests are taken (and dropped), so that Dear ImGui builds its atlas itself.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    return true;
}
WEAK void vk_imgui_fonts_rebuild() {}
WEAK void vk_imgui_backend_shutdown() { ImGui::GetIO().BackendFlags &= ~ImGuiBackendFlags_RendererHasTextures; }
WEAK ImTextureID vk_imgui_texture_rgba(const void*, int, int) { return 0; }
WEAK void vk_imgui_texture_free(ImTextureID) {}
WEAK void vk_imgui_render(ImDrawData* dd, VkCommandBuffer) {
    // The requests are marked done so that Dear ImGui does not ask again every frame.
    if (dd && dd->Textures)
        for (ImTextureData* t : *dd->Textures) {
            if (t->Status == ImTextureStatus_WantCreate) t->SetTexID((ImTextureID)1), t->SetStatus(ImTextureStatus_OK);
            else if (t->Status == ImTextureStatus_WantUpdates) t->SetStatus(ImTextureStatus_OK);
            else if (t->Status == ImTextureStatus_WantDestroy) t->SetTexID(ImTextureID_Invalid), t->SetStatus(ImTextureStatus_Destroyed);
        }
}
WEAK void plastic_frame_begin_vk(VkImageView, const float*, float, float, ImVec2, float) {}

namespace {
const PlasticTheme k_theme = {
    {0.10f, 0.11f, 0.13f, 0.96f}, {0.12f, 0.13f, 0.15f, 1}, {0.06f, 0.07f, 0.08f, 1}, {0.2f, 0.2f, 0.2f, 1},
    {0.3f, 0.3f, 0.3f, 1},        {0.15f, 0.16f, 0.18f, 1}, {0.25f, 0.3f, 0.4f, 1},   {0.2f, 0.25f, 0.35f, 1},
    {0.3f, 0.35f, 0.45f, 1},      {0.2f, 0.2f, 0.25f, 1},   {0.4f, 0.2f, 0.1f, 1},    {0.2f, 0.2f, 0.2f, 1},
    {0.95f, 0.78f, 0.35f, 1},     {0.5f, 0.4f, 0.2f, 1},    {0.3f, 0.3f, 0.3f, 1},    {0.5f, 0.5f, 0.5f, 1},
    0xFFFFFFFF, 0xFF808080, 0xFF000000, 0xFFFFFFFF, 0xFF80C0FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF4080FF, 0xFF78E8FF,
    0xFFFFFFFF, 1, 0.5f, 1, 8, 0.55f, 0.2f};
}  // namespace

WEAK const PlasticTheme* plastic_theme() { return &k_theme; }
WEAK void plastic_panel(ImDrawList* dl, ImVec2 min, ImVec2 max, float scale) {
    dl->AddRectFilled(min, max, ImGui::ColorConvertFloat4ToU32(k_theme.panel), 14 * scale);
}
WEAK bool plastic_close_corner(float size, float scale) {
    ImVec2 avail = ImGui::GetContentRegionAvail();
    ImVec2 keep = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(keep.x + avail.x - size * scale, keep.y));
    bool hit = ImGui::Button("X##close", ImVec2(size * scale, size * scale));
    ImGui::SetCursorPos(keep);
    return hit;
}
WEAK void plastic_widgets(bool) {}
