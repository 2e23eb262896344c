// The draw path on a real device (lavapipe under validation): command lists that bind a program
// of translated Maxwell stages, vertex data in guest memory and draw it; every frame is read back
// and compared with a small CPU rasteriser of the same geometry. Pixels whose centre lies within
// one pixel of a triangle edge are not compared (rasterisation rules may differ there); every
// other pixel must match within 2 of 255 per channel.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "nvn/interp/interp.h"
#include "guest/kernel/kernel.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/device/device.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/parts.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/interp/geo_copy.h"
#include "gpu/gmem/gmem.h"
#include "gpu/interp/present.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "gpu/textures/seams.h"
#include "gpu/shaders/prep.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "gpu/gmem/vcache.h"
#include "plat/plat.h"
#include "core/settings.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/fake_targets.h"
#include "tests/nvn/nvn_test_util.h"
#include "tests/gpu/pipes_test_util.h"
// Written by zv_write_sample_shaders from tests/fixtures/sample_game/write_sample_shaders.cpp.
#include "sample_shaders.h"

// The game renderer hooks, replaced to note how the draw path asks them; each gives the answer of
// the program's own (none of the treatments is active).
struct HookLog {
    int ui_pane, scene_pane, pause_ubo, hud_ubo, mirror_draws, mirror_scene, layout_fill, backdrop, scene_size;
    bool scene_pane_flag;
    u64 ubo_addr, ubo_size;
    float a, b;
};
HookLog g_hooks;

bool mirror_scene_size(u32, u32, u32, u32) { return g_hooks.scene_size++, false; }
void scene_size_log(bool, u32, u32, u32, u32) {}
void mirror_layout_fill(u64, u64) { g_hooks.layout_fill++; }
bool mirror_draw(bool scene) { return g_hooks.mirror_draws++, g_hooks.mirror_scene += scene, false; }
bool widescreen_ui_pane_partial(u64, u64) { return g_hooks.ui_pane++, false; }
bool pause_fill_backdrop(u32, u32) { return g_hooks.backdrop++, false; }
bool pause_fill_scene_pane(bool flag, u64, u64) {
    g_hooks.scene_pane++;
    g_hooks.scene_pane_flag = flag;
    return false;
}
u64 pause_fill_ubo(u64 addr, u64 size, float a, float b) {
    g_hooks.pause_ubo++;
    g_hooks.ubo_addr = addr, g_hooks.ubo_size = size, g_hooks.a = a, g_hooks.b = b;
    return 0;
}
u64 hud_corners_ubo(u64 addr, u64 size, float a, float b) {
    bool same = addr == g_hooks.ubo_addr && size == g_hooks.ubo_size && a == g_hooks.a && b == g_hooks.b;
    g_hooks.hud_ubo += same && g_hooks.pause_ubo == g_hooks.hud_ubo + 1;
    return 0;
}

namespace {

using zvt::FakeTex;
enum : u32 { NVN_VERTEX_RG32F = 22, NVN_VERTEX_RGB32F = 34 };
enum : u32 { NVN_FUNC_LESS = 2 };
enum : u32 { NVN_BLEND_ONE = 2, NVN_BLEND_ADD = 1 };
constexpr u32 W = 64, H = 64;
constexpr u32 TOLERANCE = 2;

zvt::TempDir* g_dir;

void make_depth(FakeTex& t) {
    VkFormat f = zvt::fake_depth_format();
    zvt::make_tex(t, f, zvt::fake_depth_nvn(f), W, H);
}
std::vector<u8> read_color(FakeTex& t) { return zvt::read_image(t, VK_IMAGE_ASPECT_COLOR_BIT, 4); }

// ---- Programs ------------------------------------------------------------------------------------

u32 fbits(float f) {
    u32 v;
    memcpy(&v, &f, 4);
    return v;
}

// Vertex stage: position = attribute 0 + attribute 1 (xy), z from attribute 0, w 1.
masm::Image offset_vs() {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    p.op(ald(0, 0x80, 3));
    p.op(ald(4, 0x90, 2));
    p.op(fadd(0, 0, reg(4)));
    p.op(fadd(1, 1, reg(5)));
    p.op(mov32i(3, fbits(1.0f)));
    p.op(ast(0, 0x70, 4));
    p.op(exit_());
    return p.finish();
}


// A program at where: the vertex stage given, the fragment stage writing one constant colour.
NvnProgram* make_program(u64 where, const masm::Image& vs, const float rgba[4]) {
    auto* p = reinterpret_cast<NvnProgram*>(where);
    memset(p, 0, sizeof *p);
    pt::put_stage(p, NVN_STAGE_VERTEX, where + 0x1000, vs);
    pt::put_stage(p, NVN_STAGE_FRAGMENT, where + 0x4000,
              pt::constant_fs(fbits(rgba[0]), fbits(rgba[1]), fbits(rgba[2]), fbits(rgba[3])));
    return p;
}

// ---- Lists ----------------------------------------------------------------------------------------

struct Draws : zvt::ListWriter {
    using zvt::ListWriter::ListWriter;
    void viewport(float x, float y, float w, float h) {
        float v[4] = {x, y, w, h};
        var(NVN_OP_VIEWPORTS, v, sizeof v, {0, 1});
    }
    void program(NvnProgram* p) { rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)p, 0x1F}); }
    // Attribute i reads stream s at byte offset off with NVN vertex format fmt.
    void attribs(std::initializer_list<std::array<u32, 3>> a) {
        u32 words[16] = {};
        u32 n = 0;
        for (const auto& x : a) words[n++] = x[0] | x[1] << 8 | x[2] << 13;
        var(NVN_OP_VERTEX_ATTRIB_STATE, words, 4 * n, {n});
    }
    // Per stream {stride, divisor}.
    void streams(std::initializer_list<std::array<u32, 2>> s) {
        u32 words[32] = {};
        u32 n = 0;
        for (const auto& x : s) words[2 * n] = x[0], words[2 * n + 1] = x[1], n++;
        var(NVN_OP_VERTEX_STREAM_STATE, words, 8 * n, {n});
    }
    void buffers(std::initializer_list<std::array<u64, 2>> b) {
        u64 words[32] = {};
        u32 n = 0;
        for (const auto& x : b) words[2 * n] = x[0], words[2 * n + 1] = x[1], n++;
        var(NVN_OP_VERTEX_BUFFERS, words, 16 * n, {0, n});
    }
    void state(u32 op, const void* bytes, u32 n) { var(op, bytes, n, {}); }
    void arrays(u32 mode, u32 first, u32 count, u32 instances = 1, u32 base_instance = 0) {
        rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {mode, first, count, base_instance, instances});
    }
    void elements(u32 mode, u32 type, u32 count, u64 addr, i32 base_vertex = 0, u32 instances = 1) {
        rec(NVN_OP_DRAW_ELEMENTS, NVN_CMD_BASE_SIZE, {mode, type, count, addr, (u64)(i64)base_vertex, 0, instances});
    }
};

// ---- The CPU reference ---------------------------------------------------------------------------

struct Tri {
    float x[3], y[3];
    u8 rgba[4];
    bool add;      // blended by addition instead of replacing
    float vp[4];   // viewport in image pixels; zero: the whole image
};

u8 unorm(float f) { return (u8)std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f); }

