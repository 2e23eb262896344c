// Fixed-function state of a draw as Vulkan dynamic state, and the viewport under render scale.
#include <cmath>

#include "plat/log.h"
#include "gpu/draw/draw.h"

// Turns one draw's recorded NVN state into Vulkan dynamic state in two steps: draw_ff_decide
// computes a complete FfState from the facts, and draw_ff_apply then sends it to the ss_ setters.
// Values come from guest memory layouts, so lookups are range-checked and fall back to a harmless
// setting with a capped log line. Separately, draw_vp_decide picks stretch or centred fit for a
// draw on a presented target whose x and y scales differ. The one thing that links draws is
// wide_frame, which it takes in and hands back, so draws must be decided in recorded order.
#define LOG_AREA "[draw] "

namespace {

enum : u32 { NVN_FACE_FRONT = 1, NVN_FACE_BACK = 2 };
enum : u32 { NVN_FRONT_FACE_CW = 1 };
enum : u32 { NVN_POLYGON_OFFSET_FILL = 4 };
enum : u32 { DS_TEST = 0, DS_WRITE = 1, DS_FUNC = 2, DS_STENCIL = 3, DS_STENCIL_FUNCS = 4, DS_STENCIL_OPS = 5 };
enum : u32 { PS_CULL = 0, PS_FRONT = 1, PS_MODE = 2, PS_OFFSET = 3 };
// Constant depth bias added when EQUAL is relaxed; negative moves fragments towards smaller depth,
// so ones slightly behind the stored value still pass LESS_OR_EQUAL.
constexpr float EQUAL_TOL_BIAS = -8.0f;
// Relative to the y scale: at pass_sy 2.0, an x scale within 0.02 of it counts as uniform.
constexpr float ANISO_TOL = 0.01f;
// Bounds the texture scan to the entries the caller guarantees in tex_scale and tex_size.
constexpr u32 VP_TEX_MAX = 64;

// NVN numbers these from 1; 0 and values past the table are not NVN values.
const VkCompareOp k_compare[] = {
    VK_COMPARE_OP_ALWAYS,  // 0: not an NVN value
    VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_LESS,    VK_COMPARE_OP_EQUAL,          VK_COMPARE_OP_LESS_OR_EQUAL,
    VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS,
};
const VkStencilOp k_stencil[] = {
    VK_STENCIL_OP_KEEP,  // 0: not an NVN value
    VK_STENCIL_OP_KEEP,           VK_STENCIL_OP_ZERO,           VK_STENCIL_OP_REPLACE,
    VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT,
    VK_STENCIL_OP_INCREMENT_AND_WRAP,  VK_STENCIL_OP_DECREMENT_AND_WRAP,
};
// Entry 3 is a valid index that culls nothing, so it gives no log line; 4 and up do.
const VkCullModeFlags k_cull[] = {VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT,
                                  VK_CULL_MODE_NONE};

constexpr u32 COMPARE_VALUES = sizeof k_compare / sizeof k_compare[0];
constexpr u32 STENCIL_VALUES = sizeof k_stencil / sizeof k_stencil[0];
constexpr u32 CULL_VALUES = sizeof k_cull / sizeof k_cull[0];

// Unpacks one face, 0 front or 1 back. The three operation bytes form a little-endian 24-bit word,
// 12 bits per face, front in the low half. Bytes 0x21, 0x43, 0x65 give 0x654321: front 0x321 is
// fail 1, depth fail 2, pass 3, and back 0x654 is 4, 5, 6. The function byte holds front in its
// low nibble and back in its high one.
SsStencilFace stencil_face(const FfFacts& f, u32 face) {
    u32 ops = f.depth_stencil[DS_STENCIL_OPS] | f.depth_stencil[DS_STENCIL_OPS + 1] << 8 |
              f.depth_stencil[DS_STENCIL_OPS + 2] << 16;
    u32 group = face ? ops >> 12 : ops & 0xFFF;
    u32 func = face ? f.depth_stencil[DS_STENCIL_FUNCS] >> 4 : f.depth_stencil[DS_STENCIL_FUNCS] & 0xF;
    SsStencilFace s{};
    s.fail = draw_stencil_op(group & 0xF);
    s.depth_fail = draw_stencil_op(group >> 4 & 0xF);
    s.pass = draw_stencil_op(group >> 8 & 0xF);
    s.compare = draw_compare_op(func);
    s.compare_mask = f.stencil_value_mask[face];
    s.write_mask = f.stencil_write_mask[face];
    s.reference = f.stencil_ref[face];
    return s;
}

bool is_unit(const float s[2]) { return s[0] == 1.0f && s[1] == 1.0f; }

}  // namespace

