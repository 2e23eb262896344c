// Shader and pipeline builds still running long after they began.
#include "plat/log.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

#define LOG_AREA "[shader] "

namespace {

constexpr u64 LONG_BUILD_NS = 10'000'000'000ull;

}  // namespace

void stats_long_builds() {
    LongBuild b[64];
    int n = builds_take_long(plat_now_ns(), LONG_BUILD_NS, b, 64);
    for (int i = 0; i < n; i++)
        rt_log(LOG_AREA "still building after %llu s: %s %llx %llx\n", (unsigned long long)b[i].age_s, b[i].label,
               (unsigned long long)b[i].hash0, (unsigned long long)b[i].hash1);
}
