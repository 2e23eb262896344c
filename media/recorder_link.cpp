// The recorder's registered entries, or the empty table that records nothing.
#include "media/recorder_link.h"

#include <atomic>

namespace {

void no_call() {}
bool no_frames() { return false; }
void no_frame(const void*, int, int, int, bool, u64) {}
void no_audio(int, const void*, u64, int, int, u32) {}

const RecorderLink k_none = {no_call, no_call, no_frames, no_frame, no_audio};
std::atomic<const RecorderLink*> g_link{&k_none};

}  // namespace

void recorder_link_set(const RecorderLink* link) { g_link.store(link ? link : &k_none, std::memory_order_release); }

const RecorderLink& recorder_link() { return *g_link.load(std::memory_order_acquire); }
