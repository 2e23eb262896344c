// "appletOE" (the applet services: focus, display mode, messages, the launch parameter) and
// "apm" (performance mode).
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "plat/log.h"
#include "core/settings.h"

namespace {

// A request to "appletOE" makes sure the boot's message queue exists, then opens a proxy whose
// table turns a command id into one sub-interface. The sub-interface handlers switch on the
// command and answer mostly with fixed values. Two pieces of state outlive a request: the message
// queue with its event, and the launch parameter, whose blob travels as the `user` pointer from
// storage to accessor. am_reset clears both between boots. "apm" stands apart and keeps no state.
constexpr int MSG_QUEUE = 16;
constexpr u32 MSG_FOCUS_STATE_CHANGED = 15;
constexpr u32 LAUNCH_PARAM_SIZE = 0x88;
constexpr u32 LAUNCH_PARAM_MAGIC = 0xC79497CA;
constexpr u32 LAUNCH_KIND_PRESELECTED_USER = 2;

// Command ids of the applet and performance services and their sub-interfaces.
enum : u32 { APPLET_OE_OPEN_APPLICATION_PROXY = 0 };
enum : u32 {
    PROXY_GET_COMMON_STATE_GETTER = 0,
    PROXY_GET_SELF_CONTROLLER = 1,
    PROXY_GET_WINDOW_CONTROLLER = 2,
    PROXY_GET_AUDIO_CONTROLLER = 3,
    PROXY_GET_DISPLAY_CONTROLLER = 4,
    PROXY_GET_PROCESS_WINDING_CONTROLLER = 10,
    PROXY_GET_LIBRARY_APPLET_CREATOR = 11,
    PROXY_GET_APPLICATION_FUNCTIONS = 20,
    PROXY_GET_DEBUG_FUNCTIONS = 1000,
};
enum : u32 {
    STATE_GET_EVENT_HANDLE = 0,
    STATE_RECEIVE_MESSAGE = 1,
    STATE_GET_OPERATION_MODE = 5,
    STATE_GET_PERFORMANCE_MODE = 6,
    STATE_GET_BOOT_MODE = 8,
    STATE_GET_CURRENT_FOCUS_STATE = 9,
    STATE_GET_ACQUIRED_SLEEP_LOCK_EVENT = 13,
    STATE_GET_DEFAULT_DISPLAY_RESOLUTION = 60,
    STATE_GET_DEFAULT_DISPLAY_RESOLUTION_CHANGE_EVENT = 61,
};
enum : u32 {
    SELF_EXIT = 0,
    SELF_GET_LIBRARY_APPLET_LAUNCHABLE_EVENT = 9,
    SELF_CREATE_MANAGED_DISPLAY_LAYER = 40,
    SELF_IS_AUTO_SLEEP_DISABLED = 69,
};
enum : u32 { WINDOW_GET_APPLET_RESOURCE_USER_ID = 1 };
enum : u32 {
    APP_POP_LAUNCH_PARAMETER = 1,
    APP_ENSURE_SAVE_DATA = 20,
    APP_GET_DESIRED_LANGUAGE = 21,
    APP_GET_DISPLAY_VERSION = 23,
    APP_NOTIFY_RUNNING = 40,
    APP_GET_GPU_ERROR_DETECTED_SYSTEM_EVENT = 130,
    APP_GET_FRIEND_INVITATION_STORAGE_CHANNEL_EVENT = 140,
};
enum : u32 { STORAGE_OPEN = 0 };
enum : u32 { ACCESSOR_GET_SIZE = 0, ACCESSOR_WRITE = 10, ACCESSOR_READ = 11 };
enum : u32 { APM_OPEN_SESSION = 0, APM_GET_PERFORMANCE_MODE = 1 };
enum : u32 { APM_SESSION_GET_PERFORMANCE_CONFIGURATION = 1 };

// The queue and its event belong to one boot: the event is the boot's, so kernel_reset frees it
// once am_reset has dropped the pointer. The queue is read and written under g_klock, like the
// event's signalled byte; am_lock only makes the first request of a boot create it once.
std::mutex am_lock;
// Null means that this boot has no queue yet; ensure_queue tests it to decide whether to build
// one.
KernelEvent* msg_event = nullptr;
// The two handles that come with the event, zero until ensure_queue has run. The common state
// getter copies msg_event_r to the game.
u32 msg_event_w = 0, msg_event_r = 0;
// Oldest message first: the valid entries are 0 to msg_count - 1.
u32 msg_queue[MSG_QUEUE];
int msg_count = 0;
// Makes the launch parameter a one-time gift per boot. Read and written under am_lock.
bool preselected_popped = false;

// `data` comes from calloc and the struct from new, so am_reset releases them with free and delete
// in that order.
struct StorageBlob {
    u8* data;
    u64 size;
};

// The launch parameter handed out this boot (under am_lock). Its storage and accessor
// sub-interfaces share it and are freed at kernel_reset, after am_reset has freed it.
StorageBlob* launch_blob = nullptr;

// Runs on each appletOE request and returns early once the event exists. It takes am_lock before
// g_klock, as am_reset does; taking them in the opposite order elsewhere could deadlock.
void ensure_queue() {
    std::lock_guard<std::mutex> g(am_lock);
    if (msg_event) return;
    u32 w = 0, r = 0;
    KernelEvent* ev = kernel_create_game_event(&w, &r);
    pthread_mutex_lock(&g_klock);
    msg_event_w = w;
    msg_event_r = r;
    // The queue starts with a focus message, so the first receive of a boot yields 15 rather than
    // "no message".
    if (msg_count < MSG_QUEUE) msg_queue[msg_count++] = MSG_FOCUS_STATE_CHANGED;
    msg_event = ev;
    // Signalled after the message is queued and with g_klock still held, so a thread woken by the
    // event finds something to receive.
    kernel_signal(ev);
    pthread_mutex_unlock(&g_klock);
}

void unhandled(Service* s, u32 cmd) { rt_log("[am] %s cmd %u (unhandled, ok)\n", s->name, cmd); }

// Stands in for sub-interfaces without behaviour of their own: it logs the command and gives the
// reply a length of 16 bytes, but writes no values.
void generic_ok(Service* s, IpcRequest* rq, IpcResponse* rs) {
    rt_log("[am] %s cmd %u (ok)\n", s->name, rq->cmd);
    ipc_out_len(rs, 16);
}

// `user` is the blob made by the launch parameter command. The accessor borrows it and must not
// free it.
void storage_accessor(Service* s, IpcRequest* rq, IpcResponse* rs) {
    auto* blob = static_cast<StorageBlob*>(s->user);
    switch (rq->cmd) {
        case ACCESSOR_GET_SIZE: ipc_out_u64(rs, 0, blob->size); return;
        case ACCESSOR_WRITE:
        case ACCESSOR_READ: {
            u64 off = ipc_in_u64(rq, 0);
            const IpcBuffer* b = rq->cmd == ACCESSOR_WRITE ? ipc_in_buffer(rq) : ipc_out_buffer(rq);
            // Without a usable buffer, or with an offset at or past the end, nothing is copied and
            // the result is left alone. The offset test also keeps the subtraction below from
            // wrapping.
            if (!b || !b->addr || off >= blob->size) return;
            // Copies the smaller of the buffer and what is left: offset 128 in the 136-byte blob
            // with a 64-byte buffer moves 8 bytes.
            u64 n = b->size < blob->size - off ? b->size : blob->size - off;
            if (rq->cmd == ACCESSOR_WRITE) memcpy(blob->data + off, reinterpret_cast<const void*>(b->addr), n);
            else memcpy(reinterpret_cast<void*>(b->addr), blob->data + off, n);
            return;
        }
        default: rt_log("[am] IStorageAccessor cmd %u (ok)\n", rq->cmd); return;
    }
}

void am_storage(Service* s, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == STORAGE_OPEN) {
        // Each open passes on the same blob, so bytes written through one accessor are seen by the
        // next.
        ipc_return_object(rs, service_new("IStorageAccessor", storage_accessor, s->user));
        return;
    }
    rt_log("[am] IStorage cmd %u (ok)\n", rq->cmd);
}

