// Texture instructions sampling known textures on lavapipe (2D with levels, 2D arrays, cubes,
// depth compares, offsets, explicit levels, texel fetches, size queries), compared with the
// CPU reference of the harness. Every texel holds its own coordinates, so a wrong texel shows.
// The words are written from the instruction tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness/texture_ref.h"
#include "xlat_ops_util.h"
#include "xlat_test_util.h"

namespace {

using xh::Rgba;
using xh::TextureInit;
using xh::TextureRef;

constexpr u32 kLanes = 32;
constexpr u32 kOut = 0x1000;

u64 put(u64 w, int lo, int n, u64 v) { return (w & ~(((1ull << n) - 1) << lo)) | ((v & ((1ull << n) - 1)) << lo); }
u32 fb(float f) {
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}
u32 half_pair(float a, float b) {
    auto h = [](float f) {
        _Float16 x = (_Float16)f;
        u16 v;
        memcpy(&v, &x, 2);
        return (u32)v;
    };
    return h(a) | h(b) << 16;
}

// Colour texels: (x + 0.25, y + 0.5, level, layer); depth texels: a ramp over x, y and layer.
TextureInit colour(TextureInit::Kind k, u32 w, u32 h, u32 layers, u32 levels) {
    TextureInit t;
    t.kind = k;
    t.width = w;
    t.height = h;
    t.depth = layers;
    t.levels = levels;
    for (u32 l = 0; l < levels; l++)
        for (u32 z = 0; z < layers; z++)
            for (u32 y = 0; y < std::max(h >> l, 1u); y++)
                for (u32 x = 0; x < std::max(w >> l, 1u); x++)
                    for (float f : {x + 0.25f, y + 0.5f, (float)l, (float)z}) t.texels.push_back(f);
    return t;
}

TextureInit depth(TextureInit::Kind k, u32 w, u32 h, u32 layers) {
    TextureInit t;
    t.kind = k;
    t.width = w;
    t.height = h;
    t.depth = layers;
    t.shadow = true;
    for (u32 z = 0; z < layers; z++)
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) t.texels.push_back((float)(x + w * y + w * h * z) / (float)(w * h * layers));
    return t;
}

// Per lane four input words (r4..r7) and four outputs (r8..r11).
struct Lanes {
    std::vector<u32> in = std::vector<u32>(kLanes * 4, 0);
    std::vector<u32> want = std::vector<u32>(kLanes * 4, 0);
};

std::vector<u32> run(const std::vector<u64>& body, const Lanes& l, const TextureInit& tex, std::string* err) {
    using namespace masm;
    std::vector<u64> words = {s2r(0, SR_TID_X), shl(1, 0, imm(4)), ldg(4, 1, 0, MemSize::B128)};
    words.insert(words.end(), body.begin(), body.end());
    words.push_back(stg(8, 1, (i32)kOut, MemSize::B128));
    xops::CfgGuard guard;
    maxwell_cfg.gmem_base = 0;
    maxwell_cfg.gmem_size = 0x2000;
    xops::Translated t = xops::translate(xops::assemble(words), XLAT_COMPUTE);
    if (t.text.empty()) {
        *err = "translate: " + t.error;
        return {};
    }
    xh::ComputeJob job;
    job.glsl = t.text;
    job.gmem_bytes = 0x2000;
    job.gmem_init = l.in;
    job.local_size[0] = kLanes;
    job.textures.push_back(tex);
    // Render scale 1 everywhere: the game's own sizes.
    job.buffers.push_back({xh::STAGE_SET, 18, std::vector<u32>(66 * 4, fb(1.0f)), 66 * 16});
    xh::ComputeResult r = xh::run_compute(job);
    if (!r.ok()) {
        *err = r.error + "\n" + t.text;
        return {};
    }
    std::vector<u32> out(r.words.begin() + kOut / 4, r.words.begin() + kOut / 4 + kLanes * 4);
    for (u32 i = 0; i < out.size(); i++)
        if (out[i] != l.want[i]) {
            *err = "lane " + std::to_string(i / 4) + " r" + std::to_string(8 + i % 4) + ": got " + std::to_string(out[i]) +
                   ", want " + std::to_string(l.want[i]) + "\n" + t.text;
            break;
        }
    return out;
}

