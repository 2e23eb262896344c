// "acc:u0": the account service with one fixed user.
#include <cstring>

#include "runtime/hle/services.h"
#include "runtime/ipc.h"
#include "runtime/log.h"

// Answers account requests for a program with exactly one user, whose id is the array below.
// Requests enter at acc_u0, and its commands 5 and 101 return new objects whose own requests go to
// profile and manager. Replies depend only on constants and the request itself, so the handlers
// keep no state between calls and take no lock. The same id is written into the launch parameter
// in svc_am.cpp, so both services name the same user.
const u8 g_user_id[16] = {'Y', 'Q', 'V', 'u', 'z', 'u', 'r', 'a', 1, 0, 0, 0, 0, 0, 0, 1};

namespace {

constexpr u64 PROFILE_EDIT_TIME = 1600000000;
constexpr u64 ACCOUNT_ID = 0x1234567890ABCDEFull;

// The console's profile record: user id, last-edit time, zero-terminated nickname.
struct ProfileBase {
    u8 user[16];
    u64 edited;
    char nickname[32];
};
// Fields of 16, 8 and 32 bytes leave no padding, so the struct can be sent as raw bytes.
static_assert(sizeof(ProfileBase) == 56);

void profile_base(IpcResponse* rs) {
    ProfileBase p{};
    memcpy(p.user, g_user_id, 16);
    p.edited = PROFILE_EDIT_TIME;
    // Copies no terminator: p{} has already zeroed the other 28 bytes of the nickname.
    memcpy(p.nickname, "Zorv", 4);
    ipc_out_bytes(rs, 0, &p, sizeof p);
}

void zero_buffer(const IpcBuffer* b) {
    // A missing, null or empty buffer is skipped, so callers can pass the result of ipc_out_buffer
    // unchecked.
    if (b && b->addr && b->size) memset(reinterpret_cast<void*>(b->addr), 0, b->size);
}

void profile(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0:
            profile_base(rs);
            zero_buffer(ipc_out_buffer(rq));
            return;
        case 1: profile_base(rs); return;
        case 10:
        case 11: ipc_out_u32(rs, 0, 0); return;
        default: rt_log("[acc] IProfile cmd %u (ok)\n", rq->cmd); return;
    }
}

void manager(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0: return;
        case 1: ipc_out_u64(rs, 0, ACCOUNT_ID); return;
        default:
            rt_log("[acc] IManagerForApplication cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

void acc_u0(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case 0: ipc_out_u32(rs, 0, 1); return;
        // The size test comes first so that a request shorter than 16 bytes answers 0 without
        // memcmp reading past its data.
        case 1: ipc_out_u8(rs, 0, rq->raw_size >= 16 && memcmp(rq->raw, g_user_id, 16) == 0 ? 1 : 0); return;
        case 2:
        case 3:
        case 141: {
            const IpcBuffer* b = ipc_out_buffer(rq);
            // Clearing first makes every slot after the first read as an empty id: in a 48-byte
            // buffer, bytes 0 to 15 hold the user and 16 to 47 stay zero. A buffer under 16 bytes
            // gets zeros only.
            zero_buffer(b);
            if (b && b->addr && b->size >= 16) memcpy(reinterpret_cast<void*>(b->addr), g_user_id, 16);
            return;
        }
        case 4:
        case 51: ipc_out_bytes(rs, 0, g_user_id, 16); return;
        case 5: ipc_return_object(rs, service_new("IProfile", profile, nullptr)); return;
        case 50:
        case 150: ipc_out_u8(rs, 0, 0); return;
        case 100:
        case 140: return;
        case 101: ipc_return_object(rs, service_new("IManagerForApplication", manager, nullptr)); return;
        default:
            rt_log("[acc] acc:u0 cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

}  // namespace

SERVICE_ROW("acc:u0", acc_u0);
