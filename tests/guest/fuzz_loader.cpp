// Fuzz target of the LZ4 decoder and the module loader's parsers, run under AddressSanitizer on
// host buffers (ASan cannot hold the guest range).
//
// Every input is decoded as LZ4 into exact-size and short buffers with guard bytes, and compared
// with liblz4 where liblz4 accepts it. An input starting with "NSO0" is then loaded as a module;
// any other input is read as a list of byte patches applied to one of the sample game's modules,
// so most inputs are nearly valid modules that reach the dynamic section and relocations.
// Built with libFuzzer when clang offers it, else with the seeded driver of tests/fuzz_driver.h.
#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "tests/fixtures/nso_builder.h"
#include "tests/fixtures/sample_game/sample_game.h"
#include "tests/fuzz_driver.h"

// The registry is not part of this program: a stand-in that gives every name a stub address.
namespace {
int fake_hle(GuestCpu*) { return 0; }
}  // namespace
GuestFn hle_lookup_impl(const char* name) { return strncmp(name, "nvn", 3) == 0 ? fake_hle : nullptr; }
u64 hle_register(const char* name, GuestFn) {
    u64 h = 0;
    for (const char* p = name; *p; p++) h = h * 31 + (u8)*p;
    return HLE_STUB_BASE + HLE_STUB_SIZE * (h % HLE_STUB_MAX);
}

namespace {

constexpr size_t GUARD = 64;
constexpr u64 FUZZ_SLOT = 4u << 20;  // keeps images small; the checks are the same for any slot

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_loader: %s\n", what);
        abort();
    }
}

// True when the sequence whose literals end at output length `at` has a match offset of 0.
bool stops_at_zero_offset(const u8* ip, size_t size, size_t at) {
    const u8* end = ip + size;
    size_t op = 0;
    auto ext = [&](size_t& len) {
        for (;;) {
            if (ip >= end) return false;
            u8 b = *ip++;
            len += b;
            if (b != 255) return true;
        }
    };
    while (ip < end) {
        unsigned token = *ip++;
        size_t lit = token >> 4;
        if (lit == 15 && !ext(lit)) return false;
        if (lit > (size_t)(end - ip)) return false;
        ip += lit;
        op += lit;
        if (end - ip < 2) return false;
        size_t off = ip[0] | (size_t)ip[1] << 8;
        ip += 2;
        if (op == at && off == 0) return true;
        size_t ml = token & 15;
        if (ml == 15 && !ext(ml)) return false;
        op += ml + 4;
        if (op > at) return false;
    }
    return false;
}

void fuzz_lz4(const u8* data, size_t size) {
    size_t caps[3] = {size * 4 + 64, size / 2, 17};
    for (size_t cap : caps) {
        std::vector<u8> out(cap + GUARD, 0xA5);
        size_t got = rt_lz4_decompress(data, size, out.data(), cap);
        check(got <= cap, "decoder reported more than its capacity");
        for (size_t i = cap; i < cap + GUARD; i++) check(out[i] == 0xA5, "decoder wrote past cap");
        std::vector<u8> ref(cap + 1);
        int r = LZ4_decompress_safe((const char*)data, (char*)ref.data(), (int)size, (int)cap);
        if (r >= 0) {
            // liblz4 accepts a match offset of 0 (copying bytes it never wrote); the published
            // format calls that block corrupt and ours stops there. Elsewhere both must agree.
            check(got == (size_t)r || stops_at_zero_offset(data, size, got),
                  "decoded length differs from liblz4");
            check(memcmp(out.data(), ref.data(), got) == 0, "decoded bytes differ from liblz4");
        }
    }
}

