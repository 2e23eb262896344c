// Translator speed on game-shaped stages: translated instructions per second on one core (goal:
// at least one million), and the translation time against the shaderc compile time of the
// translator's own output (both in the same process on the same text).
//
// The input is what games hand the translator: a fragment stage (interpolated inputs, texture
// samples, half-precision colour math, a bounded loop, local memory, colour outputs) and a compute
// stage (integer and float arithmetic, special functions, conversions, predicates and selects,
// constant-buffer, global and local memory, textures, half precision and divergent branches
// joined by SSY/SYNC). Both are translated alternately, so the rate is that of the mix.
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_load.h"
#include "tests/translator/asm/maxwell_asm.h"
#include "translator/maxwell.h"

namespace {

u64 put(u64 w, int lo, int n, u64 v) { return (w & ~(((1ull << n) - 1) << lo)) | ((v & ((1ull << n) - 1)) << lo); }
u64 rd_ra(u64 top, u32 rd, u32 ra) { return put(put(put(top, 0, 8, rd), 8, 8, ra), 16, 4, 7); }

// The words the assembler has no builder for, written from the instruction tables.
// TEXS 2D at level zero: x, y to rd, rd + 1 and z, w to rd2, rd2 + 1.
u64 texs_2d(u32 rd, u32 ra, u32 rb, u32 rd2, u32 handle) {
    u64 w = rd_ra(0xD0ull << 56, rd, ra);
    w = put(put(put(put(w, 20, 8, rb), 28, 8, rd2), 36, 13, handle), 50, 3, 4);
    return put(put(w, 53, 4, 2), 59, 1, 1);
}
// TEX 2D, all components, level from Rb (LOD mode 3).
u64 tex_2d_lod(u32 rd, u32 ra, u32 rb, u32 handle) {
    u64 w = rd_ra(0xC038000000000000ull, rd, ra);
    w = put(put(put(put(w, 20, 8, rb), 29, 2, 1), 31, 4, 15), 36, 13, handle);
    return put(w, 55, 3, 3);
}
// HADD2 / HMUL2 / HFMA2 register forms (no swizzles or modifiers).
u64 hadd2(u32 rd, u32 ra, u32 rb) { return put(rd_ra(0x5D10ull << 48, rd, ra), 20, 8, rb); }
u64 hmul2(u32 rd, u32 ra, u32 rb) { return put(rd_ra(0x5D08ull << 48, rd, ra), 20, 8, rb); }
u64 hfma2(u32 rd, u32 ra, u32 rb, u32 rc) { return put(put(rd_ra(0x5D00ull << 48, rd, ra), 20, 8, rb), 39, 8, rc); }

// One block of the compute mix; blocks chain through R0..R15 so none of them is dead code.
void compute_block(masm::Program& p, int i) {
    using namespace masm;
    const u8 a = (u8)(i % 8), b = (u8)(8 + i % 8);
    p.op(i2f(2, reg(a), {.src_signed = true}));
    p.op(ffma(3, 2, cbuf(0, (u32)(0x20 + 4 * (i % 32))), b));
    p.op(fmul(4, 3, fimm(0.5f)));
    p.op(mufu(5, 4, Mufu::Rsq, {.abs_a = true}));
    p.op(fadd(6, 5, reg(3), {.neg_b = true}));
    p.op(fmnmx(7, 6, fimm(1.0f), P(7)));
    p.op(fsetp(0, 7, FCmp::GT, 7, fimm(0.25f)));
    p.op(f2i(8, reg(7), {.dst_signed = true, .round = Round::Trunc}));
    p.op(xmad(9, 8, reg(0), 1));
    p.op(shl(10, 9, imm(2)));
    p.op(lop3(11, 10, reg(a), b, 0x96));
    p.op(bfe(12, 11, imm(0x0804)));
    p.op(iadd(13, 12, reg(b)));
    p.op(isetp(1, 7, ICmp::LT, true, 13, imm(1000)));
    p.op(sel(a, 13, reg(b), P(1)));
    p.op(ldc(14, 11, 0, (u32)(0x100 + 4 * (i % 16))));
    // if (P0) b = b * c else b = b + global[R10]; joined before the next block.
    Label els = p.label(), join = p.label();
    p.ssy(join);
    p.bra(els, !P(0));
    p.op(fmul(b, b, reg(14)));
    p.op(sync_());
    p.bind(els);
    p.op(iscadd(15, 10, reg(12), 2));
    p.op(ldg(15, 15, 0x40));
    p.op(fadd(b, b, reg(15)));
    p.op(sync_());
    p.bind(join);
    // A texture sample and half-precision work on it, through local memory.
    p.op(texs_2d(16, 3, 4, 18, (u32)(8 + i % 4)));
    p.op(hfma2(20, 16, 17, 18));
    p.op(hadd2(21, 20, 19));
    p.op(stl(21, 10, 4 * (i % 16)));
    p.op(ldl(22, 10, 4 * ((i + 5) % 16)));
    p.op(hmul2(a, 22, 21));
    if (i % 4 == 3) p.op(stg(b, 10, 0x80));
}

masm::Image compute_stage(int blocks) {
    using namespace masm;
    Program p(Program::Kind::Compute);
    p.op(s2r(0, SR_TID_X));
    p.op(s2r(1, SR_CTAID_X));
    for (u8 r = 2; r < 16; r++) p.op(mov(r, cbuf(0, 4u * r)));
    for (int i = 0; i < blocks; i++) compute_block(p, i);
    p.op(exit_());
    return p.finish();
}

// One block of the fragment mix: interpolated coordinates, two samples, half-precision blending,
// a light loop of a few steps that breaks out on a predicate, and a spill through local memory.
void fragment_block(masm::Program& p, int i) {
    using namespace masm;
    const u32 attr = 0x80 + 16 * (u32)(i % 8);
    p.op(ipa(4, attr, IpaMode::Multiply, 8));
    p.op(ipa(5, attr + 4, IpaMode::Multiply, 8));
    p.op(texs_2d(10, 4, 5, 12, (u32)(8 + i % 6)));
    p.op(fmul(6, 4, cbuf(3, (u32)(0x10 + 4 * (i % 8)))));
    p.op(mov(7, imm(0)));
    p.op(tex_2d_lod(14, 6, 7, (u32)(8 + (i + 1) % 6)));
    p.op(f2f(16, reg(14), {.dst = ISize::B16}));
    p.op(hfma2(17, 10, 11, 12));
    p.op(hmul2(18, 17, 16));
    p.op(hadd2(19, 18, 13));
    // for (r20 = 0; ; r20++) { r0 += r4 * c; if (r20 >= 3 || r0 > 1) break; }
    Label brk_to = p.label();
    p.op(mov(20, imm(0)));
    p.pbk(brk_to);
    Label top = p.bound_here();
    p.op(ffma(0, 4, cbuf(3, 0x40), 0));
    p.op(iadd(20, 20, imm(1)));
    p.op(isetp(2, 7, ICmp::GE, true, 20, imm(3)));
    p.op(fsetp(3, 7, FCmp::GT, 0, fimm(1.0f)));
    p.op(brk(), P(2));
    p.op(brk(), P(3));
    p.bra(top);
    p.bind(brk_to);
    p.op(stl(19, RZ, 4 * (i % 8)));
    p.op(ldl(21, RZ, 4 * ((i + 3) % 8)));
    p.op(ffma(1, 10, reg(21), 1));
    p.op(fadd(2, 2, reg(15), {.neg_b = true}));
    p.op(fmnmx(3, 3, reg(11), P(7)));
}

masm::Image fragment_stage(int blocks) {
    using namespace masm;
    Program p(Program::Kind::Graphics, GraphicsHeader{.local_mem_low = 0x40, .output_mask = 0xF});
    p.op(ipa(8, 0x7C, IpaMode::Pass));
    p.op(mufu(8, 8, Mufu::Rcp));
    for (u8 r = 0; r < 4; r++) p.op(mov(r, cbuf(3, 4u * r)));
    for (int i = 0; i < blocks; i++) fragment_block(p, i);
    p.op(exit_());
    return p.finish();
}

struct Stages {
    masm::Image img[2];
    u32 kind[2] = {XLAT_FRAGMENT, XLAT_COMPUTE};
    explicit Stages(int blocks) : img{fragment_stage(blocks), compute_stage(blocks)} {}
};

// Translation alone; "insn/s" is the rate over both stages (goal >= 1e6).
void BM_Translate(benchmark::State& st) {
    Stages s((int)st.range(0));
    XlatOptions o{};
    o.glsl = 1;
    u64 insns = 0;
    for (auto _ : st)
        for (int k = 0; k < 2; k++) {
            XlatResult* r = maxwell_translate(s.img[k].data(), s.img[k].size, s.kind[k], &o);
            insns += r->insn_count;
            if (!r->text) st.SkipWithError(r->error);
            maxwell_free(r);
        }
    st.counters["insn/s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    st.counters["goal"] = 1e6;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_Translate)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

// Both side by side, alternately in one loop; "ratio" is translation time over the compile time of
// its output.
void BM_TranslateThenCompile(benchmark::State& st) {
    Stages s((int)st.range(0));
    XlatOptions o{};
    o.glsl = 1;
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    using clk = std::chrono::steady_clock;
    double translate = 0, compile = 0;
    u64 insns = 0;
    for (auto _ : st)
        for (int k = 0; k < 2; k++) {
            auto t0 = clk::now();
            XlatResult* r = maxwell_translate(s.img[k].data(), s.img[k].size, s.kind[k], &o);
            auto t1 = clk::now();
            if (!r->text) {
                st.SkipWithError(r->error);
                maxwell_free(r);
                break;
            }
            insns += r->insn_count;
            shaderc_shader_kind sk = s.kind[k] == XLAT_FRAGMENT ? shaderc_fragment_shader : shaderc_compute_shader;
            shaderc_compilation_result_t res = shaderc_compile_into_spv(c, r->text, strlen(r->text), sk, "b", "main", opts);
            auto t2 = clk::now();
            if (shaderc_result_get_compilation_status(res) != shaderc_compilation_status_success)
                st.SkipWithError(shaderc_result_get_error_message(res));
            shaderc_result_release(res);
            maxwell_free(r);
            translate += std::chrono::duration<double>(t1 - t0).count();
            compile += std::chrono::duration<double>(t2 - t1).count();
        }
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(c);
    double n = (double)st.iterations();
    st.counters["ratio"] = compile > 0 ? translate / compile : 0;
    st.counters["translate_us"] = n > 0 ? translate * 1e6 / n : 0;
    st.counters["compile_us"] = n > 0 ? compile * 1e6 / n : 0;
    st.counters["insns"] = n > 0 ? (double)insns / n : 0;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_TranslateThenCompile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
