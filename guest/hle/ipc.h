// The IPC layer: the console's request messages parsed from a guest thread's message buffer, the
// service objects behind sessions, domains, control messages, and the replies written back in
// the console's format. Services are host functions registered by name in the "services" table.
//
// Every request runs synchronously on the guest thread that sent it, without g_klock. Messages
// are outside input: a malformed message, a buffer outside guest memory or a reply that would not
// fit the message buffer is answered with an error and never touches memory beyond the buffer.
#pragma once
#include "guest/code/cpu.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "plat/types.h"

struct Service;
struct IpcRequest;
struct IpcResponse;

using ServiceHandler = void (*)(Service* svc, IpcRequest* rq, IpcResponse* rs);
using ServiceClose = void (*)(Service* svc);

// One opened service or sub-interface. The close callback runs each time the count of sessions
// and domain entries naming it returns to 0. A service once named by a session or a domain entry
// is freed at kernel_reset, after the boot's sessions and domains have let it go.
struct Service {
    char* name;            // owned copy
    ServiceHandler handler;
    void* user;
    i32 refs;              // atomic
    ServiceClose close;    // may be null
};

constexpr int IPC_MAX_LIST = 8;        // handles, buffers, objects per message
constexpr u32 IPC_MAX_RAW_OUT = 512;
constexpr u32 IPC_MSG_SIZE = 256;      // bytes of the message buffer
constexpr int IPC_DOMAIN_SLOTS = 256;  // object ids 1..255
constexpr u32 IPC_POINTER_BUFFER_SIZE = 0x8000;

// Message types (the low 16 bits of a message's first word).
enum : u32 {
    IPC_TYPE_CLOSE = 2,
    IPC_TYPE_REQUEST = 4,
    IPC_TYPE_CONTROL = 5,
    IPC_TYPE_REQUEST_WITH_CONTEXT = 6,
    IPC_TYPE_CONTROL_WITH_CONTEXT = 7,
    IPC_TYPE_TIPC_CLOSE = 15,
    IPC_TYPE_TIPC_FIRST = 16,  // this and above: a compact request, command id = type - 16
};
// Control commands.
enum : u32 {
    IPC_CONTROL_CONVERT_TO_DOMAIN = 0,
    IPC_CONTROL_CLONE_OBJECT = 2,
    IPC_CONTROL_QUERY_POINTER_BUFFER_SIZE = 3,
    IPC_CONTROL_CLONE_OBJECT_EX = 4,
};
// Domain commands (the first byte of a domain header).
enum : u8 { IPC_DOMAIN_SEND_MESSAGE = 1, IPC_DOMAIN_CLOSE_OBJECT = 2 };

struct IpcBuffer {
    u64 addr;
    u64 size;
};

struct IpcRequest {
    u32 type;
    u32 cmd;
    const u8* raw;
    u32 raw_size;
    u64 pid;
    u32 copy_handles[IPC_MAX_LIST];
    u32 move_handles[IPC_MAX_LIST];
    i32 copy_count;
    i32 move_count;
    IpcBuffer x[IPC_MAX_LIST], a[IPC_MAX_LIST], b[IPC_MAX_LIST], c[IPC_MAX_LIST];
    i32 nx, na, nb, nc;
    u32 domain_id;
    u32 in_objects[IPC_MAX_LIST];
    i32 in_object_count;
};

struct IpcResponse {
    u32 result;
    u8 raw[IPC_MAX_RAW_OUT];
    u32 raw_len;
    u32 copy_handles[IPC_MAX_LIST];
    u32 move_handles[IPC_MAX_LIST];
    i32 copy_count;
    i32 move_count;
    Service* objects[IPC_MAX_LIST];
    i32 object_count;
};

