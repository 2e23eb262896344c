// The renderer's update parser and open parameters: sections checked against the block, the reply
// laid out by its header's sizes and never past the reply buffer, changed mixes, splitters.
#include <gtest/gtest.h>

#include "tests/media/audren_builder.h"

using namespace aub;

// The reply is a 64-byte header of section sizes followed by the sections. With three pools, three
// voices, two effects and one sink the sum is 64 + 48 + 48 + 32 + 32 + 16 + 176 + 16 = 432, which
// must be both the returned size and the word at 0x3C.
TEST(AudrenUpdate, ReplyHeaderAndBodyFollowTheDeclaredSizes) {
    Params p;
    p.voices = 3;
    p.effects = 2;
    p.sinks = 1;
    TestRenderer t(p);
    t.r->frames = 77;
    Block b;
    b.pools = {2, 4, 7};
    b.voices.resize(1);  // fewer voice entries than the renderer's voices
    b.effects.resize(1);
    b.effects[0].enabled = 0;
    b.mixes.resize(1);
    b.sinks.resize(1);
    b.perf = 0x40;
    u32 total = t.update(b);
    // Voices answer 16 bytes for each of the renderer's 3, though the block brings one entry;
    // sizing them by the block would shift the effects behind them. Pools go by the block's three
    // entries.
    const u32 voices = 16 * 3, effects = 16 * 2, sinks = 32, pools = 16 * 3;
    EXPECT_EQ(rd32(t.reply, 0x00), b.rev);
    EXPECT_EQ(rd32(t.reply, 0x04), 176u);
    EXPECT_EQ(rd32(t.reply, 0x08), pools);
    EXPECT_EQ(rd32(t.reply, 0x0C), voices);
    EXPECT_EQ(rd32(t.reply, 0x14), effects);
    EXPECT_EQ(rd32(t.reply, 0x1C), sinks);
    EXPECT_EQ(rd32(t.reply, 0x20), 16u);
    EXPECT_EQ(rd32(t.reply, 0x28), 16u);
    EXPECT_EQ(total, 64 + pools + voices + effects + sinks + 16 + 176 + 16);
    EXPECT_EQ(rd32(t.reply, 0x3C), total);
    EXPECT_EQ(rd32(t.reply, 64), 3u) << "attach requested becomes attached";
    EXPECT_EQ(rd32(t.reply, 64 + 16), 5u) << "detach requested becomes detached";
    EXPECT_EQ(rd32(t.reply, 64 + 32), 7u);
    EXPECT_EQ(t.reply[64 + pools + voices], 4) << "a disabled effect answers 4 at its declared place";
    EXPECT_EQ(rd64(t.reply, total - 16), 77u) << "render info carries the frame count";
    for (size_t i = total; i < t.reply.size(); i++) ASSERT_EQ(t.reply[i], 0) << "cleared past the reply";
}

// The reply gets 64 + 48 + 8 = 120 bytes: the header, three pool answers and half of a fourth. The
// header's sizes and the returned total still describe the whole reply.
TEST(AudrenUpdate, ShortReplyWritesOnlyWhatFits) {
    TestRenderer t;
    Block b;
    b.pools.assign(10, 2);
    b.voices.resize(1);
    u32 total = t.update(b, 64 + 16 * 3 + 8);
    EXPECT_EQ(rd32(t.reply, 0x08), 160u) << "the header counts every pool";
    for (int i = 0; i < 3; i++) EXPECT_EQ(rd32(t.reply, 64 + 16 * i), 3u);
    EXPECT_GT(total, t.reply.size());
    // A reply smaller than its header: nothing past the buffer is written.
    std::vector<u8> in = b.build();
    // The buffer is 80 bytes but the call is told 16, so the other 64 show a write past the end.
    // The 16 given bytes come back as zero rather than as the start of a header.
    std::vector<u8> tiny(80, 0xAA);
    request_update(t.r, in.data(), in.size(), tiny.data(), 16);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(tiny[i], 0);
    for (size_t i = 16; i < tiny.size(); i++) ASSERT_EQ(tiny[i], 0xAA);
}

