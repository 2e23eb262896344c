// The draw path on a real device (lavapipe under validation): command lists that bind a program
// of translated Maxwell stages, vertex data in guest memory and draw it; every frame is read back
// and compared with a small CPU rasteriser of the same geometry. Pixels whose centre lies within
// one pixel of a triangle edge are not compared (rasterisation rules may differ there); every
// other pixel must match within 2 of 255 per channel.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/objects.h"
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/draw.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/seams_textures.h"
#include "runtime/nvn/vulkan/stats.h"
#include "runtime/nvn/vulkan/submit.h"
#include "runtime/nvn/vulkan/upload.h"
#include "tests/runtime/exec_display_util.h"
#include "tests/runtime/pipes_test_util.h"

namespace {

enum : u32 { NVN_FORMAT_RGBA8 = 37, NVN_FORMAT_D24S8 = 54, NVN_FORMAT_D32FS8 = 55 };
enum : u32 { NVN_VERTEX_RG32F = 22, NVN_VERTEX_RGB32F = 34 };
enum : u32 { NVN_FUNC_LESS = 2 };
enum : u32 { NVN_BLEND_ONE = 2, NVN_BLEND_ADD = 1 };
constexpr u32 W = 64, H = 64;
constexpr u32 TOLERANCE = 2;

// The test's own textures stand where the texture cache's would.
struct FakeTex {
    TexBackend b{};
    VmaAllocation mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    u32 nvn_format = 0;
    u32 w = 0, h = 0;
    float sx = 1, sy = 1;
    bool presented = false;
    NvnTexture* nvn() { return reinterpret_cast<NvnTexture*>(this); }
};
FakeTex* fake(const NvnTexture* t) { return reinterpret_cast<FakeTex*>(const_cast<NvnTexture*>(t)); }

}  // namespace

TexBackend* tex_backend(NvnTexture* t) { return t ? &fake(t)->b : nullptr; }
VkImageView vk_view(NvnTexture* t, const u8*, bool, int, int) { return t ? fake(t)->view : VK_NULL_HANDLE; }
u32 renderer_texture_nvn_format(const NvnTexture* t) { return t ? fake(t)->nvn_format : 0; }
void renderer_texture_size(const NvnTexture* t, u32* w, u32* h) {
    *w = t ? fake(t)->w : 0;
    *h = t ? fake(t)->h : 0;
}
bool renderer_texture_presented(NvnTexture* t) { return t && fake(t)->presented; }
void renderer_texture_scale(NvnTexture* t, float* x, float* y) {
    *x = t ? fake(t)->sx : 1;
    *y = t ? fake(t)->sy : 1;
}

namespace {

zvt::TempDir* g_dir;

[[maybe_unused]] VkFormat depth_format() {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &p);
    if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return VK_FORMAT_D24_UNORM_S8_UINT;
    return VK_FORMAT_D32_SFLOAT_S8_UINT;
}

void layout(FakeTex& t, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.b.image;
    b.subresourceRange = {t.b.aspect, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rec_vkCmdPipelineBarrier2(vk_cmd(), &d);
}

// The image is w x h pixels; the guest sees gw x gh (a scaled target draws more pixels).
void make_tex(FakeTex& t, VkFormat f, u32 nvn_format, u32 w, u32 h, u32 gw = 0, u32 gh = 0) {
    bool depth = nvn_format == NVN_FORMAT_D24S8 || nvn_format == NVN_FORMAT_D32FS8;
    t.nvn_format = nvn_format;
    t.w = gw ? gw : w;
    t.h = gh ? gh : h;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    ASSERT_EQ(vmaCreateImage(g_vk.vma, &ci, &ai, &t.b.image, &t.mem, nullptr), VK_SUCCESS);
    VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    t.b.format = f;
    t.b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t.b.width = w;
    t.b.height = h;
    t.b.depth = t.b.layers = t.b.levels = t.b.samples = 1;
    t.b.aspect = aspect;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.b.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &t.view), VK_SUCCESS);
    layout(t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
}

void free_tex(FakeTex& t) {
    renderer_flush();
    vkDestroyImageView(g_vk.dev, t.view, nullptr);
    vmaDestroyImage(g_vk.vma, t.b.image, t.mem);
}

std::vector<u8> read_color(FakeTex& t) {
    u32 w = t.b.width, h = t.b.height;
    TransientAlloc rb = vk_readback((u64)w * h * 4);
    vk_end_pass_at(0);
    VkCommandBuffer cb = vk_cmd();
    layout(t, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    rec_vkCmdCopyImageToBuffer(cb, t.b.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &c);
    layout(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    renderer_flush();
    const u8* p = static_cast<const u8*>(rb.mapped);
    return std::vector<u8>(p, p + (u64)w * h * 4);
}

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

void put_stage(NvnProgram* p, u32 stage, u64 at, const masm::Image& img) {
    memcpy(reinterpret_cast<void*>(at), img.data(), img.bytes.size());
    NvnProgramStage& s = p->stages[stage];
    s.stage = stage;
    s.data = at;
    s.code_size = img.size == 0x10000 ? (u32)img.bytes.size() : img.size;
    s.second_size = img.const_size();
    p->stage_mask |= 1u << stage;
}

// A program at where: the vertex stage given, the fragment stage writing one constant colour.
NvnProgram* make_program(u64 where, const masm::Image& vs, const float rgba[4]) {
    auto* p = reinterpret_cast<NvnProgram*>(where);
    memset(p, 0, sizeof *p);
    put_stage(p, NVN_STAGE_VERTEX, where + 0x1000, vs);
    put_stage(p, NVN_STAGE_FRAGMENT, where + 0x4000,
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
};

u8 unorm(float f) { return (u8)std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f); }

// Pixel centre (px, py) in clip space, for the viewport covering the target.
void centre(u32 px, u32 py, u32 w, u32 h, bool flip, float* x, float* y) {
    *x = (px + 0.5f) / w * 2 - 1;
    *y = (py + 0.5f) / h * 2 - 1;
    if (flip) *y = -*y;
}

// Signed distance in pixels of (x, y) from the inside of the triangle (positive inside).
float inside_by(const Tri& t, float x, float y, u32 w, u32 h) {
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
            float x, y;
            centre(px, py, w, h, flip, &x, &y);
            const u8* want = bg;
            bool edge = false;
            for (const Tri& t : tris) {
                float d = inside_by(t, x, y, w, h);
                if (std::fabs(d) < 1.0f) edge = true;
                if (d > 0) want = t.rgba;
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
    Tri t{{x0, x1, x2}, {y0, y1, y2}, {}};
    for (int c = 0; c < 4; c++) t.rgba[c] = unorm(rgba[c]);
    return t;
}

class DrawDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvt::exec_display_suite_setup(&g_dir, "zv_draw_"); }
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

}  // namespace
