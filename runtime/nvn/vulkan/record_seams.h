// What the recorder calls in parts of the renderer that are built separately.
//
// SEAM: the owners (the render queue's wait watch, and the present path's window-wait counters) are being built separately. Until each exists,
// record_seams.cpp gives a weak stand-in with the same signature; the owner's own definition
// replaces it at link time.
#pragma once
#include <atomic>

#include "runtime/types.h"

// Marks the calling thread as waiting for the named thing (null text: the wait ended).
void rq_watch(const char* text, u64 value);
// Window waits: ns for a frame slot, ns in acquire, ns in vkQueuePresentKHR, presents.
extern std::atomic<u64> g_vk_frame_waits[4];
