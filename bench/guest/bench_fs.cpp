// File-system service speed, each against a reference in the same run:
// - 1 MiB sequential romfs reads through the storage vs raw pread of the same host file (both from
//   the page cache): the ratio is the cost of the image layer;
// - a 1 MiB save written and committed vs writing and fsyncing the same bytes directly; the paired
//   form alternates the two in one loop and reports counter "ratio" (save / direct) and "load";
// - laying out a romfs of 4,000 files vs only listing the same tree;
// - laying out one folder of 40,000 files (the shape that grew quadratically) vs a plain listing
//   of it (readdir and a stat of every entry), alternately in one run on a real file system (the
//   temp folder unless it is tmpfs, else the working folder): counter "ratio", goal at most 1.5.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_load.h"
#include "gamebuild/game_folders.h"
#include "gamebuild/romfs_layout.h"
#include "guest/fs/fs_service.h"
#include "tests/gamebuild/gb_test_util.h"

namespace {

constexpr u64 kMiB = 1 << 20;

struct RomfsFixture {
    gbt::TempDir t;
    std::string romfs = t / "romfs";
    u64* size = nullptr;
    u64 file_off = 0;
    RomfsFixture() {
        gbt::write_file(romfs + "/big.bin", gbt::pattern(64 * kMiB, 1));
        g_romfs_dir = romfs.data();
        romfs_storage_open(&size);
        file_off = g_base.files[0].offset;
    }
    ~RomfsFixture() {
        delete size;
        fs_reset();
        g_romfs_dir = nullptr;
    }
};

void BM_RomfsRead1MiB(benchmark::State& st) {
    RomfsFixture fx;
    std::vector<u8> buf(kMiB);
    u64 off = 0;
    for (auto _ : st) {
        IpcRequest rq{};
        u64 raw[2] = {fx.file_off + off, kMiB};
        rq.raw = (const u8*)raw;
        rq.raw_size = sizeof raw;
        rq.b[0] = IpcBuffer{(u64)(uintptr_t)buf.data(), kMiB};
        rq.nb = 1;
        FsResponse rs{};
        storage_cmd(fx.size, &rq, &rs);
        benchmark::DoNotOptimize(buf.data());
        off = (off + kMiB) % (64 * kMiB);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * kMiB));
}

void BM_RawPread1MiB(benchmark::State& st) {
    RomfsFixture fx;
    int fd = open((fx.romfs + "/big.bin").c_str(), O_RDONLY);
    std::vector<u8> buf(kMiB);
    u64 off = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(pread(fd, buf.data(), kMiB, (off_t)off));
        off = (off + kMiB) % (64 * kMiB);
    }
    close(fd);
    st.SetBytesProcessed((int64_t)(st.iterations() * kMiB));
}

void BM_SaveCommit1MiB(benchmark::State& st) {
    gbt::TempDir t;
    setenv("YQVUZURA_SAVE_DIR", t.path.c_str(), 1);
    SaveMount* m = open_host_fs("save_0");
    fs_create_file(m, "data.bin", kMiB);
    std::string data = gbt::pattern(kMiB, 2);
    for (auto _ : st) {
        HostFile* f = nullptr;
        fs_open_file(m, "data.bin", 2, &f);
        fs_file_write(f, 0, (i64)kMiB, (const u8*)data.data(), kMiB, true);
        file_close(f);
        fs_commit(m);
    }
    fs_unmount(m);
    fs_reset();
    unsetenv("YQVUZURA_SAVE_DIR");
}

void BM_DirectWriteFsync1MiB(benchmark::State& st) {
    gbt::TempDir t;
    std::string data = gbt::pattern(kMiB, 2), p = t / "data.bin";
    for (auto _ : st) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        benchmark::DoNotOptimize(pwrite(fd, data.data(), kMiB, 0));
        fsync(fd);
        close(fd);
    }
}