// Every reply size from nothing to past the whole reply: the bytes after the given size are never
// written, whichever entry the size cuts through (pools, voices, effects, the frame count).
TEST(AudrenUpdate, NoReplySizeIsWrittenPast) {
    Params p;
    p.voices = 3;
    p.effects = 2;
    TestRenderer t(p);
    Block b;
    b.pools = {2, 4, 7};
    b.voices.resize(3);
    b.voices[1].is_new = 1;
    b.effects.resize(2);
    b.mixes.resize(1);
    b.sinks.resize(1);
    b.perf = 0x40;
    std::vector<u8> in = b.build();
    const u32 total = t.update(b);
    constexpr size_t CANARY = 64;
    // The upper bound lies 16 bytes past the full reply, so an exact fit and a roomy buffer are
    // tried as well as the cuts. The 64 bytes added to the vector keep a short overrun inside the
    // allocation, where the compare finds it.
    for (size_t size = 0; size <= total + 16; size++) {
        std::vector<u8> out(size + CANARY, 0xEE);
        request_update(t.r, in.data(), in.size(), out.data(), size);
        for (size_t i = size; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "reply of " << size << " bytes, byte " << i;
    }
}

namespace {

// One way to spoil a built block. damage is a plain function pointer, so the lambdas in the table
// can capture nothing.
struct BadCase {
    const char* name;
    void (*damage)(std::vector<u8>& block);
};

void set32(std::vector<u8>& b, size_t off, u32 v) { memcpy(b.data() + off, &v, 4); }

}  // namespace

// A refused block must return 0, clear the reply and leave the renderer as it was, so the sections
// have to be checked before the first of them is applied.
TEST(AudrenUpdate, BlocksWhoseSectionsDoNotFitAreRefused) {
    const BadCase cases[] = {
        {"total beyond the input", [](std::vector<u8>& b) { set32(b, 0x3C, (u32)b.size() + 1); }},
        {"total below the header", [](std::vector<u8>& b) { set32(b, 0x3C, 32); }},
        {"voice section past the end", [](std::vector<u8>& b) { set32(b, 0x0C, 0xFFFFFF00); }},
        {"behaviour size wraps", [](std::vector<u8>& b) { set32(b, 0x04, 0xFFFFFFFF); }},
        {"mixes from the end overlap the voices", [](std::vector<u8>& b) { set32(b, 0x18, rd32(b, 0x18) + 368); }},
        {"performance larger than the block", [](std::vector<u8>& b) { set32(b, 0x20, 0x7FFFFFFF); }},
        {"input shorter than a header", [](std::vector<u8>& b) { b.resize(40); }},
    };
    std::vector<i16> none;
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestRenderer t;
        Voice v;
        v.is_new = 1;
        Block blk = mono_block(v);
        std::vector<u8> in = blk.build();
        c.damage(in);
        std::vector<u8> out(4096, 0xEE);
        // in.size() is read after the damage, because one row cuts the input itself down to 40
        // bytes.
        EXPECT_EQ(request_update(t.r, in.data(), in.size(), out.data(), out.size()), 0u);
        for (u8 x : out) ASSERT_EQ(x, 0);
        EXPECT_EQ(t.r->voices[0].in_use, 0) << "nothing of the block was applied";
        EXPECT_EQ(t.r->mixes[0].in_use, 0);
    }
}

namespace {

struct OpenCase {
    const char* name;
    Params p;
    bool opens;
    u32 voices = 0, mixes = 0, effects = 0, sinks = 0;
};

Params with(void (*f)(Params&)) {
    Params p;
    f(p);
    return p;
}

}  // namespace

