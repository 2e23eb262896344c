// The launcher's frames while the background shader preparation keeps every build worker busy,
// against the same launcher with nothing to prepare, each measured in a child process of this
// program (the preparation runs once per process):
// - the real launcher (`launcher_run`, title screen, 1920 x 1080 on the program's window and Vulkan
//   device) over a game folder of the sample game, its title movie and a shader container whose
//   key list (PREP_PROGRAMS programs, an opaque and a blended pipeline each) the preparation
//   translates, compiles and builds;
// - every gap between two presents of the window, read from the present counter by a sampling
//   thread (0.2 ms steps); the first START_FRAMES frames (fonts, pipelines, the title picture)
//   are left out of both;
// - reported in display periods (SDL's refresh rate of the window's display, 60 Hz when unknown):
//   the median, 99th percentile and longest gap, and how many gaps exceed two periods (goal: none
//   while the preparation runs), with the one-minute load; the run with the preparation also
//   gives its median and 99th percentile over the idle run's. "cpu_ms_p50" is the launcher thread's
//   median CPU time between two presents: one whole frame of the loop, Vulkan recording included
//   (goal: at most 1 ms). Each child's log is left in
//   /tmp/bench_launcher_prep_<idle|prep>.log.
// Run under a display: scripts/with-display.sh build/bench/bench_launcher_prep
#include <benchmark/benchmark.h>
#include <SDL3/SDL.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "core/data_root.h"
#include "core/settings.h"
#include "gpu/present/frames.h"
#include "launcher/launcher.h"
#include "launcher/launcher_decide.h"
#include "launcher/launcher_jobs.h"
#include "menu/menu.h"
#include "movies/movies.h"
#include "plat/plat.h"
#include "tests/launcher/movie_maker.h"
#include "tests/launcher/prep_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int PREP_PROGRAMS = 600;
constexpr int START_FRAMES = 5;
constexpr int IDLE_SECONDS = 6;
constexpr int ROMFS_FILES = 3900;

std::string g_self;

// ---- Child: one launcher run with a sampling thread --------------------------------------------

// A game folder the launcher takes as ready, in dir.
std::string make_game(const std::string& dir, bool prep) {
    std::string root = dir + "/game";
    fs::copy(std::string(ZV_BOOT_GAMES_DIR) + "/sample_game", root, fs::copy_options::recursive);
    std::string files = root + "/romfs/region_common/files";
    fs::create_directories(files);
    fs::create_directories(root + "/romfs/region_common/movie");
    for (int i = 0; i < ROMFS_FILES; i++) std::ofstream(files + "/f" + std::to_string(i));
    movie_make(root + "/romfs/region_common/movie/title.webm", "webm", 8, 4, 1280, 720);
    if (prep && !prep_fixture_write(root, dir + "/keys.txt", PREP_PROGRAMS)) abort();
    return root;
}

u64 presents() { return g_vk_frame_waits[3].load(std::memory_order_relaxed); }

u64 cpu_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return (u64)t.tv_sec * 1000000000ull + (u64)t.tv_nsec;
}

// Records the time of every new present, and the launcher thread's CPU time then, while
// `measuring` answers true; then asks the launcher to play.
void sample(bool prep, clockid_t main_cpu, std::vector<u64>* times, std::vector<u64>* cpu, std::atomic<bool>* stop) {
    auto measuring = [&](u64 t0) {
        if (prep) return g_bg_prep.load();
        return plat_now_ns() - t0 < (u64)IDLE_SECONDS * 1000000000ull;
    };
    while (presents() < START_FRAMES && !stop->load()) usleep(200);
    u64 seen = presents(), t0 = plat_now_ns();
    while (measuring(t0) && !stop->load()) {
        u64 n = presents();
        if (n != seen) times->push_back(plat_now_ns()), cpu->push_back(cpu_ns(main_cpu)), seen = n;
        usleep(200);
    }
    launcher_play_seed();
}

