// The renderer's tone through SDL's disk driver: the file SDL writes holds the same tone.
#include <SDL3/SDL.h>

#include "tests/media/audio_sdl_util.h"

using namespace sdlt;

TEST(AudioSdlDisk, DiskDriverWritesTheTone) {
    std::string dir = temp_dir();
    std::string out = dir + "/sdl_disk.raw";
    setenv("SDL_AUDIO_DRIVER", "disk", 1);
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", out.c_str(), 1);
    setenv("SDL_AUDIO_DISK_TIMESCALE", "0.2", 1);
    g_settings.volume = 1.0f;
    g_settings.audio_output = 0;
    AudioRenderer* r = play_renderer_tone(300);
    ASSERT_NE(r, nullptr);
    SDL_AudioSpec device_format{};
    int frames = 0;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(r->stream), &device_format, &frames));
    audio_reset();
    std::vector<u8> raw = read_all(out);
    ASSERT_GT(raw.size(), 0u);
    std::vector<float> left;
    int ch = device_format.channels;
    if (device_format.format == SDL_AUDIO_F32) {
        const float* s = (const float*)raw.data();
        for (size_t i = 0; i < raw.size() / (4 * ch); i++) left.push_back(s[i * ch]);
    } else {
        ASSERT_EQ(device_format.format, SDL_AUDIO_S16);
        const i16* s = (const i16*)raw.data();
        for (size_t i = 0; i < raw.size() / (2 * ch); i++) left.push_back(s[i * ch] / 32768.0f);
    }
    // Skip the silence before the renderer was started and the device's first period.
    size_t first = 0;
    while (first < left.size() && left[first] == 0) first++;
    left.erase(left.begin(), left.begin() + std::min(left.size(), first + 2048));
    ASSERT_EQ(device_format.freq, 48000);
    expect_tone(left, TONE_AMP * TONE_VOLUME / 32768.0f);
    std::filesystem::remove_all(dir);
}
