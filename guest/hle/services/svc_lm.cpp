// "lm": the game's log lines, printed into the session log.
#include <cstring>

#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

// "lm" opens a logger whose command 0 hands its input buffer to log_packet. That skips the header,
// walks records of type byte, length byte and data, and joins the printable ones with " | " into
// one line.
constexpr u32 LM_HEADER = 24;
constexpr int LM_LINE = 1024;

// Text (2) and the file, function, module and thread names (4 to 7) are worth a line.
bool printable_field(u8 type) { return type == 2 || (type >= 4 && type <= 7); }

void log_packet(const u8* p, u64 size) {
    if (size <= 25) return;
    char line[LM_LINE + 1];
    int n = 0;
    line[0] = 0;
    u64 pos = LM_HEADER;
    while (pos + 2 <= size) {
        u8 type = p[pos], len = p[pos + 1];
        // A record that claims more bytes than remain ends the walk, but the text gathered so far
        // is still printed.
        if (pos + 2 + len > size) break;
        if (printable_field(type)) {
            const char* sep = n ? " | " : "";
            int w = snprintf(line + n, sizeof line - (size_t)n, "%s%.*s", sep, (int)len, (const char*)p + pos + 2);
            // snprintf returns the length it wanted, so `n` is capped: a 100-byte field at 1000
            // makes 1024, and the cut line is printed at once.
            n = w < 0 ? n : (n + w > LM_LINE ? LM_LINE : n + w);
            if (n >= LM_LINE) {
                rt_log("[lm] %s\n", line);
                return;
            }
        }
        pos += 2 + (u64)len;
    }
    if (n) rt_log("[lm] %s\n", line);
}

void lm_logger(Service*, IpcRequest* rq, IpcResponse*) {
    if (rq->cmd != 0) return;
    const IpcBuffer* b = ipc_in_buffer(rq);
    if (b && b->addr) log_packet(reinterpret_cast<const u8*>(b->addr), b->size);
}

void lm(Service*, IpcRequest* rq, IpcResponse* rs) {
    if (rq->cmd == 0) ipc_return_object(rs, service_new("lm:ILogger", lm_logger, nullptr));
}

}  // namespace

SERVICE_ROW("lm", lm);
