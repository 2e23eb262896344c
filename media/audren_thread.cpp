// A renderer's own thread: paced by its SDL stream's fill level (or by the clock), it renders a
// frame, hands it to the stream, the recorder and the WAV dump, and signals the game's event.
#include <SDL3/SDL.h>

#include <cstring>

#include "media/audio.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/settings.h"

// Produces the sound of one renderer, frame after frame, until its stop flag is set. renderer_tick
// waits until the stream's queue is low enough, or for the clock when no stream is open, then
// mixes under the renderer's lock and delivers the result outside it. The same loop notices a
// changed channel setting and reopens the stream. While the game has the renderer stopped, frames
// of silence keep the pace and the event going.
#define LOG_AREA "[audren] "

namespace {

constexpr u32 DEFAULT_DEVICE_RATE = 48000;
constexpr int WAV_HEADER = 44;
constexpr u64 MS = 1000000;
constexpr u64 NS = 1000000000;
// The output frame (4096 x 6 floats, about 100 KB) lives on the thread's stack. glibc carves the
// static TLS out of the same size, and a sanitizer's TLS is close to a megabyte: hence the margin.
constexpr size_t RENDER_STACK = 4u << 20;

bool stopping(const AudioRenderer* r) { return __atomic_load_n(&r->stop, __ATOMIC_ACQUIRE) != 0; }

int wanted_channels() { return g_settings.audio_output == 1 ? 6 : 2; }

// Naps 1 ms at a time until less than target bytes are queued; the stop flag goes along so that
// stopping does not wait for the queue to drain.
void pace_stream(AudioRenderer* r, u32 target) {
    while (!stopping(r) && SDL_GetAudioStreamQueued(r->stream) >= (int)target) audio_nap(MS, &r->stop);
}

// Without a stream the frames follow the clock: false when the thread should wait first.
bool pace_clock(AudioRenderer* r, AudioClock* clock) {
    u64 wait = audio_clock_wait(clock, plat_now_ns());
    if (wait) audio_nap(wait, &r->stop);
    return !wait;
}

void write_wav(AudioRenderer* r, const float* out, size_t bytes) {
    if (!r->wav || r->out_channels != r->wav_channels) return;
    fwrite(out, 1, bytes, r->wav);
    r->wav_bytes += bytes;
    // Every 256th frame the header is rewritten with the size so far, so a run that ends abruptly
    // still leaves a header close to the data; the position is then put back to the end.
    if ((r->frames & 0xFF) != 0) return;
    u8 h[WAV_HEADER];
    audio_wav_header(h, r->wav_channels, r->wav_bytes);
    long at = ftell(r->wav);
    fseek(r->wav, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, r->wav);
    fseek(r->wav, at, SEEK_SET);
    fflush(r->wav);
}

void reopen_stream(AudioRenderer* r) {
    pthread_mutex_lock(&g_track_lock);
    if (r->stream) SDL_DestroyAudioStream(r->stream);
    // renderer_open_stream has returns that do not assign the stream, so the destroyed one must
    // not stay behind in the field.
    r->stream = nullptr;
    renderer_open_stream(r);
    pthread_mutex_unlock(&g_track_lock);
}

}  // namespace

void apply_gain(SDL_AudioStream* s) {
    float want = g_settings.volume * audio_env_gain();
    if (SDL_GetAudioStreamGain(s) != want) SDL_SetAudioStreamGain(s, want);
}

