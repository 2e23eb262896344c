// The render thread's item trace: when each item of a few chosen frames was queued, started and
// finished, and which GPU submission holds its work.
#include <atomic>

#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/rq_internal.h"
#include "plat/plat.h"

#define LOG_AREA "[rq-trace] "

namespace {

constexpr u64 TRACE_FRAMES = 3;

u64 g_trace_t0;  // 0 until the first traced item
std::atomic<u64> g_trace_origin;

}  // namespace

void rq_note_trace(u64 seq, u32 kind, u64 started, u64 done, u64 gpu) {
    static i64 first = nvn_env_int("YQVUZURA_RQ_TRACE", 0);
    if (first <= 0) return;
    u64 frame = g_rq.exec_frame.load();
    if (frame < (u64)first || frame >= (u64)first + TRACE_FRAMES) return;
    u64 queued = g_rq.enq_ns[rq_hist(seq)];
    if (!g_trace_t0) {
        g_trace_t0 = queued / 1000000000ull * 1000000000ull;
        g_trace_origin.store(g_trace_t0);
    }
    rt_log(LOG_AREA "frame %llu item %llu %s: queued %.3f started %.3f done %.3f (gpu submission %llu)\n",
           (unsigned long long)frame, (unsigned long long)seq, rq_kind_name(kind), plat_ms_of(queued - g_trace_t0),
           plat_ms_of(started - g_trace_t0), plat_ms_of(done - g_trace_t0), (unsigned long long)gpu);
}

u64 rq_trace_origin_ns() { return g_trace_origin.load(); }
