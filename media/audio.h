// The console's audio services: the audio renderer ("audren:u") with its update blocks, its
// mixing thread and reverb, the plain PCM output ("audout:u"), and what they share (the table of
// open objects, the background pause and the reboot teardown). Sound leaves through SDL3 audio
// streams.
//
// Update blocks, wave buffers and output buffers are outside input: every size and position is
// checked against the buffer it names, and sample data outside the guest range plays as silence.
#pragma once
#include <pthread.h>

#include <cmath>
#include <cstdio>

#include "guest/hle/ipc.h"
#include "guest/kernel/kernel.h"
#include "plat/types.h"

struct SDL_AudioStream;

// ---- Limits -------------------------------------------------------------------------------------

constexpr u32 AUDREN_MAX_VOICES = 1024;
constexpr u32 AUDREN_MAX_SAMPLES = 4096;   // samples per frame the output frame holds
// A voice plays its source at most this many times faster than the renderer's rate (a higher or
// invalid ratio plays at 1): a frame of N samples decodes at most this many times N.
constexpr u32 AUDREN_MAX_RATIO = 8;
// The highest sample rate a renderer or an output is opened with: the highest that audio devices
// run at (eight times the console's 48 kHz). Above it the frames would be shorter than the
// output can be paced by, and SDL refuses some such rates outright.
constexpr u32 AUDIO_MAX_RATE = 384000;
constexpr u32 AUDREN_MAX_MIXES = 256;      // submixes + the final mix; beyond is never routed
constexpr u32 AUDREN_MAX_EFFECTS = 256;
constexpr u32 AUDREN_MAX_SINKS = 64;
constexpr u32 AUDREN_MIX_BUFFERS = 24;
constexpr u32 AUDREN_ROUTE_MIXES = 64;     // submix routing looks at mixes below this
constexpr int AUDREN_WAVE_BUFFERS = 4;
constexpr u32 AUDREN_KEPT = 4;  // source samples a channel keeps for the resampler's next frame
constexpr int AUDREN_MAX_CHANNELS = 6;
constexpr int AUDIO_TRACK_SLOTS = 8;
constexpr int AUDOUT_QUEUE = 64;
constexpr u32 AUDREN_WORK_BUFFER_SIZE = 0x1000000;

// A renderer opened with parameters its buffers cannot serve (module 153, the audio module).
constexpr u32 AUDREN_RES_BAD_PARAMS = 153 | (41u << 9);

enum : u8 {
    AUDREN_FMT_PCM16 = 2,
    AUDREN_FMT_FLOAT = 3,
    AUDREN_FMT_ADPCM = 6,
};

enum : u8 {
    VOICE_PLAYING = 0,
    VOICE_STOPPED = 1,
    VOICE_STOP_REQUESTED = 2,
    VOICE_PAUSED = 3,
};

enum : u8 { EFFECT_REVERB = 4 };

// ---- Records ------------------------------------------------------------------------------------

struct WaveBufferSlot {
    u64 data, size, context;
    i32 start, end;
    u32 loop_start, loop_end;
    i32 loop_count;  // negative: forever
    u8 loop, eos;
    u8 taken;        // 0: given by the game, not yet handed to the channel states
};

struct Biquad {
    u8 enabled, just_enabled;
    float b0, b1, b2, a1, a2;
};

struct RendererVoice {
    u8 in_use, reset_pending, play_state, format, channels;
    u32 sample_rate, wave_buffer_count, pending_flush;
    float pitch, volume, prev_volume;
    i32 mix_id, splitter_id;
    i32 channel_ids[AUDREN_MAX_CHANNELS];
    u64 coefs;
    u16 flags;
    Biquad bq[2];
    WaveBufferSlot wb[AUDREN_WAVE_BUFFERS];
};

struct VoiceChannelState {
    u8 valid[AUDREN_WAVE_BUFFERS];
    u32 index, consumed;
    u64 played;
    i32 offset, loop_counter;
    float fraction;
    i16 kept[AUDREN_KEPT];
    i16 ps, hist1, hist2;
    float bq_state[2][2];
};