void common_state_getter(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case STATE_GET_EVENT_HANDLE: ipc_copy_handle(rs, msg_event_r); return;
        case STATE_RECEIVE_MESSAGE: {
            pthread_mutex_lock(&g_klock);
            if (msg_count == 0) {
                rs->result = AM_RESULT_NO_MESSAGE;
            } else {
                ipc_out_u32(rs, 0, msg_queue[0]);
                // Closes the gap left by the oldest message. With one message the length is 0 and
                // nothing moves.
                memmove(msg_queue, msg_queue + 1, sizeof(u32) * (size_t)(msg_count - 1));
                // The event stays signalled while messages remain and is cleared with the last
                // one, so a waiter is not put to sleep over a queue that still holds something.
                if (--msg_count == 0 && msg_event) msg_event->signalled = 0;
            }
            pthread_mutex_unlock(&g_klock);
            return;
        }
        case STATE_GET_OPERATION_MODE: ipc_out_u8(rs, 0, 1); return;
        case STATE_GET_PERFORMANCE_MODE: ipc_out_u32(rs, 0, 1); return;
        case STATE_GET_BOOT_MODE: ipc_out_u8(rs, 0, 0); return;
        case STATE_GET_CURRENT_FOCUS_STATE: ipc_out_u8(rs, 0, 1); return;
        case STATE_GET_ACQUIRED_SLEEP_LOCK_EVENT:
        case STATE_GET_DEFAULT_DISPLAY_RESOLUTION_CHANGE_EVENT: ipc_new_event(rs); return;
        case STATE_GET_DEFAULT_DISPLAY_RESOLUTION: {
            const char* w = getenv("YQVUZURA_DISPLAY_W");
            // Unset, non-numeric, zero and negative values end up as 1920. The height does not
            // follow the width: "1280" gives 1280x1080.
            int width = w ? atoi(w) : 0;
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
        case SELF_EXIT:
            rt_log("[am] application requested exit\n");
            // Ends the whole process and does not return, so control cannot run on into the next
            // case.
            exit(0);
        case SELF_GET_LIBRARY_APPLET_LAUNCHABLE_EVENT: ipc_new_event(rs); return;
        case SELF_CREATE_MANAGED_DISPLAY_LAYER: ipc_out_u64(rs, 0, 1); return;
        case SELF_IS_AUTO_SLEEP_DISABLED: ipc_out_u8(rs, 0, 0); return;
        default: unhandled(s, rq->cmd); return;
    }
}

