// The renderer record: made from the game's open parameters, freed at the reboot teardown.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "media/audio_bytes.h"

namespace {

// audren_create checks the game's parameters and allocates a stopped renderer with its voice, mix,
// effect and scratch arrays; audren_free ends its thread and takes the record apart, also after a
// create that ran out of memory halfway. Rate and samples per frame are refused when out of range,
// while the counts that size arrays are cut to their limits. A WAV recording gets its final header
// when the renderer is freed, as its length is known only then.
constexpr u64 PARAM_SIZE = 52;
constexpr u32 STATE_STOPPED = 1;
constexpr u32 WAV_RATE = 48000;
constexpr int WAV_HEADER = 44;

// Caps a count from the game at the most this runtime serves.
u32 cap(u32 v, u32 most) { return v > most ? most : v; }

}  // namespace

AudioRenderer* audren_create(const u8* params, u64 size, char* err, size_t err_size) {
    u8 p[PARAM_SIZE] = {};
    // Missing bytes stay zero, so a block shorter than 52 bytes reads as if its last fields were
    // 0.
    memcpy(p, params, size < PARAM_SIZE ? size : PARAM_SIZE);
    u32 rate = au_u32(p, 0), samples = au_u32(p, 4);
    if (!rate || rate > AUDIO_MAX_RATE || !samples || samples > AUDREN_MAX_SAMPLES) {
        snprintf(err, err_size, "%u Hz with %u samples per frame (1..%u Hz, 1..%u samples served)", rate, samples,
                 AUDIO_MAX_RATE, AUDREN_MAX_SAMPLES);
        return nullptr;
    }
    AudioRenderer* r = (AudioRenderer*)calloc(1, sizeof *r);
    if (!r) return nullptr;
    r->sample_rate = rate;
    r->samples = samples;
    r->mix_buffers = au_u32(p, 8);
    r->submixes = au_u32(p, 12);
    r->voice_count = cap(au_u32(p, 16), AUDREN_MAX_VOICES);
    r->sink_count = cap(au_u32(p, 20), AUDREN_MAX_SINKS);
    r->effect_count = cap(au_u32(p, 24), AUDREN_MAX_EFFECTS);
    r->perf_frames = au_u32(p, 28);
    r->splitters = au_u32(p, 36);
    r->revision = au_u32(p, 48);
    r->state = STATE_STOPPED;
    // Mix 0 is the final mix and comes on top of the submixes: 3 submixes make 4 mixes.
    r->mix_count = cap(r->submixes, AUDREN_MAX_MIXES - 1) + 1;
    r->effect_slots = r->effect_count ? r->effect_count : 1;
    pthread_mutex_init(&r->lock, nullptr);
    // At least one entry, since calloc of nothing may return null, which the check below takes for
    // out of memory.
    u32 vc = r->voice_count ? r->voice_count : 1;
    r->voices = (RendererVoice*)calloc(vc, sizeof(RendererVoice));
    r->chmix = (ChannelMix*)calloc(vc, sizeof(ChannelMix));
    r->chstate = (VoiceChannelState*)calloc(vc, sizeof(VoiceChannelState));
    r->hf = (double*)calloc(vc, sizeof(double));
    r->mixes = (RendererMix*)calloc(r->mix_count, sizeof(RendererMix));
    r->effects = (RendererEffect*)calloc(r->effect_slots, sizeof(RendererEffect));
    r->decoded = (i16*)calloc(AUDREN_KEPT + (size_t)AUDREN_MAX_RATIO * samples, sizeof(i16));
    r->resampled = (float*)calloc(samples, sizeof(float));
    if (!r->voices || !r->chmix || !r->chstate || !r->hf || !r->mixes || !r->effects || !r->decoded ||
        !r->resampled) {
        snprintf(err, err_size, "out of memory");
        // Works on a half-built record because calloc left the pointers null and the lock is
        // already initialised.
        audren_free(r);
        return nullptr;
    }
    return r;
}

void audio_wav_header(u8 h[44], int channels, u64 data_bytes) {
    auto put32 = [&](int off, u32 v) { memcpy(h + off, &v, 4); };
    auto put16 = [&](int off, u16 v) { memcpy(h + off, &v, 2); };
    memcpy(h, "RIFF", 4);
    // The size leaves out the first 8 bytes of the file, so 44 - 8 = 36 is added to the data. One
    // second of stereo is 2 * 48000 * 4 = 384000 bytes, which gives 384036.
    put32(4, (u32)(data_bytes + 36));
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 3);  // IEEE float
    put16(22, (u16)channels);
    put32(24, WAV_RATE);
    put32(28, (u32)channels * WAV_RATE * 4);
    put16(32, (u16)(channels * 4));
    put16(34, 32);
    memcpy(h + 36, "data", 4);
    put32(40, (u32)data_bytes);
}

void audren_free(AudioRenderer* r) {
    if (!r) return;
    // The thread has to see the flag and be joined before anything it uses is freed.
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    if (r->thread_started) pthread_join(r->thread, nullptr);
    if (r->stream) SDL_DestroyAudioStream(r->stream);
    if (r->wav) {
        u8 h[WAV_HEADER];
        audio_wav_header(h, r->wav_channels, r->wav_bytes);
        fseek(r->wav, 0, SEEK_SET);
        fwrite(h, 1, sizeof h, r->wav);
        fclose(r->wav);
    }
    // Mix buffers and delay lines hang from these arrays, so they go before the arrays do.
    for (u32 m = 0; m < r->mix_count && r->mixes; m++) free(r->mixes[m].buffers);
    for (u32 e = 0; e < r->effect_slots && r->effects; e++) reverb_free(&r->effects[e]);
    free(r->voices);
    free(r->chmix);
    free(r->chstate);
    free(r->hf);
    free(r->mixes);
    free(r->effects);
    free(r->decoded);
    free(r->resampled);
    pthread_mutex_destroy(&r->lock);
    free(r);
}
