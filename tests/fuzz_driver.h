// The shared part of every fuzz target (see zv_fuzz in cmake/zv.cmake).
//
// A target defines LLVMFuzzerTestOneInput and lists its crafted inputs:
//
//     ZV_FUZZ_SEEDS { return {std::string("PK\x05\x06", 4), make_short_entry()}; }
//
// Under libFuzzer the seeds run once before the first generated input. Otherwise main() below is
// the driver: it runs every seed, then a stream of mutations of them (bit flips, byte sets, cuts,
// insertions, splices of two seeds, random bytes) from a fixed seed, so every run is the same.
// Arguments: the number of generated inputs, then their greatest length.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

std::vector<std::string> zv_fuzz_seeds();
#define ZV_FUZZ_SEEDS std::vector<std::string> zv_fuzz_seeds()

namespace zv_fuzz {

inline void run(const std::string& in) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

// One mutation of a seed: a few edits of the kinds that reach parsers' corner cases.
inline std::string mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng,
                          size_t max_len) {
    std::string s = seeds.empty() ? std::string() : seeds[rng() % seeds.size()];
    int edits = 1 + (int)(rng() % 8);
    for (int e = 0; e < edits; e++) {
        size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 7) {
        case 0:
            if (!s.empty()) s[at] ^= (char)(1u << (rng() % 8));
            break;
        case 1: {
            static const uint8_t k_special[] = {0, 1, 0x7F, 0x80, 0xFF, '\n', '=', '/', '.'};
            if (!s.empty()) s[at] = (char)k_special[rng() % sizeof k_special];
            break;
        }
        case 2:
            s.resize(s.empty() ? 0 : rng() % (s.size() + 1));
            break;
        case 3:
            s.insert(at, std::string(1 + rng() % 16, (char)rng()));
            break;
        case 4:
            if (!seeds.empty()) {
                const std::string& o = seeds[rng() % seeds.size()];
                size_t from = o.empty() ? 0 : rng() % o.size();
                s = s.substr(0, at) + o.substr(from);
            }
            break;
        case 5:
            if (s.size() >= 4) {  // a 32-bit field set to a boundary value
                static const uint32_t k_bounds[] = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
                uint32_t v = k_bounds[rng() % 5];
                size_t p = rng() % (s.size() - 3);
                for (int b = 0; b < 4; b++) s[p + b] = (char)(v >> (8 * b));
            }
            break;
        default:
            for (size_t i = 0, n = rng() % 32; i < n; i++) s.push_back((char)rng());
            break;
        }
    }
    if (s.size() > max_len) s.resize(max_len);
    return s;
}

}  // namespace zv_fuzz

#ifdef ZV_FUZZ_DRIVER
int main(int argc, char** argv) {
    long runs = argc > 1 ? atol(argv[1]) : 10000;
    size_t max_len = argc > 2 ? (size_t)atol(argv[2]) : 8192;
    std::vector<std::string> seeds = zv_fuzz_seeds();
    for (const std::string& s : seeds) zv_fuzz::run(s);
    std::mt19937_64 rng(12345);
    for (long r = 0; r < runs; r++) zv_fuzz::run(zv_fuzz::mutate(seeds, rng, max_len));
    printf("%s: %zu seeds, %ld generated inputs\n", argv[0], seeds.size(), runs);
    return 0;
}
#else
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const std::string& s : zv_fuzz_seeds()) zv_fuzz::run(s);
    return 0;
}
#endif
