// Inside the recorder: the state the control functions, the frame ring, the sound input and the
// encoder thread share.
#pragma once
#include <atomic>
#include <mutex>

#include "plat/types.h"

struct SDL_AudioStream;

constexpr int REC_SLOTS = 16;
enum : u8 { SLOT_FREE = 0, SLOT_WRITING = 1, SLOT_READY = 2 };

struct RecorderSlot {
    u8* pixels;
    u64 capacity;
    int width, height, stride;
    bool bgra;
    u64 t_ns;
    std::atomic<u8> state;
};

struct RecorderState {
    std::atomic<u8> on, starting, stop;
    std::atomic<int> fps;
    std::atomic<u64> slot_next;
    RecorderSlot slots[REC_SLOTS];
    // Sound, under audio_lock: one conversion stream per source, made for the format it was fed.
    std::mutex audio_lock;
    bool audio_on;
    SDL_AudioStream* audio_in[2];
    struct {
        int is_float, channels;
        u32 rate;
    } audio_format[2];
    char last_file[512];
    char encoder_name[64];
};
extern RecorderState g_recorder;

// The encoder thread's body: sets up the file and encoders, then encodes until stopped.
void recorder_encoder_main();
// No encoder objects are held (test query).
bool recorder_encoder_idle();
// Frees the encoder objects, the sound streams and the slot buffers (no recording runs).
void recorder_teardown();
// The slot the next picture goes to, now being written; null when it stayed busy for 100 ms or no
// recording runs (the picture is dropped). The caller fills it and marks it ready.
RecorderSlot* recorder_claim_slot();
// Gives every slot a buffer for pictures of w x h, its pages touched (encoder thread, before the
// recording runs); a slot left without one gets it at its first picture.
void recorder_prepare_slots(int w, int h);
// Slots being written or waiting for the encoder.
int recorder_frames_waiting();
// Frees the slot buffers once no slot is being written (g_recorder.on is clear).
void recorder_free_slots();
// Reads up to frames stereo float frames of a source's stream, added into mix; returns the frames read.
int recorder_audio_take(int source, float* mix, int frames);
