// SPIR-V cache: a warm start (every shader from "cache/spirv") against a cold one (every shader
// compiled and stored) over a corpus of a few hundred shaders. Goal: warm at least 50x faster.
// The warm start is measured twice: with the files in the page cache ("ratio", as right after a
// run) and read from disk ("ratio_disk", as at the first start after a reboot): every cache file is
// flushed and dropped from the page cache (posix_fadvise DONTNEED) before that pass. The data
// folder lies on a disk file system: ZV_BENCH_DIR (default "/var/tmp").
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/shaders/shaders.h"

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

// Flushes every file of folder to disk and drops its pages from the page cache; the number of
// files it could not drop.
int evict_folder(const char* folder) {
    DIR* d = opendir(folder);
    if (!d) return -1;
    int failed = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string(folder) + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) failed++;
        if (fd >= 0) close(fd);
    }
    closedir(d);
    return failed;
}

void BM_SpirvCacheWarmVsCold(benchmark::State& state) {
    std::vector<std::string> texts = corpus();
    const char* base = getenv("ZV_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/zv_bench_spirv_XXXXXX";
    if (!mkdtemp(tmpl.data())) return state.SkipWithError("no temporary folder");
    std::string dir = tmpl;
    std::string old = std::filesystem::current_path();
    double cold = 0, warm = 0, warm_disk = 0;
    int round = 0, not_evicted = 0;
    for (auto _ : state) {
        // A fresh data folder per round: the cold pass compiles and stores everything.
        std::string d = dir + "/" + std::to_string(round++);
        std::filesystem::create_directories(d);
        if (chdir(d.c_str()) != 0) break;
        cold += run_all(texts);
        warm += run_all(texts);
        not_evicted += evict_folder("cache/spirv");
        warm_disk += run_all(texts);
    }
    if (chdir(old.c_str()) != 0) state.SkipWithError("cannot return to the start folder");
    std::filesystem::remove_all(dir);
    state.counters["cold_ms"] = cold / round;
    state.counters["warm_ms"] = warm / round;
    state.counters["warm_disk_ms"] = warm_disk / round;
    state.counters["ratio"] = warm > 0 ? cold / warm : 0;                 // goal: >= 50
    state.counters["ratio_disk"] = warm_disk > 0 ? cold / warm_disk : 0;  // goal: >= 50
    state.counters["not_evicted"] = not_evicted;
}
BENCHMARK(BM_SpirvCacheWarmVsCold)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
