// The renderer's mixing, driven by synthetic update blocks: decoding, resampling, loops, stop,
// flush, the sink's downmix and submix routing.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "tests/media/audren_builder.h"

using namespace aub;

namespace {

// Each test fills guest memory with wave data, describes voices, mixes and a sink in a Block,
// hands it to a TestRenderer with update() and then pulls frames, comparing the output with values
// worked out here. The order matters: the samples must be in place before the frames that read
// them, and one renderer keeps its voice positions, ramps and filter state from frame to frame. At
// ratio one the output trails the source by three samples, and a new voice ramps up over its first
// frame, so the checks either model both or start past them. Guest memory is shared by the whole
// binary, so each test places its data at its own offset from DATA.
constexpr u64 DATA = 0x7310000000ull;  // this binary's wave data
constexpr float S15 = 1.0f / 32768.0f;

// Copies the vector to a fixed guest address and returns that address, so the call can sit inside
// a voice's setup. The guest range has to be reserved before the copy, because addr is used
// directly as a host pointer. Nothing checks for overlap: a second buffer near the first needs an
// offset beyond the first one's bytes.
template <class T>
u64 place(u64 addr, const std::vector<T>& v) {
    reserve_guest();
    memcpy((void*)addr, v.data(), v.size() * sizeof(T));
    return addr;
}

// Output sample j of a mono voice at volume 1 whose source sample is x: channel mix volumes start
// at 0, so the first frame (240 samples) ramps in linearly.
float expect_at(size_t j, float x) {
    // The tests compare floats for equality, so the order of the operations counts: gain times
    // sample first, then the scale. Sample 120 of the first frame has gain 120/240, so a source
    // value of 1000 gives about 500/32768.
    float g = j < 240 ? (1.0f / 240.0f) * (float)j : 1.0f;
    return std::clamp((g * x) * S15, -1.0f, 1.0f);
}

// Full-range 16-bit noise from a fixed seed. The standard fixes the sequence of mt19937, so a
// failing index can be reproduced, and neighbouring samples differ enough that a shift by one
// sample shows.
std::vector<i16> noise(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<i16> v(n);
    for (auto& s : v) s = (i16)(rng() & 0xFFFF);
    return v;
}

Voice pcm_voice(u64 addr, size_t samples) {
    Voice v;
    v.is_new = 1;
    // The size is in bytes but the end is in samples, hence the factor of two. The tests that make
    // the two disagree change one of them afterwards.
    v.wb[0] = wave(addr, samples * 2, 0, (i32)samples);
    return v;
}

// Pulls the given number of frames, which advances the renderer, and keeps the even entries of the
// interleaved stereo output. A second call continues where the first stopped.
std::vector<float> left_of(TestRenderer& t, int frames) {
    std::vector<float> all;
    for (int f = 0; f < frames; f++) {
        std::vector<float> o = t.frame();
        for (size_t j = 0; j < o.size(); j += 2) all.push_back(o[j]);
    }
    return all;
}

// Goertzel's recurrence: the unnormalised power of x at one frequency, from sample `from` on. Only
// ratios between results over the same range mean much, as the value grows with the number of
// samples.
double goertzel(const std::vector<float>& x, size_t from, double hz, double rate) {
    double c = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = from; i < x.size(); i++) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace

TEST(AudrenMix, UnityRatioIsTheInputThreeSamplesLateBitForBit) {
    std::vector<i16> in = noise(1000, 7);
    TestRenderer t;
    t.update(mono_block(pcm_voice(place(DATA, in), in.size())));
    std::vector<float> out;
    // Five frames give 1200 samples: 3 of delay, 1000 of input and 197 that must be silent once
    // the only buffer has run out.
    for (int f = 0; f < 5; f++) {
        std::vector<float> o = t.frame();
        for (size_t j = 0; j < o.size(); j += 2) {
            ASSERT_EQ(o[j], o[j + 1]);
            out.push_back(o[j]);
        }
    }
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(out[j], 0.0f);
    for (size_t j = 3; j < 1003; j++) ASSERT_EQ(out[j], expect_at(j, in[j - 3])) << j;
    for (size_t j = 1003; j < out.size(); j++) ASSERT_EQ(out[j], 0.0f) << "the rest of the frame is silence";
}

TEST(AudrenMix, PitchOneAndAHalfMovesOneKilohertzUp) {
    std::vector<i16> in(48000);
    for (size_t i = 0; i < in.size(); i++) in[i] = (i16)(10000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    Voice v = pcm_voice(place(DATA + 0x100000, in), in.size());
    v.pitch = 1.5f;
    TestRenderer t;
    t.update(mono_block(v));
    // 40 frames are 9600 output samples, which at ratio 1.5 use 14400 of the 48000 source samples,
    // so the tone lasts throughout. The measurement starts at 240 to leave out the volume ramp,
    // which would spread energy to other frequencies.
    std::vector<float> out = left_of(t, 40);
    double at1500 = goertzel(out, 240, 1500, 48000), at1000 = goertzel(out, 240, 1000, 48000);
    EXPECT_GT(at1500, 1000 * at1000);
    EXPECT_GT(at1500, 1.0);
}

TEST(AudrenMix, RatioAboveEightOrInvalidPlaysAtOne) {
    std::vector<i16> in = noise(2000, 9);
    // NaN belongs here because it fails every ordered comparison, so a plain range test such as
    // "pitch > 8" would let it pass. The expected output is the same as for pitch 1, delay
    // included.
    for (float pitch : {9.0f, 0.0f, -1.0f, NAN}) {
        Voice v = pcm_voice(place(DATA + 0x200000, in), in.size());
        v.pitch = pitch;
        TestRenderer t;
        t.update(mono_block(v));
        std::vector<float> out = left_of(t, 2);
        for (size_t j = 3; j < out.size(); j++) ASSERT_EQ(out[j], expect_at(j, in[j - 3])) << pitch;
    }
}

namespace {

// A DSP-ADPCM encoder: per 14-sample frame it tries every coefficient pair and scale and keeps the
// one with the least error; `recon` is what it expects a decoder to produce.
struct Adpcm {
    // Eight predictor pairs, each as two neighbouring values with 11 fraction bits, so 2048 stands
    // for 1.0.
    std::vector<i16> coefs;
    std::vector<u8> bytes;
    std::vector<i16> recon;
};

// The encoder runs the decoder's arithmetic as it searches and predicts from reconstructed
// samples, not from the input. Predicting from the input would let the decoder drift away from
// `recon`, since it knows only its own earlier output. The search covers 8 pairs times 12 scales,
// 96 candidates a frame, and on equal error the earlier one stays.
Adpcm adpcm_encode(const std::vector<i16>& x) {
    Adpcm a;
    a.coefs = {0, 0, 2048, 0, 3840, -1920, 3072, -1024, 1024, 1024, 1536, -512, 3500, -1700, 2600, -800};
    i32 h1 = 0, h2 = 0;
    for (size_t f = 0; f * 14 < x.size(); f++) {
        double best_err = 1e300;
        std::vector<u8> best_bytes;
        std::vector<i16> best_recon;
        i32 bh1 = 0, bh2 = 0;
        for (int p = 0; p < 8; p++)
            for (int s = 0; s < 12; s++) {
                i32 c1 = a.coefs[2 * p], c2 = a.coefs[2 * p + 1], t1 = h1, t2 = h2;
                std::vector<u8> fr(8, 0);
                // The frame's header byte: predictor index in the high four bits, scale in the low
                // four.
                fr[0] = (u8)(p << 4 | s);
                std::vector<i16> rec;
                double err = 0;
                for (int i = 0; i < 14; i++) {
                    size_t n = f * 14 + i;
                    i64 pred = (i64)c1 * t1 + (i64)c2 * t2;
                    // The last frame is padded with zeros. 3000 samples need 215 frames, which
                    // hold 3010, and the resize at the end drops the extra ten from `recon`.
                    i64 want = n < x.size() ? x[n] : 0;
                    // The prediction has 11 fraction bits, so the wanted sample is scaled by 2048
                    // too. With scale 0, a prediction of 100 and a wanted 103, q is (210944 -
                    // 204800) / 2048 = 3.
                    double q = ((double)want * 2048 - pred) / (double)(1 << (s + 11));
                    i64 nib = std::llround(q);
                    nib = nib < -8 ? -8 : nib > 7 ? 7 : nib;
                    // Adding 1024, half of 2048, before the shift rounds to nearest. In the
                    // example above, (204800 + 6144 + 1024) >> 11 gives 103. The clamp to 16 bits
                    // must come before the value enters the history, as it does in decoding.
                    i64 v = (pred + nib * (1ll << (s + 11)) + 1024) >> 11;
                    v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
                    t2 = t1;
                    t1 = (i32)v;
                    rec.push_back((i16)v);
                    err += (double)(v - want) * (v - want);
                    u8 nb = (u8)(nib & 15);
                    // Two samples share a byte and the earlier one takes the high half. Byte 0 is
                    // the header, so samples 0 and 1 go to byte 1 and samples 12 and 13 to byte 7.
                    fr[1 + i / 2] |= (i % 2 == 0) ? (u8)(nb << 4) : nb;
                }
                if (err < best_err) best_err = err, best_bytes = fr, best_recon = rec, bh1 = t1, bh2 = t2;
            }
        a.bytes.insert(a.bytes.end(), best_bytes.begin(), best_bytes.end());
        a.recon.insert(a.recon.end(), best_recon.begin(), best_recon.end());
        // Only the winner's last two samples become the history for the next frame. Each candidate
        // starts from the same h1 and h2, so a losing trial leaves no trace.
        h1 = bh1;
        h2 = bh2;
    }
    a.recon.resize(x.size());
    return a;
}

}  // namespace

TEST(AudrenMix, AdpcmSweepDecodesToTheEncodersReconstruction) {
    std::vector<i16> sweep(3000);
    double phase = 0;
    for (size_t i = 0; i < sweep.size(); i++) {
        // The phase is summed step by step while the frequency climbs from 100 towards 8100 Hz,
        // which keeps the wave continuous as the frequency changes.
        phase += 2 * M_PI * (100 + 8000.0 * i / sweep.size()) / 48000;
        sweep[i] = (i16)(12000 * std::sin(phase));
    }
    Adpcm a = adpcm_encode(sweep);
    u64 coefs = place(DATA + 0x300000, a.coefs);
    u64 data = place(DATA + 0x301000, a.bytes);
    // The starting context is the first frame's header byte followed by the two history samples.
    // They are zero because the encoder also starts from zero history; other values would change
    // the first predictions and everything after them.
    std::vector<i16> ctx = {(i16)a.bytes[0], 0, 0};
    u64 ctx_addr = place(DATA + 0x300800, ctx);
    Voice v;
    v.is_new = 1;
    v.fmt = AUDREN_FMT_ADPCM;
    v.coefs = coefs;
    v.wb[0] = wave(data, a.bytes.size(), 0, (i32)sweep.size());
    v.wb[0].ctx = ctx_addr;
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> out = left_of(t, 14);
    for (size_t j = 3; j < sweep.size() + 3; j++) ASSERT_EQ(out[j], expect_at(j, a.recon[j - 3])) << j;

    // A buffer cut in the middle of frame 10: its first six samples still decode, then silence.
    v.wb[0].size = 8 * 10 + 4;
    TestRenderer cut;
    cut.update(mono_block(v));
    std::vector<float> o2 = left_of(cut, 2);
    for (size_t j = 3; j < 146 + 3; j++) ASSERT_EQ(o2[j], expect_at(j, a.recon[j - 3])) << j;
    for (size_t j = 146 + 3; j < o2.size(); j++) ASSERT_EQ(o2[j], 0.0f) << j;
}

TEST(AudrenMix, FloatSamplesAreScaledClampedAndTruncated) {
    std::vector<float> in = {0.5f, -0.5f, 2.0f, -2.0f, 0.25f, 1e-9f, NAN, 0.0f};
    in.resize(480, 0.1f);
    Voice v;
    v.is_new = 1;
    v.fmt = AUDREN_FMT_FLOAT;
    v.wb[0] = wave(place(DATA + 0x400000, in), in.size() * 4, 0, (i32)in.size());
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> out = left_of(t, 1);
    // The scale is 32767 and the fraction is dropped towards zero: 0.5 gives 16383.5 and so 16383,
    // -0.5 gives -16383, and 0.25 gives 8191. Values beyond full scale stop at 32767 and -32768,
    // and NaN becomes 0.
    std::vector<float> want = {16383, -16383, 32767, -32768, 8191, 0, 0, 0};
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(out[i + 3], expect_at(i + 3, want[i])) << i;
}

namespace {

struct LoopCase {
    const char* name;
    u32 rev;
    i32 loop_count;
    u16 flags;
    u64 played_after_one_frame;  // -1: not checked
    u32 consumed_after_one_frame;
};

}  // namespace

// Buffer 1: 100 samples with a loop range [20, 60); buffer 2 follows. One frame of 240 samples.
TEST(AudrenMix, LoopsCaseTable) {
    // The first two cases play the same sound and differ only in the count. One frame reads 100
    // samples, then two passes of 40, then 60 of the next buffer: 240 in total, or 60 when the
    // count restarts at each pass. The endless loop never finishes its buffer, so nothing is
    // consumed.
    const LoopCase cases[] = {
        {"count 2: three passes then the next buffer", 0x38564552, 2, 0, 240, 1},
        {"flag bit 0 restarts the played count each pass", 0x38564552, 2, 1, 60, 1},
        {"revision 5 loops forever", 0x35564552, 2, 0, 240, 0},
    };
    // The buffers have opposite signs and each sample has its own value, so a mismatch shows which
    // buffer was read and at what position.
    std::vector<i16> a(100), b(400);
    for (int i = 0; i < 100; i++) a[i] = (i16)(1000 + i);
    for (int i = 0; i < 400; i++) b[i] = (i16)(-1000 - i);
    u64 pa = place(DATA + 0x500000, a), pb = place(DATA + 0x501000, b);
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        p.rev = c.rev;
        TestRenderer t(p);
        Voice v = pcm_voice(pa, 100);
        v.wb[0].loop = 1;
        v.wb[0].loop_count = c.loop_count;
        v.wb[0].loop_start = 20;
        v.wb[0].loop_end = 60;
        v.wb[1] = wave(pb, 800, 0, 400);
        v.flags = c.flags;
        Block blk = mono_block(v);
        blk.rev = c.rev;
        t.update(blk);
        std::vector<float> out = left_of(t, 1);
        // Only 237 source values are needed, because the first three of the frame's 240 output
        // samples are the delay. The renderer has still read 240, which is what the played count
        // shows.
        std::vector<i16> want;
        for (int i = 0; i < 100; i++) want.push_back(a[i]);
        if (c.rev == 0x35564552) {
            // Loops forever over the whole buffer: this revision carries no loop range.
            for (int k = 0; want.size() < 237; k++) want.push_back(a[k % 100]);
        } else {
            for (int pass = 0; pass < 2; pass++)
                for (int i = 20; i < 60; i++) want.push_back(a[i]);
            for (int i = 0; want.size() < 237; i++) want.push_back(b[i]);
        }
        for (size_t j = 0; j < 237; j++) ASSERT_EQ(out[j + 3], expect_at(j + 3, want[j])) << j;
        // The counters are read after a further update. It must carry nothing new: with is_new
        // still set or the buffers not marked as sent, it would describe a fresh start and not the
        // voice already playing.
        blk.voices[0].is_new = 0;
        for (auto& w : blk.voices[0].wb) w.sent = 1;
        t.update(blk);
        EXPECT_EQ(t.played(0), c.played_after_one_frame);
        EXPECT_EQ(t.consumed(0), c.consumed_after_one_frame);
    }
}

TEST(AudrenMix, EndBeyondTheDataPlaysToTheDataThenTheNextBuffer) {
    std::vector<i16> a(50, 500), b(300, -700);
    Voice v = pcm_voice(place(DATA + 0x600000, a), 50);
    v.wb[0].end = 120;  // beyond the 50 samples the buffer holds
    v.wb[1] = wave(place(DATA + 0x601000, b), 600, 0, 300);
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> out = left_of(t, 1);
    for (int j = 3; j < 53; j++) ASSERT_EQ(out[j], expect_at(j, 500)) << j;
    // The second buffer follows at sample 53 with no gap: 3 of delay plus the 50 samples that
    // exist. The 70 positions claimed beyond the data take no time.
    for (int j = 53; j < 240; j++) ASSERT_EQ(out[j], expect_at(j, -700)) << j;

    Voice lone = pcm_voice(place(DATA + 0x602000, a), 50);
    lone.wb[0].end = 120;
    TestRenderer u;
    u.update(mono_block(lone));
    // With no buffer to follow, the same overlong end gives silence, not whatever lies in memory
    // behind the 50 samples.
    std::vector<float> o2 = left_of(u, 1);
    for (int j = 53; j < 240; j++) ASSERT_EQ(o2[j], 0.0f) << j;
}

namespace {

struct StateCase {
    const char* name;
    std::vector<u8> plays;  // play state of the entry carried by each later update
    u8 flush;               // flush count carried by the first later update
    u64 played;
    u32 consumed;
    bool silent_after;
};

}  // namespace

// Two 1000-sample buffers queued and one frame played; then updates carry new play states.
TEST(AudrenMix, StopFlushAndPauseCaseTable) {
    // Play states are 0 for playing, 1 for stop and 2 for pause. Stop clears the played count and
    // gives back both buffers, while pause keeps the count at 240 and the buffers queued. A flush
    // gives back one buffer but does not reset the count, which goes on to 480.
    const StateCase cases[] = {
        {"stop releases both buffers", {1, 1}, 0, 0, 2, true},
        {"pause keeps the buffers", {2, 2}, 0, 240, 0, true},
        {"flush of one drops the current buffer", {0, 0}, 1, 480, 1, false},
        {"play again continues", {0, 0}, 0, 480, 0, false},
    };
    std::vector<i16> a(1000, 300), b(1000, 300);
    u64 pa = place(DATA + 0x700000, a), pb = place(DATA + 0x701000, b);
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestRenderer t;
        Voice v = pcm_voice(pa, 1000);
        v.wb[1] = wave(pb, 2000, 0, 1000);
        Block blk = mono_block(v);
        t.update(blk);
        t.frame();
        blk.voices[0].is_new = 0;
        for (auto& w : blk.voices[0].wb) w.sent = 1;
        std::vector<float> last;
        for (size_t i = 0; i < c.plays.size(); i++) {
            blk.voices[0].play = c.plays[i];
            // The flush count goes out once. Repeating it in the second update would ask for
            // another buffer to be dropped.
            blk.voices[0].flush = i == 0 ? c.flush : 0;
            t.update(blk);
            // A frame is played after each update but the last, which only brings the counters up
            // to date. A case therefore needs at least two entries in `plays`: with one, `last`
            // stays empty and counts as silent.
            if (i + 1 < c.plays.size()) last = left_of(t, 1);
        }
        EXPECT_EQ(t.played(0), c.played);
        EXPECT_EQ(t.consumed(0), c.consumed);
        bool silent = true;
        // Silence means exact zeros over the whole frame, so after a stop or pause even the
        // delayed samples may not sound.
        for (float s : last) silent &= s == 0;
        EXPECT_EQ(silent, c.silent_after);
    }
}

