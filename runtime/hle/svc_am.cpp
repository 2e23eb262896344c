// "appletOE" (the applet services: focus, display mode, messages, the launch parameter) and
// "apm" (performance mode).
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/hle/services.h"
#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace {

// Serves applet requests through a chain of objects: applet_oe returns a proxy, the proxy picks a
// child from k_proxy, and the child's handler answers. The first appletOE request also creates the
// message queue and its event, which common_state_getter hands out and drains. The launch
// parameter goes from application_functions through am_storage to storage_accessor, all working on
// one blob. This state lasts for one boot until am_reset clears it; where both locks are needed,
// am_lock is taken before g_klock. The apm handlers stand apart and keep no state.
constexpr int MSG_QUEUE = 16;
constexpr u32 MSG_FOCUS_STATE_CHANGED = 15;
constexpr u32 LAUNCH_PARAM_SIZE = 0x88;
constexpr u32 LAUNCH_PARAM_MAGIC = 0xC79497CA;
constexpr u32 LAUNCH_KIND_PRESELECTED_USER = 2;

// The queue and its event belong to one boot: the event is the boot's, so kernel_reset frees it
// once am_reset has dropped the pointer. The queue is read and written under g_klock, like the
// event's signalled byte; am_lock only makes the first request of a boot create it once.
std::mutex am_lock;
KernelEvent* msg_event = nullptr;
u32 msg_event_w = 0, msg_event_r = 0;
u32 msg_queue[MSG_QUEUE];
// Waiting messages sit in slots 0 to msg_count - 1, oldest first.
int msg_count = 0;
// Guarded by am_lock. Once set, further requests for the launch parameter fail until am_reset
// clears it.
bool preselected_popped = false;

struct StorageBlob {
    u8* data;
    u64 size;
};

// The launch parameter handed out this boot (under am_lock). Its storage and accessor
// sub-interfaces share it and are freed at kernel_reset, after am_reset has freed it.
StorageBlob* launch_blob = nullptr;

void ensure_queue() {
    std::lock_guard<std::mutex> g(am_lock);
    // The pointer doubles as the "already created" flag. Both places that write it hold am_lock,
    // so this test needs no g_klock.
    if (msg_event) return;
    u32 w = 0, r = 0;
    KernelEvent* ev = kernel_create_game_event(&w, &r);
    pthread_mutex_lock(&g_klock);
    msg_event_w = w;
    msg_event_r = r;
    // The guest finds a focus message waiting from the start, and the signal below wakes it if it
    // waits on the event before reading.
    if (msg_count < MSG_QUEUE) msg_queue[msg_count++] = MSG_FOCUS_STATE_CHANGED;
    msg_event = ev;
    kernel_signal(ev);
    pthread_mutex_unlock(&g_klock);
}

void unhandled(Service* s, u32 cmd) { rt_log("[am] %s cmd %u (unhandled, ok)\n", s->name, cmd); }

void generic_ok(Service* s, IpcRequest* rq, IpcResponse* rs) {
    rt_log("[am] %s cmd %u (ok)\n", s->name, rq->cmd);
    ipc_out_len(rs, 16);
}

void storage_accessor(Service* s, IpcRequest* rq, IpcResponse* rs) {
    // The blob is shared by pointer, so a write through one accessor is seen by any other accessor
    // of the same storage.
    auto* blob = static_cast<StorageBlob*>(s->user);
    switch (rq->cmd) {
        case 0: ipc_out_u64(rs, 0, blob->size); return;
        case 10:
        case 11: {
            u64 off = ipc_in_u64(rq, 0);
            const IpcBuffer* b = rq->cmd == 10 ? ipc_in_buffer(rq) : ipc_out_buffer(rq);
            // Rejecting an offset at or past the end also keeps the unsigned subtraction below
            // from wrapping. The request then returns with nothing copied.
            if (!b || !b->addr || off >= blob->size) return;
            // Clamps the copy to what is left of the blob: with size 136, offset 128 and a 32-byte
            // buffer, n is 8.
            u64 n = b->size < blob->size - off ? b->size : blob->size - off;
            if (rq->cmd == 10) memcpy(blob->data + off, reinterpret_cast<const void*>(b->addr), n);
            else memcpy(reinterpret_cast<void*>(b->addr), blob->data + off, n);
            return;
        }
        default: rt_log("[am] IStorageAccessor cmd %u (ok)\n", rq->cmd); return;
    }
}

void am_storage(Service* s, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 0) {
        ipc_return_object(rs, service_new("IStorageAccessor", storage_accessor, s->user));
        return;
    }
    rt_log("[am] IStorage cmd %u (ok)\n", rq->cmd);
}

void common_state_getter(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0: ipc_copy_handle(rs, msg_event_r); return;
        case 1: {
            pthread_mutex_lock(&g_klock);
            if (msg_count == 0) {
                rs->result = AM_RESULT_NO_MESSAGE;
            } else {
                ipc_out_u32(rs, 0, msg_queue[0]);
                // Moves the remaining messages down one slot. With three queued, two entries (8
                // bytes) move; with one, the length is zero.
                memmove(msg_queue, msg_queue + 1, sizeof(u32) * (size_t)(msg_count - 1));
                // The event stays signalled while messages remain and is cleared only with the
                // last one, under the same lock, so its state matches the queue.
                if (--msg_count == 0 && msg_event) msg_event->signalled = 0;
            }
            pthread_mutex_unlock(&g_klock);
            return;
        }
        case 5: ipc_out_u8(rs, 0, 1); return;
        case 6: ipc_out_u32(rs, 0, 1); return;
        case 8: ipc_out_u8(rs, 0, 0); return;
        case 9: ipc_out_u8(rs, 0, 1); return;
        case 13:
        case 61: ipc_new_event(rs); return;
        case 60: {
            const char* w = getenv("YQVUZURA_DISPLAY_W");
            int width = w ? atoi(w) : 0;
            // An unset variable, text without a leading number, zero and negative values all end
            // up here. The height is fixed whatever the width.
            if (width <= 0) width = 1920;
            rt_log("[am] GetDefaultDisplayResolution -> %dx1080\n", width);
            ipc_out_u32(rs, 0, (u32)width);
            ipc_out_u32(rs, 4, 1080);
            return;
        }
        default: unhandled(s, rq->cmd); return;
    }
}

