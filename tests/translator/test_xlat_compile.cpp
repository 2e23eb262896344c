// Every translation of a small corpus compiles with shaderc (GLSL 460 -> SPIR-V, Vulkan 1.3)
// and passes the SPIR-V validator, in all three stages and under each switch combination that
// changes the emitted text.
#include <gtest/gtest.h>

#include "xlat_test_util.h"

using namespace xt;

namespace {

// Instruction pcs of the layout: i0 8, i1 16, i2 24, i3 40, i4 48, i5 56, i6 72.
const std::vector<std::pair<const char*, std::vector<u64>>>& corpus() {
    static const std::vector<std::pair<const char*, std::vector<u64>>> c = {
        {"straight", {s2r(0, 33), s2r(1, 38), shfl(2, 0, 1, 3, 1), guard(BAR, 1), MEMBAR, NOP, s2r(3, 80), EXIT}},
        // SSY -> i5; @P0 BRA -> i3; S2R; S2R (label); SYNC; EXIT.
        {"ssy_sync", {ssy(56 - 8 - 8), guard(bra(40 - 16 - 8), 0), s2r(0, 33), s2r(1, 34), SYNC, EXIT}},
        // PBK -> i5; loop head i1; SHFL sets P0; @P0 BRK; BRA -> i1; EXIT.
        {"pbk_loop", {pbk(56 - 8 - 8), s2r(0, 33), shfl(1, 0, 2, 2, 0), guard(BRK, 0), bra(16 - 48 - 8), EXIT}},
        // PBK -> i6; PCNT -> i2; head: S2R; SHFL sets P0; @P0 CONT; BRK; EXIT.
        {"pcnt_loop", {pbk(72 - 8 - 8), pcnt(0), s2r(0, 33), shfl(1, 0, 1, 1, 0), guard(CONT, 0), BRK, EXIT}},
        // An indirect branch without a table: every instruction is a case.
        {"brx_dynamic", {s2r(5, 33), guard(brx(5, 0), 2, true), s2r(0, 34), EXIT}},
        {"kil_txq", {s2r(0, 33), guard(KIL, 0), txq(4, 0, 3, 1, 0xB), txq(8, 255, 7, 1, 0x1), guard(EXIT, 0), EXIT}},
    };
    return c;
}

struct Config {
    const char* name;
    void (*set)(MaxwellConfig&);
};
const Config k_configs[] = {
    {"defaults", [](MaxwellConfig&) {}},
    {"structured", [](MaxwellConfig& c) { c.glsl_structured = 1; }},
    {"stack_vars", [](MaxwellConfig& c) { c.glsl_stack_vars = 1; }},
    {"push_minmax_tint", [](MaxwellConfig& c) {
         c.glsl_push = 1;
         c.glsl_fast_minmax = 1;
         c.glsl_tint_branch = 1;
     }},
    {"quad_deriv_exact_h2f", [](MaxwellConfig& c) {
         c.glsl_quad_deriv = 1;
         c.env_exact_h2f = 1;
     }},
    {"save_msl_all_labels", [](MaxwellConfig& c) {
         c.env_save_msl = 1;
         c.env_brx_all_labels = 1;
         c.glsl_structured = 1;
     }},
};

TEST(XlatCompile, CorpusInEveryStageAndConfiguration) {
    ConfigGuard cg;
    XlatOptions o = glsl_opts();
    o.flip_x = 1;  // exercises the 66-entry render-scale table in fragment stages
    for (const Config& cfg : k_configs) {
        maxwell_cfg = cg.saved;
        maxwell_config_reread_env();
        cfg.set(maxwell_cfg);
        for (const auto& [name, ins] : corpus()) {
            for (u32 stage : {XLAT_VERTEX, XLAT_FRAGMENT, XLAT_COMPUTE}) {
                Translated t;
                translate(t, make_stage(stage, ins), &o);
                ASSERT_TRUE(t.ok()) << cfg.name << "/" << name << "/" << stage << ": " << t.error;
                EXPECT_EQ(compile_check(t.text, stage), "") << cfg.name << "/" << name << "/" << stage << "\n" << t.text;
            }
        }
    }
}

TEST(XlatCompile, StaticStacksResolveTheCorpusLoops) {
    ConfigGuard cg;
    maxwell_config_reread_env();
    maxwell_cfg.glsl_structured = 1;
    maxwell_cfg.env_structure = MAXWELL_ENV_ABSENT;
    XlatOptions o = glsl_opts();
    for (const char* want : {"ssy_sync", "pbk_loop", "pcnt_loop"}) {
        for (const auto& [name, ins] : corpus()) {
            if (std::string(name) != want) continue;
            Translated t;
            translate(t, make_stage(XLAT_COMPUTE, ins), &o);
            ASSERT_TRUE(t.ok()) << t.error;
            // Structured output: no state machine at all.
            EXPECT_EQ(t.text.find("switch (pc)"), std::string::npos) << name << "\n" << t.text;
            EXPECT_EQ(compile_check(t.text, XLAT_COMPUTE), "") << name;
            // The state machine asked for: the resolved targets, no run-time stacks.
            maxwell_cfg.env_structure = 0;
            Translated m;
            translate(m, make_stage(XLAT_COMPUTE, ins), &o);
            maxwell_cfg.env_structure = MAXWELL_ENV_ABSENT;
            ASSERT_TRUE(m.ok()) << m.error;
            EXPECT_NE(m.text.find("  uint pc = 8u;\n"), std::string::npos) << name;
            for (const char* dyn : {"ssy_n", "pbk_n", "pcnt_n"})
                EXPECT_EQ(m.text.find(dyn), std::string::npos) << name << "\n" << m.text;
        }
    }
}

// Guest-memory declarations in each of their forms, with a load and a store.
TEST(XlatCompile, GuestMemoryForms) {
    ConfigGuard cg;
    XlatOptions o = glsl_opts();
    // LDG.32 r1, [r2 + 0]: op12 0xEED, size 4 (bits 48-50); STG.32 [r2 + 4], r1: bit 51 set.
    const u64 ldg = 0xEED4000000070000ull | (2u << 8) | 1;
    const u64 stg = 0xEEDC000000070000ull | (4ull << 20) | (2u << 8) | 1;
    struct Form {
        const char* name;
        void (*set)(MaxwellConfig&);
    };
    const Form forms[] = {
        {"whole_window", [](MaxwellConfig&) {}},
        {"eager_chunks", [](MaxwellConfig& c) {
             c.gmem_chunk_shift = 32;
             c.gmem_size = 4ull << 32;
         }},
        {"lazy_chunks", [](MaxwellConfig& c) {
             c.gmem_chunk_shift = 24;
             c.gmem_lazy = 1;
         }},
        {"lazy_fs_miss", [](MaxwellConfig& c) {
             c.gmem_chunk_shift = 24;
             c.gmem_lazy = 1;
             c.gmem_fs_miss = 1;
         }},
        {"mirror", [](MaxwellConfig& c) { c.gmem_mirror = 1; }},
    };
    for (const Form& f : forms) {
        for (bool store : {false, true}) {
            maxwell_cfg = cg.saved;
            maxwell_config_reread_env();
            f.set(maxwell_cfg);
            std::vector<u64> ins = {s2r(2, 33), ldg};
            if (store) ins.push_back(stg);
            ins.push_back(EXIT);
            for (u32 stage : {XLAT_VERTEX, XLAT_FRAGMENT, XLAT_COMPUTE}) {
                Translated t;
                translate(t, make_stage(stage, ins), &o);
                ASSERT_TRUE(t.ok()) << f.name << "/" << stage << ": " << t.error;
                EXPECT_EQ(t.r->gmem_used, 1);
                EXPECT_EQ(compile_check(t.text, stage), "") << f.name << "/" << store << "/" << stage << "\n" << t.text;
            }
        }
    }
}

}  // namespace