class Tex : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!xh::device_available(&why)) GTEST_SKIP() << "no Vulkan CPU device: " << why;
    }
    void check(const std::vector<u64>& body, const Lanes& l, const TextureInit& t) {
        std::string err;
        run(body, l, t, &err);
        EXPECT_EQ(err, "");
    }
    // A coordinate inside texel i of n, away from its edges.
    float centre(u32 i, u32 n) { return ((float)i + 0.3f + 0.4f * (float)(g() % 100) / 100.0f) / (float)n; }
    std::mt19937 g{0x7E57};
};

u64 tex_word(u32 rd, u32 ra, u32 rb, u32 dim, bool array, u32 mask, bool dc, bool offsets, u32 lod) {
    u64 w = 0xC038000000000000ull;
    w = put(put(put(put(w, 0, 8, rd), 8, 8, ra), 16, 4, 7), 20, 8, rb);
    w = put(put(put(w, 28, 1, array), 29, 2, dim), 31, 4, mask);
    return put(put(put(w, 50, 1, dc), 54, 1, offsets), 55, 3, lod);
}

u64 texs_word(bool tlds, u32 form, u32 rd, u32 ra, u32 rb, u32 rd2, u32 sel, bool full) {
    u64 w = (tlds ? 0xD2ull : 0xD0ull) << 56;
    w = put(put(put(put(w, 0, 8, rd), 8, 8, ra), 16, 4, 7), 20, 8, rb);
    w = put(put(w, 28, 8, rd2), 50, 3, sel);
    return put(put(w, 53, 4, form), 59, 1, full);
}

TEST_F(Tex, Texs2dFullAndPackedHalves) {
    TextureInit t = colour(TextureInit::K2D, 8, 8, 1, 1);
    TextureRef ref(t);
    Lanes full, half;
    for (u32 i = 0; i < kLanes; i++) {
        float u = centre(g() % 8, 8), v = centre(g() % 8, 8);
        Rgba c = ref.sample2d(u, v);
        for (Lanes* l : {&full, &half}) {
            l->in[i * 4] = fb(u);
            l->in[i * 4 + 1] = fb(v);
        }
        for (int k = 0; k < 4; k++) full.want[i * 4 + k] = fb(c[k]);
        half.want[i * 4] = half_pair(c[0], c[1]);
        half.want[i * 4 + 2] = half_pair(c[2], c[3]);
    }
    // Form 2 (2D, level 0) with two destinations: x, y to r8, r9 and z, w to r10, r11.
    check({texs_word(false, 2, 8, 4, 5, 10, 4, true)}, full, t);
    // Bit 59 clear: x, y packed into r8 and z, w into r10.
    check({texs_word(false, 2, 8, 4, 5, 10, 4, false)}, half, t);
}

TEST_F(Tex, ExplicitLevelsAndOffsets) {
    TextureInit t = colour(TextureInit::K2D, 8, 8, 1, 4);
    TextureRef ref(t);
    Lanes lv, off;
    for (u32 i = 0; i < kLanes; i++) {
        u32 level = g() % 4;
        float u = centre(g() % 8, 8), v = centre(g() % 8, 8);
        lv.in[i * 4] = off.in[i * 4] = fb(u);
        lv.in[i * 4 + 1] = off.in[i * 4 + 1] = fb(v);
        lv.in[i * 4 + 2] = fb((float)level);
        Rgba c = ref.sample2d(u, v, 0, level);
        for (int k = 0; k < 4; k++) lv.want[i * 4 + k] = fb(c[k]);
        int ox = (int)(g() % 8) - 4, oy = (int)(g() % 8) - 4;
        off.in[i * 4 + 2] = (u32)(ox & 15) | (u32)(oy & 15) << 4;
        Rgba d = ref.sample2d(u, v, 0, 0, ox, oy);
        for (int k = 0; k < 4; k++) off.want[i * 4 + k] = fb(d[k]);
    }
    // TEX 2D, level from Rb (LOD mode 3).
    check({tex_word(8, 4, 6, 1, false, 15, false, false, 3)}, lv, t);
    // TEX 2D at level zero (mode 1) with texel offsets from Rb.
    check({tex_word(8, 4, 6, 1, false, 15, false, true, 1)}, off, t);
}