TEST(AudrenMix, SinkDownmixAndFiveOneOrder) {
    std::vector<i16> in(6 * 600);
    const i16 level[6] = {1000, 2000, 3000, 4000, 5000, 6000};
    // The six channels are interleaved in one buffer, so its size covers 3600 values while its end
    // is 600, counted per channel.
    for (size_t i = 0; i < in.size(); i++) in[i] = level[i % 6];
    Voice v;
    v.is_new = 1;
    v.channels = 6;
    v.wb[0] = wave(place(DATA + 0x800000, in), in.size() * 2, 0, 600);
    Block b;
    for (u32 c = 0; c < 6; c++) {
        Channel ch;
        ch.id = c;
        // Source channel c goes to mix buffer c alone, so each buffer holds one constant level and
        // every downmix weight can be told apart in the sums.
        ch.vol[c] = 1;
        b.channels.push_back(ch);
    }
    b.voices.push_back(v);
    Mix m;
    m.bufs = 6;
    b.mixes.push_back(m);
    Sink s;
    s.inputs = 6;
    for (int k = 0; k < 6; k++) s.idx[k] = (u8)k;
    b.sinks.push_back(s);
    TestRenderer t;
    t.update(b);
    t.frame(2);  // the volume ramp of the first frame
    std::vector<float> st = t.frame(2);
    // For the left side this is 1000 + 2121 + 1004 + 3535 = 7660, about 0.234 of full scale.
    // Buffers 2 and 3 feed both sides; buffers 4 and 5 feed one side each.
    float l = 1000 + 0.707f * 3000 + 0.251f * 4000 + 0.707f * 5000;
    float r = 2000 + 0.707f * 3000 + 0.251f * 4000 + 0.707f * 6000;
    EXPECT_NEAR(st[2 * 10], l * S15, 1e-6);
    EXPECT_NEAR(st[2 * 10 + 1], r * S15, 1e-6);
    // The third frame starts at sample 480 and the data ends at 600, so the check at offset 10 is
    // still within the sound.
    std::vector<float> six = t.frame(6);
    for (int k = 0; k < 6; k++) EXPECT_EQ(six[6 * 10 + k], level[k] * S15) << k;
}

