// What the recorder calls in parts of the renderer that are built separately.
//
// SEAM: its owner (the render queue's wait watch) is being built separately. Until it exists,
// record_seams.cpp gives a weak stand-in with the same signature; the owner's own definition
// replaces it at link time.
#pragma once
#include <atomic>

#include "runtime/types.h"

// Marks the calling thread as waiting for the named thing (null text: the wait ended).
void rq_watch(const char* text, u64 value);
