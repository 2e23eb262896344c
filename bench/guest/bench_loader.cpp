// Module loader speed: LZ4 segment decoding of real machine code against plain liblz4 (goal: at
// least 95% of its speed), binding 50,000 imports against 100,000 symbols (goal: under 20 ms) and
// the growth of binding to ten times that (goal: linear within 1.5x), all on host buffers. Every
// import is first looked up in the HLE registry, so the binding runs against a registry of the
// program's size: the runtime's own rows plus 571 generated ones (582 or more in all, reported as
// "hle_rows").
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_load.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "tests/fixtures/nso_builder.h"

namespace {

// Up to 16 MiB of real machine code: the .text section of a large system library (LLVM, else the
// C++ library, else this program), so the ratio and the match lengths are those of compiled code.
template <typename T>
T field(const std::vector<u8>& b, u64 at) {
    T v{};
    if (at <= b.size() && sizeof v <= b.size() - at) memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The ".text" section of a 64-bit ELF file (at most 16 MiB of it), or nothing.
std::vector<u8> text_of(const char* path) {
    std::vector<u8> file;
    if (FILE* f = fopen(path, "rb")) {
        std::vector<u8> buf(1 << 20);
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) file.insert(file.end(), buf.begin(), buf.begin() + n);
        fclose(f);
    }
    if (file.size() < 64 || memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[4] != 2) return {};
    u64 shoff = field<u64>(file, 0x28);
    u16 shnum = field<u16>(file, 0x3C), shstrndx = field<u16>(file, 0x3E);
    auto sh = [&](u32 i, u32 off) { return shoff + 64ull * i + off; };
    u64 names = field<u64>(file, sh(shstrndx, 0x18));
    for (u32 i = 0; i < shnum; i++) {
        u64 name = names + field<u32>(file, sh(i, 0));
        if (name + 6 > file.size() || memcmp(file.data() + name, ".text", 6) != 0) continue;
        u64 off = field<u64>(file, sh(i, 0x18)), size = std::min<u64>(field<u64>(file, sh(i, 0x20)), 16u << 20);
        if (off > file.size() || size > file.size() - off) return {};
        return std::vector<u8>(file.begin() + (long)off, file.begin() + (long)(off + size));
    }
    return {};
}

const std::vector<u8>& segment() {
    static std::vector<u8> s = [] {
        for (const char* p : {"/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1",
                              "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/proc/self/exe"}) {
            std::vector<u8> t = text_of(p);
            if (t.size() >= (1u << 20)) return t;
        }
        return std::vector<u8>{};
    }();
    return s;
}

const std::vector<char>& compressed() {
    static std::vector<char> c = [] {
        const std::vector<u8>& s = segment();
        std::vector<char> out(LZ4_compressBound((int)s.size()));
        int n = LZ4_compress_default((const char*)s.data(), out.data(), (int)s.size(), (int)out.size());
        out.resize((size_t)n);
        return out;
    }();
    return c;
}

// The loader's own path for one compressed text segment of that size: liblz4 plus its checks.
bool place(std::vector<u8>& image) {
    NsoHeader h{};
    h.flags = 1;
    h.size[0] = (u32)segment().size();
    h.file_size[0] = (u32)compressed().size();
    h.image_size = image.size();
    char err[256];
    return loader_place_segment((const u8*)compressed().data(), compressed().size(), 0, "bench", h,
                                image.data(), err, sizeof err);
}

void BM_Lz4Loader(benchmark::State& st) {
    std::vector<u8> out(segment().size());
    for (auto _ : st) benchmark::DoNotOptimize(place(out));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_Lz4Loader)->Unit(benchmark::kMillisecond);

void BM_Lz4Liblz4(benchmark::State& st) {
    const auto& c = compressed();
    std::vector<u8> out(segment().size());
    for (auto _ : st) {
        int n = LZ4_decompress_safe(c.data(), (char*)out.data(), (int)c.size(), (int)out.size());
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_Lz4Liblz4)->Unit(benchmark::kMillisecond);

// Both alternately in the same run; "speed_vs_liblz4" is the loader's segment decoding relative to
// plain liblz4 (goal >= 0.95), "ratio" the code's compression ratio.
void BM_Lz4Ratio(benchmark::State& st) {
    using clk = std::chrono::steady_clock;
    const auto& c = compressed();
    if (c.empty()) return st.SkipWithError("no machine code found");
    std::vector<u8> out(segment().size());
    double ours = 0, ref = 0;
    for (auto _ : st) {
        auto t0 = clk::now();
        benchmark::DoNotOptimize(place(out));
        auto t1 = clk::now();
        benchmark::DoNotOptimize(
            LZ4_decompress_safe(c.data(), (char*)out.data(), (int)c.size(), (int)out.size()));
        auto t2 = clk::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
    }
    st.counters["speed_vs_liblz4"] = ours > 0 ? ref / ours : 0;
    st.counters["goal"] = 0.95;
    st.counters["ratio"] = (double)segment().size() / (double)c.size();
    st.counters["MiB"] = (double)segment().size() / (1 << 20);
}
BENCHMARK(BM_Lz4Ratio)->Unit(benchmark::kMillisecond);

// Registry rows in the shape of the program's: NVN entry points and mangled SDK names sharing long
// prefixes.
int bench_hle_fn(GuestCpu* cpu) {
    cpu->x[0] = 0;
    return 0;
}
#define HROW(n) {"nvnBenchObjectSetEntry" #n, bench_hle_fn}, {"_ZN2nn5bench6detail5Entry" #n "EPvm", bench_hle_fn},
#define HROW10(p) HROW(p##0) HROW(p##1) HROW(p##2) HROW(p##3) HROW(p##4) HROW(p##5) HROW(p##6) HROW(p##7) HROW(p##8) HROW(p##9)
#define HROW100(p) HROW10(p##0) HROW10(p##1) HROW10(p##2) HROW10(p##3) HROW10(p##4) HROW10(p##5) HROW10(p##6) HROW10(p##7) HROW10(p##8) HROW10(p##9)
RT_SECTION_ROW(hle_impls) const HleImpl bench_hle_rows[] = {
    HROW100(1) HROW100(2) HROW10(30) HROW10(31) HROW10(32) HROW10(33) HROW10(34) HROW10(35)
    HROW10(36) HROW10(37) HROW(380) HROW(381) HROW(382) HROW(383) HROW(384)
    {"nvnBenchObjectSetEntry385", bench_hle_fn}};
static_assert(sizeof bench_hle_rows / sizeof bench_hle_rows[0] == 571);

extern "C" {
extern const HleImpl __start_hle_impls[] __attribute__((weak, visibility("hidden")));
extern const HleImpl __stop_hle_impls[] __attribute__((weak, visibility("hidden")));
}

// Two modules: "importer" (main) with n JUMP_SLOT imports, "provider" (sdk) defining 2n symbols.
// One import in a hundred names a registry row (bound to an HLE stub), as SDK imports do.
struct BindSetup {
    std::vector<u8> images[2];
    LoaderModule mods[2];
    LoaderImage imgs[2];
};

BindSetup* make_bind_setup(int n) {
    auto* b = new BindSetup;
    nso::Module provider, importer;
    provider.text.assign(0x1000, 0);
    for (int i = 0; i < 2 * n; i++)
        provider.syms.push_back({"_ZN2nn6detail7Sample" + std::to_string(i) + "EPvm",
                                 {nso::TEXT, (u64)(i % 0x1000) & ~3ull}, nso::STB_GLOBAL,
                                 nso::STT_FUNC, 4});
    importer.data.assign(8 * (size_t)n, 0);
    for (int i = 0; i < n; i++) {
        std::string name = i % 100 == 0
                               ? "_ZN2nn5bench6detail5Entry" + std::to_string(100 + i / 100 % 285) + "EPvm"
                               : "_ZN2nn6detail7Sample" + std::to_string(i * 2) + "EPvm";
        importer.syms.push_back({name, {}, nso::STB_GLOBAL, nso::STT_FUNC, 0});
        importer.jmprel.push_back({{nso::DATA, 8u * i}, nso::R_JUMP_SLOT, (u64)i + 1, 0, {}, {}});
    }
    const nso::Module* ms[2] = {&importer, &provider};
    const int slots[2] = {0, 2};
    char err[512];
    for (int k = 0; k < 2; k++) {
        const LoaderSlot& slot = k_loader_slots[slots[k]];
        std::vector<u8> file = nso::nso_build(*ms[k]);
        NsoHeader h;
        if (!loader_parse_nso(file.data(), file.size(), slot.name, slot.slot_size, &h, err, sizeof err))
            abort();
        b->images[k].assign(h.image_size, 0);
        if (!loader_place_segments(file.data(), file.size(), "bench", h, b->images[k].data(), err,
                                   sizeof err) ||
            !loader_read_module(b->images[k].data(), h, slot.name, slot.base, &b->mods[k], err,
                                sizeof err))
            abort();
        b->imgs[k] = {&b->mods[k], b->images[k].data()};
    }
    return b;
}

BindSetup& bind_setup(int n) {
    static BindSetup* small = make_bind_setup(50000);
    static BindSetup* large = nullptr;
    if (n == 50000) return *small;
    if (!large) large = make_bind_setup(500000);
    return *large;
}

// One whole binding step of a load: index of every definition, then relocation and binding.
// Milliseconds; *index_ms gets the index's part.
double bind_once(BindSetup& b, double* index_ms) {
    using clk = std::chrono::steady_clock;
    char err[512];
    auto t0 = clk::now();
    LoaderSymIndex ix;
    LoaderLinkStats stats;
    if (!loader_index_symbols(b.imgs, 2, &ix, err, sizeof err)) abort();
    auto t1 = clk::now();
    if (!loader_relocate(b.imgs, 2, ix, &stats, err, sizeof err)) abort();
    auto t2 = clk::now();
    *index_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    return std::chrono::duration<double, std::milli>(t2 - t0).count();
}

// "ms" is the time of one step (goal < 20 for 50,000 imports).
void BM_Bind50kImportsAgainst100kSymbols(benchmark::State& st) {
    BindSetup& b = bind_setup(50000);
    double total = 0, index = 0;
    for (auto _ : st) total += bind_once(b, &index);
    st.counters["ms"] = st.iterations() ? total / (double)st.iterations() : 0;
    st.counters["goal_ms"] = 20;
    st.counters["hle_rows"] = (double)(__stop_hle_impls - __start_hle_impls);
}
BENCHMARK(BM_Bind50kImportsAgainst100kSymbols)->Unit(benchmark::kMillisecond);

// Ten times the imports and symbols, measured alternately with the small case in this run.
// "growth" is the time of the large step over ten times the small one (goal <= 1.5: linear within
// 1.5x), from each case's fastest step: on a loaded machine a step that lost its core for a while
// says nothing about the binding. "growth_mean" is the same from the mean steps, "index_growth"
// the fastest index builds alone.
void BM_BindGrowth50kTo500k(benchmark::State& st) {
    BindSetup& small = bind_setup(50000);
    BindSetup& large = bind_setup(500000);
    double ts = 0, tl = 0, min_s = 1e30, min_l = 1e30, min_is = 1e30, min_il = 1e30;
    for (auto _ : st) {
        double i1 = 0, i2 = 0;
        for (int r = 0; r < 10; r++) {
            double t = bind_once(small, &i1);
            ts += t;
            min_s = std::min(min_s, t);
            min_is = std::min(min_is, i1);
        }
        double t = bind_once(large, &i2);
        tl += t;
        min_l = std::min(min_l, t);
        min_il = std::min(min_il, i2);
    }
    st.counters["growth"] = min_s < 1e30 ? min_l / (10 * min_s) : 0;
    st.counters["growth_mean"] = ts > 0 ? tl / ts : 0;
    st.counters["index_growth"] = min_is < 1e30 ? min_il / (10 * min_is) : 0;
    st.counters["large_ms"] = min_l < 1e30 ? min_l : 0;
    st.counters["small_ms"] = min_s < 1e30 ? min_s : 0;
    st.counters["goal"] = 1.5;
    st.counters["load"] = bench_load();
}
BENCHMARK(BM_BindGrowth50kTo500k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
