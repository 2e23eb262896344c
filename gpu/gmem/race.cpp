// The bind diagnostic's note of one bound range the CPU rewrote before the next frame bound again.
#include "plat/log.h"
#include "gpu/gmem/gmem.h"

#define LOG_AREA "[race] "

void gmem_log_race(u64 frame, const char* kind, u64 address, u64 length, u32 pool_flags) {
    rt_log(LOG_AREA "frame %llu %s %llx+%llu pool flags %#x\n", (unsigned long long)frame, kind,
           (unsigned long long)address, (unsigned long long)length, pool_flags);
}