// Pixel centre (px, py) in the clip space of the triangle's viewport.
void centre(const Tri& t, u32 px, u32 py, u32 iw, u32 ih, bool flip, float* x, float* y, float* w, float* h) {
    float vx = 0, vy = 0, vw = (float)iw, vh = (float)ih;
    if (t.vp[2] > 0) vx = t.vp[0], vy = t.vp[1], vw = t.vp[2], vh = t.vp[3];
    *x = (px + 0.5f - vx) / vw * 2 - 1;
    *y = (py + 0.5f - vy) / vh * 2 - 1;
    if (flip) *y = -*y;
    *w = vw;
    *h = vh;
}

// Signed distance in pixels of (x, y) from the inside of the triangle (positive inside).
float inside_by(const Tri& t, float x, float y, float w, float h) {
    float d = 1e9f;
    float area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.x[2] - t.x[0]) * (t.y[1] - t.y[0]);
    if (area == 0) return -1e9f;
    for (int i = 0; i < 3; i++) {
        int j = (i + 1) % 3;
        float ex = (t.x[j] - t.x[i]) * w / 2, ey = (t.y[j] - t.y[i]) * h / 2;
        float cross = ex * ((y - t.y[i]) * h / 2) - ey * ((x - t.x[i]) * w / 2);
        float dist = cross / std::sqrt(ex * ex + ey * ey) * (area > 0 ? 1 : -1);
        d = std::fmin(d, dist);
    }
    return d;
}

// Compares the image with the triangles painted in order over the background colour.
u32 mismatches(const std::vector<u8>& img, u32 w, u32 h, const std::vector<Tri>& tris, const u8 bg[4]) {
    // A lower-left origin keeps clip-space -1 at image row 0 (the translated stage flips y to match
    // the flipped viewport); an upper-left one puts +1 there.
    bool flip = nvn_window_origin() != 0;
    u32 bad = 0;
    for (u32 py = 0; py < h; py++)
        for (u32 px = 0; px < w; px++) {
            u8 want[4];
            memcpy(want, bg, 4);
            bool edge = false;
            for (const Tri& t : tris) {
                float x, y, vw, vh;
                centre(t, px, py, w, h, flip, &x, &y, &vw, &vh);
                float d = inside_by(t, x, y, vw, vh);
                if (std::fabs(d) < 1.0f) edge = true;
                if (d <= 0) continue;
                for (int c = 0; c < 4; c++) want[c] = t.add ? (u8)std::min(255, want[c] + t.rgba[c]) : t.rgba[c];
            }
            if (edge) continue;
            const u8* got = &img[4 * (py * w + px)];
            for (int c = 0; c < 4; c++)
                if ((u32)std::abs((int)got[c] - (int)want[c]) > TOLERANCE) {
                    bad++;
                    break;
                }
        }
    return bad;
}

Tri tri(float x0, float y0, float x1, float y1, float x2, float y2, const float rgba[4]) {
    Tri t{{x0, x1, x2}, {y0, y1, y2}, {}, false, {}};
    for (int c = 0; c < 4; c++) t.rgba[c] = unorm(rgba[c]);
    return t;
}

// The two triangles of the rectangle [x0, x1] x [y0, y1].
void rect(std::vector<Tri>* out, float x0, float y0, float x1, float y1, const float rgba[4], bool add = false,
          const float* vp = nullptr) {
    Tri a = tri(x0, y0, x1, y0, x1, y1, rgba), b = tri(x0, y0, x1, y1, x0, y1, rgba);
    a.add = b.add = add;
    if (vp) memcpy(a.vp, vp, sizeof a.vp), memcpy(b.vp, vp, sizeof b.vp);
    out->push_back(a);
    out->push_back(b);
}

// The four corners of a rectangle as a quad's vertices (x, y, z).
void put_rect(u64 at, float x0, float y0, float x1, float y1, float z) {
    float v[12] = {x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z};
    memcpy(reinterpret_cast<void*>(at), v, sizeof v);
}

class DrawDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The phase timers are switched on for the whole run (the switch is read once). Set before
        // the device starts its threads: setenv beside another thread's getenv can crash it.
        setenv("YQVUZURA_VK_PROF", "1", 1);
        zvt::exec_display_suite_setup(&g_dir, "zv_draw_");
        // The game's heap: what draws read from it is bound in place (or from the vertex cache).
        window_mapped(GMEM_BASE, 256ull << 20);
        // These tests check pixels of first draws: builds get all the time they take on a loaded
        // machine instead of the frame budget that drops a draw still building.
        build_wait_budget_set(60'000'000'000ull);
    }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void SetUp() override { st_defaults(); }
    void TearDown() override {
        vk_end_pass_at(0);
        renderer_flush();
        // Errors only: Debian 12's validation layer warns about the Invariant decoration that glslang
        // puts on the gl_PerVertex member for "invariant gl_Position" (a newer validator accepts it).
        EXPECT_EQ(vk_validation_errors(), 0u);
    }
};

const float k_orange[4] = {1.0f, 0.5f, 0.25f, 1.0f};
const float k_black[4] = {0, 0, 0, 1};
const u8 k_black8[4] = {0, 0, 0, 255};

// Writes floats at a guest address.
void put_floats(u64 at, std::initializer_list<float> v) {
    float* p = reinterpret_cast<float*>(at);
    for (float f : v) *p++ = f;
}

struct Geometry {
    const char* what;
    std::function<void(Draws&, u64 data)> record;  // writes its data at data and its draw
    std::vector<Tri> want;
};