TEST(AudrenMix, LoudSamplesClampToFullScale) {
    std::vector<i16> in(600, 20000);
    Voice v = pcm_voice(place(DATA + 0x900000, in), 600);
    v.volume = 2.0f;  // 40000 in 16-bit scale
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> out = left_of(t, 2);
    // 40000 / 32768 is about 1.22 before the clamp. Sample 250 is past the ramp, so the full
    // volume applies.
    EXPECT_EQ(out[250], 1.0f);
}

namespace {

// A voice into mix `entry` buffer 0; mixes route 1:1 on buffer 0 at the given gain.
Block routed_block(u64 data, size_t n, int entry, const std::vector<std::pair<int, int>>& edges, float gain,
                   int mixes) {
    Voice v = pcm_voice(data, n);
    v.mix = entry;
    Block b = mono_block(v);
    // The mixes of the plain mono block are replaced, with index 0 as the final mix, so `mixes`
    // must be one more than the number of submixes. A mix has one destination: a second edge from
    // the same mix would overwrite the first.
    b.mixes.clear();
    for (int i = 0; i < mixes; i++) {
        Mix m;
        m.bufs = 1;
        b.mixes.push_back(m);
    }
    for (auto [from, to] : edges) {
        b.mixes[from].dest = to;
        b.mixes[from].m[0][0] = gain;
    }
    return b;
}

}  // namespace

