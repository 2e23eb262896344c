// YQVUZURA_LOG_GFAST names one compute code whose copies into the fast ring are logged.
#include <cstdio>
#include <cstdlib>

#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"

// Prints one capped log line per dispatch of the chosen compute code, giving its planned ranges
// with their aligned total and addresses.
#define LOG_AREA "[gfast] "

void cs_log_gfast(const NvnProgram* program, const CsRange* r, int n) {
    // Parsed once, as hexadecimal, on the first call; unset, empty or zero leaves the log off.
    static const u64 code = [] {
        const char* e = getenv("YQVUZURA_LOG_GFAST");
        return e && *e ? strtoull(e, nullptr, 16) : 0ull;
    }();
    if (!code || !program) return;
    if (cs_stage_data(cs_program_stage(program, NVN_STAGE_COMPUTE)) != code) return;
    u64 total = 0;
    for (int i = 0; i < n; i++) total += r[i].aend - r[i].astart;
    char line[1024];
    int len = snprintf(line, sizeof line, LOG_AREA "cs %llx: %d ranges, %llu KB:", (unsigned long long)code, n,
                       (unsigned long long)(total / 1024));
    // snprintf returns the length it wanted, so len can pass the buffer; the check stops before
    // the remaining size would wrap.
    for (int i = 0; i < n && len > 0 && (size_t)len < sizeof line; i++)
        len += snprintf(line + len, sizeof line - len, " %llx+%llx", (unsigned long long)(GMEM_BASE + r[i].astart),
                        (unsigned long long)(r[i].aend - r[i].astart));
    RT_LOG_CAPPED(40, "%s\n", line);
}
