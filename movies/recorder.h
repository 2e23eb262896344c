// The gameplay recorder: what the player sees and hears, written to an MP4 file (H.264 and AAC) by
// an encoder thread of its own. The present path offers it captured pictures, the audio services
// the sound they play; the menu, the boot loop and scripted input start and stop it.
#pragma once
#include "plat/types.h"

// Starts the encoder thread unless a recording runs or starts; false when the thread did not start.
bool recorder_start();
// Stops a running recording and waits until its file is finished.
void recorder_stop();
void recorder_toggle();
// A recording runs or is being set up.
bool recorder_active();
// Path of the current or last recording ("" before the first).
const char* recorder_last_file();
// Name of the video encoder in use.
const char* recorder_encoder();

// Asked by the present path before it captures a picture (presenting thread).
bool recorder_wants_frame();
// A finished capture: rows of width x 4 bytes, pitch apart (presenting thread).
void recorder_video_frame(const void* pixels, int w, int h, int pitch, bool bgra, u64 t_ns);
// A block of played sound: source 0 the audio renderer (float), 1 an audio output (16-bit).
void recorder_audio(int source, const void* data, u64 bytes, int is_float, int channels, u32 rate);

// ---- Decisions (pure) ---------------------------------------------------------------------------

struct RecorderSize {
    int width, height;
};
// The encoded size for a drawable: each side rounded down to even; 1280 x 720 when either is below 16.
RecorderSize recorder_size_for(int drawable_w, int drawable_h);
// Bits per second for a size, quality setting and frame rate; at least 2 Mbit/s.
i64 recorder_bit_rate(int width, int height, int quality, int fps);
// The frame number of a capture: consecutive after the last one unless the capture came more than
// a frame and a half late, when it keeps its real-time place.
i64 recorder_frame_number(i64 last_pts, u64 capture_ns, u64 t0_ns, int fps);
// The sound samples due by elapsed_ns since the start: the clock less 100 ms, which may be negative.
i64 recorder_audio_target(i64 elapsed_ns);
// A file name in "recordings" for the time stamp that no file holds yet (" (2)", " (3)", ... after
// the first); false when none fits.
bool recorder_pick_file(char* out, size_t size, const char* stamp);
