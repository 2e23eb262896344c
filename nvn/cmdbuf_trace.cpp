// The draw trace: with YQVUZURA_TRACE_COUNT = N, the guest call chain of the first indexed draws of
// exactly N indices, to find which game code draws something.
#include <cstdio>

#include "plat/log.h"
#include "nvn/cmdbuf.h"

#define LOG_AREA "[trace] "

namespace {

constexpr u32 TRACE_MAX = 41;
constexpr u32 TRACE_FRAMES = 14;

}  // namespace

void trace_draw(const GuestCpu* cpu, u64 index_count) {
    static i64 wanted = nvn_env_int("YQVUZURA_TRACE_COUNT", -1);
    static u32 traces;
    if (wanted < 0 || (i32)wanted != (i32)index_count) return;
    if (++traces > TRACE_MAX) return;
    char line[512];
    int n = snprintf(line, sizeof line, LOG_AREA "draw count %llu lr %llx chain:", (unsigned long long)index_count,
                     (unsigned long long)cpu->x[30]);
    u64 fp = cpu->x[29];
    for (u32 i = 0; i < TRACE_FRAMES && fp % 8 == 0 && nvn_guest_span_ok(fp, 16); i++) {
        const u64* frame = reinterpret_cast<const u64*>(fp);
        n += snprintf(line + n, sizeof line - (size_t)n, " %llx", (unsigned long long)frame[1]);
        if (frame[0] <= fp) break;
        fp = frame[0];
    }
    rt_log("%s\n", line);
}
