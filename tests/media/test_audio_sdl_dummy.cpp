// The renderer and an output played through SDL's dummy driver (run fast), read back from the
// renderer's WAV dump and the output's raw dump.
#include "tests/media/audio_sdl_util.h"

using namespace sdlt;

namespace {

void use_dummy_driver(const std::string& dir) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DUMMY_TIMESCALE", "0.2", 1);
    setenv("YQVUZURA_AUDIO_WAV", (dir + "/out.wav").c_str(), 1);
    setenv("YQVUZURA_AUDOUT_WAV", (dir + "/audout.raw").c_str(), 1);
    g_settings.volume = 1.0f;
    g_settings.audio_output = 0;
}

}  // namespace

TEST(AudioSdlDummy, RendererToneReachesTheWavDumpAtItsLevel) {
    std::string dir = temp_dir();
    use_dummy_driver(dir);
    AudioRenderer* r = play_renderer_tone(300);
    ASSERT_NE(r, nullptr);
    audio_reset();
    std::vector<u8> wav = read_all(dir + "/out.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string((const char*)wav.data(), 4), "RIFF");
    EXPECT_EQ(aub::rd32(wav, 4), wav.size() - 8);
    EXPECT_EQ(aub::rd32(wav, 40), wav.size() - 44);
    EXPECT_EQ(aub::rd32(wav, 24), 48000u);
    EXPECT_EQ(wav[20], 3) << "IEEE float";
    EXPECT_EQ(wav[22], 2) << "stereo";
    size_t frames = (wav.size() - 44) / (240 * 2 * 4);
    EXPECT_GE(frames, 300u) << "one 240-sample frame per rendered frame";
    EXPECT_EQ((wav.size() - 44) % (240 * 2 * 4), 0u);
    std::vector<float> left;
    const float* s = (const float*)(wav.data() + 44);
    for (size_t i = 480; i < (wav.size() - 44) / 8; i++) left.push_back(s[2 * i]);
    expect_tone(left, TONE_AMP * TONE_VOLUME / 32768.0f);
    std::filesystem::remove_all(dir);
}

namespace {

void append(Service* s, u64 tag, u64 desc, u64 data, u64 bytes) {
    u64 d[5] = {0, data, bytes, bytes, 0};
    memcpy((void*)desc, d, sizeof d);
    IpcRequest rq{};
    IpcResponse rs{};
    rq.cmd = 3;
    rq.raw = (const u8*)&tag;
    rq.raw_size = 8;
    rq.a[rq.na++] = {desc, 40};
    s->handler(s, &rq, &rs);
}

u32 call_u32(Service* s, u32 cmd, u64 out = 0, u64 out_size = 0) {
    IpcRequest rq{};
    IpcResponse rs{};
    rq.cmd = cmd;
    if (out_size) rq.b[rq.nb++] = {out, out_size};
    s->handler(s, &rq, &rs);
    u32 v;
    memcpy(&v, rs.raw, 4);
    return v;
}

}  // namespace

TEST(AudioSdlDummy, OutputBufferTrainPlaysAndReturnsTagsInOrder) {
    std::string dir = temp_dir();
    use_dummy_driver(dir);
    aub::reserve_guest();
    std::vector<i16> t = tone(2);
    const u64 data = MEM + 0x100000, chunk = 4800 * 4;  // 100 ms of stereo per buffer
    memcpy((void*)data, t.data(), t.size() * 2);
    IpcRequest rq{};
    IpcResponse rs{};
    u8 raw[8] = {0x80, 0xBB, 0, 0, 2, 0, 0, 0};  // 48000 Hz, 2 channels
    rq.cmd = 1;
    rq.raw = raw;
    rq.raw_size = 8;
    audout_u(nullptr, &rq, &rs);
    ASSERT_EQ(rs.object_count, 1);
    Service* s = rs.objects[0];
    EXPECT_NE(((AudioOut*)s->user)->stream, nullptr);
    for (u64 i = 0; i < 8; i++) append(s, 0x100 + i, MEM + 64 * i, data + i * chunk, chunk);
    call_u32(s, 1);  // start
    ASSERT_TRUE(wait_for([&] { return call_u32(s, 9) == 0; }));
    u64* tags = (u64*)(MEM + 0x1000);
    ASSERT_EQ(call_u32(s, 5, MEM + 0x1000, 64 * 8), 8u);
    for (u64 i = 0; i < 8; i++) EXPECT_EQ(tags[i], 0x100 + i);
    audout_close(s);
    std::vector<u8> dump = read_all(dir + "/audout.raw");
    ASSERT_EQ(dump.size(), 8 * chunk);
    EXPECT_EQ(memcmp(dump.data(), (const void*)data, dump.size()), 0);
    audio_reset();
    std::filesystem::remove_all(dir);
}

TEST(AudioSdlDummy, BackgroundPausesStreamsOpenedLater) {
    std::string dir = temp_dir();
    use_dummy_driver(dir);
    audio_set_background(true);
    IpcRequest rq{};
    IpcResponse rs{};
    u8 raw[8] = {0x80, 0xBB, 0, 0, 2, 0, 0, 0};
    rq.cmd = 1;
    rq.raw = raw;
    rq.raw_size = 8;
    audout_u(nullptr, &rq, &rs);
    ASSERT_EQ(rs.object_count, 1);
    AudioOut* o = (AudioOut*)rs.objects[0]->user;
    ASSERT_NE(o->stream, nullptr);
    EXPECT_TRUE(SDL_AudioStreamDevicePaused(o->stream));
    audio_set_background(false);
    EXPECT_FALSE(SDL_AudioStreamDevicePaused(o->stream));
    audio_reset();
    std::filesystem::remove_all(dir);
}

TEST(AudioSdlDummy, OutputSettingChangeReopensTheStreamWithSixChannels) {
    std::string dir = temp_dir();
    use_dummy_driver(dir);
    AudioRenderer* r = play_renderer_tone(10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->out_channels, 2);
    g_settings.audio_output = 1;
    u64 at = __atomic_load_n(&r->frames, __ATOMIC_RELAXED);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&r->frames, __ATOMIC_RELAXED) >= at + 20; }));
    pthread_mutex_lock(&g_track_lock);
    int channels = r->out_channels;
    SDL_AudioSpec in{};
    bool have = r->stream && SDL_GetAudioStreamFormat(r->stream, &in, nullptr);
    pthread_mutex_unlock(&g_track_lock);
    EXPECT_EQ(channels, 6);
    ASSERT_TRUE(have);
    EXPECT_EQ(in.channels, 6);
    g_settings.audio_output = 0;
    audio_reset();
    // The dump keeps the stereo it started with: six-channel frames are not appended to it.
    std::vector<u8> wav = read_all(dir + "/out.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav[22], 2);
    EXPECT_EQ((wav.size() - 44) % (240 * 2 * 4), 0u);
    std::filesystem::remove_all(dir);
}

