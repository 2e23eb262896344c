// The mixer's reads of the game's sample data and tables, built with UndefinedBehaviorSanitizer's
// alignment check (tests/media/align.cmake): the game may place PCM samples, float samples, the
// DSP-ADPCM coefficients and a buffer's ADPCM context at any address. Host buffers stand in for
// guest memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/audio.h"
#include "core/settings.h"
#include "tests/media/audren_builder.h"

// Neighbours of the mixer that this program leaves out.
Settings g_settings;
bool audio_data_ok(u64, u64) { return true; }

using namespace aub;

namespace {

// A host buffer holding `bytes` at `misalign` bytes past a 64-byte boundary.
struct Placed {
    std::vector<u8> store;
    u8* at;
    Placed(const void* bytes, size_t n, size_t misalign) : store(n + 128) {
        u64 base = ((u64)store.data() + 63) & ~(u64)63;
        at = reinterpret_cast<u8*>(base + misalign);
        memcpy(at, bytes, n);
    }
    u64 addr() const { return (u64)at; }
};

std::vector<float> play(const Voice& v, int frames) {
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> all;
    for (int f = 0; f < frames; f++) {
        std::vector<float> o = t.frame();
        all.insert(all.end(), o.begin(), o.end());
    }
    return all;
}

struct FormatCase {
    const char* what;
    u8 fmt;
    size_t misalign;
};

}  // namespace

// Each format's data, coefficients and context at odd addresses plays as it does aligned.
TEST(AudrenAlign, SampleDataAtAnyAddressPlaysAsItDoesAligned) {
    const FormatCase cases[] = {
        {"PCM16 at an odd address", AUDREN_FMT_PCM16, 1},
        {"float at two past a boundary", AUDREN_FMT_FLOAT, 2},
        {"float at an odd address", AUDREN_FMT_FLOAT, 3},
        {"ADPCM with odd tables", AUDREN_FMT_ADPCM, 1},
    };
    std::vector<i16> pcm(960);
    std::vector<float> flt(960);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = (i16)(12000 * std::sin(i * 0.05));
        flt[i] = (float)std::sin(i * 0.05) * 0.4f;
    }
    std::vector<u8> adpcm(8 * 70);
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = (u8)(i % 8 == 0 ? 0x12 : i * 37);
    const i16 coefs[16] = {0, 0, 2048, 0, 3840, -1920, 3072, -1024, 1024, 1024, 1536, -512, 3500, -1700, 2600, -800};
    const i16 ctx[3] = {0x12, 100, -50};
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        const void* src = c.fmt == AUDREN_FMT_PCM16 ? (const void*)pcm.data()
                          : c.fmt == AUDREN_FMT_FLOAT ? (const void*)flt.data()
                                                       : (const void*)adpcm.data();
        size_t bytes = c.fmt == AUDREN_FMT_PCM16 ? pcm.size() * 2 : c.fmt == AUDREN_FMT_FLOAT ? flt.size() * 4 : adpcm.size();
        std::vector<float> want;
        for (size_t misalign : {(size_t)0, c.misalign}) {
            Placed data(src, bytes, misalign), co(coefs, sizeof coefs, misalign), cx(ctx, sizeof ctx, misalign);
            Voice v;
            v.is_new = 1;
            v.fmt = c.fmt;
            v.coefs = co.addr();
            v.wb[0] = wave(data.addr(), bytes, 0, 960);
            v.wb[0].ctx = cx.addr();
            std::vector<float> out = play(v, 4);
            if (misalign == 0) {
                want = out;
                continue;
            }
            ASSERT_EQ(out.size(), want.size());
            for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], want[i]) << i;
        }
    }
}
