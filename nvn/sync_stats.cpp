// Fence-wait statistics: how long the game waited for its fences, split by whether the fence
// belongs to the frame being built.
#include <cstring>

#include "plat/log.h"
#include "nvn/seams.h"
#include "nvn/sync_wait.h"
#include "plat/plat.h"

// Cuts each noted wait at t0 into a translation part and a GPU part and sums both into one of two
// static totals. The noting call that completes an interval also prints the averages and zeroes
// the sums, so a report covers that interval alone.
#define LOG_AREA "[rq] "

namespace {

constexpr u64 PACE_REPORT_EVERY = 600;

// Holds plain sums, with times in nanoseconds; only the report divides them by waits.
struct FenceClass {
    u64 waits, not_done, queued_after, translate_ns, gpu_ns, queued_to_done_ns, done_before_ns;
};
FenceClass g_fence_stats[2];  // 0: a fence of the frame being built, 1: of an earlier frame
u64 g_paced_waits;

void report_fence_stats() {
    static const char* const names[2] = {"this", "an earlier"};
    for (int c = 0; c < 2; c++) {
        const FenceClass& f = g_fence_stats[c];
        // A class without waits is skipped, since n would be a zero divisor.
        if (!f.waits) continue;
        double n = (double)f.waits;
        rt_log(LOG_AREA "fence waits (%s frame): %llu, not translated yet %llu, avg %.1f items queued after it, avg "
                        "wait for translation %.3f ms, for the GPU %.3f ms; its list: queued to translated %.3f ms, "
                        "translated %.3f ms before the wait\n",
               names[c], (unsigned long long)f.waits, (unsigned long long)f.not_done, (double)f.queued_after / n,
               plat_ms_of(f.translate_ns) / n, plat_ms_of(f.gpu_ns) / n, plat_ms_of(f.queued_to_done_ns) / n,
               plat_ms_of(f.done_before_ns) / n);
    }
    memset(g_fence_stats, 0, sizeof g_fence_stats);
}

}  // namespace

// Needs facts that were really taken: t1 is the start of the translation part. With t1 at 1 ms, t0
// at 4 ms and now at 9 ms, it adds 3 ms and 5 ms.
void nvn_wait_stats_note(const FenceFacts& f, u64 t0, u64 now) {
    u64 q2d = 0, dbn = 0;
    rq_fence_times(f.t1, &q2d, &dbn);
    FenceClass& c = g_fence_stats[f.this_frame ? 0 : 1];
    c.waits++;
    c.not_done += f.not_done;
    c.queued_after += f.queued_after;
    c.translate_ns += t0 - f.t1;
    c.gpu_ns += now - t0;
    c.queued_to_done_ns += q2d;
    c.done_before_ns += dbn;
    if (++g_paced_waits % PACE_REPORT_EVERY == 0) report_fence_stats();
}