// A buffer far larger than the device's period (256 MiB of untouched guest memory, which reads as
// zeros without costing memory) reaches the stream a period at a time.
TEST(AudioSdlDummy, AHugeOutputBufferReachesTheStreamAPeriodAtATime) {
    std::string dir = temp_dir();
    use_dummy_driver(dir);
    unsetenv("YQVUZURA_AUDOUT_WAV");
    aub::reserve_guest();
    const u64 data = MEM + 0x40000000, bytes = 256ull << 20;
    IpcRequest rq{};
    IpcResponse rs{};
    u8 raw[8] = {0x80, 0xBB, 0, 0, 2, 0, 0, 0};
    rq.cmd = 1;
    rq.raw = raw;
    rq.raw_size = 8;
    audout_u(nullptr, &rq, &rs);
    ASSERT_EQ(rs.object_count, 1);
    Service* s = rs.objects[0];
    AudioOut* o = (AudioOut*)s->user;
    ASSERT_NE(o->stream, nullptr);
    SDL_AudioSpec dev{};
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(o->stream), &dev, &frames) || frames <= 0) frames = 1024;
    const u64 period = 2 * (u64)frames * 4;
    append(s, 0x500, MEM + 0x2000, data, bytes);
    call_u32(s, 1);  // start
    ASSERT_TRUE(wait_for([&] { return SDL_GetAudioStreamQueued(o->stream) > 0; }));
    int most = 0;
    for (int i = 0; i < 50; i++) {
        most = std::max(most, SDL_GetAudioStreamQueued(o->stream));
        plat_sleep_until_ns(plat_now_ns() + 1'000'000);
    }
    EXPECT_LE((u64)most, 2 * period) << "the stream never holds more than two periods";
    audout_close(s);
    audio_reset();
    std::filesystem::remove_all(dir);
}