struct ChannelMix {
    u8 in_use;
    float cur[AUDREN_MIX_BUFFERS];
    float prev[AUDREN_MIX_BUFFERS];
};

struct RendererMix {
    u8 in_use;
    float volume;
    u32 buffer_count;
    i32 dest_mix, dest_splitter;
    float matrix[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];
    float* buffers;  // 24 x samples per frame, made on the first update
};

// A delay line repeats after (length - 1) samples: the write position wraps at the period.
struct DelayLine {
    float* buf;  // max_len + 1 samples
    i32 rate_khz;
    u32 pos, period, length, max_len;
};

struct ReverbState {
    DelayLine pre, fdn[4], ap[4], centre;
    float decay_gain[4], lp_coef[4], lp_state[4];
    float ap_coef;
    u32 early_delay[10];
    float early_gain[10];
    u32 late_tap;
};

constexpr u32 REVERB_PARAM_SIZE = 64;

struct RendererEffect {
    u8 type, enabled, initialised;
    u32 mix_id, order;
    u8 params[REVERB_PARAM_SIZE];   // as last received
    u8 working[REVERB_PARAM_SIZE];  // what the reverb reads
    u8 last_entry[192];             // for the change log
    ReverbState rv;
};

struct AudioRenderer {
    u32 sample_rate, samples, mix_buffers, submixes, voice_count, sink_count, effect_count,
        perf_frames, splitters, revision;
    u64 frames;  // elapsed rendered frames
    u32 event_w, event_r;
    KernelEvent* event;
    u32 state;  // 1 stopped, 0 started
    pthread_mutex_t lock;
    RendererVoice* voices;
    ChannelMix* chmix;
    VoiceChannelState* chstate;
    RendererMix* mixes;
    u32 mix_count;
    u8 sink_in_use, sink_inputs;
    u8 sink_input[6];
    RendererEffect* effects;
    u32 effect_slots;
    double* hf;  // per-voice high-frequency energy (debug switch)
    // The mixer's work buffers, sized from the samples per frame: one channel's decoded source
    // (up to AUDREN_MAX_RATIO x samples, after the kept history) and its resampled frame.
    i16* decoded;
    float* resampled;
    SDL_AudioStream* stream;
    int out_channels;
    FILE* wav;
    u64 wav_bytes;
    int wav_channels;
    pthread_t thread;
    bool thread_started;
    u8 stop;  // atomic
};

struct AudioOut {
    u32 sample_rate, channels, state;
    u64 tags[AUDOUT_QUEUE], sizes[AUDOUT_QUEUE], datas[AUDOUT_QUEUE];
    int queued;
    u64 released[AUDOUT_QUEUE];
    int released_count;
    u32 event_w, event_r;
    KernelEvent* event;
    u64 played;
    pthread_mutex_t lock;
    pthread_t thread;
    bool thread_started;
    u8 stop;  // atomic
    SDL_AudioStream* stream;
    FILE* dump;
};

// ---- Renderer service (audren_service.cpp, audren_update.cpp) --------------------------------------

void audren_u(Service* svc, IpcRequest* rq, IpcResponse* rs);
void audio_renderer(Service* svc, IpcRequest* rq, IpcResponse* rs);
void audio_device(Service* svc, IpcRequest* rq, IpcResponse* rs);

// Builds a renderer from the 52-byte (or longer) parameter block without its thread, stream or
// event: null with a message when the parameters cannot be served. Freed by audren_free.
AudioRenderer* audren_create(const u8* params, u64 size, char* err, size_t err_size);
// Stops the thread, closes the stream and the dump (final header), frees everything. Takes null.
void audren_free(AudioRenderer* r);
// Parses one update block and writes the reply; out is cleared first. The renderer mutex is
// taken inside. Returns the reply's total size as its header states it.
u32 request_update(AudioRenderer* r, const u8* in, u64 in_size, u8* out, u64 out_size);
void update_voice(AudioRenderer* r, i64 index, const u8* entry, u8* reply);

// ---- Mixing (audren_mix.cpp, audren_thread.cpp) ---------------------------------------------------

