// Stand-in for the gameplay recorder: it takes the audio frames offered to it and keeps nothing.
#include "media/audio.h"

void recorder_audio(int, const void*, u64, int, int, u32) {}
