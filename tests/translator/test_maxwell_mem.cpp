// Attribute, constant-buffer, guest-memory and local-memory instructions: the statements each
// word emits in each stage and guest-memory configuration, the refusals, compile checks of whole
// stages, and runs on a Vulkan CPU device of sub-word stores and loads and indexed constant reads.
#include <gtest/gtest.h>

#include <random>

#include "xlat_ops_util.h"

using namespace masm;
using xops::Emit;

namespace {

constexpr u8 kRZ = masm::RZ;

struct TextCase {
    const char* what;
    u32 stage;
    u64 word;
    const char* text;
};

const TextCase k_text[] = {
    {"IPA pass multiplies by w", XLAT_FRAGMENT, ipa(1, 0x84, IpaMode::Pass),
     "    r1 = as_type<uint>(in.v0[1] * in.pos.w);\n"},
    {"IPA multiply by a register", XLAT_FRAGMENT, ipa(1, 0x90, IpaMode::Multiply, 3),
     "    r1 = as_type<uint>(in.v1[0] * in.pos.w * as_type<float>(r3));\n"},
    {"IPA multiply by RZ reads plainly", XLAT_FRAGMENT, ipa(1, 0x90, IpaMode::Multiply, kRZ),
     "    r1 = as_type<uint>(in.v1[0]);\n"},
    {"IPA saturate", XLAT_FRAGMENT, ipa(2, 0xA8, IpaMode::Constant, kRZ, {.sat = true}),
     "    r2 = as_type<uint>(in.v2[2]);\n    r2 = as_type<uint>(saturate(as_type<float>(r2)));\n"},
    {"position w is not scaled", XLAT_FRAGMENT, ipa(1, 0x7C, IpaMode::Pass), "    r1 = as_type<uint>(in.pos[3]);\n"},
    {"position y is unscaled", XLAT_FRAGMENT, ipa(1, 0x74, IpaMode::Pass),
     "    r1 = as_type<uint>((in.pos[1] - rscale[0][3]) / rscale[0][1]);\n"},
    {"front facing", XLAT_FRAGMENT, ipa(1, 0x3FC, IpaMode::Constant), "    r1 = (front_facing ? 0xFFFFFFFFu : 0u);\n"},
    {"point coordinate y", XLAT_FRAGMENT, ipa(1, 0x2E4, IpaMode::Pass), "    r1 = as_type<uint>(point_coord[1]);\n"},
    {"unknown attribute", XLAT_FRAGMENT, ipa(1, 0x3F0, IpaMode::Pass), "    r1 = 0u /* attr 0x3f0 */;\n"},
    {"IPA into RZ emits nothing", XLAT_FRAGMENT, ipa(kRZ, 0x84, IpaMode::Pass, kRZ, {.sat = true}), ""},
    {"ALD.128 vertex input", XLAT_VERTEX, ald(4, 0x90, 4),
     "    r4 = as_type<uint>(in.a1[0]);\n    r5 = as_type<uint>(in.a1[1]);\n    r6 = as_type<uint>(in.a1[2]);\n"
     "    r7 = as_type<uint>(in.a1[3]);\n"},
    {"ALD vertex id and instance id", XLAT_VERTEX, ald(1, 0x2F8, 2), "    r1 = iid;\n    r2 = vid;\n"},
    {"ALD in a compute stage", XLAT_COMPUTE, ald(1, 0x80), "    r1 = 0u /* attr 0x80 */;\n"},
    {"AST.64 position", XLAT_VERTEX, ast(2, 0x78, 2),
     "    out.pos[2] = as_type<float>(r2);\n    out.pos[3] = as_type<float>(r3);\n"},
    {"AST generic, RZ value", XLAT_VERTEX, ast(kRZ, 0x94), "    out.v1[1] = as_type<float>(0u);\n"},
    {"AST point size", XLAT_VERTEX, ast(3, 0x6C), "    out.psize = as_type<float>(r3);\n"},
    {"AST point size in a fragment stage", XLAT_FRAGMENT, ast(3, 0x6C), "    /* store attr 0x6c */\n"},
    {"AST unknown", XLAT_VERTEX, ast(3, 0x300), "    /* store attr 0x300 */\n"},
    {"LDC direct", XLAT_COMPUTE, ldc(1, kRZ, 2, 0x24), "    r1 = cb2[2][1];\n"},
    {"LDC indexed", XLAT_COMPUTE, ldc(1, 2, 3, 0x10), "    r1 = cbr(cb3, (r2) + 16u);\n"},
    {"LDC.64 overwriting its index keeps a copy", XLAT_COMPUTE, ldc(4, 5, 3, 0x10, MemSize::B64),
     "    { uint ldc_addr = r5;\n    r4 = cbr(cb3, (ldc_addr) + 16u);\n    r5 = cbr(cb3, (ldc_addr) + 20u);\n    }\n"},
    {"LDC.64 with a separate index", XLAT_COMPUTE, ldc(4, 6, 3, 0, MemSize::B64),
     "    r4 = cbr(cb3, (r6) + 0u);\n    r5 = cbr(cb3, (r6) + 4u);\n"},
    {"STG.U8 in a graphics stage: masked pair on the word", XLAT_VERTEX, stg(1, 2, 3, MemSize::U8),
     "    { ulong ga = (ulong(r2) + ulong(3)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
     "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & 3ul) * 8u; GMAND(wi, ~(0xffu << sh)); GMOR(wi, (r1 & 0xffu) << sh); }\n"
     "    }\n"},
    {"LDG.S16 in a graphics stage", XLAT_FRAGMENT, ldg(1, kRZ, -2, MemSize::S16),
     "    { ulong ga = ulong(-2) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
     "      if (ok) r1 = uint(sx16(GMR(uint(ga >> 2)) >> (uint(ga & 2ul) * 8u))); else r1 = 0u;\n    }\n"},
    {"LDG.64 with a 64-bit address from r254", XLAT_VERTEX, ldg(4, 254, 8, MemSize::B64, true),
     "    { ulong ga = ((ulong(0u) << 32 | ulong(r254)) + ulong(8)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
     "      if (ok) r4 = GMR(uint(ga >> 2) + 0u); else r4 = 0u;\n      if (ok) r5 = GMR(uint(ga >> 2) + 1u); else r5 = 0u;\n    }\n"},
    {"STG in a compute stage goes through the copy lookup", XLAT_COMPUTE, stg(1, 2, 0x10),
     "    { ulong ga = (ulong(r2) + ulong(16)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
     "      uint fw = ok ? gfindw(uint(ga >> 2)) : 0xFFFFFFFFu;\n"
     "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + 0u] = r1; else if (ok) GMW(uint(ga >> 2) + 0u, r1);\n    }\n"},
    {"LDG in a compute stage", XLAT_COMPUTE, ldg(1, 2, 0),
     "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
     "      uint fw = ok ? gfind(uint(ga >> 2)) : 0xFFFFFFFFu;\n"
     "      r1 = fw != 0xFFFFFFFFu ? gfast_.w[fw + 0u] : ok ? GMR(uint(ga >> 2) + 0u) : 0u;\n    }\n"},
    {"LDL.64 from RZ at -4 wraps", XLAT_COMPUTE, ldl(1, kRZ, -4, MemSize::B64),
     "    { uint la = 4294967292u;\n      r1 = lmem[((la >> 2) + 0u) & 63u];\n      r2 = lmem[((la >> 2) + 1u) & 63u];\n    }\n"},
    {"LDL.S8", XLAT_COMPUTE, ldl(1, 2, 5, MemSize::S8),
     "    { uint la = (r2 + 5u);\n      uint v = lmem[(la >> 2) & 63u]; uint sh = (la & 3u) * 8u; r1 = uint(int(char((v >> sh) & 0xFFu)));\n    }\n"},
    {"STL.S16", XLAT_COMPUTE, stl(1, 2, 6, MemSize::S16),
     "    { uint la = (r2 + 6u);\n"
     "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & 63u; lmem[i] = (lmem[i] & ~(0xffffu << sh)) | ((r1 & 0xffffu) << sh);\n    }\n"},
    {"STL.128", XLAT_COMPUTE, stl(4, kRZ, 16, MemSize::B128),
     "    { uint la = 16u;\n      lmem[((la >> 2) + 0u) & 63u] = r4;\n      lmem[((la >> 2) + 1u) & 63u] = r5;\n"
     "      lmem[((la >> 2) + 2u) & 63u] = r6;\n      lmem[((la >> 2) + 3u) & 63u] = r7;\n    }\n"},
};

TEST(MaxwellMemText, WordsEmitTheirStatements) {
    for (const TextCase& c : k_text) {
        Emit e(c.stage);
        e.opt.vs_out_mask = 0xFFFFFFFFu;
        EXPECT_EQ(e.emit(c.word), c.text) << c.what;
        EXPECT_FALSE(e.failed()) << c.what << ": " << e.error();
    }
}

TEST(MaxwellMemText, StageInterfaceIsRecorded) {
    Emit f(XLAT_FRAGMENT);
    f.opt.vs_out_mask = 0xFFFFFFFFu;
    f.emit(ipa(1, 0xA4, IpaMode::Constant));
    f.emit(ipa(2, 0x70, IpaMode::Pass));
    f.emit(ast(3, 0x94));
    EXPECT_EQ(f.x->flat_mask, 1u << 2);
    EXPECT_EQ(f.x->in_mask, 1u << 2);
    EXPECT_TRUE(f.x->fragpos_used && f.x->rscale_used);
    EXPECT_EQ(f.x->out_mask, 1u << 1) << "a fragment store still records the varying";
    EXPECT_EQ(f.x->ipa_mode, -1);

    Emit v(XLAT_VERTEX);
    v.emit(ald(1, 0x98, 2));
    v.emit(ast(2, 0x6C));
    EXPECT_EQ(v.x->in_mask, 1u << 1);
    EXPECT_EQ(v.x->in_comp_mask[1], 0xCu);
    EXPECT_TRUE(v.res.psize_written);

    Emit c;
    c.emit(ldc(1, 2, 3, 0x10));
    EXPECT_EQ(c.res.cb_extent[3], 0x10000u);
    EXPECT_EQ(c.res.cb_indexed, 1u << 3);
}

TEST(MaxwellMemText, VaryingsTheVertexStageNeverWritesReadDefaults) {
    Emit e(XLAT_FRAGMENT);
    e.opt.vs_out_mask = 0x1;
    EXPECT_EQ(e.emit(ipa(1, 0x9C, IpaMode::Pass)), "    r1 = 0x3f800000u;\n");
    EXPECT_EQ(e.emit(ipa(1, 0x90, IpaMode::Pass)), "    r1 = 0u;\n");
    EXPECT_EQ(e.x->in_mask, 0u);
    EXPECT_EQ(e.emit(ipa(1, 0x8C, IpaMode::Pass)), "    r1 = as_type<uint>(in.v0[3] * in.pos.w);\n");

    Emit flip(XLAT_FRAGMENT);
    flip.opt.flip_x = 1;
    EXPECT_EQ(flip.emit(ipa(1, 0x70, IpaMode::Pass)),
              "    r1 = as_type<uint>(rscale[65][0] - (in.pos[0] - rscale[0][2]) / rscale[0][0]);\n");
}

TEST(MaxwellMemText, GuestMemoryConfigurations) {
    xops::CfgGuard guard;
    maxwell_cfg.gmem_lazy = 1;
    maxwell_cfg.gmem_chunk_shift = 24;
    {
        Emit e(XLAT_VERTEX);
        EXPECT_EQ(e.emit(ldg(4, 2, 0, MemSize::B128)),
                  "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
                  "      { uvec4 t = ok ? GMR4(uint(ga >> 2)) : uvec4(0u);\n"
                  "        r4 = t[0];\n        r5 = t[1];\n        r6 = t[2];\n        r7 = t[3];\n      }\n    }\n");
        EXPECT_EQ(e.emit(stg(4, 2, 0, MemSize::B64)),
                  "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
                  "      if (ok) GMW2(uint(ga >> 2), uvec2(r4, r5));\n    }\n");
        EXPECT_TRUE(e.x->gmem_written && e.res.gmem_written && e.res.gmem_used);
        EXPECT_FALSE(e.res.fast_used);
    }
    {
        Emit e;  // compute: the copy buffer first, then the vector accessor
        EXPECT_EQ(e.emit(stg(4, 2, 0, MemSize::B64)),
                  "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
                  "      uint fw = ok ? gfindw(uint(ga >> 2)) : 0xFFFFFFFFu;\n"
                  "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + 0u] = r4;\n      if (fw != 0xFFFFFFFFu) gfast_.w[fw + 1u] = r5;\n"
                  "      if (fw == 0xFFFFFFFFu && ok) GMW2(uint(ga >> 2), uvec2(r4, r5));\n    }\n");
        std::string ld = e.emit(ldg(4, 2, 0, MemSize::B64));
        EXPECT_NE(ld.find("      { uvec2 t = fw != 0xFFFFFFFFu ? uvec2(gfast_.w[fw + 0u], gfast_.w[fw + 1u]) : ok ? GMR2(uint(ga >> 2)) : uvec2(0u);\n"),
                  std::string::npos) << ld;
        EXPECT_TRUE(e.res.fast_used);
    }
    maxwell_cfg.gmem_lazy = 0;
    maxwell_cfg.gmem_chunk_shift = 0;
    maxwell_cfg.gmem_mirror = 1;
    {
        Emit e(XLAT_FRAGMENT);  // mirrored: graphics stages use the copies too, never the window
        EXPECT_EQ(e.emit(stg(1, 2, 0, MemSize::U16)),
                  "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
                  "      uint fw = ok ? gfind(uint(ga >> 2)) : 0xFFFFFFFFu;\n"
                  "      if (ok) { uint sh = uint(ga & 2ul) * 8u; uint v = (r1 & 0xffffu) << sh;\n"
                  "        if (fw != 0xFFFFFFFFu) { atomicAnd(gfast_.w[fw], ~(0xffffu << sh)); atomicOr(gfast_.w[fw], v); }\n"
                  "      }\n    }\n");
        EXPECT_EQ(e.emit(ldg(1, 2, 0, MemSize::U8)),
                  "    { ulong ga = (ulong(r2) + ulong(0)) - 0x7240000000ul; bool ok = ga < 0x400000000ul;\n"
                  "      uint fw = ok ? gfind(uint(ga >> 2)) : 0xFFFFFFFFu;\n"
                  "      r1 = fw != 0xFFFFFFFFu ? (gfast_.w[fw] >> (uint(ga & 3ul) * 8u)) & 0xFFu : 0u;\n    }\n");
    }
}

// Vector accesses name Rd, Rd + 1, ...: one that would run past r255 is refused rather than
// naming registers that do not exist; loads that reach RZ simply stop there.
TEST(MaxwellMemText, VectorsPastTheRegisterFile) {
    struct Case {
        const char* what;
        u64 word;
        const char* error;  // "" when the word translates
    } cases[] = {
        {"STG.128 from r254", stg(254, 2, 0, MemSize::B128), "register r257 out of range"},
        {"STL.64 from r255 is zeros", stl(kRZ, 2, 0, MemSize::B64), ""},
        {"STL.128 from r253", stl(253, 2, 0, MemSize::B128), "register r256 out of range"},
        {"AST.128 from r253", ast(253, 0x80, 4), "register r256 out of range"},
        {"AST.64 from r254 ends on RZ", ast(254, 0x80, 2), ""},
        {"ALD.128 into r253", ald(253, 0x80, 4), "register r256 out of range"},
        {"LDC.64 into r255", ldc(kRZ, kRZ, 1, 0, MemSize::B64), ""},
        {"LDG.128 into r254 stops at RZ", ldg(254, 2, 0, MemSize::B128), ""},
        {"LDL.128 into r253 stops at RZ", ldl(253, 2, 0, MemSize::B128), ""},
    };
    for (const Case& c : cases) {
        Emit e(XLAT_VERTEX);
        std::string t = e.emit(c.word);
        EXPECT_EQ(e.error(), c.error) << c.what;
        EXPECT_EQ(t.find("r256"), std::string::npos) << c.what << ": " << t;
        EXPECT_EQ(t.find("r255"), std::string::npos) << c.what << ": " << t;
    }
}

TEST(MaxwellMemText, IndexedAttributeReadsAreRefusedButEmitted) {
    Emit e(XLAT_FRAGMENT);
    e.opt.vs_out_mask = 0xFFFFFFFFu;
    EXPECT_EQ(e.emit(ipa(1, 0x80, IpaMode::Constant, kRZ, {.indexed = true, .index_reg = 2})), "    r1 = as_type<uint>(in.v0[0]);\n");
    EXPECT_EQ(e.error(), "ipa idx");
    Emit v(XLAT_VERTEX);
    EXPECT_EQ(v.emit(ald(1, 0x80, 1, 3)), "    r1 = as_type<uint>(in.a0[0]);\n");
    EXPECT_EQ(v.error(), "indexed ld a[]");
}

TEST(MaxwellMemText, EarlyFragmentTests) {
    xops::CfgGuard guard;
    auto ready = [](Emit& e) {
        maxwell_cfg.gmem_chunk_shift = 24;
        maxwell_cfg.gmem_lazy = 1;
        maxwell_cfg.gmem_fs_miss = 0;
        e.res.gmem_used = 1;
    };
    {
        Emit e(XLAT_FRAGMENT);
        ready(e);
        EXPECT_TRUE(glsl_early_tests(e.x.get()));
        maxwell_cfg.gmem_fs_miss = 1;
        EXPECT_FALSE(glsl_early_tests(e.x.get())) << "misses counted";
    }
    const std::function<void(Emit&)> spoilers[] = {
        [](Emit& e) { e.res.discards = 1; },
        [](Emit& e) { e.x->depth_written = true; },
        [](Emit& e) { e.emit(stg(1, 2, 0)); },
        [](Emit& e) { e.res.gmem_used = 0; },
        [](Emit&) { maxwell_cfg.gmem_lazy = 0; },
        [](Emit&) { maxwell_cfg.gmem_chunk_shift = 0; },
        [](Emit& e) { e.x->glsl = false; },
    };
    for (size_t i = 0; i < std::size(spoilers); i++) {
        Emit e(XLAT_FRAGMENT);
        ready(e);
        spoilers[i](e);
        EXPECT_FALSE(glsl_early_tests(e.x.get())) << i;
    }
    Emit v(XLAT_VERTEX);
    ready(v);
    EXPECT_FALSE(glsl_early_tests(v.x.get()));
}

// Whole stages with every memory form compile and validate in each guest-memory configuration.
TEST(MaxwellMemCompile, StagesCompileInEveryConfiguration) {
    const std::vector<u64> common = {
        ldc(1, kRZ, 2, 0x20), ldc(2, 1, 3, 0x10), ldc(4, 5, 3, 0, MemSize::B64),
        ldg(6, 1, 4), ldg(7, 1, 1, MemSize::S8), ldg(8, 1, 2, MemSize::U16), ldg(12, 1, 0, MemSize::B128),
        ldg(16, 2, 0, MemSize::B64, true),
        stg(6, 1, 4), stg(7, 1, 1, MemSize::U8), stg(8, 1, 2, MemSize::S16), stg(12, 1, 16, MemSize::B128), stg(16, 1, 8, MemSize::B64),
        stl(6, 1, 0), stl(7, kRZ, 5, MemSize::U8), stl(12, 1, 16, MemSize::B128),
        ldl(20, 1, 0), ldl(21, kRZ, 6, MemSize::S16), ldl(22, 1, 16, MemSize::B64),
    };
    std::vector<u64> vs = common, fs = common;
    for (u64 w : {ald(24, 0x80, 4), ald(28, 0x2F8, 2), ast(24, 0x70, 4), ast(28, 0x80, 4), ast(30, 0x6C)}) vs.push_back(w);
    for (u64 w : {ipa(24, 0x84, IpaMode::Pass), ipa(25, 0x90, IpaMode::Multiply, 24, {.sat = true}), ipa(26, 0xA0, IpaMode::Constant),
                  ipa(27, 0x70, IpaMode::Pass), ipa(28, 0x7C, IpaMode::Pass), ipa(29, 0x3FC, IpaMode::Constant),
                  ipa(30, 0x2E0, IpaMode::Pass), ast(0, 0x80), mov(0, reg(25)), mov(1, reg(26)), mov(2, reg(27)), mov(3, reg(28))})
        fs.push_back(w);
    struct Config {
        const char* what;
        u32 shift;
        u8 lazy, mirror;
    } configs[] = {{"one window", 0, 0, 0}, {"lazy chunks", 24, 1, 0}, {"mirrored", 0, 0, 1}, {"eager chunks", 30, 0, 0}};
    for (const Config& cfg : configs) {
        xops::CfgGuard guard;
        maxwell_cfg.gmem_chunk_shift = cfg.shift;
        maxwell_cfg.gmem_lazy = cfg.lazy;
        maxwell_cfg.gmem_mirror = cfg.mirror;
        maxwell_cfg.gmem_size = 0x100000000ull;
        XlatOptions vo{};
        vo.glsl = 1;
        XlatOptions fo{};
        fo.glsl = 1;
        fo.vs_out_mask = 0x7;
        struct Stage {
            u32 stage;
            const std::vector<u64>* words;
            const XlatOptions* opt;
        } stages[] = {{XLAT_COMPUTE, &common, &vo}, {XLAT_VERTEX, &vs, &vo}, {XLAT_FRAGMENT, &fs, &fo}};
        for (const Stage& s : stages) {
            masm::Image img = s.stage == XLAT_COMPUTE
                                  ? xops::assemble(*s.words)
                                  : xops::assemble(*s.words, Program::Kind::Graphics,
                                                   GraphicsHeader{.local_mem_low = 64, .output_mask = 0xF});
            xops::Translated t = xops::translate(img, s.stage, s.opt);
            ASSERT_FALSE(t.text.empty()) << cfg.what << " stage " << s.stage << ": " << t.error;
            EXPECT_EQ(xops::compile_check(t.text, s.stage), "") << cfg.what << " stage " << s.stage << "\n" << t.text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Runs on the device.

constexpr u32 kLanes = 64;
constexpr u32 kOut = 0x1000;

u32 sx8(u32 v) { return u32(i32(std::int8_t(v & 0xFF))); }
u32 sx16(u32 v) { return u32(i32(std::int16_t(v & 0xFFFF))); }

bool device_or_skip() {
    std::string why;
    if (xh::device_available(&why)) return true;
    GTEST_LOG_(INFO) << "no Vulkan CPU device: " << why;
    return false;
}

std::vector<u32> random_words(u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u32> v(kLanes * 4);
    for (u32& w : v) w = rng();
    return v;
}

TEST(MaxwellMemDiff, LocalMemorySubWordStoresAndLoads) {
    if (!device_or_skip()) GTEST_SKIP();
    std::vector<u32> in = random_words(11);
    std::string err;
    // Each lane writes a word, a byte at 5 and a half at 10 of its local memory, then reads them
    // back whole and sign-extended. Local memory starts zeroed.
    std::vector<u32> got = xops::run_lanes({stl(4, kRZ, 0), stl(5, kRZ, 5, MemSize::U8), stl(6, kRZ, 10, MemSize::S16),
                                            ldl(8, kRZ, 0, MemSize::B64), ldl(10, kRZ, 5, MemSize::S8), ldl(11, kRZ, 10, MemSize::S16)},
                                           in, kLanes, kOut, &err);
    ASSERT_TRUE(err.empty()) << err;
    for (u32 l = 0; l < kLanes; l++) {
        const u32* a = &in[l * 4];
        EXPECT_EQ(got[l * 4 + 0], a[0]) << l;
        EXPECT_EQ(got[l * 4 + 1], (a[1] & 0xFF) << 8) << l;
        EXPECT_EQ(got[l * 4 + 2], sx8(a[1])) << l;
        EXPECT_EQ(got[l * 4 + 3], sx16(a[2])) << l;
    }
}

TEST(MaxwellMemDiff, GuestMemorySubWordStoresAndLoads) {
    if (!device_or_skip()) GTEST_SKIP();
    std::vector<u32> in = random_words(12);
    std::string err;
    // A byte at 3 and a half at 6 of the lane's slot at 0x1800 (zero before), read back as
    // words and sign-extended; a read past the window gives 0.
    std::vector<u32> got = xops::run_lanes({stg(4, 1, 0x1803, MemSize::U8), stg(5, 1, 0x1806, MemSize::U16),
                                            ldg(8, 1, 0x1800, MemSize::B64), ldg(10, 1, 0x1803, MemSize::S8),
                                            ldg(11, 1, 0x100000, MemSize::B32)},
                                           in, kLanes, kOut, &err);
    ASSERT_TRUE(err.empty()) << err;
    for (u32 l = 0; l < kLanes; l++) {
        const u32* a = &in[l * 4];
        EXPECT_EQ(got[l * 4 + 0], (a[0] & 0xFF) << 24) << l;
        EXPECT_EQ(got[l * 4 + 1], (a[1] & 0xFFFF) << 16) << l;
        EXPECT_EQ(got[l * 4 + 2], sx8(a[0])) << l;
        EXPECT_EQ(got[l * 4 + 3], 0u) << l;
    }
}

TEST(MaxwellMemDiff, IndexedConstantReads) {
    if (!device_or_skip()) GTEST_SKIP();
    std::vector<u32> cb(kLanes * 2 + 8);
    for (size_t i = 0; i < cb.size(); i++) cb[i] = 0xC0DE0000u + u32(i);
    std::string err;
    // r9 = c3[4 x lane + 16]; LDC.64 r10 = c3[8 x lane] with r10 as its own index.
    std::vector<u32> got = xops::run_lanes({shl(2, 0, imm(2)), ldc(9, 2, 3, 16), shl(10, 0, imm(3)), ldc(10, 10, 3, 0, MemSize::B64),
                                            mov(8, reg(kRZ))},
                                           std::vector<u32>(kLanes * 4), kLanes, kOut, &err, {{3, cb}});
    ASSERT_TRUE(err.empty()) << err;
    for (u32 l = 0; l < kLanes; l++) {
        EXPECT_EQ(got[l * 4 + 1], cb[l + 4]) << l;
        EXPECT_EQ(got[l * 4 + 2], cb[2 * l]) << l;
        EXPECT_EQ(got[l * 4 + 3], cb[2 * l + 1]) << l;
    }
}

}  // namespace
