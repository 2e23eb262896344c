// The one walker of command lists, shared by everything that reads them.
#include "plat/log.h"
#include "nvn/cmd_format.h"
#include "nvn/cmdbuf.h"

#define LOG_AREA "[nvn] "

namespace {

struct Walk {
    NvnCmdVisit visit;
    void* user;
    u64 records = 0;
    bool stopped = false;
};

bool budget_left(Walk& w) {
    if (w.records < NVN_CMD_WALK_LIMIT) return true;
    RT_LOG_CAPPED(5, LOG_AREA "command list abandoned after %llu records\n", (unsigned long long)w.records);
    w.stopped = true;
    return false;
}

void walk_list(Walk& w, const u8* r, u32 depth);

// The handles of a CALL record, bounded by what the record really carries.
void enter_calls(Walk& w, const u8* r, u32 depth) {
    u64 count = nvn_cmd_slot(r, 1);
    if (count == 0 || depth + 1 > NVN_CMD_NEST_MAX) return;
    u64 fits = (nvn_cmd_size(r) - NVN_CMD_PAYLOAD_AT) / 8;
    if (count > fits) {
        RT_LOG_CAPPED(5, LOG_AREA "call record of %llu lists carries only %llu\n", (unsigned long long)count,
                      (unsigned long long)fits);
        count = fits;
    }
    const u64* handles = reinterpret_cast<const u64*>(r + NVN_CMD_PAYLOAD_AT);
    for (u64 i = 0; i < count && !w.stopped; i++)
        if (handles[i]) walk_list(w, reinterpret_cast<const u8*>(handles[i]), depth + 1);
}

// A record the walker may read: its header and base slots, and as many bytes as its size says,
// all in guest memory. Handles and sizes come from the game; nothing outside its memory is read.
bool readable(const u8* r, u32 size) {
    u64 at = reinterpret_cast<u64>(r);
    if (nvn_guest_span_ok(at, size < NVN_CMD_BASE_SIZE ? NVN_CMD_BASE_SIZE : size)) return true;
    RT_LOG_CAPPED(5, LOG_AREA "command list leaves game memory at %llx: list ends here\n", (unsigned long long)at);
    return false;
}

void walk_list(Walk& w, const u8* r, u32 depth) {
    while (!w.stopped && budget_left(w)) {
        w.records++;
        if (!readable(r, NVN_CMD_HEADER_SIZE)) return;
        u32 op = nvn_cmd_op(r);
        if (op == NVN_OP_END) return;
        u32 size = nvn_cmd_size(r);
        if (!nvn_cmd_size_ok(size)) {
            RT_LOG_CAPPED(5, LOG_AREA "damaged command record at %llx (op %u, size %u): list ends here\n",
                          (unsigned long long)(uintptr_t)r, op, size);
            return;
        }
        if (!readable(r, size)) return;
        if (op == NVN_OP_JUMP) {
            u64 next = nvn_cmd_slot(r, 1);
            if (!next) {
                RT_LOG_CAPPED(5, LOG_AREA "continuation to null at %llx: list ends here\n",
                              (unsigned long long)(uintptr_t)r);
                return;
            }
            r = reinterpret_cast<const u8*>(next);
            continue;
        }
        if (!w.visit(w.user, r, depth)) {
            w.stopped = true;
            return;
        }
        if (op == NVN_OP_CALL) enter_calls(w, r, depth);
        r += size;
    }
}

}  // namespace

u64 nvn_cmd_walk(NvnCmdHandle list, NvnCmdVisit visit, void* user) {
    if (!list) return 0;
    Walk w{visit, user};
    walk_list(w, reinterpret_cast<const u8*>(list), 0);
    return w.records;
}
