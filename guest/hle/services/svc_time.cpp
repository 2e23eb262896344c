// "time:u", "time:a", "time:s": clocks, time zone and the time shared memory, all from the host
// clock and the host's time zone (TZ).
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "plat/log.h"

// Serves the clock and time zone commands from the host's clock. static_service opens the
// sub-objects, whose handlers then answer the actual queries. Wall time comes from now_seconds and
// steady time from rt_ticks; clock contexts and the shared memory carry the difference between the
// two, so that steady time plus offset gives wall time. This handle is shared by all sessions
// under time_lock, from the first request until time_reset clears it.
u32 g_shmem_handle = 0;

namespace {

// Command ids of time:u (IStaticService) and its sub-interfaces.
enum : u32 {
    TIME_GET_STANDARD_USER_SYSTEM_CLOCK = 0,
    TIME_GET_STANDARD_NETWORK_SYSTEM_CLOCK = 1,
    TIME_GET_STANDARD_STEADY_CLOCK = 2,
    TIME_GET_TIME_ZONE_SERVICE = 3,
    TIME_GET_STANDARD_LOCAL_SYSTEM_CLOCK = 4,
    TIME_GET_EPHEMERAL_NETWORK_SYSTEM_CLOCK = 5,
    TIME_GET_SHARED_MEMORY_NATIVE_HANDLE = 20,
    TIME_IS_STANDARD_USER_SYSTEM_CLOCK_AUTOMATIC_CORRECTION_ENABLED = 100,
    TIME_IS_STANDARD_NETWORK_SYSTEM_CLOCK_ACCURACY_SUFFICIENT = 101,
};
enum : u32 { SYSTEM_CLOCK_GET_CURRENT_TIME = 0, SYSTEM_CLOCK_GET_SYSTEM_CLOCK_CONTEXT = 2 };
enum : u32 { STEADY_CLOCK_GET_CURRENT_TIME_POINT = 0 };
enum : u32 {
    TIME_ZONE_GET_DEVICE_LOCATION_NAME = 0,
    TIME_ZONE_TO_CALENDAR_TIME = 100,
    TIME_ZONE_TO_CALENDAR_TIME_WITH_MY_RULE = 101,
    TIME_ZONE_TO_POSIX_TIME = 201,
};

constexpr u64 GUEST_TICKS_PER_SECOND = 19200000;
constexpr u64 TIME_SHMEM_SIZE = 4096;
// Steady points and the shared memory header both carry this id, so they name the same clock
// source.
const u8 clock_uuid[16] = {'Y', 'Q', 'V', 'u', 'z', 'u', 'r', 'a', 1, 2, 3, 4, 5, 6, 7, 8};

std::mutex time_lock;

i64 now_seconds() { return (i64)time(nullptr); }
// Whole seconds only: 48,000,000 ticks give 2, and the remaining half second is dropped.
u64 steady_seconds() { return rt_ticks() / GUEST_TICKS_PER_SECOND; }

// {u64 seconds, clock id}
void steady_point(u8* out, u64 secs) {
    // Fills 24 bytes in all, so out must have room for them.
    memcpy(out, &secs, 8);
    memcpy(out + 8, clock_uuid, 16);
}

// The console's calendar record of a posix time, in UTC or the host's local zone.
void to_calendar(i64 t, bool local, IpcResponse* rs) {
    time_t tt = (time_t)t;
    struct tm tm {};
    if (local) localtime_r(&tt, &tm);
    else gmtime_r(&tt, &tm);
    // Zeroed first because the fields leave gaps: byte 7 and bytes 19 to 23 are never written
    // below.
    u8 out[32] = {};
    // The C library counts years from 1900 and months from 0, so 119 and 5 become 2019 and month
    // 6.
    u16 year = (u16)(tm.tm_year + 1900);
    memcpy(out, &year, 2);
    out[2] = (u8)(tm.tm_mon + 1);
    out[3] = (u8)tm.tm_mday;
    out[4] = (u8)tm.tm_hour;
    out[5] = (u8)tm.tm_min;
    out[6] = (u8)tm.tm_sec;
    u32 wday = (u32)tm.tm_wday, yday = (u32)tm.tm_yday;
    memcpy(out + 8, &wday, 4);
    memcpy(out + 12, &yday, 4);
    memcpy(out + 16, local ? "LCL" : "UTC", 3);
    // Taken before timegm, which may rewrite the fields of tm. A negative tm_isdst means unknown
    // and counts as no daylight saving.
    i32 dst = local ? (tm.tm_isdst > 0 ? 1 : 0) : 0;
    // The local broken-down time read as UTC, minus the instant: the zone's offset at that time.
    i32 offset = local ? (i32)((i64)timegm(&tm) - t) : 0;
    memcpy(out + 24, &dst, 4);
    // In seconds, positive east of Greenwich: a zone two hours ahead of UTC gives 7200.
    memcpy(out + 28, &offset, 4);
    ipc_out_bytes(rs, 0, out, sizeof out);
}

void time_shmem_map(KernelSharedMemory* shm) {
    // The write lock is held while the contents are filled in, and must be released even when the
    // address is zero and nothing is written.
    u64 addr = kernel_shmem_lock(shm);
    rt_log("[time] shared memory mapped at %llx\n", (unsigned long long)addr);
    if (addr) {
        u8* p = reinterpret_cast<u8*>(addr);
        memset(p, 0, 0xD0);
        memcpy(p + 0x10, clock_uuid, 16);
        // Two clock records with one layout: the offset at base + 8 and the steady point at base +
        // 0x10. That puts them at 0x40 and 0x48, then at 0x88 and 0x90, all inside the 0xD0 bytes
        // cleared above.
        for (u32 base : {0x38u, 0x80u}) {
            u64 steady = steady_seconds();
            i64 offset = now_seconds() - (i64)steady;
            memcpy(p + base + 8, &offset, 8);
            steady_point(p + base + 0x10, steady);
        }
    }
    kernel_shmem_unlock(shm);
}

void system_clock(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == SYSTEM_CLOCK_GET_CURRENT_TIME) {
        ipc_out_u64(rs, 0, (u64)now_seconds());
    } else if (rq->cmd == SYSTEM_CLOCK_GET_SYSTEM_CLOCK_CONTEXT) {
        u8 ctx[32];
        u64 steady = steady_seconds();
        // With a wall time of 1,000,000 s and a steady time of 400 s the offset is 999,600; adding
        // the steady time back gives the wall time.
        i64 offset = now_seconds() - (i64)steady;
        memcpy(ctx, &offset, 8);
        steady_point(ctx + 8, steady);
        ipc_out_bytes(rs, 0, ctx, sizeof ctx);
    } else {
        rt_log("[time] ISystemClock cmd %u (ok)\n", rq->cmd);
    }
}

