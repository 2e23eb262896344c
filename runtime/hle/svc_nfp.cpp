// "nfp:user": NFC figures. Only initialisation and detection state: no figure is ever found.
#include <cstring>

#include "runtime/ipc.h"
#include "runtime/log.h"

namespace {

constexpr u32 NFP_RESULT_NO_DEVICE = 0x8073;

// NFC state (0 not initialised, 1 initialised) and device state (0 idle, 1 searching); they
// survive a reboot, as on the console.
u8 g_nfp_state = 0;
u8 g_nfp_device = 0;

void nfp_iuser(Service*, IpcRequest* rq, IpcResponse* rs) {
    u32 cmd = rq->cmd;
    switch (cmd) {
        case 0:
            __atomic_store_n(&g_nfp_state, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED);
            break;
        case 1:
            __atomic_store_n(&g_nfp_state, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED);
            break;
        case 2: {
            const IpcBuffer* b = rq->nb > 0 ? &rq->b[0] : rq->nc > 0 ? &rq->c[0] : nullptr;
            u32 n = 0;
            if (b && b->addr && b->size >= 8) {
                memset(reinterpret_cast<void*>(b->addr), 0, 8);
                n = 1;
            }
            ipc_out_u32(rs, 0, n);
            break;
        }
        case 3: __atomic_store_n(&g_nfp_device, 1, __ATOMIC_RELAXED); break;
        case 4: __atomic_store_n(&g_nfp_device, 0, __ATOMIC_RELAXED); break;
        case 17:
        case 18:
        case 23: ipc_new_event(rs); break;
        case 19: ipc_out_u32(rs, 0, __atomic_load_n(&g_nfp_state, __ATOMIC_RELAXED)); return;
        case 20: ipc_out_u32(rs, 0, __atomic_load_n(&g_nfp_device, __ATOMIC_RELAXED)); return;
        case 21: ipc_out_u32(rs, 0, 0); break;
        case 22: ipc_out_u32(rs, 0, 0xD8); break;
        default:
            if ((cmd >= 5 && cmd <= 16) || cmd == 24) {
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
    if (rq->cmd == 0) ipc_return_object(rs, service_new("nfp:IUser", nfp_iuser, nullptr));
    else rt_log("[nfp] IUserManager cmd %u (ok)\n", rq->cmd);
}

}  // namespace

SERVICE_ROW("nfp:user", nfp_user);
