/*
 * Adds a shutdown hook to an ImGui context after scanning its hooks; a repeated owner keeps its
 * first callback.
 */
#include "ui/context_watch.h"

void ui_watch_context(ImGuiContext* ctx, ImGuiID owner, ImGuiContextHookCallback gone) {
    if (!ctx) return;
    for (const ImGuiContextHook& h : ctx->Hooks)
        if (h.Owner == owner && h.Type == ImGuiContextHookType_Shutdown) return;
    ImGuiContextHook h;
    h.Type = ImGuiContextHookType_Shutdown;
    h.Owner = owner;
    h.Callback = gone;
    ImGui::AddContextHook(ctx, &h);
}
