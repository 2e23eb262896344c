// Translator speed: translated instructions per second on one core for ALU-heavy shaders, and
// the translation time against the shaderc compile time of the translator's own output (the
// ratio is the number to watch; both run in the same process on the same text).
//
// BM_TranslateThenCompile measures both side by side, alternately in one loop, on a stage shaped
// like a game's compute shader: a varied mix of float and integer arithmetic, special functions,
// conversions, predicates and selects, constant-buffer and global-memory traffic, and divergent
// branches joined by SSY/SYNC. "ratio" is translation time over the compile time of its output.
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tests/translator/asm/maxwell_asm.h"
#include "translator/maxwell.h"

namespace {

// An ALU-heavy compute stage: S2R, then IADD/SHL/LOP/ISETP-style work between labels.
std::vector<u8> alu_shader(int n) {
    static const u64 k_alu[] = {
        0x5C10000000270201ull,  // IADD r1, r2, r2
        0x3848000000470101ull,  // SHL r1, r1, 4
        0x5C47000000270102ull,  // LOP r2, r1, r2
        0x5C98078000170003ull,  // MOV r3, r1
        0x5B6003800027010Full,  // ISETP p0, r1, r2
    };
    std::vector<u64> w;
    int k = 0;
    while ((int)w.size() < n) {
        if (w.size() % 4 == 0) w.push_back(0x001f8000fc0007e0ull);
        w.push_back(w.size() == 1 ? 0xF0C8000002170002ull : k_alu[k++ % 5]);
    }
    if (w.size() % 4 == 0) w.push_back(0x001f8000fc0007e0ull);
    w.push_back(0xE30000000007000Full);  // EXIT
    w.push_back(0xE2400FFFFF87000Full);  // BRA self
    std::vector<u8> b(w.size() * 8);
    memcpy(b.data(), w.data(), b.size());
    return b;
}

void BM_TranslateAlu(benchmark::State& st) {
    std::vector<u8> code = alu_shader((int)st.range(0));
    XlatOptions o{};
    o.glsl = 1;
    u64 insns = 0;
    for (auto _ : st) {
        XlatResult* r = maxwell_translate(code.data(), (u32)code.size(), XLAT_COMPUTE, &o);
        insns += r->insn_count;
        if (!r->text) st.SkipWithError(r->error);
        maxwell_free(r);
    }
    st.counters["insn/s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranslateAlu)->Arg(256)->Arg(4096);

// The reference: compiling the translated text of the same shader with shaderc.
void BM_ShadercCompileOfOutput(benchmark::State& st) {
    std::vector<u8> code = alu_shader((int)st.range(0));
    XlatOptions o{};
    o.glsl = 1;
    XlatResult* r = maxwell_translate(code.data(), (u32)code.size(), XLAT_COMPUTE, &o);
    if (!r->text) {
        st.SkipWithError(r->error);
        maxwell_free(r);
        return;
    }
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    for (auto _ : st) {
        shaderc_compilation_result_t res =
            shaderc_compile_into_spv(c, r->text, strlen(r->text), shaderc_compute_shader, "b", "main", opts);
        benchmark::DoNotOptimize(shaderc_result_get_length(res));
        shaderc_result_release(res);
    }
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(c);
    maxwell_free(r);
}
BENCHMARK(BM_ShadercCompileOfOutput)->Arg(256)->Arg(4096);

// One block of the varied mix; blocks chain through R0..R15 so none of them is dead code.
void varied_block(masm::Program& p, int i) {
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
    if (i % 4 == 3) p.op(stg(b, 10, 0x80));
}

masm::Image varied_shader(int blocks) {
    using namespace masm;
    Program p(Program::Kind::Compute);
    p.op(s2r(0, SR_TID_X));
    p.op(s2r(1, SR_CTAID_X));
    for (u8 r = 2; r < 16; r++) p.op(mov(r, cbuf(0, 4u * r)));
    for (int i = 0; i < blocks; i++) varied_block(p, i);
    p.op(exit_());
    return p.finish();
}

void BM_TranslateThenCompile(benchmark::State& st) {
    masm::Image img = varied_shader((int)st.range(0));
    XlatOptions o{};
    o.glsl = 1;
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    using clk = std::chrono::steady_clock;
    double translate = 0, compile = 0;
    u64 insns = 0;
    for (auto _ : st) {
        auto t0 = clk::now();
        XlatResult* r = maxwell_translate(img.data(), img.size, XLAT_COMPUTE, &o);
        auto t1 = clk::now();
        if (!r->text) {
            st.SkipWithError(r->error);
            maxwell_free(r);
            break;
        }
        insns += r->insn_count;
        shaderc_compilation_result_t res =
            shaderc_compile_into_spv(c, r->text, strlen(r->text), shaderc_compute_shader, "b", "main", opts);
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
}
BENCHMARK(BM_TranslateThenCompile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