TEST_F(Tex, ArraysAndCubes) {
    TextureInit arr = colour(TextureInit::K2DArray, 4, 4, 3, 1);
    TextureRef aref(arr);
    Lanes la;
    for (u32 i = 0; i < kLanes; i++) {
        u32 layer = g() % 5;  // past the last layer: clamped to it
        float u = centre(g() % 4, 4), v = centre(g() % 4, 4);
        la.in[i * 4] = layer;
        la.in[i * 4 + 1] = fb(u);
        la.in[i * 4 + 2] = fb(v);
        Rgba c = aref.sample2d(u, v, std::min(layer, 2u));
        for (int k = 0; k < 4; k++) la.want[i * 4 + k] = fb(c[k]);
    }
    check({tex_word(8, 4, RZ, 1, true, 15, false, false, 0)}, la, arr);

    TextureInit cube = colour(TextureInit::KCube, 4, 4, 6, 1);
    TextureRef cref(cube);
    Lanes lc;
    for (u32 i = 0; i < kLanes; i++) {
        float d[3];
        u32 axis = g() % 3;
        for (int k = 0; k < 3; k++) d[k] = ((float)(g() % 100) / 100.0f - 0.5f) * 1.6f;
        d[axis] = (g() % 2) ? 1.0f : -1.0f;
        for (int k = 0; k < 3; k++) lc.in[i * 4 + k] = fb(d[k]);
        Rgba c = cref.sample_cube(d[0], d[1], d[2]);
        for (int k = 0; k < 4; k++) lc.want[i * 4 + k] = fb(c[k]);
    }
    check({tex_word(8, 4, RZ, 3, false, 15, false, false, 0)}, lc, cube);
}

TEST_F(Tex, DepthCompares) {
    TextureInit d2 = depth(TextureInit::K2D, 8, 8, 1);
    TextureRef r2(d2);
    Lanes l2;
    for (u32 i = 0; i < kLanes; i++) {
        float u = centre(g() % 8, 8), v = centre(g() % 8, 8), ref = (float)(g() % 64) / 64.0f + 1.0f / 128.0f;
        l2.in[i * 4] = fb(u);
        l2.in[i * 4 + 1] = fb(v);
        l2.in[i * 4 + 2] = fb(ref);
        l2.want[i * 4] = fb(TextureRef::compare(ref, r2.sample2d(u, v)));
    }
    // TEX 2D with depth compare, the reference from Rb.
    check({tex_word(8, 4, 6, 1, false, 1, true, false, 0)}, l2, d2);

    TextureInit da = depth(TextureInit::K2DArray, 4, 4, 3);
    TextureRef ra(da);
    Lanes la;
    for (u32 i = 0; i < kLanes; i++) {
        u32 layer = g() % 3;
        float u = centre(g() % 4, 4), v = centre(g() % 4, 4), ref = (float)(g() % 48) / 48.0f + 1.0f / 96.0f;
        la.in[i * 4] = layer;
        la.in[i * 4 + 1] = fb(u);
        la.in[i * 4 + 2] = fb(v);
        la.in[i * 4 + 3] = fb(ref);
        la.want[i * 4] = fb(TextureRef::compare(ref, ra.sample2d(u, v, layer)));
    }
    // TEXS form 9: 2D array with depth compare at level 0 (layer Ra, coordinates Ra + 1 and Rb,
    // reference Rb + 1).
    check({texs_word(false, 9, 8, 4, 6, RZ, 0, true)}, la, da);

    TextureInit dc = depth(TextureInit::KCube, 4, 4, 6);
    TextureRef rc(dc);
    Lanes lc;
    for (u32 i = 0; i < kLanes; i++) {
        float d[3];
        u32 axis = g() % 3;
        for (int k = 0; k < 3; k++) d[k] = ((float)(g() % 100) / 100.0f - 0.5f) * 1.6f;
        d[axis] = (g() % 2) ? 1.0f : -1.0f;
        float ref = (float)(g() % 96) / 96.0f + 1.0f / 192.0f;
        for (int k = 0; k < 3; k++) lc.in[i * 4 + k] = fb(d[k]);
        lc.in[i * 4 + 3] = fb(ref);
        lc.want[i * 4] = fb(TextureRef::compare(ref, rc.sample_cube(d[0], d[1], d[2])));
    }
    // TEX cube with depth compare: the reference in Rb.
    check({tex_word(8, 4, 7, 3, false, 1, true, false, 0)}, lc, dc);
}

