// The copy trace's lines per draw (its targets, state and the textures it samples) and per clear.
#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/copy/trace.h"
#include "gpu/draw/debug.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/exec/stage.h"

#define LOG_AREA "[ct] "

namespace {

constexpr size_t LINE = 2048;

void sampled(RtText& t, const XlatResult* xr, u32 stage, const char* prefix) {
    if (!xr) return;
    for (i32 i = 0; i < xr->tex_count && i < XLAT_MAX_TEX; i++)
        if (const NvnTexture* tex = draw_handle_texture(shader_texture_handle(stage, xr->tex[i])))
            t.add(" %s%p/%#x", prefix, (const void*)tex, tex->format);
}

void add_scissor(RtText& t) {
    const i32* s = st.scissors[0];
    t.add(" sc %d %d %d %d", s[0], s[1], s[2], s[3]);
}

}  // namespace

void ct_draw(const ShaderProgram* program) {
    char line[LINE];
    RtText t{line, sizeof line};
    t.add(LOG_AREA "%s fs %016llx rt", "draw", (unsigned long long)g_cur_fs_hash);
    for (u32 i = 0; i < st.rt.ncolor && i < NVN_MAX_COLOR_TARGETS; i++)
        if (const NvnTexture* c = st.rt.color[i]) t.add(" c%u=%p/%#x", i, (const void*)c, c->format);
    if (const NvnTexture* d = st.rt.depth)
        t.add(" d=%p/%#x%s", (const void*)d, d->format, st.depth_stencil[0] && st.depth_stencil[1] ? "W" : "");
    const float* vp = st.viewports[0];
    const i32* sc = st.scissors[0];
    t.add(" cm %08x vp %.0f %.0f %.0f %.0f sc %d %d %d %d | tex", st.channel_mask, vp[0], vp[1], vp[2], vp[3], sc[0],
          sc[1], sc[2], sc[3]);
    if (program) {
        sampled(t, program->vr, NVN_STAGE_VERTEX, "v:");
        sampled(t, program->fr, NVN_STAGE_FRAGMENT, "");
    }
    rt_log("%s\n", line);
}

void ct_clear_color(const NvnTexture* t, u32 mask) {
    if (!ct_on()) return;
    char line[LINE];
    RtText text{line, sizeof line};
    text.add(LOG_AREA "clear-color %p mask %#x", (const void*)t, mask);
    add_scissor(text);
    rt_log("%s\n", line);
}

void ct_clear_depth(const NvnTexture* d, bool depth_mask, u32 stencil_mask) {
    if (!ct_on()) return;
    char line[LINE];
    RtText text{line, sizeof line};
    text.add(LOG_AREA "clear-depth %p d%d s%d", (const void*)d, (int)depth_mask, (int)(stencil_mask != 0));
    add_scissor(text);
    rt_log("%s\n", line);
}

void ct_alias_clear(const NvnTexture* d, u32 full, bool whole, u32 w, u32 h, u32 view_flags) {
    if (!ct_on()) return;
    const i32* s = st.scissors[0];
    rt_log(LOG_AREA "alias clear %p full %#x (whole %d, x0 %llu x1 %#llx x2 %#llx, dview %d/%#x, ncolor %d)\n",
           (const void*)d, full, (int)whole, (unsigned long long)((i64)s[0] + s[2]), (unsigned long long)w,
           (unsigned long long)h, (int)st.rt.depth_has_view, view_flags, (int)st.rt.ncolor);
}

void ct_alias_made(const NvnTexture* src, const NvnTexture* dst) {
    if (ct_on()) rt_log(LOG_AREA "alias made %p -> %p\n", (const void*)src, (const void*)dst);
}
