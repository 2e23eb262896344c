// "audren:u", "IAudioRenderer", "IAudioDevice", "audout:u" and "IAudioOut" answered through their
// handlers, with the threads paced by the clock (no audio device).
#include <cstdlib>
#include <string>

#include "plat/plat.h"
#include "core/settings.h"
#include <gtest/gtest.h>

#include "tests/media/audio_sdl_util.h"

using namespace aub;
using sdlt::wait_for;

namespace {

constexpr u64 MEM = 0x7330000000ull;

struct Call {
    IpcRequest rq{};
    IpcResponse rs{};
    std::vector<u8> raw;
    explicit Call(u32 cmd, std::vector<u8> r = {}) : raw(std::move(r)) {
        rq.cmd = cmd;
        rq.raw = raw.data();
        rq.raw_size = (u32)raw.size();
    }
    Call& b(u64 addr, u64 size) {
        rq.b[rq.nb++] = {addr, size};
        return *this;
    }
    Call& a(u64 addr, u64 size) {
        rq.a[rq.na++] = {addr, size};
        return *this;
    }
    Call& run(ServiceHandler h, Service* svc = nullptr) {
        h(svc, &rq, &rs);
        return *this;
    }
    Call& on(Service* svc) { return run(svc->handler, svc); }
    u32 u32_at(u32 off) const {
        u32 v;
        memcpy(&v, rs.raw + off, 4);
        return v;
    }
    u64 u64_at(u32 off) const {
        u64 v;
        memcpy(&v, rs.raw + off, 8);
        return v;
    }
};

void no_device() {
    setenv("YQVUZURA_NO_AUDIO", "1", 1);
    reserve_guest();
}

bool signalled(KernelEvent* ev) {
    pthread_mutex_lock(&g_klock);
    bool on = ev->signalled != 0;
    pthread_mutex_unlock(&g_klock);
    return on;
}

Service* open_renderer(const Params& p = Params()) {
    Call c(0, p.bytes());
    c.run(audren_u);
    EXPECT_EQ(c.rs.result, 0u);
    return c.rs.object_count ? c.rs.objects[0] : nullptr;
}

std::vector<u8> out_params(u32 rate, u16 ch) {
    std::vector<u8> v(8, 0);
    memcpy(v.data(), &rate, 4);
    memcpy(v.data() + 4, &ch, 2);
    return v;
}

}  // namespace

TEST(AudioServices, AudrenCommandsAndDevice) {
    no_device();
    Call ws(1);
    ws.run(audren_u);
    EXPECT_EQ(ws.u64_at(0), 0x1000000u);
    EXPECT_EQ(ws.rs.raw_len, 8u);
    Call other(3);
    other.run(audren_u);
    EXPECT_EQ(other.rs.result, 0u);
    EXPECT_EQ(other.rs.raw_len, 0u);

    Call dev(2);
    dev.run(audren_u);
    ASSERT_EQ(dev.rs.object_count, 1);
    Service* d = dev.rs.objects[0];
    char* names = (char*)MEM;
    memset(names, 'x', 300);
    Call list(0);
    list.b(MEM, 256).on(d);
    EXPECT_STREQ(names, "AudioTvOutput");
    EXPECT_EQ(list.u32_at(0), 1u);
    memset(names, 'x', 300);
    Call small(6);
    small.b(MEM, 100).on(d);
    EXPECT_EQ(names[0], 'x') << "a list buffer under 256 bytes is left alone";
    Call active(3);
    active.b(MEM, 5).on(d);
    EXPECT_EQ(std::string(names, 6), "Audiox");
    for (i32 setting : {0, 1}) {
        g_settings.audio_output = setting;
        Call ch(5);
        ch.on(d);
        EXPECT_EQ(ch.u32_at(0), setting ? 6u : 2u);
    }
    g_settings.audio_output = 0;
    Call vol(8);
    vol.on(d);
    float one;
    memcpy(&one, vol.rs.raw, 4);
    EXPECT_EQ(one, 1.0f);
    Call ev(4);
    ev.on(d);
    EXPECT_EQ(ev.rs.copy_count, 1);
}

