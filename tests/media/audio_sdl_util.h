// A renderer playing a 440 Hz voice and an output playing a 440 Hz buffer train, both through
// SDL's real audio streams on one of SDL's test drivers, for the tests that read back what was
// played.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "plat/plat.h"
#include "core/settings.h"
#include "tests/media/audren_builder.h"

namespace sdlt {

constexpr u64 MEM = 0x7340000000ull;
constexpr double TONE_HZ = 440;
constexpr i16 TONE_AMP = 16000;
constexpr float TONE_VOLUME = 0.5f;

inline std::string temp_dir() {
    char tmpl[] = "/tmp/zv_audio_XXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d ? d : "/tmp";
}

template <class F>
bool wait_for(F done) {
    u64 end = plat_now_ns() + 30'000'000'000ull;
    while (!done()) {
        if (plat_now_ns() > end) return false;
        plat_sleep_until_ns(plat_now_ns() + 1'000'000);
    }
    return true;
}

// One second of the tone (exactly 440 periods), so that it loops without a seam.
inline std::vector<i16> tone(int channels) {
    std::vector<i16> v(48000 * channels);
    for (int i = 0; i < 48000; i++)
        for (int c = 0; c < channels; c++) v[i * channels + c] = (i16)std::lround(TONE_AMP * std::sin(2 * M_PI * TONE_HZ * i / 48000));
    return v;
}

inline double goertzel(const std::vector<float>& x, double hz, double rate) {
    double c = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Checks that a mono signal at 48 kHz is the tone at the given peak.
inline void expect_tone(const std::vector<float>& x, float peak) {
    ASSERT_GT(x.size(), 4800u);
    double at = goertzel(x, TONE_HZ, 48000), off = goertzel(x, 1000, 48000);
    EXPECT_GT(at, 1e4 * off);
    float top = 0;
    for (float v : x) top = std::max(top, std::fabs(v));
    EXPECT_NEAR(top, peak, peak * 0.01f);
}

inline std::vector<u8> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

// Opens a renderer through "audren:u", plays the looping tone on a started renderer until `frames`
// frames were rendered; returns the renderer (still open: audio_reset closes it).
inline AudioRenderer* play_renderer_tone(u64 frames) {
    aub::reserve_guest();
    std::vector<i16> t = tone(1);
    memcpy((void*)MEM, t.data(), t.size() * 2);
    IpcRequest rq{};
    IpcResponse rs{};
    std::vector<u8> params = aub::Params().bytes();
    rq.cmd = 0;
    rq.raw = params.data();
    rq.raw_size = (u32)params.size();
    audren_u(nullptr, &rq, &rs);
    EXPECT_EQ(rs.object_count, 1);
    if (rs.object_count != 1) return nullptr;
    AudioRenderer* r = (AudioRenderer*)rs.objects[0]->user;
    EXPECT_NE(r->stream, nullptr) << "the stream opened on the test driver";
    aub::Voice v;
    v.is_new = 1;
    v.volume = TONE_VOLUME;
    v.wb[0] = aub::wave(MEM, t.size() * 2, 0, (i32)t.size());
    v.wb[0].loop = 1;
    v.wb[0].loop_count = -1;
    std::vector<u8> block = aub::mono_block(v).build();
    std::vector<u8> reply(0x1000);
    request_update(r, block.data(), block.size(), reply.data(), reply.size());
    __atomic_store_n(&r->state, 0u, __ATOMIC_RELEASE);
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&r->frames, __ATOMIC_RELAXED) >= frames; }));
    return r;
}

}  // namespace sdlt
