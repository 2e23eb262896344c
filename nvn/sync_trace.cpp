// The fence-wait trace of a few chosen frames (YQVUZURA_RQ_TRACE = the first of them).
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf.h"
#include "nvn/seams.h"
#include "nvn/sync_wait.h"
#include "plat/plat.h"

// Logs one line per fence wait inside a short window of presented frames, and returns early
// outside it.
#define LOG_AREA "[rq-trace] "

namespace {

constexpr u32 TRACE_FRAMES = 4;

}  // namespace

void nvn_wait_trace(u64 s, u64 g, const FenceFacts& f, u64 t0, u64 now) {
    // Read once, at the first call; 0 keeps the trace off.
    static i64 first = nvn_env_int("YQVUZURA_RQ_TRACE", 0);
    if (!first) return;
    u64 frame = nvn_backend().present_count();
    // A first frame of 100 traces frames 100 to 103.
    if (frame < (u64)first || frame > (u64)first + TRACE_FRAMES - 1) return;
    // Without taken facts the line starts at t0 and shows 0.0 for translation.
    u64 from = f.taken ? f.t1 : t0;
    rt_log(LOG_AREA "game frame %llu: fence wait item %llu (gpu %llu) from %.3f, translation %.3f ms, GPU %.3f ms\n",
           (unsigned long long)frame, (unsigned long long)s, (unsigned long long)g,
           plat_ms_of(from - rq_trace_origin_ns()), f.taken ? plat_ms_of(t0 - f.t1) : 0.0, plat_ms_of(now - t0));
}