TEST_F(DrawDisplay, GeometryOfEveryDrawKindMatchesTheCpuRasteriser) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    const u64 prog_at = 0x7241000000ull;
    NvnProgram* prog = make_program(prog_at, offset_vs(), k_orange);
    const float* o = k_orange;
    std::vector<Geometry> cases = {
        {"a triangle",
         [](Draws& w, u64 d) {
             put_floats(d, {-0.8f, -0.8f, 0, 0.8f, -0.6f, 0, 0.0f, 0.7f, 0});
             w.buffers({{{d, 36}}});
             w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
         },
         {tri(-0.8f, -0.8f, 0.8f, -0.6f, 0.0f, 0.7f, o)}},
        {"a fan of 5",
         [](Draws& w, u64 d) {
             put_floats(d, {0, 0, 0, 0.8f, 0, 0, 0.6f, 0.6f, 0, 0, 0.8f, 0, -0.6f, 0.6f, 0});
             w.buffers({{{d, 60}}});
             w.arrays(NVN_DRAW_TRIANGLE_FAN, 0, 5);
         },
         {tri(0, 0, 0.8f, 0, 0.6f, 0.6f, o), tri(0, 0, 0.6f, 0.6f, 0, 0.8f, o), tri(0, 0, 0, 0.8f, -0.6f, 0.6f, o)}},
        {"two quads",
         [](Draws& w, u64 d) {
             put_floats(d, {-0.9f, -0.9f, 0, -0.1f, -0.9f, 0, -0.1f, -0.1f, 0, -0.9f, -0.1f, 0,
                            0.2f, 0.2f, 0, 0.8f, 0.2f, 0, 0.8f, 0.7f, 0, 0.2f, 0.7f, 0});
             w.buffers({{{d, 96}}});
             w.arrays(NVN_DRAW_QUADS, 0, 8);
         },
         {tri(-0.9f, -0.9f, -0.1f, -0.9f, -0.1f, -0.1f, o), tri(-0.9f, -0.9f, -0.1f, -0.1f, -0.9f, -0.1f, o),
          tri(0.2f, 0.2f, 0.8f, 0.2f, 0.8f, 0.7f, o), tri(0.2f, 0.2f, 0.8f, 0.7f, 0.2f, 0.7f, o)}},
        {"8-bit indices of a strip with restart",
         [](Draws& w, u64 d) {
             put_floats(d, {-0.9f, -0.9f, 0, -0.9f, -0.2f, 0, -0.2f, -0.9f, 0, -0.2f, -0.2f, 0,
                            0.1f, 0.1f, 0, 0.1f, 0.8f, 0, 0.8f, 0.1f, 0});
             u8* idx = reinterpret_cast<u8*>(d + 0x1000);
             const u8 list[] = {0, 1, 2, 3, 0xFF, 4, 5, 6};
             memcpy(idx, list, sizeof list);
             w.buffers({{{d, 84}}});
             w.rec(NVN_OP_PRIMITIVE_RESTART, NVN_CMD_BASE_SIZE, {1, 0xFF});
             w.elements(NVN_DRAW_TRIANGLE_STRIP, NVN_INDEX_U8, 8, d + 0x1000);
         },
         {tri(-0.9f, -0.9f, -0.9f, -0.2f, -0.2f, -0.9f, o), tri(-0.9f, -0.2f, -0.2f, -0.9f, -0.2f, -0.2f, o),
          tri(0.1f, 0.1f, 0.1f, 0.8f, 0.8f, 0.1f, o)}},
        {"16-bit indices at an odd address",
         [](Draws& w, u64 d) {
             put_floats(d, {0, 0, 0, -0.7f, -0.7f, 0, 0.7f, -0.6f, 0, 0.1f, 0.8f, 0});
             const u16 list[] = {1, 2, 3};
             memcpy(reinterpret_cast<void*>(d + 0x1001), list, sizeof list);
             w.buffers({{{d, 48}}});
             w.elements(NVN_DRAW_TRIANGLES, NVN_INDEX_U16, 3, d + 0x1001);
         },
         {tri(-0.7f, -0.7f, 0.7f, -0.6f, 0.1f, 0.8f, o)}},
        {"32-bit indices of a fan with a base vertex",
         [](Draws& w, u64 d) {
             put_floats(d, {0.9f, 0.9f, 0, 0, 0, 0, 0.8f, 0, 0, 0.6f, 0.6f, 0, 0, 0.8f, 0});
             const u32 fan[] = {0, 1, 2, 3};
             memcpy(reinterpret_cast<void*>(d + 0x1000), fan, sizeof fan);
             w.buffers({{{d, 60}}});
             w.elements(NVN_DRAW_TRIANGLE_FAN, NVN_INDEX_U32, 4, d + 0x1000, 1);
         },
         {tri(0, 0, 0.8f, 0, 0.6f, 0.6f, o), tri(0, 0, 0.6f, 0.6f, 0, 0.8f, o)}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        u64 data = 0x7241100000ull + 0x10000 * i;
        Draws w(0x7200300000ull);
        w.targets({color.nvn()}, nullptr);
        w.viewport(0, 0, W, H);
        w.clear_color(0, k_black, 15);
        w.program(prog);
        w.attribs({{NVN_VERTEX_RGB32F, 0, 0}, {NVN_VERTEX_RG32F, 1, 0}});
        w.streams({{12, 0}, {0, 0}});
        cases[i].record(w, data);
        w.end();
        DrawStats before = draw_stats();
        backend_execute(w.handle());
        EXPECT_EQ(draw_stats().recorded - before.recorded, 1u);
        std::vector<u8> img = read_color(color);
        EXPECT_EQ(mismatches(img, W, H, cases[i].want, k_black8), 0u);
    }
    free_tex(color);
}

// The start of every test frame: targets over the whole image, cleared, the program bound with
// attribute 0 (xyz) from stream 0 and attribute 1 (xy) from stream 1.
void frame_start(Draws& w, FakeTex& color, FakeTex* depth, NvnProgram* p, u32 stride1 = 0, u32 divisor1 = 0) {
    w.targets({color.nvn()}, depth ? depth->nvn() : nullptr);
    w.viewport(0, 0, (float)color.w, (float)color.h);
    w.clear_color(0, k_black, 15);
    if (depth) w.clear_depth_stencil(1.0f, true, 0, 0);
    w.program(p);
    w.attribs({{NVN_VERTEX_RGB32F, 0, 0}, {NVN_VERTEX_RG32F, 1, 0}});
    w.streams({{12, 0}, {stride1, divisor1}});
}

u64 run(Draws& w) {
    w.end();
    DrawStats before = draw_stats();
    backend_execute(w.handle());
    return draw_stats().recorded - before.recorded;
}

TEST_F(DrawDisplay, AnInstancedDrawReadsPerInstanceDataWithDivisorTwo) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7242000000ull, offset_vs(), k_orange);
    // Positions in the game's heap, per-instance offsets outside it with no size given: the
    // offsets are copied with the size the instances need.
    const u64 pos = 0x7242100000ull, offs = 0x7201100000ull;
    put_floats(pos, {-0.9f, -0.9f, 0, -0.3f, -0.9f, 0, -0.6f, -0.3f, 0});
    put_floats(offs, {0, 0, 1.0f, 0, 0, 1.0f});
    Draws w(0x7200400000ull);
    frame_start(w, color, nullptr, prog, 8, 2);
    w.buffers({{{pos, 36}}, {{offs, 0}}});
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3, 4);
    EXPECT_EQ(run(w), 1u);
    std::vector<Tri> want = {tri(-0.9f, -0.9f, -0.3f, -0.9f, -0.6f, -0.3f, k_orange),
                             tri(0.1f, -0.9f, 0.7f, -0.9f, 0.4f, -0.3f, k_orange)};
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u) << "instances 0-1 and 2-3 share offsets";
    free_tex(color);
}

TEST_F(DrawDisplay, DepthTestingAndAdditiveBlendingMatchTheReference) {
    FakeTex color, depth;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    make_depth(depth);
    const float green[4] = {0, 1, 0, 1}, red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 0.5f, 0};
    NvnProgram* pg = make_program(0x7243000000ull, offset_vs(), green);
    NvnProgram* pr = make_program(0x7243100000ull, offset_vs(), red);
    NvnProgram* pb = make_program(0x7243200000ull, offset_vs(), blue);
    const u64 data = 0x7243300000ull;
    put_rect(data, -0.9f, -0.9f, 0.3f, 0.9f, 0.2f);       // green, near
    put_rect(data + 48, -0.3f, -0.7f, 0.9f, 0.7f, 0.6f);  // red, far
    put_rect(data + 96, -1.0f, -0.2f, 1.0f, 0.2f, 0.9f);  // blue, added without depth testing
    const u8 depth_on[8] = {1, 1, NVN_FUNC_LESS, 0, 0x88, 0x11, 0x11, 0x11};
    const u8 depth_off[8] = {0, 0, NVN_FUNC_LESS, 0, 0x88, 0x11, 0x11, 0x11};
    const u8 blend_on[4] = {1, 0, 0, 0};
    const u8 add[8] = {0, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ADD, NVN_BLEND_ADD, 0};
    Draws w(0x7200500000ull);
    frame_start(w, color, &depth, pg);
    w.var(NVN_OP_DEPTH_STENCIL_STATE, depth_on, 8, {});
    w.buffers({{{data, 144}}});
    w.arrays(NVN_DRAW_QUADS, 0, 4);
    w.program(pr);
    w.arrays(NVN_DRAW_QUADS, 4, 4);
    w.program(pb);
    w.var(NVN_OP_DEPTH_STENCIL_STATE, depth_off, 8, {});
    w.var(NVN_OP_BLEND_STATE, add, 8, {});
    w.var(NVN_OP_COLOR_STATE, blend_on, 4, {});
    w.arrays(NVN_DRAW_QUADS, 8, 4);
    EXPECT_EQ(run(w), 3u);
    std::vector<Tri> want;
    rect(&want, -0.3f, -0.7f, 0.9f, 0.7f, red);  // painted first: the nearer green covers it
    rect(&want, -0.9f, -0.9f, 0.3f, 0.9f, green);
    rect(&want, -1.0f, -0.2f, 1.0f, 0.2f, blue, true);
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
    free_tex(depth);
}