// Sample counts and rates that cannot be used refuse the open, while counts that are too large are
// lowered, as 4000 voices are to 1024. Zero voices still opens.
TEST(AudrenUpdate, OpenParametersCaseTable) {
    const OpenCase cases[] = {
        {"4000 voices become 1024", with([](Params& p) { p.voices = 4000; }), true, 1024, 1, 0, 1},
        {"no samples per frame", with([](Params& p) { p.samples = 0; }), false},
        {"more samples than the work buffers", with([](Params& p) { p.samples = 4097; }), false},
        {"4096 samples", with([](Params& p) { p.samples = 4096; }), true, 8, 1, 0, 1},
        {"rate 0", with([](Params& p) { p.rate = 0; }), false},
        {"a rate no output takes", with([](Params& p) { p.rate = 4000000000u; }), false},
        {"a frame of 4096 at 384 kHz", with([](Params& p) { p.rate = 384000, p.samples = 4096; }), true, 8, 1, 0, 1},
        {"huge counts are capped",
         with([](Params& p) { p.submixes = 0xFFFFFFFF, p.effects = 0xFFFFFFFF, p.sinks = 0xFFFFFFFF; }), true, 8,
         AUDREN_MAX_MIXES, AUDREN_MAX_EFFECTS, AUDREN_MAX_SINKS},
        {"zero voices", with([](Params& p) { p.voices = 0; }), true, 0, 1, 0, 1},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        char err[128] = "";
        std::vector<u8> b = c.p.bytes();
        AudioRenderer* r = audren_create(b.data(), b.size(), err, sizeof err);
        ASSERT_EQ(r != nullptr, c.opens);
        if (!r) {
            EXPECT_NE(err[0], 0);
            continue;
        }
        EXPECT_EQ(r->voice_count, c.voices);
        EXPECT_EQ(r->mix_count, c.mixes);
        EXPECT_EQ(r->effect_count, c.effects);
        EXPECT_EQ(r->sink_count, c.sinks);
        // A block naming many voices, channels and a mix still parses and renders within bounds.
        Voice v;
        v.is_new = 1;
        // -7 is no valid channel index, and the three copies of the voice can outnumber the
        // renderer's voices, as in the row with zero. Neither may lead outside the arrays.
        v.ch_ids[0] = -7;
        Block blk = mono_block(v);
        blk.voices.resize(3, v);
        std::vector<u8> in = blk.build();
        std::vector<u8> out(1 << 16);
        request_update(r, in.data(), in.size(), out.data(), out.size());
        std::vector<float> frame((size_t)r->samples * 2);
        render_frame(r, frame.data(), 2);
        audren_free(r);
    }
}

// Each changed entry names its mix by index, so 3 may come before 1 and the others stay untouched.
// Going by position would have filled mixes 0 and 1 instead.
TEST(AudrenUpdate, ChangedMixSectionUpdatesExactlyThoseMixes) {
    Params p;
    p.submixes = 4;
    TestRenderer t(p);
    Block b;
    b.changed_mixes = true;
    Mix m3, m1;
    m3.index = 3;
    m3.volume = 0.3f;
    m1.index = 1;
    m1.volume = 0.1f;
    b.mixes = {m3, m1};
    t.update(b);
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(t.r->mixes[i].in_use, i == 1 || i == 3) << i;
    EXPECT_EQ(t.r->mixes[3].volume, 0.3f);
    EXPECT_EQ(t.r->mixes[1].volume, 0.1f);

    // Revisions up to 6 read the section as plain entries.
    Params old = p;
    old.rev = 0x36564552;
    TestRenderer u(old);
    b.rev = old.rev;
    u.update(b);
    EXPECT_EQ(u.r->mixes[1].in_use, 0);
}