TEST(AudioServices, RendererRunsStoppedThenStartedAndAnswersUpdates) {
    no_device();
    Service* s = open_renderer();
    ASSERT_NE(s, nullptr);
    AudioRenderer* r = (AudioRenderer*)s->user;
    Call st(3);
    st.on(s);
    EXPECT_EQ(st.u32_at(0), 1u);
    Call rate(0), samples(1), time(9);
    rate.on(s);
    samples.on(s);
    time.on(s);
    EXPECT_EQ(rate.u32_at(0), 48000u);
    EXPECT_EQ(samples.u32_at(0), 240u);
    EXPECT_EQ(time.u32_at(0), 100u);
    Call ev(7);
    ev.on(s);
    ASSERT_EQ(ev.rs.copy_count, 1);
    EXPECT_EQ(ev.rs.copy_handles[0], r->event_r);
    // Stopped: the thread still signals, and the frame count stays.
    ASSERT_TRUE(wait_for([&] { return signalled(r->event); }));
    EXPECT_EQ(__atomic_load_n(&r->frames, __ATOMIC_RELAXED), 0u);
    Call(5).on(s);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&r->frames, __ATOMIC_RELAXED) >= 3; }));

    std::vector<u8> block = mono_block(Voice()).build();
    memcpy((void*)(MEM + 0x1000), block.data(), block.size());
    Call up(4);
    up.a(MEM + 0x1000, block.size()).b(MEM + 0x10000, 0x1000).on(s);
    u32 total;
    memcpy(&total, (void*)(MEM + 0x10000 + 0x3C), 4);
    EXPECT_EQ(total, 64u + 16 * 8 + 32 + 176 + 16);
    u64 frames;
    memcpy(&frames, (void*)(MEM + 0x10000 + total - 16), 8);
    EXPECT_GE(frames, 3u);
    // Without an output buffer the update does nothing.
    Call none(10);
    none.a(MEM + 0x1000, block.size()).on(s);
    EXPECT_EQ(none.rs.result, 0u);
    audio_reset();
    for (AudioRenderer* t : g_rens) EXPECT_EQ(t, nullptr);
}

TEST(AudioServices, NinthRendererIsRefusedAndResetStopsEveryThread) {
    no_device();
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++) ASSERT_NE(open_renderer(), nullptr) << i;
    Call ninth(0, Params().bytes());
    ninth.run(audren_u);
    EXPECT_NE(ninth.rs.result, 0u);
    EXPECT_EQ(ninth.rs.object_count, 0);
    Params bad;
    bad.samples = 5000;
    audio_reset();
    Call refused(0, bad.bytes());
    refused.run(audren_u);
    EXPECT_NE(refused.rs.result, 0u);
    EXPECT_EQ(refused.rs.object_count, 0);
    for (AudioRenderer* t : g_rens) EXPECT_EQ(t, nullptr);
}

TEST(AudioServices, OutputOpenNormalisesRateAndChannels) {
    no_device();
    struct Case {
        u32 rate;
        u16 ch;
        u32 want_rate, want_ch;
    } cases[] = {{0, 0, 48000, 2}, {32000, 4, 32000, 2}, {48000, 6, 48000, 6}, {44100, 1, 44100, 1}};
    for (const Case& c : cases) {
        memset((void*)MEM, 'x', 64);
        Call o(1, out_params(c.rate, c.ch));
        o.b(MEM, 64).run(audout_u);
        ASSERT_EQ(o.rs.object_count, 1);
        EXPECT_EQ(o.u32_at(0), c.want_rate);
        EXPECT_EQ(o.u32_at(4), c.want_ch);
        EXPECT_EQ(o.u32_at(8), 2u);
        EXPECT_EQ(o.u32_at(12), 1u);
        EXPECT_STREQ((const char*)MEM, "DeviceOut");
        Service* s = o.rs.objects[0];
        AudioOut* rec = (AudioOut*)s->user;
        audout_close(s);
        EXPECT_EQ(s->user, nullptr);
        for (AudioOut* t : g_outs) EXPECT_NE(t, rec);
    }
    audio_reset();
}

namespace {

// Appends a buffer of `frames` stereo frames through a 40-byte descriptor.
void append(Service* s, u64 tag, u64 desc, u64 data, u64 bytes) {
    u64 d[5] = {0, data, bytes, bytes, 0};
    memcpy((void*)desc, d, sizeof d);
    std::vector<u8> raw(8);
    memcpy(raw.data(), &tag, 8);
    Call c(3, raw);
    c.a(desc, 40).on(s);
}

u32 queued(Service* s) {
    Call q(9);
    q.on(s);
    return q.u32_at(0);
}

}  // namespace

