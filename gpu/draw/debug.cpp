// Per-draw lines of a debug frame, the per-draw image dump and the GPU-profile draw notes. Nothing
// here changes what is drawn, except the dump, which ends the pass after each draw of one pass.
#include <cstdlib>
#include <cstring>

#include "core/data_root.h"
#include "plat/log.h"
#include "nvn/cmd_format.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/draw/debug.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/textures/save_texture.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/present/seams.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"

#define LOG_AREA "[draw] "

namespace {

constexpr size_t LINE = 2048;
constexpr size_t ATTR_LINE_MAX = 480;
constexpr size_t VCB_LINE_MAX = 1000;
constexpr size_t FCB_LINE_MAX = 2024;
constexpr u32 VBUF_FLOATS = 16, VCB_FLOATS = 32, FCB_FLOATS = 96;
constexpr u32 FIRST_NVN_CB = 3, LAST_NVN_CB = 20;
constexpr u32 STREAMS_SHOWN = 3;
constexpr u64 UNIFORM_SIZE_OF_ZERO = 65536;
constexpr u32 TEX_LINES_MAX = 64;

int g_dump_pass = -2;  // -2 unread, -1 off
u32 g_dump_n;

u32 bits(u32 word, u32 from, u32 count) { return word >> from & ((1u << count) - 1); }

u32 attr_word(u32 i) {
    u32 w;
    memcpy(&w, st.vertex_attrib[i], 4);
    return w;
}

u32 stream_stride(u32 i) {
    u32 w;
    memcpy(&w, st.vertex_stream[i], 4);
    return w;
}

u64 stage_addr(u32 stage) { return cs_stage_data(cs_program_stage(st.program, stage)); }

void head_line(const ShaderProgram* p, const u8* r, bool indexed) {
    char line[LINE];
    RtText t{line, sizeof line};
    u64 inst = nvn_cmd_slot(r, indexed ? 7 : 5);
    t.add(LOG_AREA "%s inst %llu mode %llu count %llu prog vs=%llx fs=%llx | vs cb %#x fs cb %#x | rt %d",
          indexed ? "e" : "a", (unsigned long long)inst, (unsigned long long)nvn_cmd_slot(r, 1),
          (unsigned long long)nvn_cmd_slot(r, 3), (unsigned long long)stage_addr(NVN_STAGE_VERTEX),
          (unsigned long long)stage_addr(NVN_STAGE_FRAGMENT), p && p->vr ? p->vr->cb_used : 0,
          p && p->fr ? p->fr->cb_used : 0, (int)st.rt.ncolor);
    for (u32 i = 0; i < st.rt.ncolor && i < NVN_MAX_COLOR_TARGETS; i++)
        if (const NvnTexture* c = st.rt.color[i]) t.add(" %ux%u/f%#x %p", c->width, c->height, c->format, (const void*)c);
    if (const NvnTexture* d = st.rt.depth) t.add(" d%#x %p", d->format, (const void*)d);
    t.add(" | ib %llx type %llu basevtx %d vb0 %llx", indexed ? (unsigned long long)nvn_cmd_slot(r, 4) : 0ull,
          indexed ? (unsigned long long)nvn_cmd_slot(r, 2) : 0ull, indexed ? (int)(i32)nvn_cmd_slot(r, 5) : 0,
          (unsigned long long)st.vertex_buffers[0].addr);
    const float* vp = st.viewports[0];
    const u8* ds = st.depth_stencil;
    t.add(" | vp %.0f %.0f %.0f %.0f | attrs %#x blend %#x ds %02x%02x%02x poly %02x%02x chmask %08x\n", vp[0], vp[1],
          vp[2], vp[3], p && p->vr ? p->vr->in_mask : 0, st.color_state[0], ds[0], ds[1], ds[2], st.polygon[0],
          st.polygon[1], st.channel_mask);
    rt_log("%s", line);
}

void state_lines(const ShaderProgram* p) {
    const u8* ds = st.depth_stencil;
    rt_log(LOG_AREA "  ds %02x %02x %02x %02x %02x %02x %02x %02x stencil ref %x/%x mask %x/%x vmask %x/%x | depth "
                    "range %g %g\n",
           ds[0], ds[1], ds[2], ds[3], ds[4], ds[5], ds[6], ds[7], st.stencil_ref[0], st.stencil_ref[1],
           st.stencil_write_mask[0], st.stencil_write_mask[1], st.stencil_value_mask[0], st.stencil_value_mask[1],
           st.depth_ranges[0][0], st.depth_ranges[0][1]);
    char line[LINE];
    RtText t{line, sizeof line};
    t.add(LOG_AREA "  attribs:");
    u32 used = p && p->vr ? p->vr->in_mask : 0;
    for (u32 a = 0; a < st.nvertex_attrib && a < 16 && t.len < ATTR_LINE_MAX; a++) {
        if (!(used >> a & 1)) continue;
        u32 w = attr_word(a);
        t.add(" a%u fmt %#x s%u +%u", a, bits(w, 0, 8), bits(w, 8, 5), w >> 13);
    }
    for (u32 s = 0; s < STREAMS_SHOWN && s < st.nvertex_stream; s++) t.add(" | stride%u %u", s, stream_stride(s));
    rt_log("%s\n", line);
}

// Up to n floats of guest memory at [addr, addr + size), each in fmt, until the line is max long.
void floats(RtText& t, u64 addr, u64 size, u32 n, const char* fmt, size_t max) {
    for (u32 i = 0; i < n && (u64)(i + 1) * 4 <= size && t.len < max; i++) {
        if (!nvn_guest_span_ok(addr + 4ull * i, 4)) return;
        float f;
        memcpy(&f, reinterpret_cast<const void*>(addr + 4ull * i), 4);
        t.add(fmt, f);
    }
}

void uniform_lines(u32 stage, u32 mask, const char* name, u32 n, const char* fmt, size_t max) {
    for (u32 b = FIRST_NVN_CB; b <= LAST_NVN_CB; b++) {
        const GuestRange& u = st.uniform[stage][b - FIRST_NVN_CB];
        if (!(mask >> b & 1) || !u.addr) continue;
        u64 size = u.size ? u.size : UNIFORM_SIZE_OF_ZERO;
        char line[LINE];
        RtText t{line, sizeof line};
        t.add(LOG_AREA "  %s%u %llx size %u:", name, b, (unsigned long long)u.addr, (u32)size);
        floats(t, u.addr, size, n, fmt, max);
        rt_log("%s\n", line);
    }
}

void data_lines(const ShaderProgram* p) {
    for (u32 v = 0; v < 2; v++) {
        const GuestRange& b = st.vertex_buffers[v];
        if (!b.addr) continue;
        char line[LINE];
        RtText t{line, sizeof line};
        t.add(LOG_AREA "  vbuf%u %llx size %llu:", v, (unsigned long long)b.addr, (unsigned long long)b.size);
        floats(t, b.addr, b.size, VBUF_FLOATS, " %.4g", LINE);
        rt_log("%s\n", line);
    }
    uniform_lines(NVN_STAGE_VERTEX, p && p->vr ? p->vr->cb_used : 0, "vcb", VCB_FLOATS, " %.5g", VCB_LINE_MAX);
    uniform_lines(NVN_STAGE_FRAGMENT, p && p->fr ? p->fr->cb_used : 0, "fcb", FCB_FLOATS, " %.6g", FCB_LINE_MAX);
}

void texture_lines(const ShaderProgram* p) {
    const XlatResult* fr = p ? p->fr : nullptr;
    if (!fr) return;
    for (i32 i = 0; i < fr->tex_count && i < (i32)TEX_LINES_MAX; i++) {
        NvnTexture* t = draw_handle_texture(shader_texture_handle(NVN_STAGE_FRAGMENT, fr->tex[i]));
        if (!t) {
            rt_log(LOG_AREA "  tex%d: none\n", i);
            continue;
        }
        // The record as it stands: a debug line never makes an image.
        const TexBackend* b = t->backend;
        float sx = 1, sy = 1;
        if (b) renderer_texture_scale(t, &sx, &sy);
        rt_log(LOG_AREA "  tex%d: %p %ux%u f%#x lv %u -> %ux%u scale %.4f %.4f%s\n", i, (void*)t, t->width, t->height,
               t->format, b ? b->levels : 0, b ? b->width : 0, b ? b->height : 0, sx, sy,
               b && b->scaled ? " scalable" : "");
    }
}

}  // namespace