// The block carries 20 bytes of splitter data beside its mixes and sinks. A parser that did not
// account for them would lose its place and miss the 0.75 volume or the two sink inputs.
TEST(AudrenUpdate, SplitterSectionDoesNotHideMixesAndSinks) {
    Params p;
    p.splitters = 2;
    TestRenderer t(p);
    Block b;
    b.mixes.resize(1);
    b.mixes[0].volume = 0.75f;
    b.sinks.resize(1);
    b.sinks[0].inputs = 2;
    b.sinks[0].idx[1] = 1;
    b.splitter = {'S', 'N', 'D', 'H', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    t.update(b);
    EXPECT_EQ(t.r->mixes[0].in_use, 1);
    EXPECT_EQ(t.r->mixes[0].volume, 0.75f);
    EXPECT_EQ(t.r->sink_inputs, 2);
    EXPECT_EQ(t.r->sink_input[1], 1);
}

// Follows one voice from its entry to the renderer's fields. 9 channels are cut to 6, and the
// filter coefficients are fixed point with 14 fraction bits: 16384 / 16384 = 1.0 and -8192 / 16384
// = -0.5.
TEST(AudrenUpdate, VoiceEntriesTakeTheirFields) {
    TestRenderer t;
    Voice v;
    v.is_new = 1;
    v.channels = 9;
    v.rate = 32000;
    v.pitch = 0.5f;
    v.bq_on[1] = 1;
    v.bq[1][0] = 16384;
    v.bq[1][3] = -8192;
    v.wb[2] = wave(0x7320000000, 64, 1, 30);
    v.wb[2].loop = 1;
    v.wb[2].loop_count = 3;
    v.wb[2].loop_start = 4;
    v.wb[2].loop_end = 9;
    v.splitter = 5;
    v.mix = -1;
    t.update(mono_block(v));
    const RendererVoice& r = t.r->voices[0];
    EXPECT_EQ(r.channels, 6);
    EXPECT_EQ(r.sample_rate, 32000u);
    EXPECT_EQ(r.pitch, 0.5f);
    EXPECT_EQ(r.bq[1].enabled, 1);
    EXPECT_EQ(r.bq[1].just_enabled, 1);
    EXPECT_EQ(r.bq[1].b0, 1.0f);
    EXPECT_EQ(r.bq[1].a1, -0.5f);
    EXPECT_EQ(r.wb[2].data, 0x7320000000u);
    EXPECT_EQ(r.wb[2].loop_count, 3);
    EXPECT_EQ(r.wb[2].loop_end, 9u);
    EXPECT_EQ(r.wb[2].taken, 0);
    EXPECT_EQ(r.wb[0].taken, 1) << "a slot the game did not give stays taken";
    EXPECT_EQ(r.reset_pending, 1);
    EXPECT_EQ(r.play_state, VOICE_PLAYING);

    // Revision digits up to 7 loop forever and drop the loop range.
    Params p;
    // The top byte 0x37 is the digit 7 in ASCII. The same voice with loop count 3 and start 4 now
    // gives count -1, which stands for endless, and start 0.
    p.rev = 0x37564552;
    TestRenderer o(p);
    Block ob = mono_block(v);
    ob.rev = p.rev;
    o.update(ob);
    EXPECT_EQ(o.r->voices[0].wb[2].loop_count, -1);
    EXPECT_EQ(o.r->voices[0].wb[2].loop_start, 0u);
}

// One effect goes through four updates on the same renderer, and each step builds on the state the
// last one left: set up, changed pre_ms, unusable channel count, other type.
TEST(AudrenUpdate, ReverbEffectSetUpAndParameterChanges) {
    Params p;
    p.effects = 2;
    TestRenderer t(p);
    Block b;
    b.mixes.resize(1);
    Effect e;
    e.is_new = 1;
    e.order = 1;
    b.effects = {e};
    t.update(b);
    RendererEffect& fx = t.r->effects[0];
    EXPECT_EQ(fx.initialised, 1);
    EXPECT_EQ(fx.order, 1u);
    // With no pools in the block, the effects follow the eight default voices directly: 64 + 16 *
    // 8 = 192.
    EXPECT_EQ(t.reply[64 + 16 * 8], 3) << "an enabled effect answers 3";
    u32 tap = fx.rv.late_tap;
    // From here on is_new is off, so the larger pre_ms has to be picked up as a change to a
    // running effect.
    b.effects[0].is_new = 0;
    b.effects[0].reverb.pre_ms = 40;
    t.update(b);
    EXPECT_GT(fx.rv.late_tap, tap) << "changed parameters update the reverb";
    // An unusable channel count leaves the parameters alone.
    b.effects[0].reverb.ch = 3;
    t.update(b);
    EXPECT_EQ(fx.working[0x0E], 2);
    // Another type clears the reverb.
    b.effects[0].type = 2;
    t.update(b);
    EXPECT_EQ(fx.initialised, 0);
}
