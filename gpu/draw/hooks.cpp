// Which of the game renderer hooks a draw asks: pure decisions from what the executor state says,
// so each condition has its table of cases. The draw path (draw.cpp) gathers the facts and calls
// the hooks at their fixed points.
#include "gpu/draw/draw.h"

namespace {

// The one texture size the mirror feature recognises as its covered scene.
constexpr u32 COVERED_W = 192, COVERED_H = 108;
// pot_glow_active's first point: constant buffer 5 read by the vertex stage (NVN uniform slot 2)
// with at least three 16-byte rows bound.
constexpr u32 GLOW_CB_BIT = 1u << 5;
constexpr u64 GLOW_UBO_MIN = 48;

// Colour target 0 exists and is presented, and the draw covers all of it.
bool full_cover(const MirrorHookFacts& f) {
    if (!f.has_color || !f.presented) return false;
    DrawCover c = draw_cover(f.count, f.vp, f.target_w, f.target_h);
    return c.full && c.high;
}

bool wide_16_9(u32 w, u32 h) { return (u64)w * 9 == (u64)h * 16; }

}  // namespace

DrawCover draw_cover(u64 count, const float vp[4], u32 target_w, u32 target_h) {
    DrawCover c;
    c.full = count <= FULL_DRAW_COUNT && vp[0] == 0.0f && vp[1] == 0.0f && vp[2] >= (float)target_w;
    c.high = vp[3] >= (float)target_h;
    return c;
}

u32 draw_mirror_hooks(const MirrorHookFacts& f) {
    u32 hooks = 0;
    bool cover = full_cover(f);
    bool tex0 = f.ntex > 0 && f.tex0;
    if (cover && !f.blended && tex0) hooks |= HOOK_SCENE_SIZE;
    if (cover && f.ntex == 1 && tex0 && f.tex0_w == COVERED_W && f.tex0_h == COVERED_H) hooks |= HOOK_SCENE_COVERED;
    bool layout_tex = f.ntex == 0 || (tex0 && wide_16_9(f.tex0_w, f.tex0_h) && (f.tex0_flags & NVN_TEXTURE_COMPRESSIBLE));
    if (f.has_color && f.presented && f.blended && f.count <= FULL_DRAW_COUNT && layout_tex) hooks |= HOOK_LAYOUT_FILL;
    return hooks;
}

u32 draw_glow_hooks(const GlowHookFacts& f) {
    if (!f.fs_tint) return 0;
    u32 hooks = 0;
    if ((f.vs_cb_used & GLOW_CB_BIT) && f.vs_ubo2_addr && f.vs_ubo2_size >= GLOW_UBO_MIN) hooks |= HOOK_GLOW_AT_TINT;
    if (f.vs_storage_used && f.vs_sbuf0_addr) hooks |= HOOK_GLOW_AT_DRAW;
    return hooks;
}

u32 draw_vp_hooks(const VpFacts& f, const VpChoice& c, bool vs_ubo0) {
    if (!c.chosen) return 0;
    u32 hooks = 0;
    bool fh = c.full && c.high;
    if (fh && f.ntex == 0) hooks |= HOOK_UI_PANE_PARTIAL;
    if (fh && !c.fitted && f.ntex == 1) hooks |= HOOK_PAUSE_BACKDROP;
    if (fh && c.fitted) hooks |= HOOK_PAUSE_SCENE_PANE;
    if (c.fitted && vs_ubo0) hooks |= HOOK_PAUSE_UBO;
    return hooks;
}
