// The copy trace's line per draw: its targets, state and the textures it samples.
#include "runtime/log.h"
#include "runtime/nvn/objects.h"
#include "runtime/nvn/vulkan/draw_debug.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/nvn/vulkan/pipes.h"
#include "runtime/nvn/vulkan/stage.h"

#define LOG_AREA "[ct] "

namespace {

constexpr size_t LINE = 2048;

void sampled(RtText& t, const XlatResult* xr, u32 stage, const char* prefix) {
    if (!xr) return;
    for (i32 i = 0; i < xr->tex_count && i < XLAT_MAX_TEX; i++)
        if (const NvnTexture* tex = draw_handle_texture(shader_texture_handle(stage, xr->tex[i])))
            t.add(" %s%p/%#x", prefix, (const void*)tex, tex->format);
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