VkCompareOp draw_compare_op(u32 nvn) {
    if (nvn >= 1 && nvn < COMPARE_VALUES) return k_compare[nvn];
    RT_LOG_CAPPED(1, LOG_AREA "compare function %u is not an NVN value: ALWAYS\n", nvn);
    return VK_COMPARE_OP_ALWAYS;
}

VkStencilOp draw_stencil_op(u32 nvn) {
    if (nvn >= 1 && nvn < STENCIL_VALUES) return k_stencil[nvn];
    RT_LOG_CAPPED(1, LOG_AREA "stencil operation %u is not an NVN value: KEEP\n", nvn);
    return VK_STENCIL_OP_KEEP;
}

VkCullModeFlags draw_cull_mode(u32 nvn) {
    if (nvn < CULL_VALUES) return k_cull[nvn];
    RT_LOG_CAPPED(1, LOG_AREA "cull face %u is not an NVN value: no culling\n", nvn);
    return VK_CULL_MODE_NONE;
}

// Clockwise stays clockwise with a lower-left origin and is reversed with an upper-left one; a
// face value other than 1 is taken as counter-clockwise.
VkFrontFace draw_front_face(bool lower_left, u32 nvn_front_face, bool flip) {
    bool cw = lower_left == (nvn_front_face == NVN_FRONT_FACE_CW);
    if (flip) cw = !cw;
    return cw ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
}

FfState draw_ff_decide(const FfFacts& f) {
    FfState s{};
    const u8* ds = f.depth_stencil;
    s.depth_test = !f.no_depth_test && ds[DS_TEST] && f.pass_depth;
    s.depth_write = s.depth_test && ds[DS_WRITE];
    // The recorded function is looked up only while the test is on, so a stale value in a disabled
    // test logs nothing. It also keeps the tolerance below off, since ALWAYS is not EQUAL.
    s.depth_op = s.depth_test ? draw_compare_op(ds[DS_FUNC]) : VK_COMPARE_OP_ALWAYS;
    bool tolerance = f.equal_tol && s.depth_op == VK_COMPARE_OP_EQUAL;
    if (tolerance) s.depth_op = VK_COMPARE_OP_LESS_OR_EQUAL;
    s.stencil_test = ds[DS_STENCIL] && f.pass_stencil;
    if (s.stencil_test) {
        s.front = stencil_face(f, 0);
        s.back = stencil_face(f, 1);
    }
    for (int i = 0; i < 4; i++) s.blend[i] = f.blend_color[i];
    s.cull = draw_cull_mode(f.polygon[PS_CULL]);
    s.front_face = draw_front_face(f.lower_left, f.polygon[PS_FRONT], f.flip_winding);
    DrawMode m = draw_mode(f.nvn_mode);
    s.topology = m.topology;
    // Modes expanded to triangle lists have no restart index left to honour, so only the native
    // strips keep it.
    s.restart = m.native && f.restart_enable &&
                (f.nvn_mode == NVN_DRAW_LINE_STRIP || f.nvn_mode == NVN_DRAW_TRIANGLE_STRIP);
    // The tolerance needs bias on even when the draw has no polygon offset, or its -8 would have
    // no effect.
    s.bias_enable = (!f.no_depth_bias && (f.polygon[PS_OFFSET] & NVN_POLYGON_OFFSET_FILL)) || tolerance;
    s.bias_constant = f.polygon_offset[1] + (tolerance ? EQUAL_TOL_BIAS : 0.0f);
    s.bias_clamp = f.polygon_offset[2];
    s.bias_slope = f.polygon_offset[0];
    // Multiplied in double, then narrowed. A zero slope is skipped, so it stays exactly zero
    // whatever the factor is.
    if (s.bias_slope != 0.0f && f.shadow_map) s.bias_slope = (float)(s.bias_slope * f.shadow_slope);
    return s;
}

