// "sm:": the service manager, which hands out the sessions of named services.
#include "guest/hle/ipc.h"
#include "plat/log.h"

// Turns a service name sent by the guest into a session object through service_lookup, and accepts
// the initialize command without doing anything.
#define LOG_AREA "[sm] "

namespace {

enum : u32 { SM_INITIALIZE = 0, SM_GET_SERVICE = 1 };

}  // namespace

void sm_handler(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case SM_INITIALIZE: return;
        case SM_GET_SERVICE: {
            // The ninth byte keeps a full eight-character name terminated; shorter names end at
            // their first zero byte or at the end of the raw data.
            char name[9] = {};
            u32 n = rq->raw_size < 8 ? rq->raw_size : 8;
            for (u32 i = 0; i < n && rq->raw[i]; i++) name[i] = (char)rq->raw[i];
            rt_log(LOG_AREA "GetService %s\n", name);
            ipc_return_object(rs, service_lookup(name));
            return;
        }
        default: rt_log(LOG_AREA "unknown cmd %u\n", rq->cmd); return;
    }
}

SERVICE_ROW("sm:", sm_handler);