TEST(AudrenMix, SubmixRoutingByDepth) {
    std::vector<i16> in(600, 8000);
    u64 data = place(DATA + 0xA00000, in);
    Params p;
    p.submixes = 3;
    TestRenderer t(p);
    t.update(routed_block(data, 600, 3, {{3, 2}, {2, 0}}, 0.5f, 4));
    // The depth is the number of steps to the final mix, and deeper mixes are processed first. Had
    // mix 2 gone before mix 3, the voice would arrive there too late for this frame.
    EXPECT_EQ(audren_mix_depth(t.r, 3), 2u);
    EXPECT_EQ(audren_mix_depth(t.r, 2), 1u);
    std::vector<float> out = left_of(t, 2);
    // Mix 3 reaches mix 2 before mix 2 is routed on: both gains apply in the same frame.
    EXPECT_EQ(out[250], 8000 * 0.25f * S15);

    TestRenderer cyc(p);
    cyc.update(routed_block(data, 600, 1, {{1, 2}, {2, 1}}, 1.0f, 4));
    // Neither mix of the cycle ever reaches the final mix, so the walk along the destinations has
    // to be cut off, here at depth 64.
    EXPECT_EQ(audren_mix_depth(cyc.r, 1), 64u);
    EXPECT_EQ(audren_mix_depth(cyc.r, 2), 64u);
    std::vector<float> silent = left_of(cyc, 2);
    for (float s : silent) ASSERT_EQ(s, 0.0f);
    // Each mix of the cycle was processed once: mix 1 holds its voice plus mix 2's copy of it.
    EXPECT_EQ(cyc.r->mixes[1].buffers[10], 8000.0f * 2);
}