void steady_clock(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == STEADY_CLOCK_GET_CURRENT_TIME_POINT) {
        u8 pt[24];
        steady_point(pt, steady_seconds());
        ipc_out_bytes(rs, 0, pt, sizeof pt);
        return;
    }
    rt_log("[time] ISteadyClock cmd %u (ok)\n", rq->cmd);
    ipc_out_u64(rs, 0, 0);
}

void time_zone_service(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case TIME_ZONE_GET_DEVICE_LOCATION_NAME: {
            // All 36 bytes are sent, so the name arrives padded with zeros.
            char name[36] = "UTC";
            ipc_out_bytes(rs, 0, name, sizeof name);
            return;
        }
        case TIME_ZONE_TO_CALENDAR_TIME:
        case TIME_ZONE_TO_CALENDAR_TIME_WITH_MY_RULE:
            // Only the "my rule" command converts to the host's zone; the other one gives UTC.
            // Neither reads a rule from the request.
            to_calendar((i64)ipc_in_u64(rq, 0), rq->cmd == TIME_ZONE_TO_CALENDAR_TIME_WITH_MY_RULE, rs);
            return;
        case TIME_ZONE_TO_POSIX_TIME: {
            struct tm tm {};
            u16 year = 0;
            // The year needs two bytes of input; with fewer it stays 0 and tm_year becomes -1900.
            if (rq->raw_size >= 2) memcpy(&year, rq->raw, 2);
            tm.tm_year = (int)year - 1900;
            tm.tm_mon = (int)ipc_in_u8(rq, 2) - 1;
            tm.tm_mday = ipc_in_u8(rq, 3);
            tm.tm_hour = ipc_in_u8(rq, 4);
            tm.tm_min = ipc_in_u8(rq, 5);
            tm.tm_sec = ipc_in_u8(rq, 6);
            tm.tm_isdst = -1;  // the host decides daylight saving
            // mktime reads the fields as host local time, which makes this the reverse of the "my
            // rule" conversion. It also normalizes fields that are out of range, such as day 32.
            i64 t = (i64)mktime(&tm);
            // A c buffer is preferred here, and a b buffer is used only when there is none.
            const IpcBuffer* b = rq->nc > 0 ? &rq->c[0] : rq->nb > 0 ? &rq->b[0] : nullptr;
            if (b && b->addr && b->size >= 8) memcpy(reinterpret_cast<void*>(b->addr), &t, 8);
            ipc_out_u32(rs, 0, 1);
            return;
        }
        default:
            rt_log("[time] ITimeZoneService cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

void static_service(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case TIME_GET_STANDARD_USER_SYSTEM_CLOCK:
        case TIME_GET_STANDARD_NETWORK_SYSTEM_CLOCK:
        case TIME_GET_STANDARD_LOCAL_SYSTEM_CLOCK:
        // All four clocks get the same handler and therefore the same host time. Each request
        // makes a new session object.
        case TIME_GET_EPHEMERAL_NETWORK_SYSTEM_CLOCK: ipc_return_object(rs, service_new("ISystemClock", system_clock, nullptr)); return;
        case TIME_GET_STANDARD_STEADY_CLOCK: ipc_return_object(rs, service_new("ISteadyClock", steady_clock, nullptr)); return;
        case TIME_GET_TIME_ZONE_SERVICE: ipc_return_object(rs, service_new("ITimeZoneService", time_zone_service, nullptr)); return;
        case TIME_GET_SHARED_MEMORY_NATIVE_HANDLE: {
            u32 h;
            {
                std::lock_guard<std::mutex> g(time_lock);
                // Created on the first request only; the lock keeps two sessions from each making
                // their own. Creation just records time_shmem_map, and the contents are written
                // when that callback runs.
                if (!g_shmem_handle) kernel_create_shared_memory(TIME_SHMEM_SIZE, time_shmem_map, &g_shmem_handle);
                h = g_shmem_handle;
            }
            ipc_copy_handle(rs, h);
            return;
        }
        case TIME_IS_STANDARD_USER_SYSTEM_CLOCK_AUTOMATIC_CORRECTION_ENABLED:
        case TIME_IS_STANDARD_NETWORK_SYSTEM_CLOCK_ACCURACY_SUFFICIENT: ipc_out_u8(rs, 0, 0); return;
        default:
            rt_log("[time] IStaticService cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

std::atomic<i32> time_std_user_now_n{0};

int time_std_user_now(GuestCpu* cpu) {
    // fetch_add returns the count before the call, so only the first three calls are logged,
    // however often the game asks.
    if (time_std_user_now_n.fetch_add(1) < 3) rt_log("[time] StandardUserSystemClock::GetCurrentTime (host clock)\n");
    i64* out = reinterpret_cast<i64*>(cpu->x[0]);
    if (out) *out = now_seconds();
    cpu->x[0] = 0;
    return 0;
}

}  // namespace

void time_reset() {
    std::lock_guard<std::mutex> g(time_lock);
    // kernel_reset empties the handle table, so the old number would mean nothing in the next
    // boot; zero makes the next request create a new object.
    g_shmem_handle = 0;
}

SERVICE_ROW("time:u", static_service);
SERVICE_ROW("time:a", static_service);
SERVICE_ROW("time:s", static_service);
HLE_IMPL("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", time_std_user_now);
RT_RESET(time_reset, RESET_TIME);
