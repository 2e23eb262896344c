// "set:sys": the system's own settings (the firmware version).
#include <cstring>

#include "guest/hle/ipc.h"
#include "plat/log.h"

// Reports a fixed 8.1.0 firmware version and a fixed color set id; both version commands build the
// same 256-byte record locally and copy it to the guest's buffer in one go.
#define LOG_AREA "[set:sys] "

namespace {

// Command ids of "set:sys" (ISystemSettingsServer).
enum : u32 { SET_SYS_GET_FIRMWARE_VERSION = 3, SET_SYS_GET_FIRMWARE_VERSION2 = 4, SET_SYS_GET_COLOR_SET_ID = 23 };

void set_sys(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case SET_SYS_GET_FIRMWARE_VERSION:
        case SET_SYS_GET_FIRMWARE_VERSION2: {
            const IpcBuffer* b = rq->nb > 0 ? &rq->b[0] : rq->nc > 0 ? &rq->c[0] : nullptr;
            // A missing or short buffer is left untouched, because the record is only ever copied
            // whole.
            if (!b || !b->addr || b->size < 256) return;
            u8 rec[256] = {};
            rec[0] = 8;
            rec[1] = 1;
            rec[2] = 0;
            rec[4] = 8;
            rec[5] = 1;
            // The lengths 6 and 10 include the terminating zero of each string. Bytes not set here
            // stay zero from the initializer.
            memcpy(rec + 0x68, "8.1.0", 6);
            memcpy(rec + 0x80, "8.1.0-1.0", 10);
            memcpy(reinterpret_cast<void*>(b->addr), rec, sizeof rec);
            return;
        }
        case SET_SYS_GET_COLOR_SET_ID: ipc_out_u32(rs, 0, 1); return;
        default:
            rt_log(LOG_AREA "cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

}  // namespace

SERVICE_ROW("set:sys", set_sys);