void draw_ff_apply(const FfState& s) {
    ss_depth_test(s.depth_test);
    ss_depth_write(s.depth_write);
    ss_depth_compare(s.depth_op);
    ss_stencil_test(s.stencil_test);
    // With the test off, the faces are still zero-filled from draw_ff_decide and are not sent.
    if (s.stencil_test) {
        ss_stencil(VK_STENCIL_FACE_FRONT_BIT, s.front);
        ss_stencil(VK_STENCIL_FACE_BACK_BIT, s.back);
    }
    ss_blend_constants(s.blend);
    ss_cull_mode(s.cull);
    ss_front_face(s.front_face);
    ss_topology(s.topology);
    ss_primitive_restart(s.restart);
    ss_depth_bias_enable(s.bias_enable);
    // Slope goes first here, unlike in vkCmdSetDepthBias; all three are floats, so a swap would
    // compile unnoticed.
    ss_depth_bias(s.bias_slope, s.bias_constant, s.bias_clamp);
}

// Starts from plain stretch (pass scale, no offset) and returns that unless the draw must be
// fitted. The early return leaves chosen false and wide_frame as it came in.
VpChoice draw_vp_decide(const VpFacts& f) {
    VpChoice c{f.pass_sx, f.pass_sy, 0.0f, 0.0f, false, f.wide_frame, false, false, false};
    bool aniso = std::fabs(f.pass_sx - f.pass_sy) > ANISO_TOL * f.pass_sy;
    if (!aniso || !f.has_color || !f.presented) return c;
    DrawCover cover = draw_cover(f.count, f.vp, f.target_w, f.target_h);
    c.chosen = true, c.full = cover.full, c.high = cover.high;
    u32 n = f.ntex < VP_TEX_MAX ? f.ntex : VP_TEX_MAX;
    bool u = false;
    // True once a bound texture is itself scaled and has the target's guest size, as when one
    // full-size rendered image is drawn into another.
    for (u32 i = 0; i < n && !u; i++)
        u = !is_unit(f.tex_scale[i]) && f.tex_size[i][0] == f.target_w && f.tex_size[i][1] == f.target_h;
    bool full = cover.full, high = cover.high;
    bool s0 = n > 0 && !is_unit(f.tex_scale[0]);
    bool w = f.wide_frame == f.frame;
    // Such content already fills the wide shape, so it is stretched. A single scaled texture on a
    // covering draw counts too, even if its size differs from the target's.
    bool own = u || (full && high && f.ntex == 1 && s0);
    if (own) {
        // Marks this frame as wide, which lets later untextured covering draws stretch as well.
        c.wide_frame = f.frame;
        return c;
    }
    // An untextured covering draw, such as a fade, stretches if its colour is near black or white
    // or the frame is already wide; wide_frame is left unchanged.
    if (full && high && f.ntex == 0 && (f.ubo_bright_or_dark || w)) return c;
    c.fitted = true;
    // Ends the wide state: later untextured covers in this frame are fitted again unless bright or
    // dark.
    c.wide_frame = -1;
    float s = std::isnan(f.pass_sx) ? f.pass_sy : std::fmin(f.pass_sx, f.pass_sy);
    c.sx = c.sy = s;
    // Centres the uniformly scaled image. A 1280x720 target in a 2560x1080 pass has scales 2 and
    // 1.5; s is 1.5, the image is 1920 wide, ox is 320 and oy is 0.
    c.ox = ((float)f.pass_w - s * (float)f.target_w) * 0.5f;
    c.oy = ((float)f.pass_h - s * (float)f.target_h) * 0.5f;
    return c;
}