void window_controller(Service* s, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == WINDOW_GET_APPLET_RESOURCE_USER_ID) ipc_out_u64(rs, 0, 0x1234);
    else unhandled(s, rq->cmd);
}

void application_functions(Service* s, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case APP_POP_LAUNCH_PARAMETER: {
            StorageBlob* blob = nullptr;
            {
                std::lock_guard<std::mutex> g(am_lock);
                // Other launch kinds, and a second request for this one, leave `blob` null and get
                // the "no launch parameter" result.
                if (ipc_in_u32(rq, 0) == LAUNCH_KIND_PRESELECTED_USER && !preselected_popped) {
                    preselected_popped = true;
                    // Zero-filled because just the first 24 bytes are written below: 4 of magic, 4
                    // holding 1 and 16 of user id. The remaining 112 stay zero.
                    blob = new StorageBlob{static_cast<u8*>(calloc(1, LAUNCH_PARAM_SIZE)), LAUNCH_PARAM_SIZE};
                    // Keeps ownership here; the sub-interfaces get a borrowed pointer.
                    launch_blob = blob;
                }
            }
            if (!blob) {
                rs->result = AM_RESULT_NO_LAUNCH_PARAMETER;
                return;
            }
            // Filled before the storage sub-interface is created, so the game cannot read a
            // half-written blob.
            u32 head[2] = {LAUNCH_PARAM_MAGIC, 1};
            memcpy(blob->data, head, 8);
            memcpy(blob->data + 8, g_user_id, 16);
            ipc_return_object(rs, service_new("IStorage", am_storage, blob));
            return;
        }
        case APP_ENSURE_SAVE_DATA: ipc_out_u64(rs, 0, 0); return;
        case APP_GET_DESIRED_LANGUAGE: {
            char code[8] = {};
            // Copying at most 7 characters into a zeroed array leaves a terminator: "zh-Hans"
            // fills it exactly. All 8 bytes are sent, padding included.
            strncpy(code, settings_language(), 7);
            ipc_out_bytes(rs, 0, code, 8);
            return;
        }
        case APP_GET_DISPLAY_VERSION: {
            char v[16] = "1.0.0";
            ipc_out_bytes(rs, 0, v, 16);
            return;
        }
        case APP_NOTIFY_RUNNING: ipc_out_u8(rs, 0, 0); return;
        case APP_GET_GPU_ERROR_DETECTED_SYSTEM_EVENT:
        case APP_GET_FRIEND_INVITATION_STORAGE_CHANNEL_EVENT: ipc_new_event(rs); return;
        default: unhandled(s, rq->cmd); return;
    }
}

