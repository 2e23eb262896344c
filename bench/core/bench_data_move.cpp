// Speed of the data-folder move against the shell tools doing the same work on the same pair of
// folders: `cp -a`, then `diff -r`, then `rm -rf` of the source (the move removes its old copy
// too). Counter "ratio" is move time / reference time; same volume also reports the ratio to
// `cp -al` (hard links, like the move) as "ratio_links".
//
// The data is shaped like a real data folder, a little over 1 GiB: game files (a few large romfs
// files and the exefs), shader and pipeline caches (thousands of small and middle-sized files),
// saves and session logs. It lies on a real disk file system, never tmpfs: ZV_BENCH_DIR names the
// folder to use (default "/var/tmp"); the benchmark refuses a folder on tmpfs. Written data is
// flushed to disk before every timed part, so no part pays for the writing of another.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/data_move.h"
#include "core/data_root.h"

namespace {

namespace fs = std::filesystem;

constexpr long kTmpfsMagic = 0x01021994;

// Folder, file count and size of each file of the data folder.
struct Part {
    const char* folder;
    int files;
    size_t bytes;
};
constexpr size_t KiB = 1024, MiB = 1024 * KiB;
const Part kParts[] = {
    {"extracted/romfs/Data", 6, 128 * MiB},
    {"extracted/romfs/Movie", 4, 24 * MiB},
    {"extracted/exefs", 3, 12 * MiB},
    {"cache/spirv", 4000, 24 * KiB},
    {"cache/vk_binaries", 1000, 96 * KiB},
    {"save/0000000000000001", 200, 256 * KiB},
    {"logs", 6000, 2 * KiB},
};

u64 data_bytes() {
    u64 n = 0;
    for (const Part& p : kParts) n += (u64)p.files * p.bytes;
    return n;
}

int data_files() {
    int n = 0;
    for (const Part& p : kParts) n += p.files;
    return n;
}

const char* bench_base() {
    const char* b = getenv("ZV_BENCH_DIR");
    return b && *b ? b : "/var/tmp";
}

bool on_tmpfs(const char* path) {
    struct statfs f;
    return statfs(path, &f) == 0 && f.f_type == kTmpfsMagic;
}

std::string temp_dir(const char* base) {
    std::string tmpl = std::string(base) + "/zv_bench_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

void make_data(const std::string& root) {
    // Incompressible bytes, so no file system shortcut makes a copy look cheap.
    static const std::vector<char> noise = [] {
        std::vector<char> v(4 * MiB);
        std::mt19937_64 rng(17);
        for (size_t i = 0; i < v.size(); i += 8) {
            u64 r = rng();
            memcpy(&v[i], &r, 8);
        }
        return v;
    }();
    size_t at = 0;
    for (const Part& p : kParts) {
        std::string dir = root + "/" + p.folder;
        fs::create_directories(dir);
        for (int i = 0; i < p.files; i++) {
            std::ofstream out(dir + "/" + std::to_string(i) + ".bin", std::ios::binary);
            for (size_t left = p.bytes; left;) {
                size_t n = std::min(left, noise.size() - at);
                out.write(&noise[at], (std::streamsize)n);
                left -= n;
                at = (at + n) % noise.size();
            }
        }
    }
    std::ofstream(root + "/zorvrecomp.ini") << "[video]\n";
    sync();
}

double seconds_of(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double shell(const std::string& cmd) {
    return seconds_of([&] {
        if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: '%s' failed\n", cmd.c_str());
    });
}

void run(benchmark::State& state, const char* src_base, const char* dst_base, bool links_reference) {
    std::string src_top = temp_dir(src_base), dst_top = temp_dir(dst_base);
    if (src_top.empty() || dst_top.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string keep = fs::current_path();
    double ours = 0, ref = 0, ref_links = 0;
    for (auto _ : state) {
        std::string data = src_top + "/data", target = dst_top + "/target", copy = dst_top + "/copy";
        make_data(data);
        setenv("YQVUZURA_DATA_ROOT", data.c_str(), 1);
        setenv("YQVUZURA_DATA_HOME", (src_top + "/home").c_str(), 1);
        rt_paths_init();
        char message[512];
        double t = seconds_of([&] {
            if (!rt_data_move(target.c_str(), nullptr, message, sizeof message)) fprintf(stderr, "bench: %s\n", message);
        });
        state.SetIterationTime(t);
        ours += t;
        fs::current_path(keep);
        fs::remove_all(target);
        fs::remove_all(data);

        make_data(data);
        ref += shell("cp -a '" + data + "' '" + copy + "' && diff -r '" + data + "' '" + copy + "' >/dev/null && rm -rf '" +
                     data + "'");
        fs::remove_all(copy);
        if (links_reference) {
            make_data(data);
            ref_links += shell("cp -al '" + data + "' '" + copy + "' && diff -r '" + data + "' '" + copy +
                               "' >/dev/null && rm -rf '" + data + "'");
            fs::remove_all(copy);
        }
        fs::remove_all(data);
    }
    unsetenv("YQVUZURA_DATA_ROOT");
    unsetenv("YQVUZURA_DATA_HOME");
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
    if (links_reference) state.counters["ratio_links"] = ref_links > 0 ? ours / ref_links : 0;
    state.counters["files"] = data_files();
    state.counters["GiB"] = (double)data_bytes() / (double)(1024 * MiB);
    fs::remove_all(src_top);
    fs::remove_all(dst_top);
}

// Both folders under the benchmark folder, on one disk file system.
void BM_MoveSameVolume(benchmark::State& state) {
    if (on_tmpfs(bench_base())) {
        state.SkipWithError("the benchmark folder is on tmpfs: set ZV_BENCH_DIR to a disk folder");
        for (auto _ : state) {}
        return;
    }
    run(state, bench_base(), bench_base(), true);
}

// To a second file system when ZV_BENCH_DIR2 names a folder on one (every file is copied).
void BM_MoveAcrossVolumes(benchmark::State& state) {
    const char* other = getenv("ZV_BENCH_DIR2");
    struct stat a, b;
    if (!other || !*other || on_tmpfs(other) || on_tmpfs(bench_base()) || stat(bench_base(), &a) != 0 ||
        stat(other, &b) != 0 || a.st_dev == b.st_dev) {
        state.SkipWithError("set ZV_BENCH_DIR2 to a folder on a second disk file system");
        for (auto _ : state) {}
        return;
    }
    run(state, bench_base(), other, false);
}

}  // namespace

BENCHMARK(BM_MoveSameVolume)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveAcrossVolumes)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