TEST_F(DrawDisplay, ACpuEditOfVertexDataAppearsInTheNextFrame) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7244000000ull, offset_vs(), k_orange);
    // One buffer in the game's heap (bound in place where it can be), one outside it (copied).
    for (u64 data : {0x7244100000ull, 0x7201200000ull}) {
        SCOPED_TRACE(data);
        Draws w(0x7200600000ull);
        frame_start(w, color, nullptr, prog);
        w.buffers({{{data, 36}}});
        w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
        w.end();
        put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
        backend_execute(w.handle());
        std::vector<Tri> first = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, k_orange)};
        EXPECT_EQ(mismatches(read_color(color), W, H, first, k_black8), 0u);
        put_floats(data, {0.1f, 0.1f, 0, 0.9f, 0.1f, 0, 0.5f, 0.9f, 0});
        backend_execute(w.handle());
        std::vector<Tri> second = {tri(0.1f, 0.1f, 0.9f, 0.1f, 0.5f, 0.9f, k_orange)};
        EXPECT_EQ(mismatches(read_color(color), W, H, second, k_black8), 0u);
    }
    free_tex(color);
}

// n draws of one orange triangle into color by the program made at where, its vertex data 1 MiB
// above it.
void one_material(Draws& w, FakeTex& color, u64 where, u64 n) {
    NvnProgram* prog = make_program(where, offset_vs(), k_orange);
    const u64 data = where + 0x100000;
    put_floats(data, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
    frame_start(w, color, nullptr, prog);
    w.buffers({{{data, 36}}});
    for (u64 i = 0; i < n; i++) w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
}

TEST_F(DrawDisplay, RepeatedDrawsTakeTheMemoAndBuildNoNewPipeline) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    Draws w(0x7200700000ull);
    one_material(w, color, 0x7245000000ull, 5);
    EXPECT_EQ(run(w), 5u);
    PipeTableStats a = pipe_table_stats();
    u64 memo0 = g_rstat.prof_pipe_memo.load();
    backend_execute(w.handle());
    renderer_flush();
    PipeTableStats b = pipe_table_stats();
    EXPECT_EQ(b.made, a.made);
    EXPECT_EQ(b.memo_hits - a.memo_hits, 5u);
    EXPECT_EQ(g_rstat.prof_pipe_memo.load() - memo0, 5u);
    free_tex(color);
}

ShaderBlob stage_blob(const NvnProgram* p, u32 stage) {
    StageCode c = shader_stage_code(cs_program_stage(p, stage));
    return ShaderBlob{c.code, c.size + c.size2, 0, 0, c.size, c.size2};
}

// The pipeline prepared from the record a draw notes is the one that draw builds, also for a target
// drawn through a view that names another format (the image here holds the view's format).
TEST_F(DrawDisplay, APipelinePreparedFromADrawsRecordIsTheOneTheDrawBuilds) {
    constexpr u32 NVN_FORMAT_RGBA8_SRGB = 56;
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_SRGB, NVN_FORMAT_RGBA8, W, H);
    u8 view[NVN_VIEW_DESC_SIZE] = {};
    const u32 flags = NVN_VIEW_FLAG_FORMAT, view_format = NVN_FORMAT_RGBA8_SRGB;
    memcpy(view, &flags, 4);
    memcpy(view + NVN_VIEW_FORMAT_AT, &view_format, 4);
    const u64 data = 0x7246800000ull;
    put_floats(data, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
    auto frame = [&](NvnProgram* prog, u64 list) {
        Draws w(list);
        w.targets({color.nvn()}, nullptr, view);
        w.viewport(0, 0, (float)color.w, (float)color.h);
        w.clear_color(0, k_black, 15);
        w.program(prog);
        w.attribs({{NVN_VERTEX_RGB32F, 0, 0}, {NVN_VERTEX_RG32F, 1, 0}});
        w.streams({{12, 0}, {0, 0}});
        w.buffers({{{data, 36}}});
        w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
        return run(w);
    };
    NvnProgram* first = make_program(0x7246000000ull, offset_vs(), k_orange);
    ASSERT_EQ(frame(first, 0x7200e00000ull), 1u);
    renderer_flush();
    ShaderRec rec;
    rec_from_state(&rec, false, NVN_DRAW_TRIANGLES);
    ASSERT_EQ(rec.views[0], NVN_FORMAT_RGBA8_SRGB);
    ShaderBlob vs = stage_blob(first, NVN_STAGE_VERTEX), fs = stage_blob(first, NVN_STAGE_FRAGMENT);
    ASSERT_TRUE(renderer_prepare(&rec, &vs, &fs));
    for (int i = 0; i < 60000 && renderer_prepare_pending(); i++) usleep(1000);
    ASSERT_EQ(renderer_prepare_pending(), 0);

    // The same code elsewhere: the draw adopts the prepared program, and finds the prepared
    // pipeline only when every field of their keys agrees.
    NvnProgram* second = make_program(0x7246400000ull, offset_vs(), k_orange);
    PipeTableStats before = pipe_table_stats();
    ASSERT_EQ(frame(second, 0x7200f00000ull), 1u);
    renderer_flush();
    PipeTableStats after = pipe_table_stats();
    EXPECT_EQ(after.prepared - before.prepared, 1u) << "the draw built its own pipeline";
    EXPECT_EQ(after.made, before.made);
    free_tex(color);
}

// A draw in a debug frame logs its viewport line, and with the profile switch every phase of the
// draw adds to its timer.
TEST_F(DrawDisplay, ADebugFrameLogsTheViewportLineAndTheProfileTimesEachPhase) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    Draws w(0x7201300000ull);
    one_material(w, color, 0x7246c00000ull, 1);
    ASSERT_EQ(run(w), 1u) << "the first run builds what the timed one uses";
    renderer_flush();
    struct Timer {
        const char* name;
        Counter& c;
    } timers[] = {{"draw", g_rstat.prof_draw}, {"pre", g_rstat.prof_pre}, {"key", g_rstat.prof_key},
                  {"dyn", g_rstat.prof_dyn},   {"sets", g_rstat.prof_sets}, {"vtx", g_rstat.prof_vtx}};
    for (Timer& t : timers) stats_take(t.c);
    g_debug_frame = true;
    testing::internal::CaptureStderr();
    backend_execute(w.handle());
    std::string log = testing::internal::GetCapturedStderr();
    g_debug_frame = false;
    char line[160];
    snprintf(line, sizeof line, "[draw]   vp 0.00 0.00 %u.00 %u.00 (stretch ", W, H);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof line, ") scissor 0 0 %u %u | guest sc ", W, H);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof line, " | pass %ux%u s 1.0000 1.0000\n", W, H);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    for (Timer& t : timers) EXPECT_GT(stats_take(t.c), 0u) << "phase " << t.name << " was not timed";
    renderer_flush();
    free_tex(color);
}

