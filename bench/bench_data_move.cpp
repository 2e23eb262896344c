// Speed of the data-folder move against the shell tools doing the same work on the same pair of
// file systems: `cp -a`, then `diff -r`, then `rm -rf` of the source (the move removes its old
// copy too). Counter "ratio" is move time / reference time; same volume also reports the ratio to
// `cp -al` (hard links, like the move) as "ratio_links".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/data_move.h"
#include "runtime/data_root.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100, kFilesPerFolder = 100;  // 10,000 files

std::string temp_dir(const char* base) {
    std::string tmpl = std::string(base) + "/zv_bench_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

void make_data(const std::string& root) {
    std::string body(2048, 'd');
    for (int f = 0; f < kFolders; f++) {
        std::string dir = root + (f % 2 ? "/save/" : "/cache/") + std::to_string(f);
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerFolder; i++) {
            body[i % body.size()] = (char)(f + i);
            std::ofstream(dir + "/" + std::to_string(i) + ".bin", std::ios::binary) << body;
        }
    }
    std::ofstream(root + "/zorvrecomp.ini") << "[video]\n";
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
    state.counters["files"] = kFolders * kFilesPerFolder;
    fs::remove_all(src_top);
    fs::remove_all(dst_top);
}

void BM_MoveSameVolume(benchmark::State& state) { run(state, "/tmp", "/tmp", true); }
void BM_MoveAcrossVolumes(benchmark::State& state) {
    struct stat a, b;
    if (stat("/tmp", &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        state.SkipWithError("/tmp and /dev/shm share a file system");
        for (auto _ : state) {}
        return;
    }
    run(state, "/tmp", "/dev/shm", false);
}

}  // namespace

BENCHMARK(BM_MoveSameVolume)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveAcrossVolumes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
