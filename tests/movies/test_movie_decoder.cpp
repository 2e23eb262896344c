// The movie decoder as the game drives it: input and output buffers through the slots, the queue
// and the frames waiting for an output, the game's events, and the faults of bad input.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "guest/code/loader.h"
#include "gpu/textures/tex.h"
#include "plat/log.h"
#include "core/settings.h"
#include "tests/movies/movie_test_util.h"

using namespace movie_test;

// The test program stands in for the game's module: its event functions.
u64 loader_find_symbol(const char* name) {
    // Returns the stub address of the counting functions, so the decoder's events reach g_events.
    // Other names get 0.
    if (strcmp(name, "_ZN2nn2os11SignalEventEPNS0_9EventTypeE") == 0) return hle_register("test SignalEvent", signal_event);
    if (strcmp(name, "_ZN2nn2os10ClearEventEPNS0_9EventTypeE") == 0) return hle_register("test ClearEvent", clear_event);
    return 0;
}

// ... and the texture cache's movie uploads: it keeps what it is handed.
namespace {
struct Upload {
    // Only compared as an address, never read through; the texture test uses a made-up one.
    NvnTexture* tex;
    bool nv12;
    std::vector<uint8_t> px;
    u32 width, height, pitch, chroma;
};
std::vector<Upload> g_uploads;
// The answer given to an NV12 upload. False makes the movie code convert the picture and hand over
// RGBA instead.
bool g_take_nv12 = true;
}  // namespace
bool renderer_upload_nv12(NvnTexture* t, const void* frame, u32 width, u32 height, u32 pitch, u32 chroma_offset) {
    const u8* p = static_cast<const u8*>(frame);
    // The chroma plane has half the luma's rows at the same pitch: 1280 * 720 / 2 + 921600 =
    // 1382400 bytes.
    size_t n = (size_t)pitch * height / 2 + chroma_offset;
    // Recorded even when the answer is no, so a refused upload still counts as an entry in
    // g_uploads.
    g_uploads.push_back(Upload{t, true, std::vector<uint8_t>(p, p + n), width, height, pitch, chroma_offset});
    return g_take_nv12;
}
void renderer_upload_rgba(NvnTexture* t, const void* pixels, u32 width, u32 height, u32 pitch) {
    const u8* p = static_cast<const u8*>(pixels);
    g_uploads.push_back(Upload{t, false, std::vector<uint8_t>(p, p + (size_t)pitch * height), width, height, pitch, 0});
}

namespace {

struct MovieDecoderTest : ::testing::Test {
    void SetUp() override {
        zvt::reserve_guest();
        // Makes the clips on first use, and on each call points the romfs folder at them, which
        // the "rom:/" paths depend on.
        clips();
        g_settings.movie_audio = true;
        // The event functions look at the watched decoder's lock, so a pointer left from an
        // earlier test must not survive.
        g_events.watched = nullptr;
    }
    void TearDown() override {
        g_events.watched = nullptr;
        destroy_media_data();
        movie_reset();
    }
};

struct Output {
    // A copy, because the decoder may reuse the output buffer once it is released.
    std::vector<uint8_t> bytes;
    i64 time;
    u32 flags;
};

// One track of a movie decoded through the slots the way the game plays it.
struct Player {
    u64 ex, dec, md;
    int track;
    // Guest words that the slots write their results into. time is shared: drain leaves an
    // output's time there, feed a sample's.
    u64 idx = hle_alloc(8), time = hle_alloc(8), flags = hle_alloc(8), left = hle_alloc(8), trk = hle_alloc(8);
    u64 in = new_buffer(), out = new_buffer();
    std::vector<Output> outputs;
    bool eos_sent = false, eos_seen = false;