void debug_draw(const ShaderProgram* program, const u8* record, bool indexed) {
    head_line(program, record, indexed);
    state_lines(program);
    if (rt_env_on("YQVUZURA_DEBUG_DATA")) data_lines(program);
    texture_lines(program);
    debug_fshash_note(stage_addr(NVN_STAGE_FRAGMENT), g_cur_fs_hash);
}

void debug_draw_viewport(const float vp[4], float stretch, const i32 scissor[4], const u32 pass_wh[2]) {
    const i32* g = st.scissors[0];
    const PassState& ps = exec_pass();
    rt_log(LOG_AREA "  vp %.2f %.2f %.2f %.2f (stretch %.3f, fs hash %016llx) scissor %d %d %u %u | guest sc %d %d "
                    "%d %d | pass %ux%u s %.4f %.4f\n",
           vp[0], vp[1], vp[2], vp[3], stretch, (unsigned long long)g_cur_fs_hash, scissor[0], scissor[1],
           (u32)scissor[2], (u32)scissor[3], g[0], g[1], g[2], g[3], pass_wh[0], pass_wh[1], ps.vp_sx, ps.vp_sy);
}

void debug_draw_dump() {
    if (g_dump_pass == -2) {
        const char* e = getenv("YQVUZURA_DEBUG_DRAWS");
        g_dump_pass = e && *e ? atoi(e) : -1;
        if (g_dump_pass < 0) g_dump_pass = -1;
    }
    if (g_dump_pass < 0 || !g_debug_frame.load(std::memory_order_relaxed) || !exec_in_pass()) return;
    if ((int)debug_pass_no() != g_dump_pass || !st.rt.color[0]) return;
    vk_end_pass_at(0);
    st.pass_restart = 1;
    make_dirs("build");
    char path[64];
    snprintf(path, sizeof path, "build/draw_%03u.png", g_dump_n++);
    renderer_save_texture_tex(st.rt.color[0], path, 0);
}

void debug_draw_profile_note() {
    if (!g_gpuprof_frame.load(std::memory_order_relaxed)) return;
    gp_count_draw_fs(g_cur_fs_hash);
}