struct ProxyChild {
    u32 cmd;
    const char* name;
    ServiceHandler handler;
};

// To add a sub-interface, add a row here; a command without one falls through to unhandled().
// These handlers get a null `user`, so they must not rely on it.
const ProxyChild k_proxy[] = {
    {PROXY_GET_COMMON_STATE_GETTER, "ICommonStateGetter", common_state_getter},
    {PROXY_GET_SELF_CONTROLLER, "ISelfController", self_controller},
    {PROXY_GET_WINDOW_CONTROLLER, "IWindowController", window_controller},
    {PROXY_GET_AUDIO_CONTROLLER, "IAudioController", generic_ok},
    {PROXY_GET_DISPLAY_CONTROLLER, "IDisplayController", generic_ok},
    {PROXY_GET_PROCESS_WINDING_CONTROLLER, "IProcessWindingController", generic_ok},
    {PROXY_GET_LIBRARY_APPLET_CREATOR, "ILibraryAppletCreator", generic_ok},
    {PROXY_GET_APPLICATION_FUNCTIONS, "IApplicationFunctions", application_functions},
    {PROXY_GET_DEBUG_FUNCTIONS, "IDebugFunctions", generic_ok},
};

void application_proxy(Service* s, IpcRequest* rq, IpcResponse* rs) {
    for (const ProxyChild& c : k_proxy) {
        if (c.cmd != rq->cmd) continue;
        ipc_return_object(rs, service_new(c.name, c.handler, nullptr));
        return;
    }
    unhandled(s, rq->cmd);
}

void applet_oe(Service* s, IpcRequest* rq, IpcResponse* rs) {
    // Must come before the proxy is handed out, because the state getter reached through it
    // replies with msg_event_r without checking it.
    ensure_queue();
    if (rq->cmd == APPLET_OE_OPEN_APPLICATION_PROXY) ipc_return_object(rs, service_new("IApplicationProxy", application_proxy, nullptr));
    else unhandled(s, rq->cmd);
}

void apm_session(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == APM_SESSION_GET_PERFORMANCE_CONFIGURATION) ipc_out_u32(rs, 0, 0x92220008);
}

void apm(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == APM_OPEN_SESSION) ipc_return_object(rs, service_new("apm:ISession", apm_session, nullptr));
    else if (rq->cmd == APM_GET_PERFORMANCE_MODE) ipc_out_u32(rs, 0, 1);
}

}  // namespace

// Drops the event pointer without freeing it. The old queue entries need no wiping, since a count
// of 0 makes them unreachable.
void am_reset() {
    std::lock_guard<std::mutex> g(am_lock);
    pthread_mutex_lock(&g_klock);
    msg_event = nullptr;
    msg_event_w = msg_event_r = 0;
    msg_count = 0;
    pthread_mutex_unlock(&g_klock);
    preselected_popped = false;
    if (launch_blob) {
        free(launch_blob->data);
        delete launch_blob;
        launch_blob = nullptr;
    }
}

SERVICE_ROW("appletOE", applet_oe);
SERVICE_ROW("apm", apm);
// The reset stage has to put am_reset ahead of kernel_reset, or msg_event would briefly point to a
// freed event.
RT_RESET(am_reset, RESET_AM);
