// The HLE heap: guest memory that host code hands to the game (records the game reads through
// guest pointers). A bump allocator emptied by its reset hook at every teardown; the pages go with
// the rest of the guest range then.
#include <cstring>
#include <mutex>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "plat/plat.h"

namespace {
std::mutex heap_lock;
u64 hle_used = 0;
}  // namespace

u64 hle_alloc(u64 n) {
    u64 off;
    {
        std::lock_guard<std::mutex> g(heap_lock);
        off = hle_used;
        // Checked before rounding so that a huge request cannot wrap the counter back into range.
        if (n > HLE_HEAP_MAX || HLE_HEAP_MAX - hle_used < ((n + 63) & ~63ull)) {
            rt_fatal_msg("HLE heap exhausted\n");
            rt_fatal_trace();
        }
        hle_used += (n + 63) & ~63ull;
    }
    u64 addr = HLE_HEAP_BASE + off;
    if (n) {
        plat_commit(addr, n);
        memset(reinterpret_cast<void*>(addr), 0, n);
    }
    return addr;
}

void hle_heap_reset() {
    std::lock_guard<std::mutex> g(heap_lock);
    hle_used = 0;
}

RT_RESET(hle_heap_reset, RESET_HLE_HEAP);
