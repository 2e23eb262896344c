// Draw translation: the steps from one draw record to its recorded Vulkan draw, in their fixed
// order. A draw that cannot be made right is dropped, counted and, on request, logged.
#include "nvn/interp/interp.h"
#include "gpu/draw/draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/output_scale.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/device/device.h"
#include "gpu/draw/parts.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/textures/seams.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "plat/plat.h"

#define LOG_AREA "[draw] "

float g_ao_taps, g_mirror_w;

namespace {

constexpr u64 FS_HASH_BASIS = 0x14650fb0739d0383ull;
constexpr u32 FS_HASH_FROM = 48, FS_HASH_BYTES = 512;
constexpr int SKIP_LIST_MAX = 16;
constexpr u32 TEX_MAX = 64;
constexpr u32 TINT_BYTES = 64;
constexpr u32 NVN_FIRST_CB = 3;
constexpr u64 UBO_WHOLE = 65536;
constexpr u32 POLYGON_MODE_FILL = 2, POLYGON_MODE_LINE = 1;
constexpr u64 INTERP_KEY_DEFAULT = 37;
constexpr u32 WIDESCREEN_SCENE_UBO = 5;

const DrawMode k_modes[] = {
    {true, true, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},     {true, true, 1, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
    {false, false, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},    {true, true, 1, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
    {true, true, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {true, true, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
    {true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST}, {true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
    {false, false, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST}, {true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
};

DrawStats g_stats;
i64 g_wide_frame = -1;
// Fragment identity: recomputed only when the fragment code address changes.
u64 g_fs_code = ~0ull, g_fs_hash;
// The phase timers run for the draw in progress (YQVUZURA_VK_PROF, read once by draw).
bool g_timed;

u64 phase_start() { return g_timed ? plat_now_ns() : 0; }

// Adds the time since `from` to a phase timer; returns the time the next phase starts from.
u64 phase_end(Counter& timer, u64 from) {
    if (!g_timed) return 0;
    u64 now = plat_now_ns();
    stat_add(timer, now - from);
    return now;
}

u64 arg(const u8* r, int i) {
    u64 v;
    memcpy(&v, r + 8 * i, 8);
    return v;
}

void drop(u32 reason) {
    g_rstat.stat_skipped.fetch_add(1, std::memory_order_relaxed);
    g_stats.dropped++;
    skip_note(reason, false);
}

struct SkipList {
    u64 h[SKIP_LIST_MAX];
    int n;
};
SkipList parse_skip_list(const char* text) {
    SkipList l{};
    for (const char* p = text; p && *p && l.n < SKIP_LIST_MAX;) {
        if (*p == ',') {
            p++;
            continue;
        }
        char* end;
        u64 v = strtoull(p, &end, 16);
        if (end == p) break;
        l.h[l.n++] = v;
        p = end;
    }
    return l;
}
bool skip_listed(u64 h) {
    static const SkipList l = parse_skip_list(getenv("YQVUZURA_SKIP_FSHASH"));
    for (int i = 0; i < l.n; i++)
        if (l.h[i] == h) return true;
    return false;
}

bool env_set(int* cache, const char* name) { return rt_env_set_flag(cache, name); }

// FNV-1a over up to 512 bytes from byte 48 of the fragment code, never past the code's end.
u64 fragment_hash(const NvnProgram* program) {
    const NvnProgramStage& s = program->stages[NVN_STAGE_FRAGMENT];
    if (!s.data) return 0;
    u64 len = (u64)s.code_size + s.second_size;
    if (len <= FS_HASH_FROM) return FS_HASH_BASIS;
    u64 n = len - FS_HASH_FROM < FS_HASH_BYTES ? len - FS_HASH_FROM : FS_HASH_BYTES;
    if (!nvn_guest_span_ok(s.data + FS_HASH_FROM, n)) return 0;
    const u8* p = (const u8*)(uintptr_t)(s.data + FS_HASH_FROM);
    u64 h = FS_HASH_BASIS;
    for (u64 i = 0; i < n; i++) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

bool shadow_map_target(NvnTexture* d) {
    return d && output_scale_is_shadow_map(d->target, d->samples, d->width, d->height, d->format,
                                           (d->flags & NVN_TEXTURE_COMPRESSIBLE) != 0);
}

void fill_options(XlatOptions* v, XlatOptions* f) {
    memset(v, 0, sizeof *v);
    memset(f, 0, sizeof *f);
    v->glsl = f->glsl = 1;
    v->flip_y = f->flip_y = nvn_window_origin() == 0;
    v->remap_depth = nvn_depth_mode() == 0;
    for (u32 i = 0; i < st.nvertex_attrib && i < 16; i++) v->attr_type[i] = shader_attr_class(st.vertex_attrib[i][0]);
    for (u32 t = 0; t < st.rt.ncolor && t < NVN_MAX_COLOR_TARGETS; t++)
        if (st.rt.color[t]) f->out_type[t] = shader_target_class(renderer_texture_nvn_format(st.rt.color[t]));
}

u64 interp_key(const u8* r, bool indexed) {
    static const u64 mask = [] {
        const char* e = getenv("YQVUZURA_INTERP_KEY");
        return e && *e ? strtoull(e, nullptr, 10) : INTERP_KEY_DEFAULT;
    }();
    u64 words[12] = {};
    if (mask & 1) {
        for (int i = 0; i < 7; i++) words[i] = arg(r, i + 1);
        if (indexed && !(mask & 2)) words[3] = 0;
    }
    NvnTexture* t = st.rt.ncolor && st.rt.color[0] ? st.rt.color[0] : st.rt.depth;
    if (mask & 4) {
        words[7] = st.program->stages[NVN_STAGE_VERTEX].data;
        words[8] = st.program->stages[NVN_STAGE_FRAGMENT].data;
    }
    if (mask & 8) words[9] = st.vertex_buffers[0].addr;
    if (mask & 16) words[10] = (u64)(uintptr_t)t;
    if ((mask & 32) && t) {
        words[11] = (u64)t->format << 32 | (st.rt.color[0] ? 0 : 1ull << 31);
        if (t->height) words[11] |= (u64)(t->width * 16 / t->height) & 0x7FFFFFFF;
    }
    // Hashed a word at a time: a byte-wise hash of these 96 bytes cost a tenth of recording a draw.
    const u64* from = (mask & 1) ? words : words + 7;
    return hash_full(from, (u64)((words + 12) - from) * sizeof(u64));
}

bool writes_depth_or_stencil() {
    const u8* ds = st.depth_stencil;
    bool stencil_writes = ds[3] && (st.stencil_write_mask[0] || st.stencil_write_mask[1]);
    return (ds[0] && ds[1]) || stencil_writes;
}

void aliases_before_write() {
    if (g_rstat.naliases.load(std::memory_order_relaxed) <= 0) return;
    for (u32 t = 0; t < st.rt.ncolor && t < NVN_MAX_COLOR_TARGETS; t++)
        if (st.rt.color[t]) alias_before_write(st.rt.color[t], 0, "color target");
    if (!st.rt.depth) return;
    alias_before_write(st.rt.depth, 0, writes_depth_or_stencil() ? "depth write" : "dst bound");
}

void invalidate_snapshots() {
    snap_reason = "draw-depthwrite";
    if (st.rt.depth && st.depth_stencil[0] && st.depth_stencil[1]) snapshots_invalidate(st.rt.depth, snap_reason);
    snap_reason = "draw-colorwrite";
    for (u32 t = 0; t < st.rt.ncolor && t < NVN_MAX_COLOR_TARGETS; t++)
        if (st.rt.color[t] && (st.channel_mask >> (4 * t) & 0xF)) snapshots_invalidate(st.rt.color[t], snap_reason);
}

void key_inputs(u32 klass, PipeDrawInputs* in) {
    const PassState& ps = exec_pass();
    memset(in, 0, sizeof *in);
    in->pass_ncolor = ps.ncolor;
    in->pass_samples = ps.samples;
    for (u32 t = 0; t < ps.ncolor && t < 8; t++) in->pass_color[t] = (u32)ps.color[t];
    in->pass_depth = (u32)ps.depth;
    in->pass_stencil = (u32)ps.stencil;
    in->channel_mask = st.channel_mask;
    in->nattrs = st.nvertex_attrib < 16 ? st.nvertex_attrib : 16;
    in->nstreams = st.nvertex_stream < 16 ? st.nvertex_stream : 16;
    memcpy(in->attrs, st.vertex_attrib, 4 * in->nattrs);
    memcpy(in->streams, st.vertex_stream, 8 * in->nstreams);
    for (u32 t = 0; t < st.rt.ncolor && t < 8; t++) in->colors[t] = st.rt.color[t] ? renderer_texture_nvn_format(st.rt.color[t]) : 0;
    memcpy(in->blend, st.blend, sizeof in->blend);
    in->color_state = st.color_state[0];
    in->a2c = st.multisample[12] != 0;
    in->klass = (u8)klass;
    in->fill = st.polygon[2] != POLYGON_MODE_LINE;
    (void)POLYGON_MODE_FILL;
}

// Strides and offsets past the device's limits are invalid in a pipeline and in the dynamic
// vertex input alike: such a draw is dropped, and said once.
bool vertex_layout_fits(const ShaderProgram* p, const PipeDrawInputs& in) {
    const VkPhysicalDeviceLimits& l = g_vk.props.limits;
    VertexLimitMiss m = draw_vertex_limits(in.attrs, in.nattrs, in.streams, in.nstreams, p->vr ? p->vr->in_mask : 0,
                                           l.maxVertexInputBindingStride, l.maxVertexInputAttributeOffset);
    if (m.kind == VERTEX_MISS_NONE) return true;
    RT_LOG_CAPPED(1, LOG_AREA "vertex %s %u of %u passes the device's limit of %u: draws skipped\n",
                  m.kind == VERTEX_MISS_STRIDE ? "stream stride" : "attribute offset", m.index, m.value, m.limit);
    return false;
}

// Readiness of the pipeline: bind while it builds when the recorder waits at replay.
bool pipeline_ready(PipelineRecord* rec) {
    u32 s = rec->state.load(std::memory_order_acquire);
    if (s == BUILD_READY) return true;
    if (s == BUILD_FAILED) return drop(SKIP_PIPELINE_FAILED), false;
    if (rec_wait_pipes()) return true;
    if (build_wait(&rec->state)) return true;
    drop(rec->state.load() == BUILD_FAILED ? SKIP_PIPELINE_FAILED : SKIP_PIPELINE_BUILDING);
    return false;
}

FfFacts ff_facts(u32 mode) {
    static int no_depth = -1, equal_tol = -1, flip = -1, no_bias = -1;
    const PassState& ps = exec_pass();
    FfFacts f{};
    memcpy(f.depth_stencil, st.depth_stencil, 8);
    memcpy(f.polygon, st.polygon, 4);
    memcpy(f.polygon_offset, st.polygon_offset, sizeof f.polygon_offset);
    memcpy(f.blend_color, st.blend_color, sizeof f.blend_color);
    memcpy(f.stencil_ref, st.stencil_ref, sizeof f.stencil_ref);
    memcpy(f.stencil_write_mask, st.stencil_write_mask, sizeof f.stencil_write_mask);
    memcpy(f.stencil_value_mask, st.stencil_value_mask, sizeof f.stencil_value_mask);
    f.pass_depth = ps.depth != VK_FORMAT_UNDEFINED;
    f.pass_stencil = ps.stencil != VK_FORMAT_UNDEFINED;
    f.lower_left = nvn_window_origin() == 0;
    f.restart_enable = st.restart_enable;
    f.nvn_mode = mode;
    f.shadow_map = f.polygon_offset[0] != 0.0f && shadow_map_target(st.rt.depth);
    f.shadow_slope = f.shadow_map ? output_scale_shadow_slope() : 1.0;
    f.no_depth_test = env_set(&no_depth, "YQVUZURA_NO_DEPTH_TEST");
    f.equal_tol = env_set(&equal_tol, "YQVUZURA_VK_EQUAL_TOL");
    f.flip_winding = env_set(&flip, "YQVUZURA_VK_FLIP_WINDING");
    f.no_depth_bias = env_set(&no_bias, "YQVUZURA_NO_DEPTH_BIAS");
    return f;
}

// B of the fit rule: fragment uniform buffer 0's first three floats all dark or all bright.
bool ubo_bright_or_dark() {
    const GuestRange& u = st.uniform[NVN_STAGE_FRAGMENT][0];
    if (!u.addr || u.size < 12 || !nvn_guest_span_ok(u.addr, 12)) return false;
    float v[3];
    memcpy(v, (const void*)(uintptr_t)u.addr, sizeof v);
    bool dark = v[0] < 0.01f && v[1] < 0.01f && v[2] < 0.01f;
    bool bright = v[0] > 0.99f && v[1] > 0.99f && v[2] > 0.99f;
    return dark || bright;
}

bool any_scaled(const VpFacts& f) {
    u32 n = f.ntex < TEX_MAX ? f.ntex : TEX_MAX;
    for (u32 i = 0; i < n; i++)
        if (f.tex_scale[i][0] != 1.0f || f.tex_scale[i][1] != 1.0f) return true;
    return false;
}

// The hooks of the fit or stretch choice, asked with what the rule saw (their answers change
// nothing here).
void viewport_hooks(const VpFacts& f, const VpChoice& c) {
    const GuestRange& ubo = st.uniform[NVN_STAGE_VERTEX][0];
    u32 hooks = draw_vp_hooks(f, c, ubo.addr != 0);
    if (!hooks) return;
    if (hooks & HOOK_UI_PANE_PARTIAL) widescreen_ui_pane_partial(ubo.addr, ubo.size);
    if (hooks & HOOK_PAUSE_BACKDROP) pause_fill_backdrop(f.tex_size[0][0], f.tex_size[0][1]);
    if (hooks & HOOK_PAUSE_SCENE_PANE) pause_fill_scene_pane(any_scaled(f), ubo.addr, ubo.size);
    if (hooks & HOOK_PAUSE_UBO) {
        float a = (float)f.pass_w / (c.sx * (float)f.target_w), b = (float)f.pass_h / (c.sx * (float)f.target_h);
        pause_fill_ubo(ubo.addr, ubo.size, a, b);
        hud_corners_ubo(ubo.addr, ubo.size, a, b);
    }
}

VpChoice viewport_choice(ShaderProgram* p, u64 count) {
    const PassState& ps = exec_pass();
    NvnTexture* t0 = st.rt.ncolor ? st.rt.color[0] : nullptr;
    float scale[TEX_MAX][2];
    u32 size[TEX_MAX][2];
    VpFacts f{};
    f.pass_sx = ps.sx, f.pass_sy = ps.sy;
    pass_size(&f.pass_w, &f.pass_h);
    f.has_color = t0 != nullptr;
    f.presented = t0 && renderer_texture_presented(t0);
    if (t0) renderer_texture_size(t0, &f.target_w, &f.target_h);
    memcpy(f.vp, st.viewports[0], sizeof f.vp);
    f.count = count;
    f.ntex = p->fr && p->fr->tex_count > 0 ? (u32)p->fr->tex_count : 0;
    u32 n = f.ntex < TEX_MAX ? f.ntex : TEX_MAX;
    bool wanted = f.has_color && f.presented && ps.sx != ps.sy;
    u64 t = phase_start();
    for (u32 i = 0; wanted && i < n; i++) {
        StageTexture tx = texture_info(NVN_STAGE_FRAGMENT, p->fr, i);
        scale[i][0] = tx.scale[0], scale[i][1] = tx.scale[1];
        size[i][0] = tx.size[0], size[i][1] = tx.size[1];
    }
    if (wanted && n) phase_end(g_rstat.prof_tex, t);
    f.tex_scale = scale;
    f.tex_size = size;
    f.ubo_bright_or_dark = wanted && ubo_bright_or_dark();
    f.wide_frame = g_wide_frame;
    f.frame = (i64)renderer_exec_frame();
    VpChoice c = draw_vp_decide(f);
    viewport_hooks(f, c);
    g_wide_frame = c.wide_frame;
    (c.fitted ? g_stats.fitted : g_stats.stretched)++;
    return c;
}

void set_view(const VpChoice& c) {
    const float* vp = st.viewports[0];
    exec_pass_set_viewport_transform(c.sx, c.sy, c.ox, c.oy);
    float x = vp[0] * c.sx + c.ox, w = vp[2] * c.sx;
    // The widescreen hook may widen the viewport about its centre.
    float f = widescreen_effect_stretch(g_cur_fs_hash);
    if (f > 1.0f) {
        x -= (f - 1.0f) * w * 0.5f;
        w *= f;
    }
    float y = vp[1] * c.sy + c.oy, h = vp[3] * c.sy;
    set_viewport(x, y, w, h, st.depth_ranges[0][0], st.depth_ranges[0][1]);
    apply_scissor();
    if (!g_debug_frame.load(std::memory_order_relaxed)) return;
    ExecRect r = scissor_rect();
    const float view[4] = {x, y, w, h};
    const i32 scissor[4] = {r.x, r.y, (i32)r.width, (i32)r.height};
    u32 pass_wh[2];
    pass_size(&pass_wh[0], &pass_wh[1]);
    debug_draw_viewport(view, f, scissor, pass_wh);
}

void push_stage(VkCommandBuffer cb, ShaderProgram* p, const XlatResult* xr, u32 stage, VkShaderStageFlags flags) {
    if (!xr || !xr->push_count) return;
    u32 words[XLAT_MAX_PUSH];
    u32 n = std::min<u32>(xr->push_count, XLAT_MAX_PUSH);
    for (u32 i = 0; i < n; i++) {
        words[i] = 0;
        u32 cb_index = xr->push_cb[i], off = xr->push_off[i];
        if (cb_index < NVN_FIRST_CB || cb_index - NVN_FIRST_CB >= EXEC_UNIFORM_SLOTS) continue;
        const GuestRange& u = st.uniform[stage][cb_index - NVN_FIRST_CB];
        u64 size = u.size ? u.size : UBO_WHOLE;
        if (u.addr && size >= (u64)off + 4 && nvn_guest_span_ok(u.addr + off, 4))
            memcpy(&words[i], (const void*)(uintptr_t)(u.addr + off), 4);
    }
    rec_vkCmdPushConstants(cb, p->layout, flags, xr->push_base, 4 * n, words);
}

void guest_memory(VkCommandBuffer cb, ShaderProgram* p) {
    bool vg = p->vr->gmem_used, fg = p->fr->gmem_used;
    if (!vg && !fg) return;
    const NvnProgram* np = st.gfx_program;
    dl_note("  draw vs %llx fs %llx gmem %d%d store %d%d", (unsigned long long)np->stages[NVN_STAGE_VERTEX].data,
            (unsigned long long)np->stages[NVN_STAGE_FRAGMENT].data, (int)vg, (int)fg, (int)p->vr->gmem_written,
            (int)p->fr->gmem_written);
    if (gc_shift()) {
        SbufRange tabs[GMEM_STAGES][GMEM_SBUF_SLOTS] = {};
        memcpy(tabs[NVN_STAGE_VERTEX], st.storage[NVN_STAGE_VERTEX], sizeof tabs[0]);
        memcpy(tabs[NVN_STAGE_FRAGMENT], st.storage[NVN_STAGE_FRAGMENT], sizeof tabs[0]);
        u32 mask = (vg ? 1u << NVN_STAGE_VERTEX : 0) | (fg ? 1u << NVN_STAGE_FRAGMENT : 0);
        gmem_chunk_bind(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 2, mask, tabs);
    }
    for (u32 s : {NVN_STAGE_VERTEX, NVN_STAGE_FRAGMENT}) {
        const XlatResult* xr = s == NVN_STAGE_VERTEX ? p->vr : p->fr;
        if (xr->gmem_written) vc_mark_sbufs(reinterpret_cast<const SbufRange*>(st.storage[s]));
    }
}

// The mirror feature's hooks of a draw, then the per-draw question with the scene-size answer
// (their answers change nothing here). Every hook but the last wants a small draw on the presented
// colour target 0, so the texture of binding 0 is looked up only for those.
void mirror_hooks(const u8* r, const ShaderProgram* p) {
    NvnTexture* t0 = st.rt.ncolor ? st.rt.color[0] : nullptr;
    MirrorHookFacts f{};
    f.count = arg(r, 3);
    bool scene = false;
    if (t0 && f.count <= FULL_DRAW_COUNT && renderer_texture_presented(t0)) {
        f.has_color = f.presented = true;
        f.blended = st.color_state[0] & 1;
        renderer_texture_size(t0, &f.target_w, &f.target_h);
        memcpy(f.vp, st.viewports[0], sizeof f.vp);
        f.ntex = p->fr && p->fr->tex_count > 0 ? (u32)p->fr->tex_count : 0;
        const NvnTexture* tex = f.ntex ? shader_texture_object(NVN_STAGE_FRAGMENT, p->fr->tex[0]) : nullptr;
        if (tex) {
            f.tex0 = true;
            renderer_texture_size(tex, &f.tex0_w, &f.tex0_h);
            f.tex0_flags = tex->flags;
        }
        u32 hooks = draw_mirror_hooks(f);
        if (hooks & HOOK_SCENE_SIZE) {
            scene = mirror_scene_size(f.tex0_w, f.tex0_h, f.target_w, f.target_h);
            scene_size_log(scene, f.tex0_w, f.tex0_h, f.target_w, f.target_h);
        }
        if (hooks & HOOK_SCENE_COVERED) mirror_scene_covered();
        const GuestRange& ubo = st.uniform[NVN_STAGE_VERTEX][0];
        if (hooks & HOOK_LAYOUT_FILL) mirror_layout_fill(ubo.addr, ubo.size);
    }
    mirror_draw(scene);
}

GlowHookFacts glow_facts(const ShaderProgram* p) {
    GlowHookFacts f{};
    f.fs_tint = p->fr->tint != 0;
    f.vs_cb_used = p->vr->cb_used;
    const GuestRange& ubo = st.uniform[NVN_STAGE_VERTEX][2];
    f.vs_ubo2_addr = ubo.addr, f.vs_ubo2_size = ubo.size;
    f.vs_storage_used = p->vr->gmem_used != 0;
    f.vs_sbuf0_addr = st.storage[NVN_STAGE_VERTEX][0].addr;
    return f;
}

const SbufRange* storage_of(u32 stage) { return reinterpret_cast<const SbufRange*>(st.storage[stage]); }

// Steps 1 to 8: the program, its translation and the fragment identity. Null: dropped.
ShaderProgram* program_step(const u8* r, bool indexed) {
    st.gfx_program = st.program;
    if (!st.gfx_program) return drop(SKIP_NO_PROGRAM), nullptr;
    XlatOptions vopt, fopt;
    fill_options(&vopt, &fopt);
    ShaderProgram* p = get_program(st.gfx_program, &vopt, &fopt);
    if (!p) return drop(SKIP_MISSING_STAGE), nullptr;
    if (p->state.load(std::memory_order_acquire) == BUILD_BUSY) build_wait(&p->state);
    u32 s = p->state.load(std::memory_order_acquire);
    if (s != BUILD_READY) return drop(s == BUILD_FAILED ? SKIP_PROGRAM_FAILED : SKIP_PROGRAM_BUILDING), nullptr;
    g_mirror_w = 0;
    g_ao_taps = 0;
    mirror_hooks(r, p);
    if (g_interp_log) interp_draw(interp_key(r, indexed), st.rt.ncolor == 0);
    snap_apply(NVN_STAGE_VERTEX, p->vr->gmem_used ? 0xFFFF : 0, storage_of(NVN_STAGE_VERTEX));
    snap_apply(NVN_STAGE_FRAGMENT, p->fr->gmem_used ? 0xFFFF : 0, storage_of(NVN_STAGE_FRAGMENT));
    u64 fs_code = st.gfx_program->stages[NVN_STAGE_FRAGMENT].data;
    if (fs_code != g_fs_code) {
        g_fs_code = fs_code;
        g_fs_hash = fragment_hash(st.gfx_program);
    }
    if (g_fs_hash && skip_listed(g_fs_hash)) return drop(SKIP_DEBUG_LIST), nullptr;
    g_cur_fs_hash = g_fs_hash;
    if (g_fs_hash) widescreen_backdrop_seen();
    const GuestRange& scene = st.uniform[NVN_STAGE_VERTEX][WIDESCREEN_SCENE_UBO];
    if (scene.addr) widescreen_scene_ubo(scene.addr, scene.size);
    return p;
}

// Steps 19 to 23: descriptor sets, viewport and push constants.
void resources_step(VkCommandBuffer cb, ShaderProgram* p, u64 count, u32 glow) {
    u32 dyn[2 * PROG_MAX_BINDINGS], ndyn = 0;
    u8 tint[TINT_BYTES] = {};
    if (glow & HOOK_GLOW_AT_TINT) pot_glow_active();
    StageSetArgs a{};
    a.program = p;
    a.layout = p->set_layouts[0];
    a.set_index = 0;
    a.stage = NVN_STAGE_VERTEX;
    a.xr = p->vr;
    a.dyn_offsets = dyn;
    a.dyn_count = &ndyn;
    VkDescriptorSet sets[2];
    u64 t = phase_start();
    sets[0] = stage_set(a);
    phase_end(g_rstat.prof_sets, t);
    VpChoice c = viewport_choice(p, count);
    set_view(c);
    float rscale[4] = {c.sx, c.sy, c.ox, c.oy};
    pets_hide_item_cursor();
    a.layout = p->set_layouts[1];
    a.set_index = 1;
    a.stage = NVN_STAGE_FRAGMENT;
    a.xr = p->fr;
    a.rscale = rscale;
    a.tint = tint;
    t = phase_start();
    sets[1] = stage_set(a);
    phase_end(g_rstat.prof_sets, t);
    if (sets[0] && sets[1]) ss_bind_sets(p->layout, sets, ndyn, dyn);
    push_stage(cb, p, p->vr, NVN_STAGE_VERTEX, VK_SHADER_STAGE_VERTEX_BIT);
    push_stage(cb, p, p->fr, NVN_STAGE_FRAGMENT, VK_SHADER_STAGE_FRAGMENT_BIT);
}

void draw_(const u8* r, bool indexed) {
    u64 t = phase_start();
    ShaderProgram* p = program_step(r, indexed);
    if (!p) return;
    if (g_debug_frame.load(std::memory_order_relaxed)) debug_draw(p, r, indexed);
    if (ct_on()) ct_draw(p);
    aliases_before_write();
    resolve_feedback();
    invalidate_snapshots();
    begin_pass();
    VkCommandBuffer cb = vk_cmd();
    u32 nvn_mode = (u32)arg(r, 1);
    DrawMode mode = draw_mode(nvn_mode);
    t = phase_end(g_rstat.prof_pre, t);
    if (!mode.ok) return drop(SKIP_TOPOLOGY);
    PipeDrawInputs in;
    key_inputs(mode.klass, &in);
    if (!vertex_layout_fits(p, in)) return drop(SKIP_VERTEX_LIMITS);
    VertexInputState vis;
    PipelineRecord* rec = pipe_lookup(p, in, nvn_mode, &vis);
    bool ready = rec && pipeline_ready(rec);
    if (ready) {
        ss_bind_pipeline(rec);
        if (g_vk.dyn_vertex) ss_vertex_input(vis);
    }
    t = phase_end(g_rstat.prof_key, t);
    if (!ready) return;
    draw_ff_apply(draw_ff_decide(ff_facts(nvn_mode)));
    phase_end(g_rstat.prof_dyn, t);
    u32 glow = draw_glow_hooks(glow_facts(p));
    resources_step(cb, p, (u32)arg(r, 3), glow);
    guest_memory(cb, p);
    DrawGeometry g;
    t = phase_start();
    bool bound = draw_bind_geometry(r, indexed, mode, vis, &g);
    phase_end(g_rstat.prof_vtx, t);
    if (!bound) return;
    if (glow & HOOK_GLOW_AT_DRAW) pot_glow_active();
    if (g.indexed) rec_vkCmdDrawIndexed(cb, g.count, g.instances, 0, g.base_vertex, g.base_instance);
    else rec_vkCmdDraw(cb, g.count, g.instances, g.first, g.base_instance);
    g_rstat.stat_draws.fetch_add(1, std::memory_order_relaxed);
    g_rstat.cum_draws.fetch_add(1, std::memory_order_relaxed);
    g_stats.recorded++;
    gp_count_draw();
    debug_draw_profile_note();
}

}  // namespace

DrawMode draw_mode(u32 nvn_mode) {
    if (nvn_mode < sizeof k_modes / sizeof k_modes[0]) return k_modes[nvn_mode];
    return DrawMode{false, false, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
}

void draw(const u8* record, bool indexed) {
    NvnTexture* d = st.rt.depth;
    if (d && output_scale_shadow_off() && shadow_map_target(d)) return;
    static int prof = -1;
    g_timed = rt_env_flag(&prof, "YQVUZURA_VK_PROF");
    u64 t0 = phase_start();
    draw_(record, indexed);
    phase_end(g_rstat.prof_draw, t0);
    debug_draw_dump();
}

DrawStats draw_stats() { return g_stats; }