// A material's many draws in one submission without a present: their descriptor sets are bound
// once per command buffer. Bound again at every draw, lavapipe compiled the shaders again each time
// (about a millisecond of GPU time per draw), so a frame of a few thousand such draws passed the
// submission's 10 s limit.
TEST_F(DrawDisplay, ManyDrawsOfOneMaterialBindTheirDescriptorSetsOncePerSubmission) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    constexpr u64 DRAWS = 2000;
    Draws w(0x7200b00000ull);
    one_material(w, color, 0x7245200000ull, DRAWS);
    w.end();
    for (int frame = 0; frame < 3; frame++) {
        SsStats before = ss_stats();
        DrawStats drawn = draw_stats();
        backend_execute(w.handle());
        EXPECT_EQ(draw_stats().recorded - drawn.recorded, DRAWS) << "frame " << frame;
        EXPECT_EQ(ss_stats().set_binds - before.set_binds, 1u) << "frame " << frame;
        renderer_flush();
    }
    std::vector<Tri> want;
    want.push_back(tri(-0.5f, -0.5f, 0.5f, -0.5f, 0, 0.5f, k_orange));
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
}

// Vertex stage: position = attribute 0 (xyz) moved in x and y by the first two words of the stage's
// uniform buffer 0 (constant buffer 3 of the shader), as a game's per-object transform.
masm::Image moved_vs() {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    p.op(ald(0, 0x80, 3));
    p.op(fadd(0, 0, cbuf(3, 0)));
    p.op(fadd(1, 1, cbuf(3, 4)));
    p.op(mov32i(3, fbits(1.0f)));
    p.op(ast(0, 0x70, 4));
    p.op(exit_());
    return p.finish();
}

// Draws of one material whose transform changes at every draw, as a game's objects do, bind their
// descriptor sets at every draw. lavapipe inlines the uniforms that steer a shader's branches and,
// while that takes out half of a shader, compiles it again at each such bind; Debian 12's keeps
// every compile. With the recolour code in the shader, the tint's zeroed block took out most of
// this grey fragment stage and each draw kept about 400 KB (with or without a target). What the
// process holds after 400 more such draws stays small.
TEST_F(DrawDisplay, DrawsThatBindNewUniformsEachTimeKeepTheProcessMemoryFlat) {
    constexpr u64 WHERE = 0x7248000000ull, DATA = WHERE + 0x100000, UBO = WHERE + 0x110000;
    constexpr int DRAWS = 200;
    constexpr u64 BOUND = 32ull << 20;  // 400 draws that kept their compiles held about 160 MiB
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    NvnProgram* prog = make_program(WHERE, moved_vs(), grey);
    put_floats(DATA, {-0.25f, -0.5f, 0, 0.25f, -0.5f, 0, 0, 0.5f, 0});
    put_floats(UBO, {-0.25f, 0});
    put_floats(UBO + 0x100, {0.25f, 0});
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    Draws w(0x7201300000ull);
    w.targets({color.nvn()}, nullptr);
    w.viewport(0, 0, W, H);
    w.clear_color(0, k_black, 15);
    w.program(prog);
    w.attribs({{NVN_VERTEX_RGB32F, 0, 0}});
    w.streams({{12, 0}});
    w.buffers({{{DATA, 36}}});
    for (int i = 0; i < DRAWS; i++) {
        const u64 range[2] = {UBO + (u64)(i & 1) * 0x100, 256};
        w.var(NVN_OP_UNIFORM_BUFFERS, range, sizeof range, {NVN_STAGE_VERTEX, 0, 1});
        w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    }
    w.end();
    // The first frame builds the program and its pipeline.
    backend_execute(w.handle());
    renderer_flush();
    u64 before = plat_mem_used_bytes();
    SsStats binds = ss_stats();
    for (int frame = 0; frame < 2; frame++) {
        DrawStats drawn = draw_stats();
        backend_execute(w.handle());
        EXPECT_EQ(draw_stats().recorded - drawn.recorded, (u64)DRAWS) << "frame " << frame;
        renderer_flush();
    }
    EXPECT_GE(ss_stats().set_binds - binds.set_binds, (u64)(2 * DRAWS));
    u64 after = plat_mem_used_bytes();
    EXPECT_LT(after > before ? after - before : 0, BOUND) << (i64)(after - before) / 1024 << " KiB";
    std::vector<Tri> want;
    want.push_back(tri(-0.5f, -0.5f, 0, -0.5f, -0.25f, 0.5f, grey));
    want.push_back(tri(0, -0.5f, 0.5f, -0.5f, 0.25f, 0.5f, grey));
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
}

TEST_F(DrawDisplay, DrawsThatCannotBeMadeRightAreDroppedAndCounted) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7246000000ull, offset_vs(), k_orange);
    auto* vertex_only = reinterpret_cast<NvnProgram*>(0x7246100000ull);
    memcpy(vertex_only, prog, sizeof *prog);
    vertex_only->stage_mask = 1u << NVN_STAGE_VERTEX;
    const u64 data = 0x7246200000ull;
    put_floats(data, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
    struct Case {
        const char* what;
        NvnProgram* program;
        u32 mode;
    };
    const Case k_cases[] = {
        {"no program", nullptr, NVN_DRAW_TRIANGLES},
        {"a program without a fragment stage", vertex_only, NVN_DRAW_TRIANGLES},
        {"a line loop", prog, NVN_DRAW_LINE_LOOP},
        {"a quad strip", prog, NVN_DRAW_QUAD_STRIP},
        {"mode 10", prog, 10},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        Draws w(0x7200800000ull);
        frame_start(w, color, nullptr, c.program);
        w.buffers({{{data, 36}}});
        w.arrays(c.mode, 0, 3);
        u64 skipped = g_rstat.stat_skipped.load();
        DrawStats before = draw_stats();
        EXPECT_EQ(run(w), 0u);
        EXPECT_EQ(draw_stats().dropped - before.dropped, 1u);
        EXPECT_EQ(g_rstat.stat_skipped.load() - skipped, 1u);
        EXPECT_EQ(mismatches(read_color(color), W, H, {}, k_black8), 0u) << "nothing is drawn";
    }
    free_tex(color);
}

// Strides and offsets past the device's limits are invalid Vulkan input: the draw is dropped and
// counted (the validation layer stays silent), and the next draw that fits is drawn.
TEST_F(DrawDisplay, AStrideOrOffsetPastTheDevicesLimitsDropsTheDraw) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7246300000ull, offset_vs(), k_orange);
    const u64 data = 0x7246400000ull;
    put_floats(data, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
    const VkPhysicalDeviceLimits& l = g_vk.props.limits;
    struct Case {
        const char* what;
        u32 stride, offset;
    } k_cases[] = {
        {"a stride past the limit", l.maxVertexInputBindingStride + 1, 0},
        {"an attribute offset past the limit", 12, l.maxVertexInputAttributeOffset + 1},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        Draws w(0x7200f00000ull);
        frame_start(w, color, nullptr, prog);
        w.attribs({{NVN_VERTEX_RGB32F, 0, c.offset}, {NVN_VERTEX_RG32F, 1, 0}});
        w.streams({{c.stride, 0}, {0, 0}});
        w.buffers({{{data, 36}}});
        w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
        DrawStats before = draw_stats();
        EXPECT_EQ(run(w), 0u);
        EXPECT_EQ(draw_stats().dropped - before.dropped, 1u);
        EXPECT_EQ(vk_validation_errors(), 0u);
    }
    Draws w(0x7200f00000ull);
    frame_start(w, color, nullptr, prog);
    w.buffers({{{data, 36}}});
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    EXPECT_EQ(run(w), 1u);
    std::vector<Tri> want = {tri(-0.5f, -0.5f, 0.5f, -0.5f, 0, 0.5f, k_orange)};
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
}

