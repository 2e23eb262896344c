// "acc:u0": the account service with one fixed user.
#include <cstring>

#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "plat/log.h"

// Answers account requests from constants, so nothing is remembered between calls. Requests enter
// at acc_u0, which switches on the command id and writes its reply through the ipc_out helpers or
// straight into the guest's output buffer. Two commands return a new Service instead, and later
// requests on it go to profile or manager. Unknown command ids are logged and leave the result
// untouched.
const u8 g_user_id[16] = {'Y', 'Q', 'V', 'u', 'z', 'u', 'r', 'a', 1, 0, 0, 0, 0, 0, 0, 1};

namespace {

// Command ids of acc:u0 (IAccountServiceForApplication) and its sub-interfaces.
enum : u32 {
    ACC_GET_USER_COUNT = 0,
    ACC_GET_USER_EXISTENCE = 1,
    ACC_LIST_ALL_USERS = 2,
    ACC_LIST_OPEN_USERS = 3,
    ACC_GET_LAST_OPENED_USER = 4,
    ACC_GET_PROFILE = 5,
    ACC_IS_USER_REGISTRATION_REQUEST_PERMITTED = 50,
    ACC_TRY_SELECT_USER_WITHOUT_INTERACTION = 51,
    ACC_INITIALIZE_APPLICATION_INFO_V0 = 100,
    ACC_GET_BAAS_ACCOUNT_MANAGER_FOR_APPLICATION = 101,
    ACC_INITIALIZE_APPLICATION_INFO = 140,
    ACC_LIST_QUALIFIED_USERS = 141,
    ACC_IS_USER_ACCOUNT_SWITCH_LOCKED = 150,
};
enum : u32 { PROFILE_GET = 0, PROFILE_GET_BASE = 1, PROFILE_GET_IMAGE_SIZE = 10, PROFILE_LOAD_IMAGE = 11 };
enum : u32 { MANAGER_CHECK_AVAILABILITY = 0, MANAGER_GET_ACCOUNT_ID = 1 };

constexpr u64 PROFILE_EDIT_TIME = 1600000000;
constexpr u64 ACCOUNT_ID = 0x1234567890ABCDEFull;

// The console's profile record: user id, last-edit time, zero-terminated nickname.
struct ProfileBase {
    u8 user[16];
    u64 edited;
    char nickname[32];
};
// 16 + 8 + 32 bytes leave no padding, so the struct can be copied into the reply as it stands.
static_assert(sizeof(ProfileBase) == 56);

void profile_base(IpcResponse* rs) {
    // Zeroing the record first matters: only the 4 letters of the nickname are copied below, and
    // its terminator comes from here.
    ProfileBase p{};
    memcpy(p.user, g_user_id, 16);
    p.edited = PROFILE_EDIT_TIME;
    memcpy(p.nickname, "Zorv", 4);
    ipc_out_bytes(rs, 0, &p, sizeof p);
}

// Accepts the null that ipc_out_buffer gives when the request has no output buffer, and skips
// empty ones.
void zero_buffer(const IpcBuffer* b) {
    if (b && b->addr && b->size) memset(reinterpret_cast<void*>(b->addr), 0, b->size);
}

void profile(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case PROFILE_GET:
            profile_base(rs);
            // Clears the whole output buffer, so the guest reads zeros there and not leftover
            // memory.
            zero_buffer(ipc_out_buffer(rq));
            return;
        case PROFILE_GET_BASE: profile_base(rs); return;
        case PROFILE_GET_IMAGE_SIZE:
        case PROFILE_LOAD_IMAGE: ipc_out_u32(rs, 0, 0); return;
        default: rt_log("[acc] IProfile cmd %u (ok)\n", rq->cmd); return;
    }
}

void manager(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case MANAGER_CHECK_AVAILABILITY: return;
        case MANAGER_GET_ACCOUNT_ID: ipc_out_u64(rs, 0, ACCOUNT_ID); return;
        default:
            rt_log("[acc] IManagerForApplication cmd %u (ok)\n", rq->cmd);
            // 16 zero bytes, so a caller that expects output finds zeros.
            ipc_out_len(rs, 16);
            return;
    }
}

void acc_u0(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case ACC_GET_USER_COUNT: ipc_out_u32(rs, 0, 1); return;
        // The size test comes first, so input shorter than an id answers 0 without being read.
        case ACC_GET_USER_EXISTENCE: ipc_out_u8(rs, 0, rq->raw_size >= 16 && memcmp(rq->raw, g_user_id, 16) == 0 ? 1 : 0); return;
        case ACC_LIST_ALL_USERS:
        case ACC_LIST_OPEN_USERS:
        case ACC_LIST_QUALIFIED_USERS: {
            const IpcBuffer* b = ipc_out_buffer(rq);
            // Clearing before the copy marks the end of the list: a 128-byte buffer gets the id
            // and then 112 zero bytes. One under 16 bytes is only cleared.
            zero_buffer(b);
            if (b && b->addr && b->size >= 16) memcpy(reinterpret_cast<void*>(b->addr), g_user_id, 16);
            return;
        }
        case ACC_GET_LAST_OPENED_USER:
        case ACC_TRY_SELECT_USER_WITHOUT_INTERACTION: ipc_out_bytes(rs, 0, g_user_id, 16); return;
        case ACC_GET_PROFILE: ipc_return_object(rs, service_new("IProfile", profile, nullptr)); return;
        case ACC_IS_USER_REGISTRATION_REQUEST_PERMITTED:
        case ACC_IS_USER_ACCOUNT_SWITCH_LOCKED: ipc_out_u8(rs, 0, 0); return;
        case ACC_INITIALIZE_APPLICATION_INFO_V0:
        case ACC_INITIALIZE_APPLICATION_INFO: return;
        case ACC_GET_BAAS_ACCOUNT_MANAGER_FOR_APPLICATION: ipc_return_object(rs, service_new("IManagerForApplication", manager, nullptr)); return;
        default:
            rt_log("[acc] acc:u0 cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

}  // namespace

// acc_u0 is local to this file and is reached by name through this row.
SERVICE_ROW("acc:u0", acc_u0);