void renderer_open_stream(AudioRenderer* r) {
    // Set even when audio is disabled or the opening fails, since rendering and recording go on
    // without a stream.
    r->out_channels = wanted_channels();
    if (audio_disabled()) return;
    char err[256];
    if (!audio_sdl_init(err, sizeof err)) {
        RT_LOG_CAPPED(4, LOG_AREA "SDL audio init failed: %s\n", err);
        audio_sdl_release_thread();
        return;
    }
    SDL_AudioSpec format{SDL_AUDIO_F32LE, r->out_channels, (int)r->sample_rate};
    r->stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    if (!r->stream) {
        RT_LOG_CAPPED(4, LOG_AREA "SDL audio open failed: %s\n", SDL_GetError());
        audio_sdl_release_thread();
        return;
    }
    if (getenv("YQVUZURA_AUDIO_GAIN")) SDL_SetAudioStreamGain(r->stream, audio_env_gain());
    // SDL opens a device stream paused; it is left that way while g_paused is set.
    if (!__atomic_load_n(&g_paused, __ATOMIC_ACQUIRE)) SDL_ResumeAudioStreamDevice(r->stream);
    audio_sdl_release_thread();
}

u32 queue_target(AudioRenderer* r, u32 samples) {
    u32 ch = (u32)r->out_channels;
    // Four frames in bytes, 16 being 4 frames times 4 bytes a float. For 240 stereo samples that
    // is 7680. If renderer and device both run at 48000 Hz and the device period is 1024 frames,
    // one frame plus two periods need (240 + 2048) * 2 * 4 = 18304, and the larger value wins.
    u64 target = (u64)samples * ch * 16;
    if (!r->stream) return (u32)target;
    SDL_AudioSpec dev{};
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(r->stream), &dev, &frames) || frames <= 0) return (u32)target;
    u64 d = dev.freq > 0 ? (u64)dev.freq : DEFAULT_DEVICE_RATE;
    u64 t = ((u64)samples + (u64)frames * 2 * r->sample_rate / d) * ch * 4;
    if (t > target) target = t;
    rt_log(LOG_AREA "device %d Hz, %d ch, %d frames/period; %d ch out, queue target %d samples\n", (int)d,
           dev.channels, frames, (int)ch, (int)(target / (ch * 4)));
    return (u32)target;
}

void* renderer_tick(void* arg) {
    AudioRenderer* r = static_cast<AudioRenderer*>(arg);
    float out[AUDREN_MAX_SAMPLES * AUDREN_MAX_CHANNELS];
    const u32 n = r->samples;
    u32 target = queue_target(r, n);
    AudioClock clock{};
    const u64 frame_ns = (u64)n * NS / r->sample_rate;
    while (!stopping(r)) {
        if (r->out_channels != wanted_channels()) {
            reopen_stream(r);
            target = queue_target(r, n);
        }
        if (r->stream) {
            pace_stream(r, target);
        } else {
            if (!pace_clock(r, &clock)) continue;
            // Books one frame on the clock. With 240 samples at 48000 Hz a frame lasts 5 ms, and
            // since sound may run 2 ms ahead, the wait after the first frame is 3 ms.
            audio_clock_add(&clock, plat_now_ns(), frame_ns);
        }
        if (stopping(r)) break;
        // request_update holds the same lock, so a frame sees an update block either whole or not
        // at all.
        pthread_mutex_lock(&r->lock);
        bool started = __atomic_load_n(&r->state, __ATOMIC_RELAXED) == 0;
        size_t count = (size_t)n * r->out_channels;
        if (started) {
            render_frame(r, out, r->out_channels);
            __atomic_add_fetch(&r->frames, 1, __ATOMIC_RELAXED);  // tests and logs read it unlocked
        } else {
            memset(out, 0, count * sizeof(float));
        }
        pthread_mutex_unlock(&r->lock);
        size_t bytes = count * sizeof(float);
        if (r->stream) {
            apply_gain(r->stream);
            SDL_PutAudioStreamData(r->stream, out, (int)bytes);
        }
        if (started) {
            recorder_audio(0, out, bytes, 1, r->out_channels, r->sample_rate);
            write_wav(r, out, bytes);
        }
        pthread_mutex_lock(&g_klock);
        if (r->event) kernel_signal(r->event);
        pthread_mutex_unlock(&g_klock);
    }
    audio_sdl_release_thread();
    return nullptr;
}

bool renderer_start_thread(AudioRenderer* r) {
    r->thread_started = audio_start_thread(&r->thread, renderer_tick, r, RENDER_STACK);
    return r->thread_started;
}
