// The launcher's jobs against references in the same run:
// - the setup job's copy of a synthetic game tree (ZV_BENCH_COPY_MB, default 2048 MB in 4,000
//   files) against `cp -r` of the same tree on the same disk (goal: 85% of cp's speed or more), and
//   both onto /dev/shm, where every byte is copied;
// - the update check's tag walk over an 8 MiB answer against memchr over the same bytes (goal: 50%
//   of memchr's bandwidth or more);
// - one frame with the busy overlay against an empty frame (goal: the overlay's own cost at most
//   0.2 ms of CPU per frame).
// Run: build/bench/bench_launcher (the copy needs twice ZV_BENCH_COPY_MB free under $TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gamebuild/game_folders.h"
#include "launcher/busy_overlay.h"
#include "launcher/launcher_jobs.h"
#include "launcher/update_check.h"
#include "tests/ui/imgui_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t ANSWER_BYTES = 8u << 20;
constexpr int TREE_FILES = 4000;

// A service answer of releases: a tag every 4 KiB of other JSON.
const std::string& answer() {
    static std::string s = [] {
        std::string a;
        int n = 0;
        while (a.size() < ANSWER_BYTES) {
            a += "{\"url\": \"https://example/releases/" + std::to_string(n) + "\", \"tag_name\": \"beta_" +
                 std::to_string(n % 900 + 1) + "\", \"body\": \"";
            a.append(4000, 'x');
            a += "\"},";
            n++;
        }
        a.resize(ANSWER_BYTES);
        return a;
    }();
    return s;
}

void BM_MemchrAnswer(benchmark::State& st) {
    const std::string& a = answer();
    for (auto _ : st) benchmark::DoNotOptimize(memchr(a.data(), '\x01', a.size()));
    st.SetBytesProcessed((i64)st.iterations() * (i64)a.size());
}
BENCHMARK(BM_MemchrAnswer);

void BM_TagWalkAnswer(benchmark::State& st) {
    const std::string& a = answer();
    for (auto _ : st) benchmark::DoNotOptimize(update_best_tag(a.data(), a.size(), 8192));
    st.SetBytesProcessed((i64)st.iterations() * (i64)a.size());
}
BENCHMARK(BM_TagWalkAnswer);

void BM_EmptyFrame(benchmark::State& st) {
    zvt::ImGuiHarness ui;
    for (auto _ : st) ui.frame({}, false);
}
BENCHMARK(BM_EmptyFrame);

void BM_BusyOverlayFrame(benchmark::State& st) {
    zvt::ImGuiHarness ui;
    g_build_frac = 0.5f;
    auto body = [] { draw_busy_overlay(ImVec2(1920, 1080), "Compiling main_0042.c", false, false); };
    for (auto _ : st) ui.frame(body, false);
    g_build_frac = -1.0f;
}
BENCHMARK(BM_BusyOverlayFrame);

// ---- Copy ----------------------------------------------------------------------------------------

struct Tree {
    std::string dir, src;
    u64 bytes = 0;
    Tree() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_bench_launcher_XXXXXX";
        if (!mkdtemp(dir.data())) abort();
        src = dir + "/src";
        const char* mb = getenv("ZV_BENCH_COPY_MB");
        u64 total = (u64)(mb ? atoll(mb) : 2048) << 20;
        std::string piece(1 << 20, 0);
        for (size_t i = 0; i < piece.size(); i++) piece[i] = (char)(i * 2654435761u >> 11);
        for (int f = 0; f < TREE_FILES; f++) {
            std::string sub = src + "/d" + std::to_string(f / 200);
            fs::create_directories(sub);
            u64 size = total / TREE_FILES;
            std::ofstream out(sub + "/f" + std::to_string(f) + ".bin", std::ios::binary);
            for (u64 left = size; left > 0;) {
                size_t n = (size_t)std::min<u64>(left, piece.size());
                out.write(piece.data(), (std::streamsize)n);
                left -= n;
            }
            bytes += size;
        }
        sync();
    }
    ~Tree() { fs::remove_all(dir); }
};

Tree& tree() {
    static Tree t;
    return t;
}

// Where copies go: beside the tree (the same disk; the setup's copy is made of hard links there),
// or with an argument of 1 on /dev/shm (another file system: every byte is copied).
std::string copy_target(const benchmark::State& st, const char* name) {
    if (st.range(0) == 0) return tree().dir + "/" + name;
    return std::string("/dev/shm/zv_bench_launcher_") + name + "_" + std::to_string(getpid());
}

void BM_CpDashR(benchmark::State& st) {
    Tree& t = tree();
    for (auto _ : st) {
        std::string dst = copy_target(st, "cp");
        pid_t pid = fork();
        if (pid == 0) {
            execlp("cp", "cp", "-r", t.src.c_str(), dst.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        st.PauseTiming();
        fs::remove_all(dst);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)t.bytes);
}
BENCHMARK(BM_CpDashR)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SetupCopy(benchmark::State& st) {
    Tree& t = tree();
    for (auto _ : st) {
        std::string dst = copy_target(st, "setup");
        if (!romfs_copy_tree(t.src.c_str(), dst.c_str(), setup_progress)) st.SkipWithError("copy failed");
        st.PauseTiming();
        fs::remove_all(dst);
        st.ResumeTiming();
    }
    st.SetBytesProcessed((i64)st.iterations() * (i64)t.bytes);
}
BENCHMARK(BM_SetupCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
