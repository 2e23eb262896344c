// Fuzz target of the texture decoders: random blocks of every BC kind and ASTC footprint, decoded
// into buffers of exactly the surface's size, so any read or write past either is caught.
#include <cstring>
#include <vector>

#include "gpu/textures/decode.h"
#include "tests/fuzz_driver.h"

namespace {
// Footprints and profiles that fit in the decoder's pool of idle contexts: making a context costs
// far more than a decode, and the decoders' tests cover every footprint.
struct AstcKind {
    u8 w, h;
    bool srgb;
};
const AstcKind k_astc[4] = {{4, 4, false}, {4, 4, true}, {10, 5, false}, {12, 12, false}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    u8 sel = data[0];
    u32 w = 1 + data[1] % 40, h = 1 + data[2] % 40;
    data += 3, size -= 3;
    if (sel < 128) {
        u8 kind = (u8)(1 + sel % 12);  // 12 is outside the kinds
        size_t need = bc_surface_bytes(kind, w, h);
        std::vector<u8> in(need);
        for (size_t i = 0; i < need && size; i++) in[i] = data[i % size];
        std::vector<u8> out((size_t)w * h * bc_texel_bytes(kind));
        bc_decode(kind, in.data(), w, h, out.data());
    } else {
        const AstcKind& k = k_astc[sel % 4];
        size_t need = astc_surface_bytes(w, h, k.w, k.h);
        std::vector<u8> in(need);
        for (size_t i = 0; i < need && size; i++) in[i] = data[i % size];
        std::vector<u8> out((size_t)w * h * 4);
        astc_decode(in.data(), w, h, k.w, k.h, k.srgb, out.data(), 1);
    }
    return 0;
}

ZV_FUZZ_SEEDS {
    std::vector<std::string> seeds;
    for (int k = 0; k < 256; k += 9) {
        std::string s(3 + 64, '\0');
        s[0] = (char)k, s[1] = (char)(k * 7), s[2] = (char)(k * 13);
        for (size_t i = 3; i < s.size(); i++) s[i] = (char)(i * 37 + k);
        seeds.push_back(s);
    }
    return seeds;
}