// Renders one frame (N x out_channels floats) into out. Caller holds the renderer mutex.
void render_frame(AudioRenderer* r, float* out, int out_channels);
void* renderer_tick(void* renderer);
void renderer_open_stream(AudioRenderer* r);
u32 queue_target(AudioRenderer* r, u32 samples);
// Starts the renderer's thread with a stack sized for its work buffers.
bool renderer_start_thread(AudioRenderer* r);
// Destination steps from submix u to the final mix; 64 for a chain that never arrives there.
u32 audren_mix_depth(const AudioRenderer* r, u32 u);
// The 44-byte header of a 32-bit float 48 kHz WAV file with data_bytes of samples.
void audio_wav_header(u8 out[44], int channels, u64 data_bytes);
// Sets the stream's gain to the volume setting times YQVUZURA_AUDIO_GAIN when it differs.
void apply_gain(SDL_AudioStream* s);
// A value from the game or from the mix that is not finite counts as 0: one NaN or infinity would
// otherwise spread through every sum it reaches and, through the reverb's feedback, stay there.
inline float audio_finite(float x) { return std::isfinite(x) ? x : 0.0f; }
// True when [addr, addr + size) may be read as sample data; logs the first refusals.
bool audio_data_ok(u64 addr, u64 size);

// ---- Reverb (audren_reverb.cpp) ---------------------------------------------------------------------

void apply_effects(AudioRenderer* r, u32 mix_index, RendererMix* mix);
void reverb_setup(RendererEffect* e);
void reverb_update(RendererEffect* e);
void reverb_process(RendererEffect* e, int channels, float* const in[6], float* const out[6],
                    u32 n);
void reverb_free(RendererEffect* e);

// ---- Outputs and the shared table (audout.cpp, audio_track.cpp) -----------------------------------

void audout_u(Service* svc, IpcRequest* rq, IpcResponse* rs);
void* audout_thread(void* out);
void audout_close(Service* svc);
// Stops, joins and frees an output that is no longer tracked.
void audout_free(AudioOut* o);

extern pthread_mutex_t g_track_lock;
extern AudioRenderer* g_rens[AUDIO_TRACK_SLOTS];
extern AudioOut* g_outs[AUDIO_TRACK_SLOTS];
extern u8 g_paused;  // atomic

// Stores the records in free slots; false when a non-null record found no free slot (the caller
// then refuses the object, so that no thread escapes the reboot teardown).
bool audio_track(AudioRenderer* r, AudioOut* o);
void audio_set_background(bool background);
void audio_reset();
// A slot is free for a renderer (0) or an output (1).
bool audio_track_has_room(int kind);

// The clock of a renderer or an output without a stream: the time up to which sound was produced
// (0 before the first piece).
struct AudioClock {
    u64 due_ns;
};
// Counts a piece of `ns` of sound produced at `now`.
void audio_clock_add(AudioClock* c, u64 now, u64 ns);
// How long to sleep at `now` before more sound may be produced; 0: produce it now. Never a wait
// shorter than a millisecond: short pieces are produced in batches (never a spin per piece).
u64 audio_clock_wait(const AudioClock* c, u64 now);
// Sleeps about ns without spinning, in slices, returning early once *stop is set.
void audio_nap(u64 ns, const u8* stop);

// Starts an audio thread with an explicit stack size; false (logged) when it cannot start.
bool audio_start_thread(pthread_t* t, void* (*body)(void*), void* arg, size_t stack);
// SDL's audio subsystem, initialised once per process; false (with SDL's error) when it failed.
bool audio_sdl_init(char* err, size_t err_size);
// Frees what SDL keeps per thread (strings of hints and environment variables it read): SDL frees
// it only for threads it made itself, and guest threads and audio threads are not.
void audio_sdl_release_thread();
// "set to other than 0": no streams, everything paces by the clock.
bool audio_disabled();
float audio_env_gain();

// The gameplay recorder's audio input. source 0 renderer, 1 output.
void recorder_audio(int source, const void* data, u64 bytes, int is_float, int channels,
                    u32 rate);
