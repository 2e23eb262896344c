// "nfp:user": NFC figures. Only initialisation and detection state: no figure is ever found.
#include <cstring>

#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

// Tracks NFC through two global bytes shared by all nfp:IUser interfaces. Initialising and
// finalising set the first and put the device back to idle, starting and stopping detection switch
// the second, and two queries read them back. Commands that need a figure fail, while the rest get
// fixed values, new events or a blank reply.
constexpr u32 NFP_RESULT_NO_DEVICE = 0x8073;

// Command ids of nfp:user and nfp:IUser. The figure commands (mount through the model
// information, and recreating the application area) need a figure and find none.
enum : u32 { NFP_CREATE_USER_INTERFACE = 0 };
enum : u32 {
    NFP_INITIALIZE = 0,
    NFP_FINALIZE = 1,
    NFP_LIST_DEVICES = 2,
    NFP_START_DETECTION = 3,
    NFP_STOP_DETECTION = 4,
    NFP_MOUNT = 5,
    NFP_GET_MODEL_INFO = 16,
    NFP_ATTACH_ACTIVATE_EVENT = 17,
    NFP_ATTACH_DEACTIVATE_EVENT = 18,
    NFP_GET_STATE = 19,
    NFP_GET_DEVICE_STATE = 20,
    NFP_GET_NPAD_ID = 21,
    NFP_GET_APPLICATION_AREA_SIZE = 22,
    NFP_ATTACH_AVAILABILITY_CHANGE_EVENT = 23,
    NFP_RECREATE_APPLICATION_AREA = 24,
};
constexpr u32 NFP_APPLICATION_AREA_SIZE = 0xD8;

// NFC state (0 not initialised, 1 initialised) and device state (0 idle, 1 searching); they
// survive a reboot, as on the console.
u8 g_nfp_state = 0;
// Relaxed atomics keep each byte whole between threads but do not tie the two together: a reader
// may see the new state beside the old device state.
u8 g_nfp_device = 0;

void nfp_iuser(Service*, IpcRequest* rq, IpcResponse* rs) {
    u32 cmd = rq->cmd;
    switch (cmd) {
        case NFP_INITIALIZE:
            __atomic_store_n(&g_nfp_state, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED);
            break;
        case NFP_FINALIZE:
            __atomic_store_n(&g_nfp_state, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED);
            break;
        case NFP_LIST_DEVICES: {
            // The output buffer may arrive in either descriptor list; `b` is preferred when both
            // are present.
            const IpcBuffer* b = rq->nb > 0 ? &rq->b[0] : rq->nc > 0 ? &rq->c[0] : nullptr;
            u32 n = 0;
            // One device is listed, as eight zero bytes. A missing or shorter buffer is left
            // untouched and the count is 0.
            if (b && b->addr && b->size >= 8) {
                memset(reinterpret_cast<void*>(b->addr), 0, 8);
                n = 1;
            }
            ipc_out_u32(rs, 0, n);
            break;
        }
        case NFP_START_DETECTION: __atomic_store_n(&g_nfp_device, 1, __ATOMIC_RELAXED); break;
        case NFP_STOP_DETECTION: __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED); break;
        case NFP_ATTACH_ACTIVATE_EVENT:
        case NFP_ATTACH_DEACTIVATE_EVENT:
        case NFP_ATTACH_AVAILABILITY_CHANGE_EVENT: ipc_new_event(rs); break;
        // Returning instead of breaking keeps these two queries out of the log line at the bottom.
        case NFP_GET_STATE: ipc_out_u32(rs, 0, __atomic_load_n(&g_nfp_state, __ATOMIC_RELAXED)); return;
        case NFP_GET_DEVICE_STATE: ipc_out_u32(rs, 0, __atomic_load_n(&g_nfp_device, __ATOMIC_RELAXED)); return;
        case NFP_GET_NPAD_ID: ipc_out_u32(rs, 0, 0); break;
        case NFP_GET_APPLICATION_AREA_SIZE: ipc_out_u32(rs, 0, NFP_APPLICATION_AREA_SIZE); break;
        default:
            // The range also catches the unnamed ids 6 to 15, so 10 fails like a mount, while 30
            // is logged and accepted. Ids 17 to 23 never get here because they have their own
            // cases.
            if ((cmd >= NFP_MOUNT && cmd <= NFP_GET_MODEL_INFO) || cmd == NFP_RECREATE_APPLICATION_AREA) {
                rs->result = NFP_RESULT_NO_DEVICE;
            } else {
                rt_log("[nfp] IUser cmd %u (ok)\n", cmd);
                ipc_out_len(rs, 16);
            }
            break;
    }
    rt_log("[nfp] IUser cmd %u -> %x\n", cmd, rs->result);
}

void nfp_user(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == NFP_CREATE_USER_INTERFACE) ipc_return_object(rs, service_new("nfp:IUser", nfp_iuser, nullptr));
    else rt_log("[nfp] IUserManager cmd %u (ok)\n", rq->cmd);
}

}  // namespace

SERVICE_ROW("nfp:user", nfp_user);