// A session handle names one of these (KOBJ_SESSION). Clones share the domain table. Sessions
// belong to one boot: kernel_reset closes and frees them.
struct KernelSession {
    KernelObject head;
    Service* service;
    Service** domain;  // null until converted; 256 entries, id 0 unused
    // atomic; 1 while the session's own count on service is held. Converting to a domain hands
    // that count to entry 1; the close message or kernel_reset lets it go, exactly once.
    u8 holds_service;
};

// ---- Result codes ---------------------------------------------------------------------------------

constexpr u32 IPC_RES_INVALID_POINTER = 0xE601;     // a buffer or message outside guest memory
constexpr u32 IPC_RES_MESSAGE_TOO_LARGE = 0x20801;  // descriptors or a reply beyond the buffer
constexpr u32 IPC_RES_OUT_OF_HANDLES = 0xD201;      // no room for a returned object

// ---- Registration rows ------------------------------------------------------------------------------

struct ServiceRow {
    const char* name;
    ServiceHandler handler;
};
static_assert(sizeof(ServiceRow) == 16);

// SERVICE_ROW("lm", lm);
#define SERVICE_ROW(name, fn) \
    RT_SECTION_ROW(services) static const ServiceRow RT_CAT_(zv_svc_row_, __COUNTER__) = {name, fn}

// ---- Interfaces -------------------------------------------------------------------------------------

Service* service_new(const char* name, ServiceHandler handler, void* user);
// Appends a returned sub-interface; -1 (logged, result set to IPC_RES_OUT_OF_HANDLES) beyond 8.
i32 ipc_return_object(IpcResponse* rs, Service* svc);
// A new Service with the registered handler of the name, or the logging stub.
Service* service_lookup(const char* name);
// The registered handler of a name, or null.
ServiceHandler service_find_handler(const char* name);
u32 ipc_connect_named_port(const char* name);
u32 session_new(Service* svc);
u32 ipc_handle_request(GuestCpu* cpu, u32 handle);
// Lowers a service's count and runs its close callback when the count reaches 0.
void service_release(Service* svc);
// The close of a session (the close message, and kernel_reset for sessions still open).
void session_close(KernelSession* ses);
// See kernel.h.
void ipc_reset_sessions(bool release);
// Sessions of the current boot that kernel_reset will free (for tests).
i32 ipc_live_sessions();

void stub_handler(Service* svc, IpcRequest* rq, IpcResponse* rs);
void sm_handler(Service* svc, IpcRequest* rq, IpcResponse* rs);

// ---- Helpers for handlers ---------------------------------------------------------------------------

// The first output buffer (B[0] preferred, non-empty first) and input buffer (A[0], then X[0]);
// null when none.
const IpcBuffer* ipc_out_buffer(const IpcRequest* rq);
const IpcBuffer* ipc_in_buffer(const IpcRequest* rq);

// Raw output writers: write at a byte offset and raise raw_len to cover what was written.
void ipc_out_bytes(IpcResponse* rs, u32 off, const void* p, u32 n);
inline void ipc_out_u8(IpcResponse* rs, u32 off, u8 v) { ipc_out_bytes(rs, off, &v, 1); }
inline void ipc_out_u32(IpcResponse* rs, u32 off, u32 v) { ipc_out_bytes(rs, off, &v, 4); }
inline void ipc_out_u64(IpcResponse* rs, u32 off, u64 v) { ipc_out_bytes(rs, off, &v, 8); }
// Raises the raw output length to n (zero bytes) without lowering it.
void ipc_out_len(IpcResponse* rs, u32 n);
// Raw input readers: 0 when the input is shorter than the field.
u8 ipc_in_u8(const IpcRequest* rq, u32 off);
u32 ipc_in_u32(const IpcRequest* rq, u32 off);
u64 ipc_in_u64(const IpcRequest* rq, u32 off);
// Appends a copy handle (ignored beyond 8).
void ipc_copy_handle(IpcResponse* rs, u32 handle);
// A new event pair whose readable handle goes out as a copy handle; the service never signals it,
// so the event belongs to the boot and kernel_reset frees it.
void ipc_new_event(IpcResponse* rs);