    // Selects the track, fetches its format into md and makes the decoder, but neither configures
    // nor starts it, so a test can configure it differently.
    Player(const char* game, int track_index, bool events = true) : track(track_index) {
        ex = new_extractor();
        EXPECT_EQ(vcall(ex, EX_SET_SOURCE, 0, (u64)(uintptr_t)game), 0u);
        vcall(ex, EX_SELECT, (u64)track);
        md = new_media_data();
        EXPECT_EQ(vcall(ex, EX_TRACK_FORMAT, (u64)track, md), 0u);
        dec = new_decoder();
        if (events) register_events(dec);
    }
    bool configure() { return vcall(dec, DEC_CONFIGURE, md) == 0; }
    void start() { vcall(dec, DEC_START); }

    // Takes every queued output, copies its bytes, releases it when asked.
    void drain(bool release = true) {
        // A result other than 0 means that no output is ready now.
        while (vcall(dec, DEC_ACQ_OUT, idx, time, flags, left) == 0) {
            i32 i = *g<i32>(idx);
            vcall(dec, DEC_OUT_BUF, (u64)i, out);
            const MovieBuffer* b = g<MovieBuffer>(out);
            const u8* p = g<u8>(b->data);
            // Bytes, time and flags are taken before the release, after which the slot belongs to
            // the decoder again.
            outputs.push_back(Output{std::vector<uint8_t>(p, p + b->size), *g<i64>(time), (u32)*g<i32>(flags)});
            eos_seen |= (*g<i32>(flags) & DEC_FLAG_EOS) != 0;
            // Without the release the outputs stay held, which is how a test fills up the decoder.
            if (release) vcall(dec, DEC_RELEASE, (u64)i);
        }
    }
    // Feeds the next sample of the track into input buffer i (acquired or not); false at the end.
    bool feed(i32 i) {
        // Passes over samples of other tracks until one of this player's track is current; a
        // failing sample-track call means the file has ended.
        for (;;) {
            if (vcall(ex, EX_SAMPLE_TRACK, trk) != 0) return false;
            if ((int)*g<u64>(trk) == track) break;
            vcall(ex, EX_ADVANCE);
        }
        vcall(dec, DEC_IN_BUF, (u64)i, in);
        // Read and time both refer to the current sample, so the advance comes only after the
        // send.
        EXPECT_EQ(vcall(ex, EX_READ, in), 0u);
        vcall(ex, EX_SAMPLE_TIME, time);
        EXPECT_EQ(vcall(dec, DEC_SEND, (u64)i, 0, g<MovieBuffer>(in)->size, *g<i64>(time), 0), 0u);
        vcall(ex, EX_ADVANCE);
        return true;
    }
    void send_eos(i32 i) {
        // An empty input carrying only the end flag, stamped with whatever time was last written.
        vcall(dec, DEC_SEND, (u64)i, 0, 0, *g<i64>(time), DEC_FLAG_EOS);
        eos_sent = true;
    }
    // The whole track, with back-pressure as the game meets it.
    void play() {
        while (!eos_seen) {
            // Draining first gives the outputs back, so that frames waiting inside the decoder can
            // move up.
            drain();
            // After the end is sent there is nothing more to feed; the loop only drains until the
            // end comes out.
            if (eos_sent) continue;
            if (vcall(dec, DEC_ACQ_IN, idx, 0) != 0) continue;
            if (!feed(*g<i32>(idx))) send_eos(*g<i32>(idx));
        }
    }
};

TEST_F(MovieDecoderTest, PicturesEqualAnIndependentDecodeAtTheirStrides) {
    struct Case {
        const char* rel;
        int stride;
        i64 uv_offset;
    };
    // The chroma offset is the stride times the height rounded up to 16: 562 rows count as 576 and
    // 37 as 48. The widths 1000 and 64 appear with strides 1024 and 256.
    const Case cases[] = {
        {"movie/x.webm", 1280, 921600},
        {"movie/avc.mp4", 1024, 1024 * 576},
        {"movie/odd.webm", 256, 256 * 48},  // an odd height keeps its last chroma row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string game = std::string("rom:/") + c.rel;
        Player p(game.c_str(), 0);
        ASSERT_TRUE(p.configure());
        u64 fmt = new_media_data();
        vcall(p.dec, DEC_FORMAT, fmt);
        EXPECT_EQ(find_str(fmt, "mime"), "video/raw");
        EXPECT_EQ(find_int(fmt, "nv12-y-stride"), c.stride);
        EXPECT_EQ(find_int(fmt, "nv12-y-offset"), 0);
        EXPECT_EQ(find_int(fmt, "nv12-uv-offset"), c.uv_offset);
        p.start();
        p.play();
        std::vector<std::vector<uint8_t>> want = reference_nv12(clips().path(c.rel), c.stride);
        // One more than the pictures: the end of the stream arrives as an empty output of its own.
        ASSERT_EQ(p.outputs.size(), want.size() + 1);
        for (size_t k = 0; k < want.size(); k++) {
            ASSERT_EQ(p.outputs[k].bytes.size(), want[k].size()) << k;
            EXPECT_TRUE(p.outputs[k].bytes == want[k]) << "picture " << k;
            if (k) {
                EXPECT_GT(p.outputs[k].time, p.outputs[k - 1].time);
            }
        }
        EXPECT_EQ(p.outputs.back().flags, DEC_FLAG_EOS);
        EXPECT_TRUE(p.outputs.back().bytes.empty());
        vcall(p.dec, DEC_DESTROY);
    }
}

TEST_F(MovieDecoderTest, SixHeldOutputsQueueInOrderAndThe17thWaitingFrameDrops) {
    Player p("rom:/movie/x.webm", 0);  // 30 pictures
    ASSERT_TRUE(p.configure());
    p.start();
    testing::internal::CaptureStderr();
    // Sends every sample through input 0 without taking an output, so the decoder has to queue,
    // hold and finally drop.
    while (p.feed(0)) {
    }
    p.send_eos(0);
    std::string log = testing::internal::GetCapturedStderr();
    size_t drops = 0;
    for (size_t at = log.find("output queue full, dropping frame"); at != std::string::npos;
         at = log.find("output queue full, dropping frame", at + 1))
        drops++;
    // Of 30 pictures, 6 fill the outputs and 16 wait, so 8 are dropped.
    EXPECT_EQ(drops, 30u - 6 - 16) << log;
    // Held outputs: the six first pictures, in order; the waiting ones follow as outputs come back.
    p.drain(false);
    ASSERT_EQ(p.outputs.size(), 6u);
    while (!p.eos_seen) {
        size_t before = p.outputs.size();
        // Gives back all six outputs, index 0 here and the others in the loop, so waiting frames
        // can take their place.
        vcall(p.dec, DEC_RELEASE, (u64)0);
        for (int i = 1; i < DEC_OUTPUTS; i++) vcall(p.dec, DEC_RELEASE, (u64)i);
        p.drain(false);
        // Each round has to bring something new; otherwise the loop would never end.
        ASSERT_GT(p.outputs.size(), before);
    }
    // Six held, sixteen waiting and the end marker, which gets through although the queue was
    // full.
    ASSERT_EQ(p.outputs.size(), 6u + 16 + 1);
    // Stops before the last entry, as that is the end marker and not a picture.
    for (size_t k = 1; k + 1 < p.outputs.size(); k++) EXPECT_GT(p.outputs[k].time, p.outputs[k - 1].time) << k;
    EXPECT_EQ(p.outputs.back().flags, DEC_FLAG_EOS);
}

TEST_F(MovieDecoderTest, EndOfStreamOnAnIdleDecoder) {
    Player p("rom:/movie/x.webm", 0);
    ASSERT_TRUE(p.configure());
    p.start();
    // With no picture ever sent, the end still has to come out, empty and with the time it was
    // given.
    vcall(p.dec, DEC_SEND, 0, 0, 0, 777, DEC_FLAG_EOS);
    p.drain();
    ASSERT_EQ(p.outputs.size(), 1u);
    EXPECT_EQ(p.outputs[0].flags, DEC_FLAG_EOS);
    EXPECT_EQ(p.outputs[0].time, 777);
    EXPECT_TRUE(p.outputs[0].bytes.empty());
}

TEST_F(MovieDecoderTest, SurroundSoundComesInTheConsolesChannelOrder) {
    Player p("rom:/movie/surround.webm", 0);
    ASSERT_TRUE(p.configure());
    u64 fmt = new_media_data();
    vcall(p.dec, DEC_FORMAT, fmt);
    EXPECT_EQ(find_str(fmt, "mime"), "audio/raw");
    EXPECT_EQ(find_int(fmt, "channel-count"), 6);
    EXPECT_EQ(find_int(fmt, "sample-rate"), 48000);
    p.start();
    p.play();
    std::vector<double> ch[6];
    for (const Output& o : p.outputs) {
        const auto* s = reinterpret_cast<const i16*>(o.bytes.data());
        // The sound is interleaved 16-bit, six samples to a step. The empty end output adds
        // nothing.
        for (size_t i = 0; i + 6 <= o.bytes.size() / 2; i += 6)
            for (int j = 0; j < 6; j++) ch[j].push_back(s[i + j]);
    }
    // Worked through tone_hz: console channel 1 must carry 900 Hz, channel 2 600 Hz and channel 5
    // the 100 Hz of the low-frequency channel.
    const int from[6] = {0, 2, 1, 4, 5, 3};  // the decoder's channel each console channel is
    for (int j = 0; j < 6; j++) {
        ASSERT_GT(ch[j].size(), 4800u);
        // Leaves out the first 50 ms and the last 25 ms, where the codec's start and end could
        // blur the count. The size check above keeps both iterators in range.
        std::vector<double> mid(ch[j].begin() + 2400, ch[j].end() - 1200);
        // 30 Hz allows for crossings lost or added by the coding and is far below the 200 Hz
        // between the closest tones.
        EXPECT_NEAR(frequency(mid, 48000), tone_hz(from[j]), 30.0) << "channel " << j;
    }
}

TEST_F(MovieDecoderTest, TheGamesEventFunctionsRunWithTheDecoderUnlocked) {
    Player p("rom:/movie/x.webm", 0);
    ASSERT_TRUE(p.configure());
    p.start();
    for (int i = 0; i < 10 && p.feed(0); i++) p.drain();
    EXPECT_GT(g_events.signals[0].load(), 0);
    EXPECT_GT(g_events.signals[1].load(), 0);
    // Counted by the event functions themselves: a call made under the decoder's lock would be a
    // deadlock risk if the game's function called back into the decoder.
    EXPECT_EQ(g_events.called_locked.load(), 0);
    vcall(p.dec, DEC_STOP);
    // The count was zeroed at registration, so this is one clear for each of the four events.
    EXPECT_EQ(g_events.clears.load(), 4);
    EXPECT_EQ(g_events.called_locked.load(), 0);
    // A stopped decoder still decodes, but signals nothing.
    int before = g_events.signals[0] + g_events.signals[1];
    size_t outputs = p.outputs.size();
    for (int i = 0; i < 10 && p.feed(0); i++) p.drain();
    EXPECT_GT(p.outputs.size(), outputs);
    EXPECT_EQ(g_events.signals[0] + g_events.signals[1], before);
    vcall(p.dec, DEC_DESTROY);
}

TEST_F(MovieDecoderTest, SendInputOutsideItsBufferIsRefused) {
    Player p("rom:/movie/x.webm", 0);
    ASSERT_TRUE(p.configure());
    p.start();
    struct Case {
        u64 offset;
        i64 count;
    };
    // In turn: 8 bytes past the end, a start beyond the end, a sum that wraps, and one byte too
    // many from the start. In the third, 2^64 - 4 plus 16 wraps to 12, which a check of the plain
    // sum would let through.
    const Case cases[] = {{DEC_VIDEO_INPUT - 8, 16}, {DEC_VIDEO_INPUT + 1, 1}, {~0ull - 3, 16}, {0, (i64)DEC_VIDEO_INPUT + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vcall(p.dec, DEC_SEND, 1, c.offset, (u64)c.count, 0, 0), 1u);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("outside the 4194304-byte buffer"), std::string::npos) << log;
    }
    // A sample that fits is taken.
    EXPECT_TRUE(p.feed(1));
}

