// The iOS export's own costs, each against a reference in the same run.
//
// WriteIpa: writing the .ipa from a kit whose app is 32 MB of stored-deflated files and a 24 MB
// library, against the reference of deflating the library alone (zlib, level 6, into a file) plus
// copying the kit's bytes into that file; "ipa_over_reference" is the ratio of the two wall times
// (the goal: at most 1.2, since the kit's entries are copied raw, never recompressed).
// KitDigest: the kit's SHA-256 as the export takes it against a plain SHA-256 of the file read in
// 1 MiB pieces; "digest_speed_of_plain" is plain time over digest time (the goal: 0.8 or more).
// Files lie under ZV_BENCH_DIR (default /var/tmp) and are read warm, both sides alike. Each
// benchmark reports the machine's load ("load").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "bench/bench_load.h"
#include "gamebuild/build_cache.h"
#include "gamebuild/iosexport.h"
#include "gamebuild/zip.h"
#include "plat/plat.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MB = 1 << 20;

// Bytes that compress about as well as machine code: words drawn from a small vocabulary.
std::string code_like(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> vocab(4096);
    for (uint32_t& w : vocab) w = rng();
    std::string s(n, 0);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t w = vocab[rng() % vocab.size()];
        memcpy(&s[i], &w, 4);
    }
    return s;
}

struct Setup {
    std::string dir, kit, build, out;
};

const Setup& setup() {
    static Setup s;
    if (!s.dir.empty()) return s;
    const char* base = getenv("ZV_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/zv_bench_ios_XXXXXX";
    s.dir = mkdtemp(tmpl.data());
    s.kit = s.dir + "/kit.yqskit";
    s.build = s.dir + "/build";
    s.out = s.dir + "/out.ipa";
    fs::create_directories(s.build);
    zipFile zf = zipOpen64(s.kit.c_str(), APPEND_STATUS_CREATE);
    for (int i = 0; i < 8; i++) {
        std::string name = "Payload/ZORV Vuvavu.app/data" + std::to_string(i) + ".bin";
        std::string data = code_like(4 * MB, 100 + i);
        zip_fileinfo zi{};
        zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
        zipWriteInFileInZip(zf, data.data(), (unsigned)data.size());
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
    std::string lib = code_like(24 * MB, 7);
    FILE* f = fopen((s.build + "/yqsgame-ios.dylib").c_str(), "wb");
    fwrite(lib.data(), 1, lib.size(), f);
    fclose(f);
    f = fopen((s.build + "/yqsgame-ios.dylib.id").c_str(), "wb");
    fputs("8E42C6F1A03B97D5-0123456789ABCDEF\n", f);
    fclose(f);
    atexit([] { fs::remove_all(s.dir); });
    return s;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reference: the library deflated into a file, then the kit's bytes appended to it.
void reference(const Setup& s) {
    FILE* in = fopen((s.build + "/yqsgame-ios.dylib").c_str(), "rb");
    FILE* out = fopen((s.dir + "/ref.bin").c_str(), "wb");
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    static char ib[65536], ob[65536];
    for (;;) {
        size_t n = fread(ib, 1, sizeof ib, in);
        z.next_in = reinterpret_cast<Bytef*>(ib);
        z.avail_in = (uInt)n;
        int flush = n < sizeof ib ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(ob);
            z.avail_out = sizeof ob;
            deflate(&z, flush);
            fwrite(ob, 1, sizeof ob - z.avail_out, out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    fclose(in);
    in = fopen(s.kit.c_str(), "rb");
    size_t n;
    while ((n = fread(ib, 1, sizeof ib, in)) > 0) fwrite(ib, 1, n, out);
    fclose(in);
    fclose(out);
}

void BM_WriteIpa(benchmark::State& state) {
    const Setup& s = setup();
    char msg[512] = "";
    ZipReader* kit = zip_open(s.kit.c_str(), msg, sizeof msg);
    if (!kit) {
        state.SkipWithError(msg);
        return;
    }
    IosExportJob job{nullptr, nullptr, 1, s.kit.c_str(), s.out.c_str()};
    double t_ipa = 0, t_ref = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = iosexport_write_ipa(&job, kit, s.build.c_str(), plat_now_ns(), msg, sizeof msg);
        t_ipa += seconds(t0);
        if (!ok) {
            state.SkipWithError(msg);
            break;
        }
        t0 = std::chrono::steady_clock::now();
        reference(s);
        t_ref += seconds(t0);
    }
    zip_close(kit);
    state.counters["ipa_over_reference"] = t_ref > 0 ? t_ipa / t_ref : 0;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_WriteIpa)->Unit(benchmark::kMillisecond)->Iterations(5);

bool plain_sha256(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    static std::vector<unsigned char> buf(MB);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), (size_t)n);
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    close(fd);
    return n == 0;
}

void BM_KitDigest(benchmark::State& state) {
    const Setup& s = setup();
    double t_digest = 0, t_plain = 0;
    char digest[BUILD_CACHE_DIGEST_SIZE];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = build_cache_file_sha256(s.kit.c_str(), digest);
        t_digest += seconds(t0);
        t0 = std::chrono::steady_clock::now();
        ok = plain_sha256(s.kit) && ok;
        t_plain += seconds(t0);
        if (!ok) {
            state.SkipWithError("the kit could not be read");
            break;
        }
    }
    state.counters["digest_speed_of_plain"] = t_digest > 0 ? t_plain / t_digest : 0;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_KitDigest)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