TEST_F(Tex, FetchesAndSizeQueries) {
    TextureInit t = colour(TextureInit::K2D, 8, 4, 1, 3);
    TextureRef ref(t);
    Lanes lf;
    for (u32 i = 0; i < kLanes; i++) {
        u32 x = g() % 8, y = g() % 4;
        lf.in[i * 4] = x;
        lf.in[i * 4 + 1] = y;
        Rgba c = ref.texel(0, 0, x, y);
        lf.want[i * 4] = fb(c[0]);
        lf.want[i * 4 + 1] = fb(c[1]);
    }
    // TLDS form 2: texel (Ra, Rb) of level 0, x and y into r8, r9.
    check({texs_word(true, 2, 8, 4, 5, RZ, 4, true)}, lf, t);
    // TXQ dimensions with mask x, y, w: width, height, levels into r8, r9, r10. One level per
    // run: lavapipe answers a size query whose level differs between lanes with one lane's level.
    for (u32 level = 0; level < 3; level++) {
        Lanes lq;
        for (u32 i = 0; i < kLanes; i++) {
            lq.in[i * 4] = level;
            lq.want[i * 4] = 8 >> level;
            lq.want[i * 4 + 1] = std::max(4u >> level, 1u);
            lq.want[i * 4 + 2] = 3;  // levels
        }
        check({masm::txq(8, 4, 0, 1, 0b1011)}, lq, t);
    }
}

// ---------------------------------------------------------------------------------------------
// Texts and slots.

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

TEST(TexText, ScalarFormDestinations) {
    xops::Emit e;
    // Form 1, 32-bit, Rd2 = RZ, selector 4 (mask 3): x and y to Rd and Rd + 1.
    std::string t = e.emit(texs_word(false, 1, 8, 4, 5, RZ, 4, true));
    EXPECT_TRUE(has(t, "      r8 = as_type<uint>(t[0]);\n      r9 = as_type<uint>(t[1]);\n")) << t;
    // Rd2 set, selector 0 (mask 7): x, y to Rd, Rd + 1, z to Rd2.
    t = e.emit(texs_word(false, 1, 8, 4, 5, 12, 0, true));
    EXPECT_TRUE(has(t, "r8 = as_type<uint>(t[0]);\n      r9 = as_type<uint>(t[1]);\n      r12 = as_type<uint>(t[2]);")) << t;
    // Packed halves, mask 15: x, y into Rd and z, w into Rd2.
    t = e.emit(texs_word(false, 1, 8, 4, 5, 12, 4, false));
    EXPECT_TRUE(has(t, "r8 = packHalf2x16(vec2(t[0], t[1]));\n      r12 = packHalf2x16(vec2(t[2], t[3]));")) << t;
    // An unknown form is refused.
    xops::Emit f;
    f.emit(texs_word(false, 14, 8, 4, 5, RZ, 0, true));
    EXPECT_EQ(f.error(), "texs info 14");
    xops::Emit h;
    h.emit(texs_word(true, 6, 8, 4, 5, RZ, 0, true));
    EXPECT_EQ(h.error(), "tlds info 6");
}