TEST(AudrenMix, BiquadFollowsTheDirectForm) {
    std::vector<i16> in = noise(480, 3);
    Voice v = pcm_voice(place(DATA + 0xB00000, in), 480);
    v.bq_on[0] = 1;
    const i16 c[5] = {8192, 4096, 2048, 3000, -2000};
    memcpy(v.bq[0], c, sizeof c);
    TestRenderer t;
    t.update(mono_block(v));
    std::vector<float> out = left_of(t, 1);
    // The coefficients have 14 fraction bits, so 8192 is 0.5 and 16384 is 1.0.
    float b0 = c[0] / 16384.0f, b1 = c[1] / 16384.0f, b2 = c[2] / 16384.0f, a1 = c[3] / 16384.0f,
          a2 = c[4] / 16384.0f, s1 = 0, s2 = 0;
    for (int j = 0; j < 240; j++) {
        float x = j >= 3 ? (float)in[j - 3] : 0.0f;
        // Two state values carry the history, and the feedback terms are added, not subtracted.
        // The equality check needs the same float operations in the same order. The volume ramp is
        // applied after the filter, so y and not x goes to expect_at.
        float y = b0 * x + s1;
        s1 = b1 * x + a1 * y + s2;
        s2 = b2 * x + a2 * y;
        ASSERT_EQ(out[j], expect_at(j, y)) << j;
    }
}

