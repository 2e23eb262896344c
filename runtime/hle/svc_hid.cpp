// "hid" and "hid:sys": controllers. The controller state itself reaches the game through the
// input code's SDK replacements; these services hand out the shared memory, events and the
// vibration commands.
#include <cstring>
#include <mutex>

#include "runtime/hle/services.h"
#include "runtime/ipc.h"
#include "runtime/log.h"

namespace {

constexpr u32 HID_RESULT_BAD_ARGUMENT = 0xD401;
constexpr u64 HID_SHMEM_SIZE = 0x40000;
constexpr u32 HID_MAX_VIBRATION_HANDLE_BYTES = 256;

std::mutex hid_lock;
KernelSharedMemory* g_hid_shmem = nullptr;
u32 hid_shmem_handle = 0;

const IpcBuffer* nth_usable(const IpcRequest* rq, int i) {
    if (rq->na > i && rq->a[i].size) return &rq->a[i];
    if (rq->nx > i && rq->x[i].size) return &rq->x[i];
    if (rq->na > i) return &rq->a[i];
    if (rq->nx > i) return &rq->x[i];
    return nullptr;
}

u32 send_many(const IpcRequest* rq) {
    const IpcBuffer* hb = nth_usable(rq, 0);
    const IpcBuffer* vb = nth_usable(rq, 1);
    if (!hb || !vb) return HID_RESULT_BAD_ARGUMENT;
    if (hb->size % 4 || hb->size > HID_MAX_VIBRATION_HANDLE_BYTES || vb->size % 16) return HID_RESULT_BAD_ARGUMENT;
    u64 n = hb->size / 4;
    if (n != vb->size / 16) return HID_RESULT_BAD_ARGUMENT;
    if (n == 0) return 0;
    if (!hb->addr || !vb->addr) return HID_RESULT_BAD_ARGUMENT;
    for (u64 i = 0; i < n; i++) {
        u32 h;
        float v[4];
        memcpy(&h, reinterpret_cast<const u8*>(hb->addr) + 4 * i, 4);
        memcpy(v, reinterpret_cast<const u8*>(vb->addr) + 16 * i, 16);
        input_rumble_send(h, v);
    }
    return 0;
}

void applet_resource(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd != 0) return;
    u32 h;
    {
        std::lock_guard<std::mutex> g(hid_lock);
        if (!g_hid_shmem) g_hid_shmem = kernel_create_shared_memory(HID_SHMEM_SIZE, nullptr, &hid_shmem_handle);
        h = hid_shmem_handle;
    }
    ipc_copy_handle(rs, h);
}

void hid(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0: ipc_return_object(rs, service_new("IAppletResource", applet_resource, nullptr)); return;
        case 40:
        case 106: ipc_new_event(rs); return;
        case 101: ipc_out_u32(rs, 0, 31); return;
        case 121:
        case 129: ipc_out_u64(rs, 0, 0); return;
        case 200:
            ipc_out_u32(rs, 0, 1);
            ipc_out_len(rs, 16);
            return;
        case 201: {
            if (rq->raw_size < 32) {
                rs->result = HID_RESULT_BAD_ARGUMENT;
                return;
            }
            float v[4];
            memcpy(v, rq->raw + 4, 16);
            input_rumble_send(ipc_in_u32(rq, 0), v);
            return;
        }
        case 202: {
            if (rq->raw_size < 16) {
                rs->result = HID_RESULT_BAD_ARGUMENT;
                return;
            }
            float v[4];
            input_rumble_get(v, ipc_in_u32(rq, 0));
            ipc_out_bytes(rs, 0, v, 16);
            return;
        }
        case 204:
            if (rq->raw_size < 1) rs->result = HID_RESULT_BAD_ARGUMENT;
            else input_rumble_permit(rq->raw[0] & 1);
            return;
        case 205: ipc_out_u8(rs, 0, (u8)input_rumble_permitted()); return;
        case 206: rs->result = send_many(rq); return;
        case 211:
            ipc_out_u8(rs, 0, rq->raw_size >= 4 && input_vibration_device(ipc_in_u32(rq, 0)) >= 0 ? 1 : 0);
            return;
        default: return;
    }
}

void hid_sys(Service*, IpcRequest*, IpcResponse* rs) { ipc_out_len(rs, 16); }

}  // namespace

void hid_reset() {
    std::lock_guard<std::mutex> g(hid_lock);
    g_hid_shmem = nullptr;
    hid_shmem_handle = 0;
}

SERVICE_ROW("hid", hid);
SERVICE_ROW("hid:sys", hid_sys);
RT_RESET(hid_reset, RESET_HID);