TEST_F(MovieDecoderTest, AFrameOfAnotherSizeThanConfiguredIsDropped) {
    Player p("rom:/movie/x.webm", 0);
    // The game configures a smaller picture than the stream holds.
    AVCodecParameters* small = avcodec_parameters_alloc();
    // Copies the stream's real parameters, so the codec still fits and only the size is wrong.
    avcodec_parameters_copy(small, movie_media_of(p.md)->codecpar);
    small->width = 320;
    small->height = 180;
    u64 md = new_media_data();
    movie_media_of(md)->codecpar = small;
    // Configured from the altered data instead of through p.configure, which would use the track's
    // own format.
    ASSERT_EQ(vcall(p.dec, DEC_CONFIGURE, md), 0u);
    p.start();
    testing::internal::CaptureStderr();
    p.play();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[movie] dropping a 1280x720 frame of a 320x180 decoder"), std::string::npos) << log;
    // All 30 pictures are dropped, yet the end of the stream still comes through, so play does
    // finish.
    ASSERT_EQ(p.outputs.size(), 1u) << "only the end of the stream";
    EXPECT_EQ(p.outputs[0].flags, DEC_FLAG_EOS);
    vcall(p.dec, DEC_DESTROY);
    // The test allocated these parameters, and frees them only after the decoder is destroyed.
    avcodec_parameters_free(&small);
}

