// Translator speed: translated instructions per second on one core for ALU-heavy shaders, and
// the translation time against the shaderc compile time of the translator's own output (the
// ratio is the number to watch; both run in the same process on the same text).
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <cstring>
#include <vector>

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

}  // namespace
BENCHMARK_MAIN();
