// What a sync wait reports about itself: the trace of chosen frames (YQVUZURA_RQ_TRACE) and the
// fence-wait statistics (YQVUZURA_LOG_PACE).
#pragma once
#include "plat/types.h"

// The render queue's facts about a fence, taken just before waiting for its item.
struct FenceFacts {
    bool taken;       // asked for (YQVUZURA_LOG_PACE with a queued fence)
    bool this_frame;  // the fence belongs to the frame being built
    bool not_done;    // its item was not done yet
    u64 queued_after; // items queued after it
    u64 t1;           // when the facts were taken
};

// One wait for item s (GPU submission g): the GPU wait ran from t0 to now. Logs a "[rq-trace]"
// line while the presented-frame count is within the four frames from YQVUZURA_RQ_TRACE.
void nvn_wait_trace(u64 s, u64 g, const FenceFacts& f, u64 t0, u64 now);
// Adds one wait with its facts to its class's totals; every 600th logs and clears the totals.
void nvn_wait_stats_note(const FenceFacts& f, u64 t0, u64 now);
