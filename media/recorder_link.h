// The gameplay recorder as the floors below it reach it: the present path offers it pictures, the
// audio services the sound they play, scripted input starts and stops it. The recorder sits above
// them all and registers its functions at start-up; until it does, nothing is recorded.
#pragma once
#include "plat/types.h"

struct RecorderLink {
    void (*start)();
    void (*stop)();
    bool (*wants_frame)();
    void (*video_frame)(const void* pixels, int w, int h, int pitch, bool bgra, u64 t_ns);
    // source 0 the audio renderer, 1 an audio output.
    void (*audio)(int source, const void* data, u64 bytes, int is_float, int channels, u32 rate);
};

// Every entry must be set; the table must outlive the program. Null brings back the empty table.
void recorder_link_set(const RecorderLink* link);
const RecorderLink& recorder_link();
