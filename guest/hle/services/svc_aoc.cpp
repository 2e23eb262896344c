// "aoc:u": add-on content. The game has none.
#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

// The console numbers a game's add-on content from its program id plus 0x1000.
constexpr u64 AOC_BASE_OFFSET = 0x1000;

enum : u32 {
    AOC_COUNT_ADD_ON_CONTENT = 2,
    AOC_LIST_ADD_ON_CONTENT = 3,
    AOC_GET_ADD_ON_CONTENT_BASE_ID = 5,
    AOC_GET_ADD_ON_CONTENT_LIST_CHANGED_EVENT = 8,
};

void aoc_u(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case AOC_COUNT_ADD_ON_CONTENT:
        case AOC_LIST_ADD_ON_CONTENT: ipc_out_u32(rs, 0, 0); return;
        case AOC_GET_ADD_ON_CONTENT_BASE_ID: ipc_out_u64(rs, 0, kernel_program_id() + AOC_BASE_OFFSET); return;
        case AOC_GET_ADD_ON_CONTENT_LIST_CHANGED_EVENT: ipc_new_event(rs); return;
        default:
            rt_log("[svc] %s cmd %u (ok)\n", s->name, rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

}  // namespace

SERVICE_ROW("aoc:u", aoc_u);
