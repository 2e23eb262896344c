// "set": the system settings the game reads (its language codes).
#include <cstring>

#include "guest/hle/ipc.h"
#include "plat/log.h"
#include "core/settings.h"

// Answers language, region and quest-flag queries from a fixed table and constants, apart from the
// current language, which comes from settings_language(). Codes pass through code_of to become a
// u64, and the two list commands share list_codes, differing only in the number of entries they
// ask for. A command without a case is logged and gets a 16-byte reply.
#define LOG_AREA "[set] "

namespace {

// Command ids of "set" (ISettingsServer).
enum : u32 {
    SET_GET_LANGUAGE_CODE = 0,
    SET_GET_AVAILABLE_LANGUAGE_CODES = 1,
    SET_MAKE_LANGUAGE_CODE = 2,
    SET_GET_AVAILABLE_LANGUAGE_CODE_COUNT = 3,
    SET_GET_REGION_CODE = 4,
    SET_GET_AVAILABLE_LANGUAGE_CODES2 = 5,
    SET_GET_AVAILABLE_LANGUAGE_CODE_COUNT2 = 6,
    SET_GET_QUEST_FLAG = 8,
};

// The order is part of the interface: a guest index goes straight into this table, and the
// 15-entry list is simply its first 15 rows.
const char* const languages[18] = {"ja", "en-US", "fr", "de", "it", "es", "zh-CN", "ko", "nl",
                                   "pt", "ru", "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR"};

// A language code travels as its ASCII bytes from the lowest byte up, zero-padded.
u64 code_of(const char* s) {
    u64 v = 0;
    // "ja" becomes 0x6A | 0x61 << 8 = 0x616A. Stopping at eight characters keeps the shift below
    // 64.
    for (int i = 0; i < 8 && s[i]; i++) v |= (u64)(u8)s[i] << (8 * i);
    return v;
}

void list_codes(const IpcRequest* rq, IpcResponse* rs, u32 count) {
    const IpcBuffer* b = rq->nb > 0 ? &rq->b[0] : rq->nc > 0 ? &rq->c[0] : nullptr;
    u32 n = 0;
    if (b && b->addr) {
        // Whole codes only: a 20-byte buffer takes two of them, and the reply then says 2. Without
        // a usable buffer it says 0.
        for (; n < count && 8ull * (n + 1) <= b->size; n++) {
            u64 v = code_of(languages[n]);
            memcpy(reinterpret_cast<u8*>(b->addr) + 8 * n, &v, 8);
        }
    }
    ipc_out_u32(rs, 0, n);
}

void set(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
        case SET_GET_LANGUAGE_CODE: ipc_out_u64(rs, 0, code_of(settings_language())); return;
        case SET_GET_AVAILABLE_LANGUAGE_CODES: list_codes(rq, rs, 15); return;
        case SET_MAKE_LANGUAGE_CODE: {
            u32 i = ipc_in_u32(rq, 0);
            // 17 is the last index of the table; a larger one gets the code 0 rather than a read
            // past the end.
            ipc_out_u64(rs, 0, i <= 17 ? code_of(languages[i]) : 0);
            return;
        }
        case SET_GET_AVAILABLE_LANGUAGE_CODE_COUNT: ipc_out_u32(rs, 0, 15); return;
        case SET_GET_REGION_CODE: ipc_out_u32(rs, 0, 1); return;
        case SET_GET_AVAILABLE_LANGUAGE_CODES2: list_codes(rq, rs, 18); return;
        case SET_GET_AVAILABLE_LANGUAGE_CODE_COUNT2: ipc_out_u32(rs, 0, 18); return;
        case SET_GET_QUEST_FLAG: ipc_out_u8(rs, 0, 0); return;
        default:
            rt_log(LOG_AREA "cmd %u (ok)\n", rq->cmd);
            ipc_out_len(rs, 16);
            return;
    }
}

}  // namespace

SERVICE_ROW("set", set);
