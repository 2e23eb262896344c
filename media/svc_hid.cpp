// "hid" and "hid:sys": controllers. The controller state itself reaches the game through the
// input code's SDK replacements; these services hand out the shared memory, events and the
// vibration commands.
#include <cstring>
#include <mutex>

#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

constexpr u32 HID_RESULT_BAD_ARGUMENT = 0xD401;
constexpr u64 HID_SHMEM_SIZE = 0x40000;
constexpr u32 HID_MAX_VIBRATION_HANDLE_BYTES = 256;
// The five lowest controller style bits: full key, handheld, dual, left and right Joy-Con.
constexpr u32 HID_SUPPORTED_STYLES = 31;

// Command ids of hid (IHidServer) and IAppletResource.
enum : u32 {
    HID_CREATE_APPLET_RESOURCE = 0,
    HID_ACQUIRE_XPAD_ID_EVENT_HANDLE = 40,
    HID_GET_SUPPORTED_NPAD_STYLE_SET = 101,
    HID_ACQUIRE_NPAD_STYLE_SET_UPDATE_EVENT_HANDLE = 106,
    HID_GET_NPAD_JOY_HOLD_TYPE = 121,
    HID_GET_NPAD_HANDHELD_ACTIVATION_MODE = 129,
    HID_GET_VIBRATION_DEVICE_INFO = 200,
    HID_SEND_VIBRATION_VALUE = 201,
    HID_GET_ACTUAL_VIBRATION_VALUE = 202,
    HID_PERMIT_VIBRATION = 204,
    HID_IS_VIBRATION_PERMITTED = 205,
    HID_SEND_VIBRATION_VALUES = 206,
    HID_IS_VIBRATION_DEVICE_MOUNTED = 211,
};
enum : u32 { APPLET_RESOURCE_GET_SHARED_MEMORY_HANDLE = 0 };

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
    if (rq->cmd != APPLET_RESOURCE_GET_SHARED_MEMORY_HANDLE) return;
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
        case HID_CREATE_APPLET_RESOURCE: ipc_return_object(rs, service_new("IAppletResource", applet_resource, nullptr)); return;
        case HID_ACQUIRE_XPAD_ID_EVENT_HANDLE:
        case HID_ACQUIRE_NPAD_STYLE_SET_UPDATE_EVENT_HANDLE: ipc_new_event(rs); return;
        case HID_GET_SUPPORTED_NPAD_STYLE_SET: ipc_out_u32(rs, 0, HID_SUPPORTED_STYLES); return;
        case HID_GET_NPAD_JOY_HOLD_TYPE:
        case HID_GET_NPAD_HANDHELD_ACTIVATION_MODE: ipc_out_u64(rs, 0, 0); return;
        case HID_GET_VIBRATION_DEVICE_INFO:
            ipc_out_u32(rs, 0, 1);
            ipc_out_len(rs, 16);
            return;
        case HID_SEND_VIBRATION_VALUE: {
            if (rq->raw_size < 32) {
                rs->result = HID_RESULT_BAD_ARGUMENT;
                return;
            }
            float v[4];
            memcpy(v, rq->raw + 4, 16);
            input_rumble_send(ipc_in_u32(rq, 0), v);
            return;
        }
        case HID_GET_ACTUAL_VIBRATION_VALUE: {
            if (rq->raw_size < 16) {
                rs->result = HID_RESULT_BAD_ARGUMENT;
                return;
            }
            float v[4];
            input_rumble_get(v, ipc_in_u32(rq, 0));
            ipc_out_bytes(rs, 0, v, 16);
            return;
        }
        case HID_PERMIT_VIBRATION:
            if (rq->raw_size < 1) rs->result = HID_RESULT_BAD_ARGUMENT;
            else input_rumble_permit(rq->raw[0] & 1);
            return;
        case HID_IS_VIBRATION_PERMITTED: ipc_out_u8(rs, 0, (u8)input_rumble_permitted()); return;
        case HID_SEND_VIBRATION_VALUES: rs->result = send_many(rq); return;
        case HID_IS_VIBRATION_DEVICE_MOUNTED:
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
