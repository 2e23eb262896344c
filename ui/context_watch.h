// State of the interface kit that belongs to one ImGui context (a row list, an open on-screen
// keyboard's target) is forgotten when that context is destroyed: a later context may be made at
// the same address, and the launcher's context goes while the game's menu lives on.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

// Calls gone(ctx, hook) when ctx shuts down; registered once per (context, owner).
void ui_watch_context(ImGuiContext* ctx, ImGuiID owner, ImGuiContextHookCallback gone);