// A vertex buffer that cannot be bound in place is copied no further than its size, or, when the
// game gave none, than the end of the memory pool it lies in: an index far past the vertices
// (here 16M) would otherwise copy 64 MiB per draw. Vertex fetches past the copy read within the
// robust buffer access the device is made with.
TEST_F(DrawDisplay, AVertexCopyStopsAtTheBuffersSizeOrItsPoolsEnd) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7246500000ull, offset_vs(), k_orange);
    const u64 indices = 0x7246600000ull;
    const u32 list[] = {0, 1, 0x00FFFFFF};
    memcpy(reinterpret_cast<void*>(indices), list, sizeof list);
    // Vertex buffers outside the game's heap: copied, never bound in place.
    const u64 sized = 0x7201400000ull, pooled = 0x7201500000ull;
    nvn_test::Arena arena(0x7201600000ull, 0x10000);
    nvn_test::Cpu cpu;
    nvn_test::make_pool(cpu, arena, pooled - 0x1000, 0x2000);
    struct Case {
        const char* what;
        u64 addr, size, copied;
    } k_cases[] = {
        {"a buffer of 36 bytes", sized, 36, 36},
        {"a buffer of size 0, 4 KiB before its pool's end", pooled, 0, 0x1000},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        put_floats(c.addr, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
        Draws w(0x7201000000ull);
        frame_start(w, color, nullptr, prog);
        w.buffers({{{c.addr, c.size}}});
        w.elements(NVN_DRAW_TRIANGLES, NVN_INDEX_U32, 3, indices);
        DrawVertexStats before = draw_vertex_stats();
        EXPECT_EQ(run(w), 1u);
        renderer_flush();
        EXPECT_EQ(draw_vertex_stats().copied_bytes - before.copied_bytes, c.copied);
    }
    free_tex(color);
}

// Index data that runs past the end of guest memory is never read: the draw is skipped.
TEST_F(DrawDisplay, IndexDataPastTheEndOfGuestMemorySkipsTheDraw) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x7246700000ull, offset_vs(), k_orange);
    const u64 data = 0x7246800000ull;
    put_floats(data, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0});
    struct Case {
        const char* what;
        u32 type, size;
    } k_cases[] = {{"16-bit", NVN_INDEX_U16, 2}, {"32-bit", NVN_INDEX_U32, 4}, {"8-bit", NVN_INDEX_U8, 1}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // Three indices, of which the last lies past the end.
        const u64 at = KERNEL_ALIAS_END - 2 * c.size;
        memset(reinterpret_cast<void*>(at), 0, 2 * c.size);
        Draws w(0x7201100000ull);
        frame_start(w, color, nullptr, prog);
        w.buffers({{{data, 36}}});
        w.elements(NVN_DRAW_TRIANGLES, c.type, 3, at);
        EXPECT_EQ(run(w), 0u);
    }
    free_tex(color);
}

TEST_F(DrawDisplay, OnAWideTargetTheHudIsCentredAndTheFullScreenSceneStretched) {
    // The presented 64 x 64 target is drawn at 1.5 x 1.0: 96 x 64 pixels.
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, 96, 64, 64, 64);
    color.sx = 1.5f;
    color.presented = true;
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    NvnProgram* scene = make_program(0x7247000000ull, offset_vs(), grey);
    NvnProgram* hud = make_program(0x7247100000ull, offset_vs(), k_orange);
    const u64 data = 0x7247200000ull, ubo = 0x7247300000ull;
    put_floats(data, {-1, -1, 0, 3, -1, 0, -1, 3, 0});
    put_rect(data + 36, -0.5f, -0.5f, 0.5f, 0.5f, 0);
    put_floats(ubo, {1, 1, 1, 1});  // a bright fill: the full-screen draw is stretched
    Draws w(0x7200900000ull);
    frame_start(w, color, nullptr, scene);
    const u64 range[2] = {ubo, 256};
    w.var(NVN_OP_UNIFORM_BUFFERS, range, sizeof range, {NVN_STAGE_FRAGMENT, 0, 1});
    w.buffers({{{data, 84}}});
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    const u64 none[2] = {0, 0};
    w.var(NVN_OP_UNIFORM_BUFFERS, none, sizeof none, {NVN_STAGE_FRAGMENT, 0, 1});
    const u64 hud_ubo[2] = {ubo + 0x100, 64};
    w.var(NVN_OP_UNIFORM_BUFFERS, hud_ubo, sizeof hud_ubo, {NVN_STAGE_VERTEX, 0, 1});
    w.program(hud);
    w.arrays(NVN_DRAW_QUADS, 3, 4);
    DrawStats before = draw_stats();
    g_hooks = {};
    EXPECT_EQ(run(w), 2u);
    EXPECT_EQ(draw_stats().stretched - before.stretched, 1u);
    EXPECT_EQ(draw_stats().fitted - before.fitted, 1u);
    // Both draws cover the target untextured (F, H, T = 0): the pane question for each; the fitted
    // one asks the pause fill, then the HUD corners, with its vertex uniform buffer 0 and the
    // pass's size over the fitted target's (96 / 64, 64 / 64). Nothing blends or samples.
    EXPECT_EQ(g_hooks.ui_pane, 2);
    EXPECT_EQ(g_hooks.scene_pane, 1);
    EXPECT_FALSE(g_hooks.scene_pane_flag);
    EXPECT_EQ(g_hooks.pause_ubo, 1);
    EXPECT_EQ(g_hooks.hud_ubo, 1);
    EXPECT_EQ(g_hooks.ubo_addr, ubo + 0x100);
    EXPECT_EQ(g_hooks.ubo_size, 64u);
    EXPECT_FLOAT_EQ(g_hooks.a, 1.5f);
    EXPECT_FLOAT_EQ(g_hooks.b, 1.0f);
    EXPECT_EQ(g_hooks.backdrop, 0);
    EXPECT_EQ(g_hooks.mirror_draws, 2);
    EXPECT_EQ(g_hooks.mirror_scene, 0);
    EXPECT_EQ(g_hooks.scene_size, 0);
    EXPECT_EQ(g_hooks.layout_fill, 0);
    std::vector<Tri> want;
    rect(&want, -1, -1, 1, 1, grey);
    const float fitted[4] = {16, 0, 64, 64};  // scale 1, centred: (96 - 64) / 2 on each side
    rect(&want, -0.5f, -0.5f, 0.5f, 0.5f, k_orange, false, fitted);
    EXPECT_EQ(mismatches(read_color(color), 96, 64, want, k_black8), 0u);
    free_tex(color);
}

// The sample game's own two shaders (tests/fixtures/sample_game: attribute 0 as the position, one
// constant colour), drawn with depth testing and then blended over themselves.
masm::Image sample_stage(const unsigned char* bytes, size_t n) {
    masm::Image img;
    img.bytes.assign(bytes, bytes + n);
    img.size = (u32)n;
    return img;
}

