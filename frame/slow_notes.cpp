// What expensive one-off work tells the slow-frame report: one or two atomic adds each.
#include "frame/pace.h"
#include "frame/slow_internal.h"

namespace {
SlowCounters g_counters;
}

SlowCounters& slow_counters() { return g_counters; }

void slow_note_cache_hit() { g_counters.n_hits.fetch_add(1, std::memory_order_relaxed); }

void slow_note_upload(u64 bytes) {
    g_counters.n_uploads.fetch_add(1, std::memory_order_relaxed);
    g_counters.upload_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void slow_note_full_hash() { g_counters.n_hashes.fetch_add(1, std::memory_order_relaxed); }
