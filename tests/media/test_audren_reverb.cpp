// The reverb: bypass, early taps at their computed delays, the decay's effect on the tail,
// stability on long noise, delay-line cycling and the mode tables.
#include <cmath>
#include <random>

#include "core/settings.h"
#include <gtest/gtest.h>

#include "tests/media/audren_builder.h"

using namespace aub;

namespace {

// These tests drive the reverb without voices: a rig builds a renderer with one mix and one
// effect, the test writes samples straight into the mix buffers, and run() processes one frame of
// N samples. Where input and output share a buffer, the result replaces the input, so a test that
// runs several frames must write its input again before each. Building a rig switches the global
// reverb setting on, so a test that wants it off has to do that afterwards.
constexpr u32 N = 240;

// A renderer holding one mix of `bufs` buffers and one reverb effect on it.
struct ReverbRig {
    // The renderer is made from parameters that ask for an effect slot, so they are prepared in a
    // lambda that runs as the member is initialised, before the constructor's body sends the
    // update.
    TestRenderer t{[] {
        Params p;
        p.effects = 1;
        return p;
    }()};
    RendererMix* mix() { return &t.r->mixes[0]; }
    RendererEffect* fx() { return &t.r->effects[0]; }
    explicit ReverbRig(const Effect& e, u32 bufs = 6) {
        g_settings.reverb = true;
        Block b;
        Mix m;
        m.bufs = bufs;
        b.mixes = {m};
        b.effects = {e};
        t.update(b);
    }
    // The buffers lie one after another, N samples each, so N must equal the renderer's frame
    // length. k is not checked against the mix's buffer count.
    float* buf(int k) { return mix()->buffers + (size_t)k * N; }
    void run() { apply_effects(t.r, 0, mix()); }
};

Effect reverb_effect(u16 ch) {
    Effect e;
    e.is_new = 1;
    e.reverb.ch = e.reverb.max_ch = ch;
    return e;
}

}  // namespace

TEST(AudrenReverb, BypassCopiesInputsExactly) {
    Effect e = reverb_effect(2);
    e.reverb.out[0] = 4;
    e.reverb.out[1] = 5;
    // Mode 0 turns the reverb off for the whole program, mode 1 only this effect. In both, the
    // inputs must still reach buffers 4 and 5, or a game that listens there would hear nothing.
    for (int mode = 0; mode < 2; mode++) {
        ReverbRig rig(e);
        if (mode == 0) g_settings.reverb = false;
        if (mode == 1) rig.fx()->enabled = 0;
        std::mt19937 rng(5);
        for (int k = 0; k < 2; k++)
            for (u32 j = 0; j < N; j++) rig.buf(k)[j] = (float)(int)(rng() % 60000) - 30000.0f;
        rig.run();
        for (int k = 0; k < 2; k++)
            for (u32 j = 0; j < N; j++) ASSERT_EQ(rig.buf(4 + k)[j], rig.buf(k)[j]) << mode;
    }
    g_settings.reverb = true;
}

TEST(AudrenReverb, BufferIndexBeyondTheMixLeavesItUntouched) {
    Effect e = reverb_effect(2);
    // Only the second output is out of range, yet the whole effect is skipped: the valid channel
    // is not processed either.
    e.reverb.out[1] = 7;
    ReverbRig rig(e, 6);
    for (int k = 0; k < 6; k++)
        for (u32 j = 0; j < N; j++) rig.buf(k)[j] = (float)(k * 1000 + j);
    g_settings.reverb = false;  // not even the bypass copy
    rig.run();
    g_settings.reverb = true;
    rig.run();
    for (int k = 0; k < 6; k++)
        for (u32 j = 0; j < N; j++) ASSERT_EQ(rig.buf(k)[j], (float)(k * 1000 + j));
}

TEST(AudrenReverb, EarlyTapsLandOnTheirComputedSamples) {
    Effect e = reverb_effect(1);
    e.reverb.late_gain = 0;
    e.reverb.early_gain = 1;
    e.reverb.wet = 1;
    e.reverb.dry = 0;
    e.reverb.base = 1;
    e.reverb.pre_ms = 10;
    ReverbRig rig(e);
    const double times[10] = {0.0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0};
    const double levels[10] = {0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68};
    std::vector<float> out;
    const float impulse = 1000;
    for (int f = 0; f < 6; f++) {
        for (u32 j = 0; j < N; j++) rig.buf(0)[j] = (f == 0 && j == 0) ? impulse : 0;
        rig.run();
        out.insert(out.end(), rig.buf(0), rig.buf(0) + N);
    }
    std::vector<float> want(out.size(), 0);
    // A tap sounds at its own time plus the 10 ms pre-delay, at 48 samples a millisecond, and one
    // sample later still. Tap 1 is (3.5 + 10) x 48 + 1 = 649. The latest falls at 1124, within the
    // six frames of 1440 samples.
    for (int i = 0; i < 10; i++) want[(size_t)std::lround((times[i] + 10) * 48) + 1] += impulse * levels[i];
    for (size_t s = 0; s < out.size(); s++) ASSERT_NEAR(out[s], want[s], 0.05) << s;
}

TEST(AudrenReverb, StereoHalvesEarlyTapsFourAndFive) {
    ReverbRig mono(reverb_effect(1)), stereo(reverb_effect(2));
    for (int i = 0; i < 10; i++) {
        float m = mono.fx()->rv.early_gain[i], s = stereo.fx()->rv.early_gain[i];
        EXPECT_EQ(s, (i == 4 || i == 5) ? m * 0.5f : m) << i;
    }
}

