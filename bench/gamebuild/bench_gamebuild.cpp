// The game-code build driver.
//
// CachedRebuild: a rebuild of about 500 generated chunks with every object reusable (the
// generators run again, every object's digest is checked, the entry is compiled, the library is
// linked and installed). DriverVsMake: a clean build of the same 500-odd small chunks through the
// driver against `make -j` running the same generator, compile and link commands with the same job
// count, alternating in the same run; the counter "driver_over_make" is the ratio of the two wall
// times. Its compiler is a stand-in that spends a fixed CPU time per compile, so the figure is the
// driver's own cost over many short compiles rather than the compiler's. Each benchmark reports
// the machine's load ("load") beside its figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_load.h"
#include "gamebuild/build_cache.h"
#include "gamebuild/build_tools.h"
#include "gamebuild/gamebuild.h"

namespace fs = std::filesystem;

namespace {

constexpr int JOBS = 8;

std::string make_game() {
    std::string tmpl = (fs::temp_directory_path() / "zv_bench_gamebuild_XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    fs::create_directories(dir + "/exefs");
    for (const char* m : {"main", "sdk", "subsdk0"})
        fs::copy_file(std::string(ZV_SAMPLE_GAME_DIR) + "/exefs/" + m, dir + "/exefs/" + m);
    return dir;
}

bool run_build(const std::string& game) {
    GamebuildJob job{nullptr, JOBS, nullptr, 0, nullptr};
    char msg[512] = "";
    int ok = gamebuild_run(game.c_str(), &job, msg, sizeof msg);
    if (!ok) fprintf(stderr, "build failed: %s\n", msg);
    return ok == 1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

void BM_CachedRebuild(benchmark::State& state) {
    // 0x1000 bytes of text per module, a function per 8 bytes, 3 per chunk: 171 chunks each.
    setenv("ZORVGEN_FN_STEP", "8", 1);
    setenv("ZORVGEN_CHUNK_FNS", "3", 1);
    std::string game = make_game();
    if (!run_build(game)) state.SkipWithError("first build failed");
    for (auto _ : state) {
        if (!run_build(game)) state.SkipWithError("rebuild failed");
    }
    state.counters["chunks"] = 3 * 171;
    state.counters["load"] = bench_load();
    fs::remove_all(game);
}
BENCHMARK(BM_CachedRebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A Makefile doing what the driver does, without the cache and without overlapping generation
// and compilation: the reference the driver's own cost is measured against.
std::string write_makefile(const std::string& dir, const std::string& game, const BuildTools& t,
                           int chunks_per_module) {
    char id[GAMEBUILD_ID_SIZE];
    gamebuild_full_id(game.c_str(), id);
    std::string objs, rules;
    ArgList cc;
    compiler(&cc, t);
    std::string ccline;
    for (const std::string& w : cc.words()) ccline += quote(w) + " ";
    std::string flags = std::string(gamebuild_compile_flags()) + " -I" + quote(t.header_dir) +
                        " '-DGAMELIB_ID=\"" + id + "\"'";
    for (int m = 0; m < GEN_MODULE_COUNT; m++) {
        std::string name = k_gen_modules[m].name;
        ArgList g = generator_args(t, m, game.c_str(), dir.c_str());
        std::string gen;
        for (const std::string& w : g.words()) gen += quote(w) + " ";
        rules += name + ".stamp:\n\t" + gen + "> gen_" + name + ".log 2>&1 && touch $@\n";
        for (int c = 0; c <= chunks_per_module; c++) {
            char unit[64];
            if (c == chunks_per_module) snprintf(unit, sizeof unit, "%s_table", name.c_str());
            else snprintf(unit, sizeof unit, "%s_%03d", name.c_str(), c);
            objs += std::string(unit) + ".o ";
            rules += std::string(unit) + ".o: " + name + ".stamp\n\t" + ccline + flags + " -c " +
                     name + "/" + unit + ".c -o $@\n";
        }
    }
    rules += "gamelib_entry.o:\n\t" + ccline + flags + " -c " + quote(t.entry_source) + " -o $@\n";
    objs += "gamelib_entry.o";
    std::string mk = "all: zorvgame.so\nzorvgame.so: " + objs + "\n\t" + ccline + "-shared -o $@ " +
                     objs + "\n" + rules;
    std::ofstream(dir + "/Makefile") << mk;
    return dir + "/Makefile";
}

void BM_DriverVsMake(benchmark::State& state) {
    // Game-shaped: many small chunks (171 per module, as in the rebuild above), each a short compile.
    setenv("ZORVGEN_FN_STEP", "8", 1);
    setenv("ZORVGEN_CHUNK_FNS", "3", 1);
    setenv("YQVUZURA_CC", ZV_BENCH_CC, 1);
    setenv("ZORVCC_WORK_MS", "20", 1);
    BuildTools tools;
    if (!find_tools(&tools)) {
        state.SkipWithError("build tools missing");
        return;
    }
    std::string game = make_game();
    std::string mkdir_ = game + "/make";
    fs::create_directories(mkdir_);
    write_makefile(mkdir_, game, tools, 171);
    double driver = 0, make = 0;
    for (auto _ : state) {
        char err[256];
        build_cache_clear(game.c_str(), err, sizeof err);
        auto t0 = std::chrono::steady_clock::now();
        if (!run_build(game)) state.SkipWithError("driver build failed");
        driver += seconds_since(t0);

        std::string clean = "cd " + quote(mkdir_) + " && rm -rf main sdk subsdk0 *.o *.stamp zorvgame.so";
        if (system(clean.c_str()) != 0) state.SkipWithError("clean failed");
        t0 = std::chrono::steady_clock::now();
        std::string cmd = "make -s -j" + std::to_string(JOBS) + " -C " + quote(mkdir_) + " > /dev/null";
        if (system(cmd.c_str()) != 0) state.SkipWithError("make failed");
        make += seconds_since(t0);
    }
    state.counters["driver_over_make"] = make > 0 ? driver / make : 0;
    state.counters["load"] = bench_load();
    unsetenv("YQVUZURA_CC");
    fs::remove_all(game);
}
BENCHMARK(BM_DriverVsMake)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