// The save commit and its reference alternately, so both see the same disk and the same load.
void BM_SaveCommitVsWriteFsync1MiB(benchmark::State& st) {
    gbt::TempDir t;
    setenv("YQVUZURA_SAVE_DIR", t.path.c_str(), 1);
    SaveMount* m = open_host_fs("save_0");
    fs_create_file(m, "data.bin", kMiB);
    std::string data = gbt::pattern(kMiB, 2), p = t / "direct.bin";
    double save = 0, direct = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        HostFile* f = nullptr;
        fs_open_file(m, "data.bin", 2, &f);
        fs_file_write(f, 0, (i64)kMiB, (const u8*)data.data(), kMiB, true);
        file_close(f);
        fs_commit(m);
        auto t1 = std::chrono::steady_clock::now();
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        benchmark::DoNotOptimize(pwrite(fd, data.data(), kMiB, 0));
        fsync(fd);
        close(fd);
        auto t2 = std::chrono::steady_clock::now();
        save += std::chrono::duration<double>(t1 - t0).count();
        direct += std::chrono::duration<double>(t2 - t1).count();
        st.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    st.counters["ratio"] = direct > 0 ? save / direct : 0;
    st.counters["load"] = bench_load();
    fs_unmount(m);
    fs_reset();
    unsetenv("YQVUZURA_SAVE_DIR");
}

struct TreeFixture {
    gbt::TempDir t;
    std::string dir = t / "romfs";
    TreeFixture() {
        for (int i = 0; i < 4000; i++)
            gbt::write_file(dir + "/d" + std::to_string(i % 40) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i),
                            std::string((size_t)(i % 64), 'x'));
    }
};

void BM_Layout4000Files(benchmark::State& st) {
    TreeFixture fx;
    for (auto _ : st) {
        RomfsLayout l{};
        romfs_layout(fx.dir.c_str(), &l, nullptr, 0);
        romfs_layout_free(&l);
    }
}

void BM_Scan4000Files(benchmark::State& st) {
    TreeFixture fx;
    for (auto _ : st) benchmark::DoNotOptimize(romfs_dir_bytes(fx.dir.c_str()));
}

// The temp folder when it lies on a disk file system, else the working folder.
const char* real_fs_base() {
    const char* t = getenv("TMPDIR");
    static std::string base = t && *t ? t : "/tmp";
    struct statfs sf;
    if (statfs(base.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC) base = ".";
    return base.c_str();
}

struct WideFolder {
    gbt::TempDir t{real_fs_base()};
    std::string dir = t / "romfs";
    WideFolder() {
        mkdir(dir.c_str(), 0755);
        // Names and sizes like a game's data folder: long-ish names, sizes from empty to a few KiB.
        char name[64];
        for (int i = 0; i < 40000; i++) {
            snprintf(name, sizeof name, "/model_%05d_lod%d.bfres", (i * 7919) % 40000, i % 3);
            int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0 && i % 5) {
                std::string data((size_t)(i % 4096), 'x');
                if (write(fd, data.data(), data.size()) < 0) break;
            }
            if (fd >= 0) close(fd);
        }
    }
};

double seconds_of(void (*fn)(const char*), const char* dir) {
    auto t0 = std::chrono::steady_clock::now();
    fn(dir);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void layout_once(const char* dir) {
    RomfsLayout l{};
    romfs_layout(dir, &l, nullptr, 0);
    benchmark::DoNotOptimize(l.image_size);
    romfs_layout_free(&l);
}

void list_once(const char* dir) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY);
    DIR* d = fdopendir(dfd);
    u64 total = 0;
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += (u64)st.st_size;
    }
    closedir(d);
    benchmark::DoNotOptimize(total);
}

void BM_LayoutOneFolder40000VsListing(benchmark::State& st) {
    WideFolder fx;
    double ours = 0, ref = 0;
    list_once(fx.dir.c_str());  // both start from a warm cache
    for (auto _ : st) {
        double a = seconds_of(layout_once, fx.dir.c_str());
        double b = seconds_of(list_once, fx.dir.c_str());
        ours += a;
        ref += b;
        st.SetIterationTime(a);
    }
    st.counters["ratio"] = ref > 0 ? ours / ref : 0;
    st.counters["listing_ms"] = ref * 1000 / (double)st.iterations();
}

}  // namespace

BENCHMARK(BM_LayoutOneFolder40000VsListing)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RomfsRead1MiB);
BENCHMARK(BM_RawPread1MiB);
BENCHMARK(BM_SaveCommit1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectWriteFsync1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCommitVsWriteFsync1MiB)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout4000Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan4000Files)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
