// YQVUZURA_LOG_CS_SBUF: the storage ranges bound to the first dispatches of each compute code.
#include <cstdio>
#include <cstdlib>

#include "plat/log.h"
#include "gpu/compute/compute.h"

#define LOG_AREA "[cs] "

namespace {

// Dispatches per code; the last slot is shared by every further code.
constexpr int CS_SBUF_CODES = 16;
constexpr u32 CS_SBUF_LINES = 24;
struct CsSbufCount {
    u64 code;
    u32 n;
};
CsSbufCount g_sbuf_log[CS_SBUF_CODES];

}  // namespace

void cs_log_sbuf(u64 code, u32 x, u32 y, u32 z, const SbufRange* bound) {
    if (!getenv("YQVUZURA_LOG_CS_SBUF")) return;
    int at = CS_SBUF_CODES - 1;
    for (int i = 0; i < CS_SBUF_CODES - 1; i++) {
        if (g_sbuf_log[i].code == code || !g_sbuf_log[i].code) {
            at = i;
            break;
        }
    }
    g_sbuf_log[at].code = g_sbuf_log[at].code ? g_sbuf_log[at].code : code;
    if (g_sbuf_log[at].n++ >= CS_SBUF_LINES) return;
    char line[1024];
    int n = snprintf(line, sizeof line, LOG_AREA "%llx %ux%ux%u:", (unsigned long long)code, x, y, z);
    for (int s = 0; s < GMEM_SBUF_SLOTS && n > 0 && (size_t)n < sizeof line; s++)
        if (bound[s].address)
            n += snprintf(line + n, sizeof line - n, " sb%d %llx+%llx", s, (unsigned long long)bound[s].address,
                          (unsigned long long)bound[s].size);
    rt_log("%s\n", line);
}
