// Builds counted for the slow-frame report. Apart from the other notes so that a benchmark of the
// builders can count them itself.
#include <cstring>

#include "frame/pace.h"
#include "frame/slow_internal.h"

void slow_note_build(const char* kind, u64 ns) {
    SlowCounters& c = slow_counters();
    if (strncmp(kind, "pipeline", 8) == 0) {
        c.n_pipes.fetch_add(1, std::memory_order_relaxed);
        c.pipe_ns.fetch_add(ns, std::memory_order_relaxed);
    } else {
        c.n_progs.fetch_add(1, std::memory_order_relaxed);
        c.prog_ns.fetch_add(ns, std::memory_order_relaxed);
    }
}
