// The gameplay recorder: its decisions, and recordings made from pictures and sound the test offers
// as the present path and the audio services do, decoded back with FFmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "movies/recorder.h"
#include "movies/recorder_internal.h"
#include "plat/plat.h"
#include "core/settings.h"
#include "tests/movies/movie_fixtures.h"
#include "tests/test_util.h"

// The test program stands in for the window: a small drawable keeps the encoding quick.
void renderer_window_size(int* w, int* h) {
    *w = 320;
    *h = 180;
}

namespace {

constexpr int W = 320, H = 180, BITS = 8;

// Picture k: its index as eight black or white columns.
std::vector<uint8_t> pattern(int k) {
    std::vector<uint8_t> px((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t v = (k >> (x * BITS / W)) & 1 ? 235 : 16;
            uint8_t* p = &px[((size_t)y * W + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return px;
}

int read_pattern(const AVFrame* f) {
    int k = 0;
    for (int b = 0; b < BITS; b++) {
        int x = (2 * b + 1) * f->width / (2 * BITS), sum = 0;
        for (int y = f->height / 4; y < 3 * f->height / 4; y++) sum += f->data[0][y * f->linesize[0] + x];
        if (sum / (f->height / 2) > 128) k |= 1 << b;
    }
    return k;
}

struct Decoded {
    bool opened = false;
    int streams = 0, video_frames = 0;
    std::vector<std::pair<int64_t, int>> pictures;  // frame number, pattern read
    std::vector<double> left;                       // sound, left channel
};

Decoded decode_file(const std::string& path) {
    Decoded d;
    AVFormatContext* fmt = nullptr;
    if (int r = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr); r < 0) {
        char why[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(r, why, sizeof why);
        ADD_FAILURE() << "cannot open " << path << ": " << why;
        return d;
    }
    d.opened = avformat_find_stream_info(fmt, nullptr) >= 0;
    d.streams = (int)fmt->nb_streams;
    AVCodecContext* ctx[4] = {};
    for (unsigned i = 0; i < fmt->nb_streams && i < 4; i++) {
        const AVCodec* c = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        ctx[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(ctx[i], fmt->streams[i]->codecpar);
        avcodec_open2(ctx[i], c, nullptr);
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto take = [&](unsigned s) {
        while (avcodec_receive_frame(ctx[s], f) >= 0) {
            const AVStream* st = fmt->streams[s];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                d.video_frames++;
                int64_t n = av_rescale_q(f->pts, st->time_base, AVRational{1, 60});  // recorded at 60 fps
                d.pictures.emplace_back(n, read_pattern(f));
            } else if (f->format == AV_SAMPLE_FMT_FLTP) {
                const float* l = reinterpret_cast<const float*>(f->data[0]);
                d.left.insert(d.left.end(), l, l + f->nb_samples);
            }
        }
    };
    while (av_read_frame(fmt, p) >= 0) {
        unsigned s = (unsigned)p->stream_index;
        if (s < 4 && avcodec_send_packet(ctx[s], p) >= 0) take(s);
        av_packet_unref(p);
    }
    for (unsigned s = 0; s < fmt->nb_streams && s < 4; s++) {
        avcodec_send_packet(ctx[s], nullptr);
        take(s);
        avcodec_free_context(&ctx[s]);
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return d;
}

struct Recorder : ::testing::Test {
    zvt::TempDir dir{nullptr, "zv_rec_"};
    std::string old_cwd = std::filesystem::current_path();
    void SetUp() override {
        std::filesystem::current_path(dir.path);
        g_settings.record_fps = 0;
        g_settings.record_quality = 0;
        g_settings.record_sound = true;
        unsetenv("YQVUZURA_RECORD_ENCODER");
    }
    void TearDown() override {
        recorder_stop();
        std::filesystem::current_path(old_cwd);
    }
    // Starts a recording and waits until it takes pictures.
    void start() {
        ASSERT_TRUE(recorder_start());
        while (recorder_active() && !recorder_wants_frame()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(recorder_active());
    }
    void offer(int k, u64 t_ns) {
        // The ring is never overrun here: a dropped picture would renumber the ones after it.
        while (recorder_frames_waiting() > REC_SLOTS / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<uint8_t> px = pattern(k);
        recorder_video_frame(px.data(), W, H, W * 4, false, t_ns);
    }
    void tone(double seconds, int64_t* done) {
        std::vector<float> s(2 * 1024);
        for (long n = 0; n < (long)(seconds * 48000); n += 1024) {
            for (int i = 0; i < 1024; i++)
                s[2 * i] = s[2 * i + 1] = 0.5f * (float)std::sin(2 * M_PI * 440.0 * (double)(*done + i) / 48000);
            *done += 1024;
            recorder_audio(0, s.data(), s.size() * sizeof(float), 1, 2, 48000);
        }
    }
};

TEST(RecorderDecisions, SizesRatesNumbersAndSoundTargets) {
    struct SizeCase {
        int w, h, want_w, want_h;
    };
    for (SizeCase c : {SizeCase{1919, 1081, 1918, 1080}, SizeCase{0, 0, 1280, 720}, SizeCase{15, 400, 1280, 720},
                       SizeCase{2560, 1440, 2560, 1440}}) {
        RecorderSize s = recorder_size_for(c.w, c.h);
        EXPECT_EQ(s.width, c.want_w) << c.w;
        EXPECT_EQ(s.height, c.want_h) << c.h;
    }
    struct RateCase {
        int w, h, quality, fps;
        i64 bits;
    };
    for (RateCase c : {RateCase{2560, 1440, 1, 60, 28444444}, RateCase{640, 360, 0, 30, 2000000},
                       RateCase{1920, 1080, 2, 60, 32000000}, RateCase{1920, 1080, 7, 30, 8000000}})
        EXPECT_EQ(recorder_bit_rate(c.w, c.h, c.quality, c.fps), c.bits) << c.w << "x" << c.h << " q" << c.quality;
    const u64 t0 = 1000000000000ull;
    struct NumberCase {
        i64 last;
        u64 capture;
        i64 want;
    };
    for (NumberCase c : {NumberCase{-1, t0, 0}, NumberCase{9, t0 + 100000000, 10},   // early: consecutive
                         NumberCase{9, t0 + 183333334, 10},                          // a frame late: consecutive
                         NumberCase{9, t0 + 200000000, 12},                          // 2 frames late: its place
                         NumberCase{9, t0 + 2000000000, 120}})                       // a 2 s stall leaves a gap
        EXPECT_EQ(recorder_frame_number(c.last, c.capture, t0, 60), c.want) << c.capture - t0;
    // The sound lags the clock by 100 ms: before that nothing is due, never a wrapped count.
    struct TargetCase {
        i64 elapsed_ns, samples;
    };
    for (TargetCase c : {TargetCase{0, -4800}, TargetCase{50000000, -2400}, TargetCase{100000000, 0},
                         TargetCase{1100000000, 48000}})
        EXPECT_EQ(recorder_audio_target(c.elapsed_ns), c.samples) << c.elapsed_ns;
}

TEST(RecorderDecisions, TwoRecordingsInOneSecondNeverShareAFile) {
    zvt::TempDir dir{nullptr, "zv_rec_"};
    std::string old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    std::filesystem::create_directory("recordings");
    char a[512], b[512], c[512];
    ASSERT_TRUE(recorder_pick_file(a, sizeof a, "2026-12-18 09-00-00"));
    ASSERT_TRUE(recorder_pick_file(b, sizeof b, "2026-12-18 09-00-00"));
    ASSERT_TRUE(recorder_pick_file(c, sizeof c, "2026-12-18 09-00-00"));
    EXPECT_STREQ(a, "recordings/ZORV Vuvavu 2026-12-18 09-00-00.mp4");
    EXPECT_STREQ(b, "recordings/ZORV Vuvavu 2026-12-18 09-00-00 (2).mp4");
    EXPECT_STREQ(c, "recordings/ZORV Vuvavu 2026-12-18 09-00-00 (3).mp4");
    char tiny[20];
    EXPECT_FALSE(recorder_pick_file(tiny, sizeof tiny, "2026-12-18 09-00-00"));
    std::filesystem::current_path(old);
}

TEST_F(Recorder, NinetyPicturesAndATonePlayBack) {
    // Captures a 60th of a second apart from before the recording's clock started: each one comes
    // in time, so they are numbered one after the other however fast the test offers them.
    const u64 base = plat_now_ns();
    start();
    // The sound ahead of the clock, so that the encoder never runs dry and fills in silence.
    int64_t done = 0;
    tone(1.5, &done);
    for (int k = 0; k < 90; k++) offer(k, base + (u64)k * 1000000000ull / 60);
    // A stall of two seconds: the next picture keeps its real-time place. (Stamped from now, as the
    // recording's clock started some unknown time after base.)
    offer(90, plat_now_ns() + 2000000000ull);
    recorder_stop();
    Decoded d = decode_file(recorder_last_file());
    EXPECT_EQ(d.streams, 2);
    ASSERT_EQ(d.video_frames, 91);
    for (int k = 0; k < 90; k++) {
        EXPECT_EQ(d.pictures[k].first, k);
        EXPECT_EQ(d.pictures[k].second, k) << "picture " << k;
    }
    EXPECT_GE(d.pictures[90].first, 2 * 60) << "a gap after the stall";
    EXPECT_EQ(d.pictures[90].second, 90);
    // Past a silence the recording may begin with (a slow start), well inside the tone.
    size_t on = 0;
    while (on < d.left.size() && std::fabs(d.left[on]) < 0.2) on++;
    ASSERT_GT(d.left.size(), on + 4800 + 24000);
    std::vector<double> mid(d.left.begin() + (long)on + 4800, d.left.begin() + (long)on + 4800 + 24000);
    EXPECT_NEAR(movie_test::frequency(mid, 48000), 440.0, 10.0);
}

TEST_F(Recorder, StoppingBeforeAnyPictureLeavesAValidFile) {
    testing::internal::CaptureStderr();
    start();
    recorder_stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(0 video frames)"), std::string::npos) << log;
    // A finished MP4 file (its tracks hold no samples, so a reader may list none of them).
    Decoded d = decode_file(recorder_last_file());
    EXPECT_TRUE(d.opened);
    EXPECT_EQ(d.video_frames, 0);
}

TEST_F(Recorder, WithoutSoundTheFileHasOneStream) {
    g_settings.record_sound = false;
    g_settings.record_fps = 1;
    start();
    int asked = 0;
    for (int i = 0; i < 10; i++) asked += recorder_wants_frame();
    EXPECT_EQ(asked, 5) << "at 30 fps every other picture";
    int64_t done = 0;
    tone(0.2, &done);
    for (int k = 0; k < 5; k++) offer(k, plat_now_ns());
    recorder_stop();
    Decoded d = decode_file(recorder_last_file());
    EXPECT_EQ(d.streams, 1);
    EXPECT_EQ(d.video_frames, 5);
}

TEST_F(Recorder, RecordingsInOneSecondGetFilesOfTheirOwn) {
    std::vector<std::string> files;
    for (int i = 0; i < 3; i++) {
        start();
        recorder_stop();
        files.push_back(recorder_last_file());
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_NE(files[1], files[2]);
    EXPECT_NE(files[0], files[2]);
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(Recorder, AFailedSetUpLeavesNoFileAndAllowsTheNextStart) {
    setenv("YQVUZURA_RECORD_ENCODER", "no-such-encoder", 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder_start());
    while (recorder_active()) {
    }
    // Torn down before it counts as idle: a start now cannot meet the failed one's objects.
    EXPECT_TRUE(recorder_encoder_idle());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[rec] couldn't start recording to recordings/ZORV Vuvavu "), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_empty("recordings"));
    unsetenv("YQVUZURA_RECORD_ENCODER");
    start();
    offer(3, plat_now_ns());
    recorder_stop();
    EXPECT_EQ(decode_file(recorder_last_file()).video_frames, 1);
}

TEST_F(Recorder, TheFirstPictureFindsItsSlotsBufferReady) {
    // The presenting thread only copies: the window's picture fits the slot from the start.
    start();
    RecorderSlot* s = recorder_claim_slot();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->pixels, nullptr);
    EXPECT_GE(s->capacity, (u64)W * H * 4);
    s->state.store(SLOT_FREE);
}

TEST_F(Recorder, TeardownWaitsForAPictureBeingCopied) {
    start();
    RecorderSlot* s = recorder_claim_slot();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        recorder_stop();
        stopped = true;
    });
    // However long the copy takes, the slot's buffer is not freed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped.load());
    s->state.store(SLOT_FREE);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // After the recording is off, no slot is handed out.
    EXPECT_EQ(recorder_claim_slot(), nullptr);
}

}  // namespace