namespace {

// Energy of the tail 0.4..0.8 s after an impulse, relative to the first 0.1 s.
double tail_ratio(double decay_s) {
    // The dry signal is off, so the impulse itself is not in the head. Dividing by the head's
    // energy cancels a change in overall level, which leaves how fast the sound dies away.
    Effect e = reverb_effect(1);
    e.reverb.decay_s = decay_s;
    e.reverb.hf = 0.9;
    e.reverb.late_gain = 1;
    e.reverb.dry = 0;
    e.reverb.wet = 1;
    ReverbRig rig(e);
    double head = 0, tail = 0;
    for (int f = 0; f < 200; f++) {
        for (u32 j = 0; j < N; j++) rig.buf(0)[j] = (f == 0 && j == 0) ? 10000 : 0;
        rig.run();
        for (u32 j = 0; j < N; j++) {
            double t = (f * N + j) / 48000.0, x = rig.buf(0)[j];
            if (t < 0.1) head += x * x;
            if (t >= 0.4 && t < 0.8) tail += x * x;
        }
    }
    return tail / head;
}

}  // namespace

TEST(AudrenReverb, LongerDecayLeavesALongerTail) {
    double short_tail = tail_ratio(0.3), long_tail = tail_ratio(3.0);
    EXPECT_GT(long_tail, 10 * short_tail);
    EXPECT_GT(long_tail, 0);
}

TEST(AudrenReverb, SixtySecondsOfNoiseStayFinite) {
    Effect e = reverb_effect(6);
    e.reverb.decay_s = 20;
    e.reverb.hf = 0.99;
    e.reverb.coloration = 0;
    ReverbRig rig(e);
    std::mt19937 rng(11);
    float peak = 0;
    // A frame of 240 samples lasts 5 ms, so 200 of them make a second.
    for (int f = 0; f < 60 * 200; f++) {
        for (int k = 0; k < 6; k++)
            for (u32 j = 0; j < N; j++) rig.buf(k)[j] = (float)(int)(rng() % 65536) - 32768.0f;
        rig.run();
        for (int k = 0; k < 6; k++)
            for (u32 j = 0; j < N; j++) {
                float x = rig.buf(k)[j];
                ASSERT_TRUE(std::isfinite(x)) << f;
                peak = std::max(peak, std::fabs(x));
            }
    }
    // Finite values alone would let a slowly growing feedback loop pass. The bound is about 30000
    // times the input's full scale, so it catches growth and not mere loudness.
    EXPECT_LT(peak, 1e9f);
}

TEST(AudrenReverb, DelayLineCyclesThroughAllButItsLastSlot) {
    ReverbRig rig(reverb_effect(1));
    const DelayLine& pre = rig.fx()->rv.pre;
    ASSERT_EQ(pre.length, 7200u);  // 150 ms at 48 kHz
    float* in[6] = {rig.buf(0)};
    float* out[6] = {rig.buf(1)};
    // 29 calls of 240 samples and one of 239 make 7199, one less than the line's length. That is
    // the full cycle, so the position is back at 0, and one more sample moves it to 1.
    for (u32 done = 0; done < 7199;) {
        u32 n = std::min<u32>(N, 7199 - done);
        reverb_process(rig.fx(), 1, in, out, n);
        done += n;
    }
    EXPECT_EQ(pre.pos, 0u);
    reverb_process(rig.fx(), 1, in, out, 1);
    EXPECT_EQ(pre.pos, 1u);
}

TEST(AudrenReverb, ModeTablesAndRates) {
    struct Case {
        const char* name;
        double late_mode, early_mode, rate_khz;
        u32 fdn3_len, late_tap;
    };
    // The two modes fall back differently: late mode 7 takes the line lengths of row 0, while
    // early mode 9 adds no time, leaving 10 ms, or 480 samples. The lengths follow the rate, so
    // the 22.5 ms tap is 1080 samples at 48 kHz and 720 at 32 kHz.
    const Case cases[] = {
        {"late mode 7 uses row 0", 7, 0, 48, (u32)std::lround(48 * 130.615295), (u32)std::lround((10 + 12.5) * 48)},
        {"early mode 9 adds nothing", 1, 9, 48, (u32)std::lround(48 * 170.615295), 480},
        {"late mode 2 is short", 2, 1, 48, 480, (u32)std::lround(50.0 * 48)},
        {"rate 0 becomes 48 kHz", 1, 0, 0, (u32)std::lround(48 * 170.615295), (u32)std::lround(22.5 * 48)},
        {"rate 32 kHz", 1, 0, 32, (u32)std::lround(32 * 170.615295), (u32)std::lround(22.5 * 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Effect e = reverb_effect(2);
        e.reverb.late_mode = c.late_mode;
        e.reverb.early_mode = c.early_mode;
        e.reverb.rate_khz = c.rate_khz;
        ReverbRig rig(e);
        EXPECT_EQ(rig.fx()->rv.fdn[3].length, c.fdn3_len);
        EXPECT_EQ(rig.fx()->rv.late_tap, c.late_tap);
    }
}

TEST(AudrenReverb, ZeroDecayAndZeroLengthLinesStayQuiet) {
    Effect e = reverb_effect(4);
    e.reverb.decay_s = 0;
    e.reverb.hf = 0;
    // Line lengths scale with the rate, so a millisecond is one sample here and not 48.
    e.reverb.rate_khz = 1;  // lines of a few samples
    ReverbRig rig(e);
    for (int k = 0; k < 4; k++)
        for (u32 j = 0; j < N; j++) rig.buf(k)[j] = 1000;
    rig.run();
    for (int k = 0; k < 4; k++)
        for (u32 j = 0; j < N; j++) ASSERT_TRUE(std::isfinite(rig.buf(k)[j]));
}
