#include "frame/slow_translate.h"

#include "frame/slow_internal.h"
#include "plat/plat.h"

XlatResult* slow_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt) {
    u64 start = plat_now_ns();
    XlatResult* r = maxwell_translate(code, size, stage, opt);
    u64 took = plat_now_ns() - start;
    SlowCounters& c = slow_counters();
    c.n_tr.fetch_add(1, std::memory_order_relaxed);
    c.tr_ns.fetch_add(took, std::memory_order_relaxed);
    return r;
}
