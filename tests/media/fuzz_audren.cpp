// Fuzz target of the renderer's update parser and mixer under AddressSanitizer, on host buffers
// (ASan cannot hold the guest range, so every wave buffer address plays as silence).
//
// The first 16 bytes of an input choose the open parameters; the rest is the update block, sent
// with several reply sizes, each followed by rendered frames. Built with libFuzzer when clang
// offers it, else driven by a bounded stream of seeded random inputs and mutated valid blocks
// (ZV_FUZZ_DRIVER).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "media/audio.h"
#include "core/settings.h"
#include "tests/media/audren_builder.h"

// Neighbours of the parser that this program leaves out.
Settings g_settings;
bool audio_data_ok(u64, u64) { return false; }

namespace {

void run_one(const u8* data, size_t size) {
    if (size < 16) return;
    aub::Params p;
    p.samples = 1 + data[0] % 256;
    p.rate = 8000 + data[1] * 400u;
    p.voices = data[2] % 40;
    p.submixes = data[3] % 70;
    p.effects = data[4] % 6;
    p.sinks = data[5] % 3;
    p.splitters = data[6] & 1;
    p.rev = 0x30564552u + ((u32)(data[7] % 10) << 24);
    std::vector<u8> pb = p.bytes();
    char err[128];
    AudioRenderer* r = audren_create(pb.data(), pb.size(), err, sizeof err);
    if (!r) return;
    r->state = 0;
    g_settings.reverb = data[8] & 1;
    std::vector<u8> block(data + 16, data + size);
    const size_t replies[] = {0, 16, 64, 100, (size_t)data[9] * 16, 0x4000};
    for (size_t rs : replies) {
        std::vector<u8> out(rs + 32, 0xCD);
        request_update(r, block.data(), block.size(), out.data(), rs);
        for (size_t i = rs; i < out.size(); i++)
            if (out[i] != 0xCD) abort();  // written past the reply buffer
        for (int ch : {2, 6}) {
            std::vector<float> frame((size_t)r->samples * ch);
            render_frame(r, frame.data(), ch);
            r->frames++;
        }
    }
    audren_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_one(data, size);
    return 0;
}

#ifdef ZV_FUZZ_DRIVER
namespace {

// A valid block with voices, effects, mixes and sinks, for mutation.
std::vector<u8> seed_block(std::mt19937& rng) {
    aub::Block b;
    b.pools = {2, 4};
    for (int i = 0; i < 3; i++) {
        aub::Channel c;
        c.id = i;
        c.vol[i % 24] = 1;
        b.channels.push_back(c);
        aub::Voice v;
        v.is_new = i == 0;
        v.fmt = (u8)(i == 1 ? AUDREN_FMT_ADPCM : AUDREN_FMT_PCM16);
        v.coefs = 0x1000;
        v.wb[0] = aub::wave(0x2000, 4000, 0, 1000);
        v.mix = (i32)(rng() % 4);
        v.bq_on[0] = 1;
        b.voices.push_back(v);
    }
    aub::Effect e;
    e.is_new = 1;
    e.reverb.ch = e.reverb.max_ch = (u16)(rng() % 2 ? 2 : 6);
    b.effects = {e, e};
    for (int m = 0; m < 3; m++) {
        aub::Mix mix;
        mix.bufs = 6;
        mix.dest = m ? m - 1 : -1;
        mix.m[0][0] = 0.5f;
        b.mixes.push_back(mix);
    }
    aub::Sink s;
    s.inputs = 6;
    b.sinks = {s};
    b.perf = 16;
    return b.build();
}

}  // namespace

int main(int argc, char** argv) {
    long runs = argc > 1 ? atol(argv[1]) : 2000;
    std::mt19937 rng(1);
    for (long i = 0; i < runs; i++) {
        std::vector<u8> in(16);
        for (auto& x : in) x = (u8)rng();
        std::vector<u8> block = i % 4 ? seed_block(rng) : std::vector<u8>(rng() % 3000);
        if (i % 4 == 0)
            for (auto& x : block) x = (u8)rng();
        int flips = 1 + (int)(rng() % 8);
        for (int f = 0; f < flips && !block.empty(); f++) {
            size_t at = rng() % block.size();
            switch (rng() % 3) {
            case 0: block[at] = (u8)rng(); break;
            case 1: block[at] ^= (u8)(1u << (rng() % 8)); break;
            default: block.resize(at); break;
            }
        }
        in.insert(in.end(), block.begin(), block.end());
        run_one(in.data(), in.size());
    }
    printf("%ld inputs\n", runs);
    return 0;
}
#endif