TEST_F(DrawDisplay, TheSampleGameShadersDrawWithDepthTestingAndBlending) {
    FakeTex color, depth;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    make_depth(depth);
    auto* p = reinterpret_cast<NvnProgram*>(0x7249000000ull);
    memset(p, 0, sizeof *p);
    pt::put_stage(p, NVN_STAGE_VERTEX, 0x7249001000ull, sample_stage(k_sample_vs, sizeof k_sample_vs));
    pt::put_stage(p, NVN_STAGE_FRAGMENT, 0x7249004000ull, sample_stage(k_sample_fs, sizeof k_sample_fs));
    const float sample_colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    const u64 data = 0x7249100000ull;
    put_rect(data, -0.8f, -0.8f, 0.2f, 0.2f, 0.5f);       // drawn with depth 0.5 (or its remap)
    put_rect(data + 48, -0.2f, -0.2f, 0.8f, 0.8f, 0.9f);  // further: hidden where they overlap
    put_rect(data + 96, -0.5f, 0.4f, 0.5f, 0.6f, 0.0f);   // blended: doubles the colour, capped
    const u8 depth_on[8] = {1, 1, NVN_FUNC_LESS, 0, 0x88, 0x11, 0x11, 0x11};
    const u8 depth_off[8] = {0, 0, NVN_FUNC_LESS, 0, 0x88, 0x11, 0x11, 0x11};
    const u8 blend_on[4] = {1, 0, 0, 0};
    const u8 add[8] = {0, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ONE, NVN_BLEND_ADD, NVN_BLEND_ADD, 0};
    Draws w(0x7200a00000ull);
    frame_start(w, color, &depth, p);
    w.var(NVN_OP_DEPTH_STENCIL_STATE, depth_on, 8, {});
    w.buffers({{{data, 144}}});
    w.arrays(NVN_DRAW_QUADS, 0, 8);
    w.var(NVN_OP_DEPTH_STENCIL_STATE, depth_off, 8, {});
    w.var(NVN_OP_BLEND_STATE, add, 8, {});
    w.var(NVN_OP_COLOR_STATE, blend_on, 4, {});
    w.arrays(NVN_DRAW_QUADS, 8, 4);
    EXPECT_EQ(run(w), 2u);
    std::vector<Tri> want;
    rect(&want, -0.2f, -0.2f, 0.8f, 0.8f, sample_colour);
    rect(&want, -0.8f, -0.8f, 0.2f, 0.2f, sample_colour);
    rect(&want, -0.5f, 0.4f, 0.5f, 0.6f, sample_colour, true);
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
    free_tex(depth);
}

}  // namespace

// ---- The vertex cache and the replays' geometry copies -----------------------------------------------

namespace {

// One frame drawing a triangle from vertices first..first+2 of a buffer of size bytes at data.
void cached_frame(Draws& w, FakeTex& color, NvnProgram* prog, u64 data, u64 size, u32 first) {
    frame_start(w, color, nullptr, prog);
    w.buffers({{{data, size}}});
    w.arrays(NVN_DRAW_TRIANGLES, first, 3);
    w.end();
}

u64 counter(const Counter& c) { return c.load(); }

}  // namespace

TEST_F(DrawDisplay, AStaticVertexBufferIsDrawnFromTheCacheAndOnlyItsCpuWrittenPageIsCopiedAgain) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x724A000000ull, offset_vs(), k_orange);
    // Two pages; the triangle lies in the second (vertex 342 starts 8 bytes into it).
    const u64 data = 0x724A100000ull, size = 2 * VC_PAGE;
    const u32 first = 342;
    put_floats(data, {0.5f, 0.5f, 0});
    put_floats(data + 12 * first, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
    Draws w(0x7200b00000ull);
    cached_frame(w, color, prog, data, size, first);
    std::vector<Tri> before = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, k_orange)};
    for (int frame = 0; frame < 2; frame++) {
        SCOPED_TRACE(frame);
        u64 hits = counter(g_rstat.prof_vc_hits), copied = counter(g_rstat.prof_vc_copied);
        backend_execute(w.handle());
        EXPECT_EQ(counter(g_rstat.prof_vc_hits) - hits, 1u) << "the draw's vertices come from the cache";
        const VcEntry* e = vcache_entry(data, size);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->rec.end - e->rec.start, size);
        EXPECT_EQ(counter(g_rstat.prof_vc_copied) - copied, frame == 0 ? size : 0u)
            << "copied whole once, then nothing while the CPU leaves it alone";
        EXPECT_EQ(mismatches(read_color(color), W, H, before, k_black8), 0u);
    }
    put_floats(data + 12 * first, {0.1f, 0.1f, 0, 0.9f, 0.1f, 0, 0.5f, 0.9f, 0});
    u64 copied = counter(g_rstat.prof_vc_copied);
    backend_execute(w.handle());
    EXPECT_EQ(counter(g_rstat.prof_vc_copied) - copied, VC_PAGE) << "only the written page";
    std::vector<Tri> after = {tri(0.1f, 0.1f, 0.9f, 0.1f, 0.5f, 0.9f, k_orange)};
    EXPECT_EQ(mismatches(read_color(color), W, H, after, k_black8), 0u);
    free_tex(color);
}

TEST_F(DrawDisplay, VertexPagesAShaderMayWriteAreReadInPlaceInsteadOfFromTheCache) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x724B000000ull, offset_vs(), k_orange);
    const u64 data = 0x724B100000ull;
    put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
    // The pages of a storage buffer a dispatch stores into: the GPU may rewrite them any time.
    SbufRange sbufs[GMEM_SBUF_SLOTS] = {};
    sbufs[3] = SbufRange{data + 0x800, 0x100};
    vc_mark_sbufs(sbufs);
    Draws w(0x7200c00000ull);
    cached_frame(w, color, prog, data, 36, 0);
    u64 hits = counter(g_rstat.prof_vc_hits), bypass = counter(g_rstat.prof_vc_bypass);
    backend_execute(w.handle());
    EXPECT_EQ(counter(g_rstat.prof_vc_bypass) - bypass, 1u);
    EXPECT_EQ(counter(g_rstat.prof_vc_hits) - hits, 0u);
    std::vector<Tri> want = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, k_orange)};
    EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    free_tex(color);
}

TEST_F(DrawDisplay, AtTheByteCapTheEntryUsedLongestAgoIsRetiredAndItsBufferFreedOnceDone) {
    renderer_flush();
    vcache_reset();
    const u64 base = 0x724C000000ull;
    VkBuffer buf;
    u64 off;
    for (u64 k = 0; k < 3; k++) {
        ASSERT_TRUE(vcache_lookup(base + k * 0x10000 + 100, 200, &buf, &off));
        EXPECT_EQ(off, 100u);
        vk_cmd();
        renderer_submit();
    }
    // Entry 1 is used again: entry 0 is now the one used longest ago.
    ASSERT_TRUE(vcache_lookup(base + 0x10000 + 100, 200, &buf, &off));
    u64 s = vk_pending_seq();
    EXPECT_EQ(vcache_stats().bytes, 3 * VC_PAGE);
    EXPECT_TRUE(vc_make_room(VC_PAGE, 3 * VC_PAGE, s));
    EXPECT_EQ(vcache_entry(base + 100, 200), nullptr);
    EXPECT_NE(vcache_entry(base + 0x10000 + 100, 200), nullptr);
    EXPECT_NE(vcache_entry(base + 0x20000 + 100, 200), nullptr);
    EXPECT_EQ(vcache_stats().bytes, 2 * VC_PAGE);
    EXPECT_EQ(vcache_stats().dead, 1);
    // What submission s uses cannot go: one more page over the cap retires entry 2 and then fails.
    EXPECT_FALSE(vc_make_room(2 * VC_PAGE, 2 * VC_PAGE, s));
    EXPECT_NE(vcache_entry(base + 0x10000 + 100, 200), nullptr);
    EXPECT_EQ(vcache_entry(base + 0x20000 + 100, 200), nullptr);
    renderer_flush();
    vc_free_dead(false);
    EXPECT_EQ(vcache_stats().dead, 0);
    renderer_flush();
    vcache_reset();
    EXPECT_EQ(vcache_stats().entries, 0);
}

