// The sample game booted by the real program on SDL's dummy audio driver: it opens a renderer
// through "sm:", plays a 440 Hz voice at half volume and an output buffer train; the renderer's
// WAV dump holds the tone at that level and the buffers come back in order.
#include <gtest/gtest.h>

#include "tests/media/audio_sdl_util.h"
#include "tests/boot/boot_test_util.h"

using namespace boot_test;

TEST(AudioBoot, SampleGamePlaysAToneAndABufferTrain) {
    TempDir dir;
    std::string wav = dir.path + "/out.wav";
    Outcome r = run({game_dir("sample_game")},
                    {"SDL_AUDIO_DRIVER=dummy", "SDL_AUDIO_DUMMY_TIMESCALE=0.5", "YQVUZURA_AUDIO_WAV=" + wav});
    ASSERT_TRUE(r.exited(0)) << r.output;
    std::vector<std::string> ren = lines_with(r.output, "[guest] sample: audren waits ");
    ASSERT_EQ(ren.size(), 1u) << r.output;
    unsigned waits = 0, frames = 0, result = 1;
    ASSERT_EQ(sscanf(ren[0].c_str(), "[guest] sample: audren waits %u frames %u update %x", &waits, &frames, &result), 3);
    EXPECT_EQ(waits, 60u) << "every update was answered by the renderer's event";
    EXPECT_GE(frames, waits) << "the event is signalled once per rendered frame";
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(count(r.output, "[guest] sample: audout 48000 Hz 2 ch released a0 a1 a2 a3\n"), 1) << r.output;

    std::vector<u8> bytes = sdlt::read_all(wav);
    ASSERT_GT(bytes.size(), 44u + 8 * 4800);
    EXPECT_EQ(bytes[22], 2) << "stereo";
    const float* s = (const float*)(bytes.data() + 44);
    size_t n = (bytes.size() - 44) / 8;
    EXPECT_GE(n, (size_t)waits * 240) << "at least a frame of samples per event";
    size_t first = 0;
    while (first < n && s[2 * first] == 0) first++;
    std::vector<float> left;
    for (size_t i = first + 480; i < n; i++) left.push_back(s[2 * i]);
    sdlt::expect_tone(left, 16000 * 0.5f / 32768.0f);
}
