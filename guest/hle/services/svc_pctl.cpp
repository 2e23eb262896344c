// "pctl", "pctl:s", "pctl:a", "pctl:r": parental controls, answered with zeros (nothing is
// restricted).
#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

// Command ids of the service and of IParentalControlService.
enum : u32 { PCTL_CREATE_SERVICE = 0, PCTL_CREATE_SERVICE_WITHOUT_INITIALIZE = 1 };
enum : u32 {
    PCTL_IS_FREE_COMMUNICATION_AVAILABLE = 1018,
    PCTL_IS_RESTRICTION_ENABLED = 1031,
    PCTL_GET_SAFETY_LEVEL = 1032,
    PCTL_GET_CURRENT_SETTINGS = 1035,
};

// Each zero must have the width of its reply: one byte for the flags and settings, four for the
// safety level. Unlisted commands get a reply length of 16 bytes and no values.
void parental_control_service(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case PCTL_IS_FREE_COMMUNICATION_AVAILABLE:
        case PCTL_IS_RESTRICTION_ENABLED:
        case PCTL_GET_CURRENT_SETTINGS: ipc_out_u8(rs, 0, 0); return;
        case PCTL_GET_SAFETY_LEVEL: ipc_out_u32(rs, 0, 0); return;
        default:
            rt_log("[pctl] IParentalControlService cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

// Both create commands return the same interface, as it holds no state that would need
// initialising. Other commands leave the reply untouched.
void pctl(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == PCTL_CREATE_SERVICE || rq->cmd == PCTL_CREATE_SERVICE_WITHOUT_INITIALIZE)
        ipc_return_object(rs, service_new("IParentalControlService", parental_control_service, nullptr));
}

}  // namespace

// The four names share one handler, which ignores the Service it is given, so their answers cannot
// differ.
SERVICE_ROW("pctl", pctl);
SERVICE_ROW("pctl:s", pctl);
SERVICE_ROW("pctl:a", pctl);
SERVICE_ROW("pctl:r", pctl);