TEST_F(DrawDisplay, AReplayDrawsTheRecordedGeometryAfterTheGameRewroteItAndCountsARangeNotCopied) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x724D000000ull, offset_vs(), k_orange);
    std::vector<Tri> recorded = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, k_orange)};
    std::vector<Tri> rewritten = {tri(0.1f, 0.1f, 0.9f, 0.1f, 0.5f, 0.9f, k_orange)};
    struct Case {
        const char* what;
        u64 size;  // of the vertex buffer
        bool copied;
    };
    // Ranges above 64 KiB are kept only from pools the CPU writes uncached; this one is in none.
    const Case cases[] = {{"a small range is copied aside", 36, true},
                          {"a large range outside such a pool is not", 0x20000, false}};
    g_settings.frame_interp = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 data = c.copied ? 0x724D100000ull : 0x724D200000ull;
        put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
        interp_frame_end(true);  // recording on from the next frame
        interp_frame_rotate();
        Draws w(0x7200d00000ull);
        cached_frame(w, color, prog, data, c.size, 0);
        backend_execute(w.handle());
        EXPECT_EQ(mismatches(read_color(color), W, H, recorded, k_black8), 0u);
        // The game writes its next frame's vertices before the frame's in-betweens are made.
        put_floats(data, {0.1f, 0.1f, 0, 0.9f, 0.1f, 0, 0.5f, 0.9f, 0});
        u64 reused, zero, missed;
        renderer_interp_geo_stats(&reused, &zero, &missed);
        renderer_interp_replay();
        renderer_interp_geo_stats(&reused, &zero, &missed);
        EXPECT_EQ(reused, c.copied ? 1u : 0u);
        EXPECT_EQ(missed, c.copied ? 0u : 1u);
        EXPECT_EQ(mismatches(read_color(color), W, H, c.copied ? recorded : rewritten, k_black8), 0u);
    }
    interp_frame_end(false);
    interp_frame_rotate();
    g_settings.frame_interp = false;
    free_tex(color);
}

// Draws of one submission that bind one range (instances of a mesh) share one copy of it, until the
// executor itself writes the range: the replay still gives every draw the data it drew.
TEST_F(DrawDisplay, DrawsOfOneSubmissionShareTheCopyOfARangeUntilTheExecutorWritesIt) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x724F000000ull, offset_vs(), k_orange);
    const u64 data = 0x724F100000ull;
    const float second[9] = {0.1f, 0.1f, 0, 0.9f, 0.1f, 0, 0.5f, 0.9f, 0};
    put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
    Draws w(0x7200f00000ull);
    frame_start(w, color, nullptr, prog);
    w.buffers({{{data, 36}}});
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    w.var(NVN_OP_UPDATE_UNIFORMS, second, sizeof second, {data, 0, 0, sizeof second});
    w.arrays(NVN_DRAW_TRIANGLES, 0, 3);
    w.end();
    g_settings.frame_interp = true;
    interp_frame_end(true);
    interp_frame_rotate();
    backend_execute(w.handle());
    IvStats s = iv_stats();
    EXPECT_EQ(s.copies, 3u) << "every bind is in the log";
    EXPECT_EQ(s.bytes, 72u) << "one copy before the executor's write, one after";
    // The executor writes the update before the GPU draws, so the image itself may show the second
    // triangle alone; the copies hold what each draw read when it was recorded.
    std::vector<Tri> drawn = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, k_orange),
                              tri(0.1f, 0.1f, 0.9f, 0.1f, 0.5f, 0.9f, k_orange)};
    // The game writes its next frame's vertices before the frame's in-betweens are made.
    put_floats(data, {0.5f, -0.9f, 0, 0.9f, -0.9f, 0, 0.7f, -0.5f, 0});
    u64 reused, rewritten, missed;
    renderer_interp_geo_stats(&reused, &rewritten, &missed);
    renderer_interp_replay();
    renderer_interp_geo_stats(&reused, &rewritten, &missed);
    EXPECT_EQ(reused, 3u);
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(mismatches(read_color(color), W, H, drawn, k_black8), 0u);
    interp_frame_end(false);
    interp_frame_rotate();
    g_settings.frame_interp = false;
    free_tex(color);
}

TEST_F(DrawDisplay, AGeometryCopyBufferServesALaterFrameOnceTheGpuFinishedItsOwn) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    NvnProgram* prog = make_program(0x724E000000ull, offset_vs(), k_orange);
    const u64 data = 0x724E100000ull;
    put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
    Draws w(0x7200e00000ull);
    cached_frame(w, color, prog, data, 36, 0);
    g_settings.frame_interp = true;
    int buffers = -1;
    for (int frame = 0; frame < 4; frame++) {
        SCOPED_TRACE(frame);
        interp_frame_end(true);
        interp_frame_rotate();
        backend_execute(w.handle());
        renderer_flush();
        IvStats s = iv_stats();
        EXPECT_EQ(s.serial, interp_frame_serial());
        EXPECT_EQ(s.copies, 1u) << "a new frame starts its own log";
        if (buffers < 0) buffers = s.buffers;
        EXPECT_EQ(s.buffers, buffers) << "no new buffer while a finished one is free";
    }
    EXPECT_GE(buffers, 1);
    interp_frame_end(false);
    interp_frame_rotate();
    g_settings.frame_interp = false;
    free_tex(color);
}

// ---- Programs whose code the game rewrites ---------------------------------------------------------

TEST_F(DrawDisplay, RewrittenShaderCodeIsDrawnAndTheOldProgramsAreFreedOnceTheGpuIsDone) {
    FakeTex color;
    make_tex(color, VK_FORMAT_R8G8B8A8_UNORM, NVN_FORMAT_RGBA8, W, H);
    const u64 where = 0x724F000000ull, data = 0x724F100000ull;
    const float colours[2][4] = {{1.0f, 0.5f, 0.25f, 1.0f}, {0.25f, 0.5f, 1.0f, 1.0f}};
    NvnProgram* prog = make_program(where, offset_vs(), colours[0]);
    put_floats(data, {-0.9f, -0.9f, 0, 0.0f, -0.9f, 0, -0.45f, 0.0f, 0});
    Draws w(0x7200f00000ull);
    cached_frame(w, color, prog, data, 36, 0);
    backend_execute(w.handle());
    renderer_flush();
    u64 freed = draw_programs_freed();
    constexpr int REWRITES = 12;
    for (int i = 1; i <= REWRITES; i++) {
        SCOPED_TRACE(i);
        // The game loads other fragment code of the same size where the old code was.
        make_program(where, offset_vs(), colours[i % 2]);
        backend_execute(w.handle());
        renderer_flush();
        std::vector<Tri> want = {tri(-0.9f, -0.9f, 0.0f, -0.9f, -0.45f, 0.0f, colours[i % 2])};
        EXPECT_EQ(mismatches(read_color(color), W, H, want, k_black8), 0u);
    }
    // A retired program is freed once its submission completed and its builds ended; on a loaded
    // machine a build may end a few submissions later, so more submissions are made (a bounded
    // number, no clock) until only the program the last one may have used waits.
    for (int i = 0; i < 200 && draw_programs_retired() > 1; i++) {
        backend_execute(w.handle());
        renderer_flush();
    }
    EXPECT_LE(draw_programs_retired(), 1u);
    // Code an earlier case of this binary prepared is served by the prepared program, which
    // belongs to preparation and is not freed here: a whole run frees fewer than one per rewrite.
    EXPECT_GE(draw_programs_freed() - freed, 1u);
    free_tex(color);
}