TEST(TexText, SlotsAndTypes) {
    {
        // A size query first, then a cube-array lookup of the same handle: one slot, type 5.
        xops::Emit e;
        e.emit(masm::txq(8, 4, 3, 1, 1));
        e.emit(put(tex_word(8, 4, RZ, 3, true, 1, false, false, 0), 36, 13, 3));
        EXPECT_FALSE(e.failed()) << e.error();
        EXPECT_EQ(e.res.tex_count, 1);
        EXPECT_EQ(e.res.tex[0].type, 5);
        EXPECT_EQ(e.res.tex[0].handle_off, 12u);
    }
    {
        xops::Emit e;
        e.emit(tex_word(8, 4, RZ, 1, false, 1, false, false, 0));
        e.emit(tex_word(8, 4, 6, 1, false, 1, true, false, 0));
        EXPECT_EQ(e.error(), "texture 0 used as two types");
    }
    {
        xops::Emit e;
        for (u32 h = 0; h < 32; h++) e.emit(put(tex_word(8, 4, RZ, 1, false, 1, false, false, 0), 36, 13, h));
        EXPECT_EQ(e.error(), "too many textures");
        EXPECT_EQ(e.res.tex_count, 31);
    }
}

TEST(TexText, VertexStageSamplesLevelZeroUnscaled) {
    xops::Emit e(XLAT_VERTEX);
    std::string t = e.emit(tex_word(8, 4, RZ, 1, false, 1, false, false, 0));
    EXPECT_TRUE(has(t, "textureLod(t0, vec2(as_type<float>(r4), as_type<float>(r5)), 0.0f)")) << t;
    EXPECT_FALSE(has(t, "uvs(")) << t;
}

u64 texb_word(u32 rd, u32 ra, u32 rb) {
    u64 w = 0xDEB8000000000000ull;
    w = put(put(put(put(w, 0, 8, rd), 8, 8, ra), 16, 4, 7), 20, 8, rb);
    return put(put(w, 29, 2, 1), 31, 4, 1);  // 2D, x
}

TEST(TexText, BindlessHandles) {
    xops::CfgGuard guard;
    maxwell_config_reread_env();
    // The handle comes from c3[0x40] through a register move (all four lanes, as compilers write
    // it): a bindless slot on that word.
    {
        masm::Image img = xops::assemble({masm::mov(6, masm::cbuf(3, 0x40)), put(masm::mov(7, masm::reg(6)), 39, 4, 15),
                                          masm::s2r(4, masm::SR_TID_X), texb_word(8, 4, 7)});
        xops::Translated t = xops::translate(img, XLAT_COMPUTE);
        ASSERT_FALSE(t.text.empty()) << t.error;
        EXPECT_EQ(t.copy.tex_count, 1);
        EXPECT_EQ(t.copy.tex[0].bindless, 1u);
        EXPECT_EQ(t.copy.tex[0].cb, 3u);
        EXPECT_EQ(t.copy.tex[0].cb_off, 0x40u);
        EXPECT_TRUE((t.copy.cb_used >> 3) & 1);
        EXPECT_EQ(xops::compile_check(t.text, XLAT_COMPUTE), "");
    }
    // Built by an IADD of two registers: no constant-buffer origin.
    {
        masm::Image img = xops::assemble({masm::iadd(7, 5, masm::reg(6)), texb_word(8, 4, 7)});
        xops::Translated t = xops::translate(img, XLAT_COMPUTE);
        EXPECT_TRUE(t.text.empty());
        EXPECT_TRUE(has(t.error, "bindless tex: handle r7 not from a constant buffer")) << t.error;
    }
}

}  // namespace
