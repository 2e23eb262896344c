// "pctl", "pctl:s", "pctl:a", "pctl:r": parental controls, answered with zeros (nothing is
// restricted).
#include "runtime/ipc.h"
#include "runtime/log.h"

namespace {

void parental_control_service(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 1018:
        case 1031:
        case 1035: ipc_out_u8(rs, 0, 0); return;
        case 1032: ipc_out_u32(rs, 0, 0); return;
        default:
            rt_log("[pctl] IParentalControlService cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

void pctl(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 0 || rq->cmd == 1)
        ipc_return_object(rs, service_new("IParentalControlService", parental_control_service, nullptr));
}

}  // namespace

SERVICE_ROW("pctl", pctl);
SERVICE_ROW("pctl:s", pctl);
SERVICE_ROW("pctl:a", pctl);
SERVICE_ROW("pctl:r", pctl);
