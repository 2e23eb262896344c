// The slow-frame report's process-wide counters, shared by its files (slow*.cpp) only.
#pragma once
#include <atomic>

#include "plat/types.h"

struct SlowCounters {
    std::atomic<u64> n_pipes, pipe_ns, n_progs, prog_ns, n_hits, n_uploads, upload_bytes, n_hashes, n_tr, tr_ns;
};

SlowCounters& slow_counters();
void slow_reset_for_test();
