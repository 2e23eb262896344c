// Update blocks of the console's audio renderer, laid out byte by byte from the console's
// documented formats, independently of the runtime's parser; and a renderer made for a test.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/audio.h"
#include "plat/plat.h"
#include "tests/guest_range.h"

namespace aub {

// Builds the renderer's open parameters and update blocks as raw bytes, and wraps a renderer that
// a test steps by hand. Each record is a plain struct with usable defaults that serialises itself
// into a zeroed buffer of fixed size, and Block joins the records behind a header of section
// sizes. TestRenderer sends such a block, keeps the reply for its readers and renders one frame
// per call. An update has to come before any read of the reply, which is empty until then.
inline void reserve_guest() {
    if (!zvt::guest_range_reserved()) {
        fprintf(stderr, "cannot reserve the guest range\n");
        abort();
    }
}

// Copies the bytes because the offset need not be aligned. Unlike put it checks no bounds, so the
// caller must leave four bytes after the offset.
inline u32 rd32(const std::vector<u8>& b, size_t off) {
    u32 v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
inline u64 rd64(const std::vector<u8>& b, size_t off) {
    u64 v;
    memcpy(&v, b.data() + off, 8);
    return v;
}

// The type of the argument decides how many bytes are written, so callers cast where a field's
// width differs: a double passed for a 32-bit field would spill into the next one.
template <class T>
void put(std::vector<u8>& b, size_t off, T v) {
    if (b.size() < off + sizeof v) abort();  // every record is sized before it is filled
    memcpy(b.data() + off, &v, sizeof v);
}

// Defaults to a slot already sent, so a voice that fills only wb[0] does not offer its other three
// slots as new buffers.
struct Wave {
    u64 addr = 0, size = 0;
    i32 start = 0, end = 0;
    u8 loop = 0, eos = 0;
    u8 sent = 1;  // slots the game does not give anew
    i32 loop_count = 0;
    u64 ctx = 0;
    u32 loop_start = 0, loop_end = 0;
};

// A buffer the game gives anew.
inline Wave wave(u64 addr, u64 size, i32 start, i32 end) {
    // Size counts bytes while start and end count samples: 960 mono PCM16 samples need a size of
    // 1920 and an end of 960.
    Wave w;
    w.addr = addr;
    w.size = size;
    w.start = start;
    w.end = end;
    w.sent = 0;
    return w;
}

// The defaults give a mono 48 kHz PCM16 voice aimed at mix 0. is_new starts at 0, so a test that
// introduces a voice sets it itself.
struct Voice {
    u8 is_new = 0, in_use = 1, play = 0, fmt = AUDREN_FMT_PCM16;
    u32 rate = 48000, channels = 1;
    float pitch = 1, volume = 1;
    u8 bq_on[2] = {0, 0};
    i16 bq[2][5] = {};
    u32 wb_count = 1;
    u64 coefs = 0;
    i32 mix = 0, splitter = -1;
    Wave wb[4];
    i32 ch_ids[6] = {0, 1, 2, 3, 4, 5};
    u8 flush = 0;
    u16 flags = 0;

    std::vector<u8> bytes() const {
        std::vector<u8> b(368, 0);
        b[0x08] = is_new;
        b[0x09] = in_use;
        b[0x0A] = play;
        b[0x0B] = fmt;
        put(b, 0x0C, rate);
        put(b, 0x18, channels);
        put(b, 0x1C, pitch);
        put(b, 0x20, volume);
        // Two filters of 12 bytes each fill 0x24 up to the buffer count at 0x3C: an enable byte, a
        // padding byte, then five 16-bit coefficients.
        for (int f = 0; f < 2; f++) {
            b[0x24 + 12 * f] = bq_on[f];
            for (int k = 0; k < 5; k++) put(b, 0x26 + 12 * f + 2 * k, bq[f][k]);
        }
        put(b, 0x3C, wb_count);
        put(b, 0x48, coefs);
        put(b, 0x58, mix);
        put(b, 0x5C, splitter);
        for (int k = 0; k < 4; k++) {
            // Slots are 56 bytes apart, so the fourth ends at 0x60 + 4 * 56 = 0x140, exactly where
            // the channel ids begin.
            size_t o = 0x60 + 56 * k;
            put(b, o + 0x00, wb[k].addr);
            put(b, o + 0x08, wb[k].size);
            put(b, o + 0x10, wb[k].start);
            put(b, o + 0x14, wb[k].end);
            b[o + 0x18] = wb[k].loop;
            b[o + 0x19] = wb[k].eos;
            b[o + 0x1A] = wb[k].sent;
            put(b, o + 0x1C, wb[k].loop_count);
            put(b, o + 0x20, wb[k].ctx);
            put(b, o + 0x30, wb[k].loop_start);
            put(b, o + 0x34, wb[k].loop_end);
        }
        for (int c = 0; c < 6; c++) put(b, 0x140 + 4 * c, ch_ids[c]);
        b[0x159] = flush;
        put(b, 0x15C, flags);
        return b;
    }
};

// A voice refers to this record by id through its ch_ids. The 24 volumes take 96 bytes after the
// id, which puts in_use at 4 + 96 = 0x64.
struct Channel {
    u32 id = 0;
    float vol[24] = {};
    u8 in_use = 1;
    std::vector<u8> bytes() const {
        std::vector<u8> b(112, 0);
        put(b, 0, id);
        memcpy(b.data() + 4, vol, sizeof vol);
        b[0x64] = in_use;
        return b;
    }
};

// The 24 by 24 float matrix takes 2304 bytes from 0x24, so the destinations follow at 0x924. A
// dest of -1 names no further mix.
struct Mix {
    u32 index = 0;  // for the changed-mix form
    float volume = 1;
    u32 bufs = 1;
    u8 in_use = 1;
    float m[24][24] = {};
    i32 dest = -1, dest_splitter = -1;
    std::vector<u8> bytes() const {
        std::vector<u8> b(2352, 0);
        put(b, 0x00, volume);
        put(b, 0x08, bufs);
        b[0x0C] = in_use;
        put(b, 0x10, index);
        memcpy(b.data() + 0x24, m, sizeof m);
        put(b, 0x924, dest);
        put(b, 0x928, dest_splitter);
        return b;
    }
};

// Both default inputs read mix buffer 0, so a mono mix comes out on both stereo channels.
struct Sink {
    u8 type = 1, in_use = 1;
    u32 inputs = 2;
    u8 idx[6] = {0, 0, 0, 0, 0, 0};
    std::vector<u8> bytes() const {
        std::vector<u8> b(320, 0);
        b[0] = type;
        b[1] = in_use;
        put(b, 0x120, inputs);
        memcpy(b.data() + 0x124, idx, 6);
        return b;
    }
};

// Reverb parameters in the game's 14-bit fixed point.
struct Reverb {
    i8 in[6] = {0, 1, 2, 3, 4, 5}, out[6] = {0, 1, 2, 3, 4, 5};
    u16 max_ch = 2, ch = 2;
    double rate_khz = 48, early_mode = 0, early_gain = 0.5, pre_ms = 10, late_mode = 1, late_gain = 0.5,
           decay_s = 1.5, hf = 0.5, coloration = 0.5, base = 1.0, wet = 0.5, dry = 0.5;
    std::vector<u8> bytes() const {
        std::vector<u8> b(64, 0);
        memcpy(b.data(), in, 6);
        memcpy(b.data() + 6, out, 6);
        put(b, 0x0C, max_ch);
        put(b, 0x0E, ch);
        // One is 16384, so a gain of 0.5 becomes 8192 and 1.5 seconds becomes 24576. The two modes
        // are selectors and are written as plain integers instead.
        auto fx = [](double v) { return (i32)(v * 16384.0); };
        put(b, 0x10, fx(rate_khz));
        put(b, 0x14, (i32)early_mode);
        put(b, 0x18, fx(early_gain));
        put(b, 0x1C, fx(pre_ms));
        put(b, 0x20, (i32)late_mode);
        put(b, 0x24, fx(late_gain));
        put(b, 0x28, fx(decay_s));
        put(b, 0x2C, fx(hf));
        put(b, 0x30, fx(coloration));
        put(b, 0x34, fx(base));
        put(b, 0x38, fx(wet));
        put(b, 0x3C, fx(dry));
        return b;
    }
};

// The reverb parameters are written at 0x20 whatever the type says, so another type would carry
// reverb bytes as its parameters.
struct Effect {
    u8 type = 4, is_new = 0, enabled = 1;
    u32 mix = 0, order = 0;
    Reverb reverb;
    std::vector<u8> bytes() const {
        std::vector<u8> b(192, 0);
        b[0] = type;
        b[1] = is_new;
        b[2] = enabled;
        put(b, 0x04, mix);
        put(b, 0x18, order);
        std::vector<u8> p = reverb.bytes();
        memcpy(b.data() + 0x20, p.data(), 64);
        return b;
    }
};

struct Block {
    u32 rev = 0x38564552;  // "REV8"
    u32 behaviour = 0x20;
    std::vector<u32> pools;
    std::vector<Channel> channels;
    std::vector<Voice> voices;
    std::vector<Effect> effects;
    std::vector<u8> splitter;  // raw bytes between effects and mixes
    std::vector<Mix> mixes;
    bool changed_mixes = false;
    std::vector<Sink> sinks;
    u32 perf = 0;

    // The order of the body is fixed: behaviour, pools, channels, voices, effects, splitter,
    // mixes, sinks, performance. Every size is summed as its records are added, so the header
    // matches the body. A mono_block comes to 64 + 32 + 112 + 368 + 2352 + 320 = 3248 bytes.
    std::vector<u8> build() const {
        std::vector<u8> body;
        auto add = [&](const std::vector<u8>& v) { body.insert(body.end(), v.begin(), v.end()); };
        body.resize(behaviour, 0);
        u32 pool_size = 0, chan_size = 0, voice_size = 0, effect_size = 0, mix_size = 0, sink_size = 0;
        for (u32 st : pools) {
            std::vector<u8> p(32, 0);
            put(p, 0x10, st);
            add(p);
            pool_size += 32;
        }
        for (auto& c : channels) add(c.bytes()), chan_size += 112;
        for (auto& v : voices) add(v.bytes()), voice_size += 368;
        for (auto& e : effects) add(e.bytes()), effect_size += 192;
        // Splitter bytes have no size field of their own in the header; they count only in the
        // total at 0x3C.
        add(splitter);
        // The changed-mix form begins with a 32-byte header holding a marker and the number of
        // mixes, and that header counts towards the mix section's size.
        if (changed_mixes) {
            std::vector<u8> h(32, 0);
            put(h, 0, (u32)0xCAFEBABE);
            put(h, 4, (u32)mixes.size());
            add(h);
            mix_size += 32;
        }
        for (auto& m : mixes) add(m.bytes()), mix_size += 2352;
        for (auto& s : sinks) add(s.bytes()), sink_size += 320;
        body.resize(body.size() + perf, 0);
        std::vector<u8> b(64 + body.size(), 0);
        // An empty vector may give a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!body.empty()) memcpy(b.data() + 64, body.data(), body.size());
        put(b, 0x00, rev);
        put(b, 0x04, behaviour);
        put(b, 0x08, pool_size);
        // The header lists the voice size before the channel size, although channels come first in
        // the body.
        put(b, 0x0C, voice_size);
        put(b, 0x10, chan_size);
        put(b, 0x14, effect_size);
        put(b, 0x18, mix_size);
        put(b, 0x1C, sink_size);
        put(b, 0x20, perf);
        put(b, 0x3C, (u32)(64 + body.size()));
        return b;
    }
};

// The default frame is 240 samples at 48 kHz, which lasts 5 ms.
struct Params {
    u32 rate = 48000, samples = 240, mix_buffers = 24, submixes = 0, voices = 8, sinks = 1, effects = 0,
        perf = 0, splitters = 0, rev = 0x38564552;
    std::vector<u8> bytes() const {
        std::vector<u8> b(52, 0);
        put(b, 0, rate);
        put(b, 4, samples);
        put(b, 8, mix_buffers);
        put(b, 12, submixes);
        put(b, 16, voices);
        put(b, 20, sinks);
        put(b, 24, effects);
        put(b, 28, perf);
        put(b, 36, splitters);
        put(b, 48, rev);
        return b;
    }
};

// A renderer without thread, stream or event: frames are rendered by the test.
struct TestRenderer {
    AudioRenderer* r = nullptr;
    std::vector<u8> reply;
    explicit TestRenderer(const Params& p = Params()) {
        char err[128];
        std::vector<u8> b = p.bytes();
        r = audren_create(b.data(), b.size(), err, sizeof err);
        r->out_channels = 2;
        r->state = 0;
    }
    ~TestRenderer() { audren_free(r); }
    u32 update(const Block& b, size_t reply_size = 0x10000) {
        std::vector<u8> in = b.build();
        // The filler makes bytes that the parser left untouched stand out from zeros it wrote.
        reply.assign(reply_size, 0xEE);
        return request_update(r, in.data(), in.size(), reply.data(), reply.size());
    }
    // One frame of interleaved output.
    std::vector<float> frame(int channels = 2) {
        std::vector<float> out((size_t)r->samples * channels);
        // The lock covers both the rendering and the frame count, so they change together.
        pthread_mutex_lock(&r->lock);
        render_frame(r, out.data(), channels);
        r->frames++;
        pthread_mutex_unlock(&r->lock);
        return out;
    }
    u64 played(int voice_reply_index, u32 pools = 0) const {
        u64 v;
        // The reply has a 64-byte header, then 16 bytes per pool and 16 per voice. Voice 2 behind
        // one pool starts at 64 + 16 + 32 = 112, with its played count there and its consumed
        // count at 120. The pools argument must match the pool entries in the reply, or another
        // record is read.
        memcpy(&v, reply.data() + 64 + 16 * pools + 16 * voice_reply_index, 8);
        return v;
    }
    u32 consumed(int voice_reply_index, u32 pools = 0) const {
        u32 v;
        memcpy(&v, reply.data() + 64 + 16 * pools + 16 * voice_reply_index + 8, 4);
        return v;
    }
};

// Mix 0 with one buffer fed by channel resource 0 at volume 1, a stereo sink on buffer 0.
inline Block mono_block(const Voice& v) {
    // The records connect through their defaults: the voice's first channel id and its mix are
    // both 0, as are the ids of the channel and the mix made here. A voice that changes either no
    // longer reaches this sink.
    Block b;
    Channel c;
    c.vol[0] = 1;
    b.channels.push_back(c);
    b.voices.push_back(v);
    Mix m;
    m.bufs = 1;
    b.mixes.push_back(m);
    b.sinks.push_back(Sink());
    return b;
}

}  // namespace aub