// One module plus the intact sdk module, linked as the loader does, all on host buffers.
void fuzz_module(const u8* file, size_t size) {
    char err[512];
    NsoHeader h;
    if (!loader_parse_nso(file, size, "main", FUZZ_SLOT, &h, err, sizeof err)) return;
    std::vector<u8> image(h.image_size + GUARD, 0);
    memset(image.data() + h.image_size, 0x5A, GUARD);
    bool ok = loader_place_segments(file, size, "main", h, image.data(), err, sizeof err);
    LoaderModule mods[2];
    if (ok) ok = loader_read_module(image.data(), h, "main", 0x7000000000ull, &mods[0], err, sizeof err);

    static std::vector<u8> sdk_file = nso::nso_build(sample_game::module(sample_game::SDK));
    NsoHeader sh;
    check(loader_parse_nso(sdk_file.data(), sdk_file.size(), "sdk", FUZZ_SLOT, &sh, err, sizeof err),
          "sample sdk refused");
    std::vector<u8> sdk(sh.image_size, 0);
    check(loader_place_segments(sdk_file.data(), sdk_file.size(), "sdk", sh, sdk.data(), err, sizeof err) &&
              loader_read_module(sdk.data(), sh, "sdk", 0x7008000000ull, &mods[1], err, sizeof err),
          "sample sdk refused");
    if (ok) {
        LoaderImage imgs[2] = {{&mods[0], image.data()}, {&mods[1], sdk.data()}};
        LoaderSymIndex ix;
        if (loader_index_symbols(imgs, 2, &ix, err, sizeof err)) {
            LoaderLinkStats st;
            loader_relocate(imgs, 2, ix, &st, err, sizeof err);
            loader_index_find(ix, "nnMain", 6);
            u64 off;
            loader_symbol_at_in(imgs, 2, mods[0].base + (file[size - 1] % 64) * 0x100, &off);
        }
    }
    for (size_t i = 0; i < GUARD; i++) check(image[h.image_size + i] == 0x5A, "wrote past the image");
}

void fuzz_patched(const u8* data, size_t size) {
    static std::vector<u8> bases[4];
    if (bases[0].empty()) {
        for (int k = 0; k < 3; k++) {
            nso::Module m = sample_game::module((sample_game::ModuleId)k);
            for (bool& c : m.compress) c = false;
            bases[k] = nso::nso_build(m);
        }
        bases[3] = nso::nso_build(sample_game::module(sample_game::MAIN));  // compressed
    }
    if (size == 0) return;
    std::vector<u8> f = bases[data[0] % 4];
    // Groups of (offset lo, offset hi, value); the offset is taken modulo the file size, and
    // bit 7 of the value's group index truncates the file there instead.
    for (size_t i = 1; i + 3 <= size; i += 3) {
        size_t at = ((size_t)data[i] | (size_t)data[i + 1] << 8) % f.size();
        if (data[i + 1] == 0xFF && data[i] == 0xFF) {
            f.resize(data[i + 2] * (f.size() / 256 + 1) % (f.size() + 1));
            if (f.empty()) return;
            continue;
        }
        f[at] = data[i + 2];
    }
    fuzz_module(f.data(), f.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_lz4(data, size);
    if (size >= 4 && memcmp(data, "NSO0", 4) == 0) fuzz_module(data, size);
    else fuzz_patched(data, size);
    return 0;
}

namespace {

void set32(std::string& f, size_t at, u32 v) {
    if (at + 4 <= f.size()) memcpy(&f[at], &v, 4);
}

std::string module_file(sample_game::ModuleId id) {
    std::vector<u8> f = nso::nso_build(sample_game::module(id));
    return std::string(f.begin(), f.end());
}

}  // namespace

// The sample game's modules, whole and with the damage the loader must refuse, then liblz4 blocks
// of compressible data, whole, cut short or with a flipped bit.
ZV_FUZZ_SEEDS {
    std::vector<std::string> seeds;
    for (int k = 0; k < 3; k++) seeds.push_back(module_file((sample_game::ModuleId)k));
    std::string m = module_file(sample_game::MAIN);
    std::string out_of_order = m, bss_symbols = module_file(sample_game::SDK), oversize = m;
    set32(out_of_order, 0x14, 0x1800);       // text above ro
    set32(bss_symbols, 0x3C, 0x6000000);     // a large bss for a symbol table to claim
    set32(oversize, 0x60, 0xFFFFFFF0);       // a compressed size no segment needs
    seeds.insert(seeds.end(), {out_of_order, bss_symbols, oversize, m.substr(0, m.size() / 2)});
    std::mt19937_64 rng(12345);
    for (int r = 0; r < 32; r++) {
        std::vector<u8> plain(rng() % 2048);
        for (size_t i = 0; i < plain.size(); i++) plain[i] = rng() % 4 ? (u8)(i % 7) : (u8)rng();
        std::vector<char> comp(LZ4_compressBound((int)plain.size()) + 1);
        int c = LZ4_compress_default((const char*)plain.data(), comp.data(), (int)plain.size(),
                                     (int)comp.size());
        std::string in(comp.begin(), comp.begin() + c);
        if (!in.empty() && r % 2) in.resize(rng() % in.size());
        if (!in.empty() && r % 4 == 0) in[rng() % in.size()] ^= (char)(1u << (rng() % 8));
        seeds.push_back(in);
    }
    return seeds;
}
