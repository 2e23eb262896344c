// The storage snapshots' notes about single ranges, for the snapshot logic and the compute
// reports that feed it.
#include "plat/log.h"
#include "gpu/gmem/gmem.h"

// Formats one log line per event and decides nothing about the range, whose entry it just reads.
#define LOG_AREA "[snap] "

void snap_log_range(const RsEntry* e, const char* text, bool compute, u64 frame) {
    rt_log(LOG_AREA "%llx+%llu %s (%s bind, frame %llu)\n", (unsigned long long)e->address,
           (unsigned long long)e->length, text, compute ? "compute" : "draw", (unsigned long long)frame);
}

// No cap here, as in the range and remade notes: the snapshot logic counts those lines before it
// calls.
void snap_log_gpu_written(const RsEntry* e, const char* part) {
    rt_log(LOG_AREA "%llx+%llu GPU-written (%s: its bytes changed with no CPU write)\n", (unsigned long long)e->address,
           (unsigned long long)e->length, part);
}

// Capped here because ring_take calls it on each failure, which can recur at every bind while the
// ring is full.
void snap_log_ring_full(u64 bytes) {
    RT_LOG_CAPPED(3, LOG_AREA "copy ring full: %llu bytes in place\n", (unsigned long long)bytes);
}

void snap_log_remade(const RsEntry* e, u64 kept, u64 frame) {
    rt_log(LOG_AREA "%llx+%llu remade: %llu bytes of the GPU's kept (frame %llu)\n", (unsigned long long)e->address,
           (unsigned long long)e->length, (unsigned long long)kept, (unsigned long long)frame);
}

// slots is a bit mask: 0x5 means slots 0 and 2.
void snap_log_compute_stores(u64 program, u32 slots) {
    RT_LOG_CAPPED(64, LOG_AREA "compute %llx stores into storage slots %#x (the GPU's report)\n",
                  (unsigned long long)program, (unsigned)slots);
}