TEST(AudioServices, OutputBufferTrainComesBackInOrder) {
    no_device();
    Call o(1, out_params(48000, 2));
    o.run(audout_u);
    Service* s = o.rs.objects[0];
    for (u64 i = 0; i < 3; i++) append(s, 0xA0 + i, MEM + 0x100 + 64 * i, MEM + 0x10000, 480 * 4);
    append(s, 0xAF, MEM + 0x400, 0, 0);  // no data: 4096 bytes of time, nothing played
    EXPECT_EQ(queued(s), 4u);
    Call(1).on(s);
    ASSERT_TRUE(wait_for([&] { return queued(s) == 0; }));
    std::vector<u64> tags;
    while (tags.size() < 4) {
        Call rel(5);
        rel.b(MEM + 0x2000, 8).on(s);
        u32 n = rel.u32_at(0);
        ASSERT_EQ(n, 1u) << "an 8-byte buffer takes one tag";
        tags.push_back(*(u64*)(MEM + 0x2000));
    }
    EXPECT_EQ(tags, (std::vector<u64>{0xA0, 0xA1, 0xA2, 0xAF}));
    Call played(10);
    played.on(s);
    EXPECT_EQ(played.u64_at(0), 3 * 480u + 1024u);
    Call empty(5);
    empty.b(MEM + 0x2000, 64).on(s);
    EXPECT_EQ(empty.u32_at(0), 0u);
    AudioOut* rec = (AudioOut*)s->user;
    EXPECT_TRUE(signalled(rec->event));
    audio_reset();
    audout_close(s);  // after the reset: nothing left to do
}

TEST(AudioServices, StoppedOutputKeepsItsQueue) {
    no_device();
    Call o(1, out_params(48000, 2));
    o.run(audout_u);
    Service* s = o.rs.objects[0];
    append(s, 1, MEM + 0x100, MEM + 0x10000, 480 * 4);
    plat_sleep_until_ns(plat_now_ns() + 30'000'000);
    EXPECT_EQ(queued(s), 1u) << "nothing plays before the start";
    for (int i = 0; i < 70; i++) append(s, 100 + i, MEM + 0x100, MEM + 0x10000, 4);
    EXPECT_EQ(queued(s), 64u) << "the queue holds 64";
    audio_reset();
}

// The clock pacing of a renderer or an output without a stream, on a simulated clock: pieces of
// any length follow the clock within a few milliseconds, and every wait is a real sleep of a
// millisecond or more (a piece of one sample at 48 kHz lasts 20.8 us: waiting for each would spin).
TEST(AudioServices, ClockPacingSleepsAMillisecondOrMoreForPiecesOfAnyLength) {
    const u64 pieces_ns[] = {2604, 20833, 5'333'333, 85'333'333, 100'000'000};
    constexpr u64 MS = 1'000'000, RUN = 2'000'000'000, COST = 1'000;
    for (u64 piece : pieces_ns) {
        SCOPED_TRACE(piece);
        AudioClock c{};
        const u64 start = 5'000'000'000;
        u64 now = start, produced = 0, sleeps = 0;
        while (now < start + RUN) {
            u64 w = audio_clock_wait(&c, now);
            if (w) {
                ASSERT_GE(w, MS);
                now += w;
                sleeps++;
                continue;
            }
            ASSERT_LE(produced, now - start + 2 * MS + piece) << "produced ahead of the clock";
            audio_clock_add(&c, now, piece);
            produced += piece;
            now += COST;
        }
        EXPECT_GE(produced + piece + 2 * MS, RUN) << "produced behind the clock";
        EXPECT_LE(sleeps, RUN / MS);
    }
}

TEST(AudioServices, RatesTheOutputCannotTakeAreRefused) {
    no_device();
    struct RateCase {
        u32 rate;
        bool opens;
    } cases[] = {{4'000'000'000u, false}, {384'001, false}, {384'000, true}, {1, true}};
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        Params p;
        p.rate = c.rate;
        Call ren(0, p.bytes());
        ren.run(audren_u);
        EXPECT_EQ(ren.rs.object_count, c.opens ? 1 : 0);
        EXPECT_EQ(ren.rs.result != 0, !c.opens);
        Call out(1, out_params(c.rate, 2));
        out.run(audout_u);
        EXPECT_EQ(out.rs.object_count, c.opens ? 1 : 0);
        EXPECT_EQ(out.rs.result != 0, !c.opens);
        audio_reset();
    }
}