TEST(AudrenMix, DataOutsideGuestMemoryPlaysAsSilence) {
    for (u8 fmt : {AUDREN_FMT_PCM16, AUDREN_FMT_FLOAT, AUDREN_FMT_ADPCM}) {
        Voice v;
        v.is_new = 1;
        v.fmt = fmt;
        v.coefs = 0x10;
        v.wb[0] = wave(0x1000, 4000, 0, 1000);
        // The coefficient and context addresses lie outside guest memory as well, so the ADPCM
        // voice meets bad pointers in all three places.
        v.wb[0].ctx = 0x20;
        TestRenderer t;
        Block b = mono_block(v);
        t.update(b);
        std::vector<float> out = left_of(t, 2);
        for (float s : out) ASSERT_EQ(s, 0.0f);
        b.voices[0].is_new = 0;
        b.voices[0].wb[0].sent = 1;
        t.update(b);
        // Two frames cover only 480 of the 1000 samples, yet the buffer counts as consumed: data
        // that can't be read is given back at once, so a game waiting for the buffer does not
        // hang.
        EXPECT_EQ(t.consumed(0), 1u) << (int)fmt;
    }
}

namespace {

// Catmull-Rom through p1..p2 at t, in its textbook form (independent of the mixer's Horner form).
double catmull_rom(double p0, double p1, double p2, double p3, double t) {
    // At t = 0 this gives p1 and at t = 1 it gives p2; p0 and p3 only shape the slope between
    // them.
    return 0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t +
                  (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
}

}  // namespace

// Output sample K of a voice at ratio q lies at source position K x q, three samples late.
TEST(AudrenMix, NonUnityRatiosInterpolateTheSourceSampleBySample) {
    struct RatioCase {
        const char* what;
        u32 rate;
        float pitch;
    };
    const RatioCase cases[] = {
        {"44.1 kHz at pitch 1.1", 44100, 1.1f},
        {"48 kHz at pitch 0.37", 48000, 0.37f},
        {"32 kHz at pitch 2.9", 32000, 2.9f},
    };
    std::vector<i16> in = noise(6000, 11);
    u64 data = place(DATA + 0xC00000, in);
    for (const RatioCase& c : cases) {
        SCOPED_TRACE(c.what);
        Voice v = pcm_voice(data, in.size());
        v.rate = c.rate;
        v.pitch = c.pitch;
        TestRenderer t;
        t.update(mono_block(v));
        std::vector<float> out = left_of(t, 5);
        double q = (double)c.rate / 48000 * c.pitch;
        // Positions outside the input count as zero, so the four-point window needs no special
        // case at either end.
        auto src = [&](i64 i) { return i >= 0 && i < (i64)in.size() ? (double)in[i] : 0.0; };
        for (size_t k = 240; k < out.size(); k++) {  // after the first frame's volume ramp
            double x = (double)k * q;
            i64 i = (i64)x;
            // At 44.1 kHz and pitch 1.1, q is 1.010625. Output 240 lies at 242.55, so i is 242 and
            // the value is 0.55 of the way from in[239] to in[240].
            double want = catmull_rom(src(i - 4), src(i - 3), src(i - 2), src(i - 1), x - (double)i);
            // A cubic through full-range noise can overshoot its points, so the expected value
            // needs the same limit as the output.
            want = std::clamp(want, -32768.0, 32768.0);  // the output clamps to full scale
            ASSERT_NEAR(out[k] * 32768.0, want, 0.02) << k;
        }
    }
}

// With 4096 samples a frame, a voice at pitch 2 or more needs twice that many source samples.
TEST(AudrenMix, LargeFramesAtHighPitchPlayEverySourceSample) {
    struct BigCase {
        u32 samples;
        float pitch;
    };
    const BigCase cases[] = {{4096, 2.0f}, {4096, 8.0f}, {3000, 4.0f}};
    // Enough for three frames of the hungriest case, 4096 samples at pitch 8, which reads 32768
    // source samples a frame. Two frames are played.
    std::vector<i16> in = noise(8 * 4096 * 3, 13);
    u64 data = place(DATA + 0xD00000, in);
    for (const BigCase& c : cases) {
        SCOPED_TRACE(c.samples);
        SCOPED_TRACE(c.pitch);
        Params p;
        p.samples = c.samples;
        TestRenderer t(p);
        Voice v = pcm_voice(data, in.size());
        v.pitch = c.pitch;
        t.update(mono_block(v));
        std::vector<float> out = left_of(t, 2);
        // The pitches must be whole numbers: the output then falls exactly on source samples and
        // can be compared without a tolerance. At pitch 8, output 4096 is in[32765].
        const u32 step = (u32)c.pitch;
        for (size_t k = c.samples; k < out.size(); k++)  // the second frame, at full volume
            ASSERT_EQ(out[k], in[step * k - 3] * S15) << k;
    }
}

namespace {

// A looping voice behind a pass-through biquad, through submix 1 into buffers 0 and 1 of the final
// mix, which runs a stereo reverb from them into buffers 2 and 3. The left output is the dry
// buffer 0, the right one the reverb's buffer 2.
Block reverb_chain_block(u64 data, size_t n) {
    Voice v = pcm_voice(data, n);
    // The loop is needed because the test plays 221 frames, 53040 samples at pitch 1, from a
    // buffer of 48000. The count of -1 keeps it going without end.
    v.wb[0].loop = 1;
    v.wb[0].loop_count = -1;
    v.mix = 1;
    v.bq_on[0] = 1;
    v.bq[0][0] = 16384;  // b0 = 1, the rest 0
    Block b;
    Channel c;
    c.vol[0] = 1;
    b.channels.push_back(c);
    b.voices.push_back(v);
    Mix fin, sub;
    fin.bufs = 4;
    sub.bufs = 1;
    sub.dest = 0;
    sub.m[0][0] = sub.m[0][1] = 0.5f;
    // The order sets the indices: the final mix must be 0, and the submix 1, as the voice's mix
    // field and the submix's destination say.
    b.mixes = {fin, sub};
    Sink s;
    s.idx[1] = 2;
    b.sinks = {s};
    Effect e;
    e.is_new = 1;
    e.reverb.out[0] = 2;
    e.reverb.out[1] = 3;
    b.effects = {e};
    return b;
}

// The same block as a later update carries it: nothing new.
void as_later_update(Block& b) {
    // The block must already hold a voice and an effect. Clearing these marks keeps the update
    // from starting the voice or the reverb afresh, so any recovery has to come from their running
    // state.
    b.voices[0].is_new = 0;
    for (auto& w : b.voices[0].wb) w.sent = 1;
    b.effects[0].is_new = 0;
}

bool reverb_state_finite(const ReverbState& rv) {
    const DelayLine* lines[] = {&rv.pre, &rv.fdn[0], &rv.fdn[1], &rv.fdn[2], &rv.fdn[3], &rv.ap[0],
                                &rv.ap[1], &rv.ap[2], &rv.ap[3], &rv.centre};
    for (const DelayLine* l : lines)
        for (u32 i = 0; l->buf && i <= l->max_len; i++)
            if (!std::isfinite(l->buf[i])) return false;
    for (float s : rv.lp_state)
        if (!std::isfinite(s)) return false;
    return true;
}

struct SpoilCase {
    const char* what;
    void (*spoil)(Block& b, float bad);
};

}  // namespace

// Every parameter that reaches the mix, set to NaN, infinity or the largest float for a while:
// the output never holds NaN, the reverb's state stays finite, and the sound comes back when the
// game sets the parameter right again.
TEST(AudrenMix, NonFiniteParametersNeverSilenceTheSound) {
    // The lambdas capture nothing, so they convert to the plain function pointer in SpoilCase.
    // Each changes one parameter of an otherwise good block.
    const SpoilCase cases[] = {
        {"voice volume", [](Block& b, float x) { b.voices[0].volume = x; }},
        {"voice pitch", [](Block& b, float x) { b.voices[0].pitch = x; }},
        {"channel mix volume", [](Block& b, float x) { b.channels[0].vol[0] = x; }},
        {"final mix volume", [](Block& b, float x) { b.mixes[0].volume = x; }},
        {"submix volume", [](Block& b, float x) { b.mixes[1].volume = x; }},
        {"submix matrix", [](Block& b, float x) { b.mixes[1].m[0][1] = x; }},
        {"unstable biquad, then stable again", [](Block& b, float) {
             // Both feedback coefficients are just under 2, so the output grows about 2.7 times a
             // sample and overflows a float within the first frame.
             const i16 c[5] = {16384, 0, 0, 32767, 32767};  // poles far outside the unit circle
             memcpy(b.voices[0].bq[0], c, sizeof c);
         }},
    };
    const float bads[] = {NAN, INFINITY, -INFINITY, FLT_MAX};
    bool reverb = g_settings.reverb;
    g_settings.reverb = true;
    std::vector<i16> in(48000);
    // 500 Hz is 96 samples a cycle, so the buffer holds exactly 500 cycles and the loop has no
    // jump.
    for (size_t i = 0; i < in.size(); i++) in[i] = (i16)(20000 * std::sin(2 * M_PI * 500 * i / 48000.0));
    u64 data = place(DATA + 0xE00000, in);
    Params p;
    p.submixes = 1;
    p.effects = 1;
    for (const SpoilCase& c : cases)
        for (float bad : bads) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(bad);
            TestRenderer t(p);
            Block good = reverb_chain_block(data, in.size());
            t.update(good);
            t.frame();
            as_later_update(good);
            Block spoilt = good;
            c.spoil(spoilt, bad);
            t.update(spoilt);
            for (int f = 0; f < 20; f++)
                for (float s : t.frame()) ASSERT_FALSE(std::isnan(s)) << "frame " << f;
            ASSERT_TRUE(reverb_state_finite(t.r->effects[0].rv));
            t.update(good);
            float top = 0;
            for (int f = 0; f < 200; f++) {
                std::vector<float> o = t.frame();
                for (size_t j = 0; j < o.size(); j++) {
                    ASSERT_FALSE(std::isnan(o[j])) << "after, frame " << f;
                    // Only the last 20 of 200 frames count, and only the left side, which carries
                    // the dry signal. A reverb tail on the right can't pass for the voice. The
                    // expected peak is 20000 x 0.5 / 32768, about 0.305.
                    if (f >= 180 && j % 2 == 0) top = std::max(top, std::fabs(o[j]));
                }
            }
            EXPECT_GT(top, 0.25f) << "the voice is heard again (a 0.3 peak)";
            EXPECT_TRUE(reverb_state_finite(t.r->effects[0].rv));
        }
    g_settings.reverb = reverb;
}

// Two voices at the largest volumes of opposite sign overflow the mix to +inf and -inf, whose sum
// is NaN: without a reverb to stop it there, the output's clamp must not let it through.
TEST(AudrenMix, AnOverflowingMixPlaysAsSilenceNotNaN) {
    std::vector<i16> in(480, 20000);
    u64 data = place(DATA + 0xF00000, in);
    Voice v = pcm_voice(data, in.size());
    v.volume = FLT_MAX;
    Block b = mono_block(v);
    Voice w = v;
    w.volume = -FLT_MAX;
    // The second voice needs its own channel entry, but both entries feed buffer 0, so the two
    // infinities meet in one sum.
    w.ch_ids[0] = 1;
    b.voices.push_back(w);
    Channel c;
    c.id = 1;
    c.vol[0] = 1;
    b.channels.push_back(c);
    TestRenderer t;
    t.update(b);
    std::vector<float> out = left_of(t, 2);
    for (size_t j = 0; j < out.size(); j++) ASSERT_FALSE(std::isnan(out[j])) << j;
}