int child(bool prep) {
    char tmpl[] = "/tmp/zv-bench-prep-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string root = make_game(dir, prep);
    std::ofstream(dir + "/zorvrecomp.ini") << "aspect_asked = 1\nmenu_tip_seen = 1\n";
    setenv("YQVUZURA_DATA_ROOT", dir.c_str(), 1);
    setenv("YQVUZURA_SETTINGS", (dir + "/zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_WINDOW", "1920x1080", 1);
    setenv("YQVUZURA_NO_UPDATE_CHECK", "1", 1);
    if (prep) setenv("YQVUZURA_SHADER_LIST", (dir + "/keys.txt").c_str(), 1);
    plat_init();
    movies_install();
    menu_install();
    rt_paths_init();
    settings_load();
    std::vector<u64> times, cpu;
    std::atomic<bool> stop{false};
    clockid_t main_cpu;
    if (pthread_getcpuclockid(pthread_self(), &main_cpu) != 0) return 1;
    std::thread sampler(sample, prep, main_cpu, &times, &cpu, &stop);
    launcher_run(root.c_str());
    stop = true;
    sampler.join();
    SDL_DisplayID disp = SDL_GetDisplayForWindow(g_launcher_win);
    const SDL_DisplayMode* mode = disp ? SDL_GetCurrentDisplayMode(disp) : nullptr;
    printf("period_ns %llu\ngaps_ns", (unsigned long long)launcher_frame_period_ns(mode ? mode->refresh_rate : 0.0f));
    for (size_t i = 1; i < times.size(); i++) printf(" %llu", (unsigned long long)(times[i] - times[i - 1]));
    printf("\ncpu_ns");
    for (size_t i = 1; i < cpu.size(); i++) printf(" %llu", (unsigned long long)(cpu[i] - cpu[i - 1]));
    printf("\n");
    fflush(stdout);
    fs::remove_all(dir);
    _exit(0);
}

// ---- Parent: the distribution --------------------------------------------------------------------

struct Gaps {
    u64 period = 0;
    std::vector<u64> ns, cpu;
};

bool run_child(const char* mode, Gaps* g) {
    // The child's log goes to a file: the program's log wants a real file or terminal.
    std::string cmd = g_self + " --child " + mode + " 2>/tmp/bench_launcher_prep_" + mode + ".log";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char word[64];
    std::vector<u64>* into = nullptr;
    while (fscanf(p, "%63s", word) == 1) {
        std::string w = word;
        if (w == "period_ns") {
            unsigned long long v = 0;
            if (fscanf(p, "%llu", &v) == 1) g->period = v;
        } else if (w == "gaps_ns") {
            into = &g->ns;
        } else if (w == "cpu_ns") {
            into = &g->cpu;
        } else if (into) {
            into->push_back(strtoull(word, nullptr, 10));
        }
    }
    return pclose(p) == 0 && g->period && !g->ns.empty();
}

// The idle run's figures, the reference of the run with the preparation.
double g_idle_p50, g_idle_p99;

void report(benchmark::State& state, const char* mode) {
    Gaps g;
    double load_before = bench_load();
    for (auto _ : state)
        if (!run_child(mode, &g)) state.SkipWithError("the launcher's child run failed");
    if (g.ns.empty()) return;
    std::vector<u64> s = g.ns;
    std::sort(s.begin(), s.end());
    auto periods = [&](u64 ns) { return (double)ns / (double)g.period; };
    state.counters["frames"] = (double)s.size();
    double p50 = periods(s[s.size() / 2]), p99 = periods(s[s.size() * 99 / 100]);
    state.counters["p50"] = p50;
    state.counters["p99"] = p99;
    if (strcmp(mode, "idle") == 0) {
        g_idle_p50 = p50, g_idle_p99 = p99;
    } else if (g_idle_p50 > 0) {
        state.counters["p50_vs_idle"] = p50 / g_idle_p50;
        state.counters["p99_vs_idle"] = p99 / g_idle_p99;
    }
    state.counters["max"] = periods(s.back());
    state.counters["over2"] = (double)(s.end() - std::upper_bound(s.begin(), s.end(), 2 * g.period));
    state.counters["period_ms"] = (double)g.period / 1e6;
    std::vector<u64> c = g.cpu;
    std::sort(c.begin(), c.end());
    if (!c.empty()) state.counters["cpu_ms_p50"] = (double)c[c.size() / 2] / 1e6;
    state.counters["load"] = std::max(load_before, bench_load());
}

void BM_LauncherGapsIdle(benchmark::State& state) { report(state, "idle"); }
BENCHMARK(BM_LauncherGapsIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LauncherGapsDuringPreparation(benchmark::State& state) { report(state, "prep"); }
BENCHMARK(BM_LauncherGapsDuringPreparation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::canonical("/proc/self/exe").string();
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return child(strcmp(argv[2], "prep") == 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
