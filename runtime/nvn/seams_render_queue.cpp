// SEAM: the render queue and the command-list executor are being built separately. Until they
// exist, these weak stand-ins run every submitted list at once, in order, on the submitting
// thread: there is no render thread, each list counts as one GPU submission that has completed by
// the time the submit returns, and executing a list only stamps the fences it carries. The owners'
// definitions replace these at link time; this file then goes.
#include <atomic>

#include "runtime/log.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/objects.h"
#include "runtime/nvn/seams.h"

#define LOG_AREA "[rq] "
#define ZV_SEAM __attribute__((weak))

namespace {

std::atomic<u64> g_lists_run{0};

struct RunCounts {
    u64 submission;
    u32 records, draws, clears, fences;
};

bool run_record(void* user, const u8* r, u32) {
    RunCounts* c = static_cast<RunCounts*>(user);
    c->records++;
    switch (nvn_cmd_op(r)) {
        case NVN_OP_DRAW_ARRAYS:
        case NVN_OP_DRAW_ELEMENTS: c->draws++; break;
        case NVN_OP_CLEAR_COLOR:
        case NVN_OP_CLEAR_DEPTH_STENCIL:
        case NVN_OP_CLEAR_TEXTURE: c->clears++; break;
        case NVN_OP_FENCE_SYNC:
            c->fences++;
            nvn_sync_set_seq(nvn_cmd_slot(r, 1), c->submission);
            break;
        default: break;
    }
    return true;
}

}  // namespace

ZV_SEAM bool rq_on() { return false; }
ZV_SEAM u64 rq_submit(NvnCmdHandle list) {
    backend_execute(list);
    return g_lists_run.load();
}
ZV_SEAM void rq_flush() {}
ZV_SEAM u64 rq_wait_item(u64 seq) { return seq; }
ZV_SEAM bool rq_item_done(u64 seq, u64* gpu) {
    *gpu = seq;
    return true;
}
ZV_SEAM u64 rq_fence_seq() { return g_lists_run.load(); }
ZV_SEAM bool rq_fence_info(u64, u64* queued_after, bool* not_done) {
    *queued_after = 0;
    *not_done = false;
    return false;
}
ZV_SEAM void rq_fence_times(u64, u64* queued_to_done_ns, u64* done_before_now_ns) {
    *queued_to_done_ns = 0;
    *done_before_now_ns = 0;
}
ZV_SEAM void rq_watch(const char*, u64) {}
ZV_SEAM void rq_hang_watch_start() {}
ZV_SEAM u64 rq_current_item() { return 0; }
ZV_SEAM u64 rq_trace_origin_ns() { return 0; }

// Never reached while rq_on() answers false; a direct caller still gets the texture freed.
ZV_SEAM u64 rq_destroy_texture(NvnTexture* tex) {
    nvn_texture_destroy(tex);
    return g_lists_run.load();
}

ZV_SEAM void backend_execute(NvnCmdHandle list) {
    RunCounts c{g_lists_run.fetch_add(1) + 1, 0, 0, 0, 0};
    nvn_cmd_walk(list, run_record, &c);
    RT_LOG_CAPPED(20, LOG_AREA "list %llx ran in place: %u records, %u draws, %u clears, %u fences\n",
                  (unsigned long long)list, c.records, c.draws, c.clears, c.fences);
}

// Every list "ran" by the time it was submitted: the submission layer sees them as completed.
ZV_SEAM void renderer_sync() {}
ZV_SEAM void renderer_flush() {}
ZV_SEAM u64 renderer_fence_seq() { return g_lists_run.load(); }
ZV_SEAM void renderer_wait_seq(u64) {}
ZV_SEAM bool renderer_seq_done(u64 seq) { return seq <= g_lists_run.load(); }