void self_controller(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0:
            rt_log("[am] application requested exit\n");
            // Ends the whole host process and does not return, so control cannot run on into the
            // next case.
            exit(0);
        case 9: ipc_new_event(rs); return;
        case 40: ipc_out_u64(rs, 0, 1); return;
        case 69: ipc_out_u8(rs, 0, 0); return;
        default: unhandled(s, rq->cmd); return;
    }
}

void window_controller(Service* s, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 1) ipc_out_u64(rs, 0, 0x1234);
    else unhandled(s, rq->cmd);
}

void application_functions(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 1: {
            StorageBlob* blob = nullptr;
            {
                // The lock covers both the test and the set, so two threads asking at once cannot
                // both receive the parameter. Recording the blob in launch_blob lets am_reset free
                // it.
                std::lock_guard<std::mutex> g(am_lock);
                if (ipc_in_u32(rq, 0) == LAUNCH_KIND_PRESELECTED_USER && !preselected_popped) {
                    preselected_popped = true;
                    blob = new StorageBlob{static_cast<u8*>(calloc(1, LAUNCH_PARAM_SIZE)), LAUNCH_PARAM_SIZE};
                    launch_blob = blob;
                }
            }
            if (!blob) {
                rs->result = AM_RESULT_NO_LAUNCH_PARAMETER;
                return;
            }
            u32 head[2] = {LAUNCH_PARAM_MAGIC, 1};
            // Bytes 0 to 7 take the two header words and 8 to 23 the user id; calloc left 24 to
            // 135 zero.
            memcpy(blob->data, head, 8);
            memcpy(blob->data + 8, g_user_id, 16);
            ipc_return_object(rs, service_new("IStorage", am_storage, blob));
            return;
        }
        case 20: ipc_out_u64(rs, 0, 0); return;
        case 21: {
            char code[8] = {};
            // At most 7 characters are copied into the zeroed array, so the last byte stays zero
            // even for a longer language string.
            strncpy(code, settings_language(), 7);
            ipc_out_bytes(rs, 0, code, 8);
            return;
        }
        case 23: {
            // The initializer zeroes the rest of the array, so all 16 bytes sent are defined.
            char v[16] = "1.0.0";
            ipc_out_bytes(rs, 0, v, 16);
            return;
        }
        case 40: ipc_out_u8(rs, 0, 0); return;
        case 130:
        case 140: ipc_new_event(rs); return;
        default: unhandled(s, rq->cmd); return;
    }
}

// Ties a proxy command to the name and handler of the object it returns. A new child interface
// needs only a row in k_proxy.
struct ProxyChild {
    u32 cmd;
    const char* name;
    ServiceHandler handler;
};

const ProxyChild k_proxy[] = {
    {0, "ICommonStateGetter", common_state_getter},
    {1, "ISelfController", self_controller},
    {2, "IWindowController", window_controller},
    {3, "IAudioController", generic_ok},
    {4, "IDisplayController", generic_ok},
    {10, "IProcessWindingController", generic_ok},
    {11, "ILibraryAppletCreator", generic_ok},
    {20, "IApplicationFunctions", application_functions},
    {1000, "IDebugFunctions", generic_ok},
};

void application_proxy(Service* s, IpcRequest* rq, IpcResponse* rs) {
    for (const ProxyChild& c : k_proxy) {
        if (c.cmd != rq->cmd) continue;
        // Several rows share generic_ok, so the name given here is what tells them apart in the
        // log.
        ipc_return_object(rs, service_new(c.name, c.handler, nullptr));
        return;
    }
    unhandled(s, rq->cmd);
}

void applet_oe(Service* s, IpcRequest* rq, IpcResponse* rs) {
    // Runs before any proxy exists, so the event handle is already set when a child reached
    // through that proxy asks for it.
    ensure_queue();
    if (rq->cmd == 0) ipc_return_object(rs, service_new("IApplicationProxy", application_proxy, nullptr));
    else unhandled(s, rq->cmd);
}

void apm_session(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 1) ipc_out_u32(rs, 0, 0x92220008);
}

void apm(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 0) ipc_return_object(rs, service_new("apm:ISession", apm_session, nullptr));
    else if (rq->cmd == 1) ipc_out_u32(rs, 0, 1);
}

}  // namespace

void am_reset() {
    std::lock_guard<std::mutex> g(am_lock);
    pthread_mutex_lock(&g_klock);
    // A null pointer makes the next ensure_queue create a fresh event and queue the focus message
    // again, as the first entry because msg_count is zeroed too.
    msg_event = nullptr;
    msg_event_w = msg_event_r = 0;
    msg_count = 0;
    pthread_mutex_unlock(&g_klock);
    preselected_popped = false;
    // Null when no parameter was handed out this boot. Storage objects still hold the pointer
    // until kernel_reset, so no guest request may reach them after this free.
    if (launch_blob) {
        free(launch_blob->data);
        delete launch_blob;
        launch_blob = nullptr;
    }
}

SERVICE_ROW("appletOE", applet_oe);
SERVICE_ROW("apm", apm);
RT_RESET(am_reset, RESET_AM);
