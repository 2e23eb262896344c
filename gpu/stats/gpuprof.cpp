// The GPU profile's text: the rows of a captured frame's marks and the on-demand note.
#include <cstdio>

#include "plat/log.h"
#include "gpu/stats/stats.h"

// Turns a captured frame's timestamps into text rows and passes each finished line to a callback,
// so the caller picks where the text goes.
#define LOG_AREA "[gpuprof] "

// Row i covers the time from mark i-1 to mark i under the label and draw count of i-1, so the last
// mark just closes the row before it. n must be at least 1. Stamps 0, 2000000 and 8000000 at
// period 1 give 8.00 ms, then 25.0% and 75.0%.
void gpuprof_format(const u64* ts, const char (*labels)[112], const u32* draws, int n, double period,
                    void (*line)(const char* text, void* ctx), void* ctx) {
    char buf[256];
    double total = ((double)ts[n - 1] - (double)ts[0]) * period / 1e6;
    snprintf(buf, sizeof buf,
             LOG_AREA "%d marks, %.2f ms first to last (rows: the work after each mark, until the next)\n", n,
             total);
    line(buf, ctx);
    if (n < 2) return;
    // Stands in for a zero total, which would otherwise divide by zero.
    double share_of = total > 0 ? total : 1.0;
    for (int i = 1; i < n; i++) {
        double ms = ((double)ts[i] - (double)ts[i - 1]) * period / 1e6;
        char tail[32] = "\n";
        if (draws[i - 1]) snprintf(tail, sizeof tail, ", %u draws\n", draws[i - 1]);
        snprintf(buf, sizeof buf, LOG_AREA "%6.3f ms %5.1f%%  %s%s", ms, ms / share_of * 100.0, labels[i - 1],
                 tail);
        line(buf, ctx);
    }
}

void gpuprof_on_demand_note(u64 first_frame, int frames) {
    rt_log(LOG_AREA "on demand: %d frames from %llu\n", frames, (unsigned long long)first_frame);
}
