// SEAM: the command-list executor, the present path, NVN textures and the texture cache's uploads
// are being built separately. Until each exists, these weak stand-ins do what the render thread
// needs of them: a list "executes" by stamping the fences it carries with the submission being
// recorded, a present or destruction does nothing, an upload frees its pixels, and no in-between
// frame is ever replayed. The owners' definitions replace these at link time; this file then goes.
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/seams.h"

#define LOG_AREA "[rq] "
#define ZV_SEAM __attribute__((weak))

namespace {

struct RunCounts {
    u64 submission;
    u32 records, fences;
};

bool run_record(void* user, const u8* r, u32) {
    RunCounts* c = static_cast<RunCounts*>(user);
    c->records++;
    if (nvn_cmd_op(r) == NVN_OP_FENCE_SYNC && nvn_cmd_slot(r, 1)) {
        c->fences++;
        nvn_sync_set_seq(nvn_cmd_slot(r, 1), c->submission);
    }
    return true;
}

}  // namespace

ZV_SEAM void backend_execute(NvnCmdHandle list) {
    RunCounts c{renderer_fence_seq(), 0, 0};
    nvn_cmd_walk(list, run_record, &c);
    RT_LOG_CAPPED(20, LOG_AREA "list %llx walked in place of the executor: %u records, %u fences\n",
                  (unsigned long long)list, c.records, c.fences);
}
ZV_SEAM void backend_present_now(NvnTexture*, u64) {}
ZV_SEAM void nvn_texture_destroy(NvnTexture*) {}
ZV_SEAM void backend_upload_now(NvnTexture*, u32, void* pixels, i32, i32, i32, i32) { free(pixels); }
