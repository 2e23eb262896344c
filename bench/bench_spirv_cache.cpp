// SPIR-V cache: a warm start (every shader from "cache/spirv") against a cold one (every shader
// compiled and stored) over a corpus of a few hundred shaders. Goal: warm at least 50x faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/shaders.h"

namespace {

constexpr int CORPUS = 200;

std::vector<std::string> corpus() {
    std::vector<std::string> v;
    for (int i = 0; i < CORPUS; i++) {
        // Shaped like translated fragment shaders: registers as variables, a constant buffer, a
        // texture and a long straight run of arithmetic.
        std::string s =
            "#version 450\n"
            "layout(set = 1, binding = 0) uniform U { vec4 c[64]; } u;\n"
            "layout(set = 1, binding = 32) uniform sampler2D t;\n"
            "layout(location = 0) in vec2 uv;\nlayout(location = 0) out vec4 o;\n"
            "void main() {\n  vec4 r0 = texture(t, uv), r1 = u.c[0], r2 = vec4(0.0);\n";
        for (int k = 0; k < 120; k++)
            s += "  r" + std::to_string(k % 3) + " = fma(r" + std::to_string((k + 1) % 3) + ", u.c[" +
                 std::to_string((k * 7 + i) % 64) + "], r" + std::to_string((k + 2) % 3) +
                 (k % 5 == 0 ? ".yzwx" : "") + ") * " + std::to_string(i + k) + ".0;\n";
        s += "  o = clamp(r0 + r1 + r2, 0.0, 1.0);\n}\n";
        v.push_back(s);
    }
    return v;
}

double run_all(const std::vector<std::string>& texts) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& t : texts) {
        u32 n = 0;
        u32* w = vk_glsl_to_spirv(t.c_str(), VK_SHADER_FRAGMENT, "bench", &n);
        benchmark::DoNotOptimize(w);
        free(w);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SpirvCacheWarmVsCold(benchmark::State& state) {
    std::vector<std::string> texts = corpus();
    char tmpl[] = "/tmp/zv_bench_spirv_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string old = std::filesystem::current_path();
    double cold = 0, warm = 0;
    int round = 0;
    for (auto _ : state) {
        // A fresh data folder per round: the cold pass compiles and stores everything.
        std::string d = dir + "/" + std::to_string(round++);
        std::filesystem::create_directories(d);
        if (chdir(d.c_str()) != 0) break;
        cold += run_all(texts);
        warm += run_all(texts);
    }
    if (chdir(old.c_str()) != 0) state.SkipWithError("cannot return to the start folder");
    std::filesystem::remove_all(dir);
    state.counters["cold_ms"] = cold / round;
    state.counters["warm_ms"] = warm / round;
    state.counters["ratio"] = warm > 0 ? cold / warm : 0;  // goal: >= 50
}
BENCHMARK(BM_SpirvCacheWarmVsCold)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
