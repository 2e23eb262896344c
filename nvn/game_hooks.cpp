// The game-specific rendering treatments the draw path can ask for. None is active in this build:
// every hook gives its fixed "no" answer.
#include "nvn/nvn.h"

bool mirror_scene_size(u32, u32, u32, u32) { return false; }
void scene_size_log(bool, u32, u32, u32, u32) {}
void mirror_scene_covered() {}
void mirror_layout_fill(u64, u64) {}
bool mirror_draw(bool) { return false; }
bool hud_corners_bars(u64, u32, u32, HudBars*) { return false; }
bool hud_corners_active() { return false; }
u64 hud_corners_ubo(u64, u64, float, float) { return 0; }
bool pause_fill_backdrop(u32, u32) { return false; }
bool pause_fill_scene_pane(bool, u64, u64) { return false; }
u64 pause_fill_ubo(u64, u64, float, float) { return 0; }
void widescreen_backdrop_seen() {}
void widescreen_scene_ubo(u64, u64) {}
bool widescreen_ui_pane_partial(u64, u64) { return false; }
float widescreen_effect_stretch(u64) { return 1.0f; }
bool pot_level_active() { return false; }
bool pot_glow_active() { return false; }
u32 pot_tint(u64, void*, u32) { return 0; }
bool pot_instance_gold(const void*) { return false; }
void pot_gold_tint(const void*) {}
bool pets_hide_item_cursor() { return false; }