TEST_F(MovieDecoderTest, PicturesGoToTheGamesTextureAsNv12OrConvertedToRgba) {
    Player p("rom:/movie/x.webm", 0);
    ASSERT_TRUE(p.configure());
    p.start();
    std::vector<std::vector<uint8_t>> want = reference_nv12(clips().path("movie/x.webm"), 1280);
    u64 word = hle_alloc(8), tex_buf = new_buffer();
    // The guest word holds the texture's address, and the buffer wraps that word instead of memory
    // for pixels.
    const u64 texture = 0x7000ABC000;
    *g<u64>(word) = texture;
    g_uploads.clear();
    for (int k = 0; k < 2; k++) {
        // Round 0 accepts NV12, round 1 refuses it.
        g_take_nv12 = k == 0;
        while (vcall(p.dec, DEC_ACQ_OUT, p.idx, p.time, p.flags, p.left) != 0) ASSERT_TRUE(p.feed(0));
        // Built anew over the 8-byte word each round, so asking for the output sends the picture
        // to the texture.
        call_row("_ZN5movie6BufferC1EPvm", tex_buf, word, 8);
        EXPECT_EQ(vcall(p.dec, DEC_OUT_BUF, (u64)*g<i32>(p.idx), tex_buf), 0u);
        vcall(p.dec, DEC_RELEASE, (u64)*g<i32>(p.idx));
    }
    // The first picture as NV12; the second refused as NV12, so converted here.
    ASSERT_EQ(g_uploads.size(), 3u);
    const Upload& a = g_uploads[0];
    EXPECT_EQ(a.tex, reinterpret_cast<NvnTexture*>(texture));
    EXPECT_TRUE(a.nv12);
    EXPECT_EQ(a.width, 1280u);
    EXPECT_EQ(a.height, 720u);
    EXPECT_EQ(a.pitch, 1280u);
    EXPECT_EQ(a.chroma, 921600u);
    EXPECT_TRUE(a.px == want[0]);
    ASSERT_TRUE(g_uploads[1].nv12);
    const Upload& b = g_uploads[2];
    ASSERT_FALSE(b.nv12);
    EXPECT_EQ(b.pitch, 1280u * 4);
    std::vector<uint8_t> rgba((size_t)1280 * 720 * 4);
    // The same conversion done directly, with bilinear scaling flags and equal sizes. The result
    // has to match byte for byte, so changing the player's flags or source format breaks this
    // test.
    SwsContext* sws = sws_getContext(1280, 720, AV_PIX_FMT_NV12, 1280, 720, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    // The second picture, with its chroma after 1280 * 720 luma bytes.
    const uint8_t* src[4] = {want[1].data(), want[1].data() + 921600};
    const int src_lines[4] = {1280, 1280};
    uint8_t* dst[4] = {rgba.data()};
    const int dst_lines[4] = {1280 * 4};
    sws_scale(sws, src, src_lines, 0, 720, dst, dst_lines);
    sws_freeContext(sws);
    EXPECT_TRUE(b.px == rgba);
    // The flag is global, so it is set back for the tests that follow.
    g_take_nv12 = true;
}

TEST_F(MovieDecoderTest, DestroyedDecodersLendTheirBuffersToTheNext) {
    Player a("rom:/movie/x.webm", 0);
    ASSERT_TRUE(a.configure());
    u64 first = decoder_record(a.dec)->out_buf[0];
    vcall(a.dec, DEC_DESTROY);
    Player b("rom:/movie/x.webm", 0);
    ASSERT_TRUE(b.configure());
    // A set, because the buffer may return under any of the output indices.
    std::set<u64> outs(decoder_record(b.dec)->out_buf, decoder_record(b.dec)->out_buf + DEC_OUTPUTS);
    EXPECT_TRUE(outs.count(first));
}

TEST_F(MovieDecoderTest, FirstConstructionsAtOnceBuildOneTable) {
    for (int round = 0; round < 20; round++) {
        // Resets before each round, so that the race to construct first is run again.
        movie_reset();
        constexpr int N = 8;
        u64 objs[N];
        for (u64& o : objs) o = hle_alloc(16);
        std::barrier sync(N);
        std::vector<std::thread> ts;
        for (int i = 0; i < N; i++)
            ts.emplace_back([&, i] {
                // Holds every thread until all eight are ready, so that the constructors overlap
                // as much as possible.
                sync.arrive_and_wait();
                if (i % 2) call_row("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", objs[i]);
                else call_row("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", objs[i]);
            });
        for (auto& t : ts) t.join();
        // Even objects are decoders and odd ones extractors, so each is compared with the first of
        // its own kind.
        for (int i = 2; i < N; i++) EXPECT_EQ(*g<u64>(objs[i]), *g<u64>(objs[i % 2])) << "round " << round;
        // Every word is the stub of its slot's name.
        const u64* vt = g<u64>(*g<u64>(objs[1]));
        // Registering the same name again returns the stub already made, which lets the test look
        // up the expected address.
        EXPECT_EQ(vt[15], hle_register("<Extractor slot 15>", nullptr));
        EXPECT_STREQ(hle_name_at(vt[40]), "<Extractor slot 40>");
        for (u64 o : objs) vcall(o, 0);
    }
}

TEST_F(MovieDecoderTest, StubsRegisteredFromSeveralThreadsAtOnceAgree) {
    constexpr int N = 8, NAMES = 64;
    u64 got[N][NAMES];
    std::barrier sync(N);
    std::vector<std::thread> ts;
    for (int t = 0; t < N; t++)
        ts.emplace_back([&, t] {
            sync.arrive_and_wait();
            for (int i = 0; i < NAMES; i++) {
                char name[48];
                // Each thread registers the same 64 names but starts 7 further on, so thread 1
                // begins at 7 and wraps round to 6. This mixes new names with ones another thread
                // is just adding.
                snprintf(name, sizeof name, "<Concurrent slot %d>", (i + 7 * t) % NAMES);
                // Stored by the name's number and not by the order of registering, so a column
                // holds one name's address from all threads.
                got[t][(i + 7 * t) % NAMES] = hle_register(name, nullptr);
            }
        });
    for (auto& t : ts) t.join();
    std::set<u64> distinct;
    for (int i = 0; i < NAMES; i++) {
        distinct.insert(got[0][i]);
        for (int t = 1; t < N; t++) EXPECT_EQ(got[t][i], got[0][i]);
    }
    // Agreement alone would also hold if all names shared one stub, so the addresses have to
    // differ between names.
    EXPECT_EQ(distinct.size(), (size_t)NAMES);
}

}  // namespace
