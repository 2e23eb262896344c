// Wrappers around the game's own SDK heap functions. Each runs the game's implementation on the
// same context and then observes the result: failed allocations are reported once per call site,
// and unit heaps are given a larger host block (the game's own sizes are too tight for the
// enlarged render targets and longer sessions we run at).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "plat/log.h"

namespace {

// The game's own implementation of a wrapped function, looked up once per process: the modules
// load at the same addresses at every boot.
struct SdkImpl {
    const char* mangled;
    // Zero means not looked up yet; run_own fills it on first use.
    std::atomic<u64> addr;
};

SdkImpl impl_create_unit{"_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", {0}};
SdkImpl impl_destroy_unit{"_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", {0}};
SdkImpl impl_alloc_unit{"_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", {0}};
SdkImpl impl_create_frame{"_ZN2nn4lmem15CreateFrameHeapEPvmi", {0}};
SdkImpl impl_alloc_frame{"_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", {0}};
SdkImpl impl_std_init{"_ZN2nn3mem17StandardAllocator10InitializeEPvm", {0}};
SdkImpl impl_std_init_b{"_ZN2nn3mem17StandardAllocator10InitializeEPvmb", {0}};
SdkImpl impl_std_alloc{"_ZN2nn3mem17StandardAllocator8AllocateEm", {0}};
SdkImpl impl_std_alloc_a{"_ZN2nn3mem17StandardAllocator8AllocateEmm", {0}};

// Runs the game's function on the caller's registers, so arguments and results pass through cpu->x
// unchanged. Two threads may both do the first lookup, but they store the same address, so relaxed
// ordering is enough.
void run_own(GuestCpu* cpu, SdkImpl& im) {
    u64 a = im.addr.load(std::memory_order_relaxed);
    if (!a) {
        a = loader_find_symbol(im.mangled);
        if (!a) {
            rt_fatal_msg("heaps: no SDK implementation of %s\n", im.mangled);
            rt_fatal_trace();
        }
        im.addr.store(a, std::memory_order_relaxed);
    }
    // The call may overwrite x30, so the caller's return address is put back afterwards.
    u64 lr = cpu->x[30];
    guest_call(cpu, a);
    cpu->x[30] = lr;
}

// Read once per process. Unset or empty gives 4, "3" gives 3, and anything below 2 or not a number
// gives 1, which turns enlarging off.
int unit_scale() {
    static int scale = [] {
        const char* v = getenv("YQVUZURA_UNIT_HEAP_SCALE");
        int s = v && *v ? atoi(v) : 4;
        return s < 2 ? 1 : s;
    }();
    return scale;
}

bool log_heaps() {
    static int cache = -1;
    return rt_env_flag(&cache, "YQVUZURA_LOG_HEAPS");
}

// Ties a heap to the host memory behind it. A null block marks a free slot; key may then be stale,
// so block has to be tested first.
struct UnitBlock {
    u64 key;
    void* block;
};
std::mutex g_unit_lock;
UnitBlock g_unit[256];

// Call sites already reported. Written without a lock: at worst a site is reported twice.
std::atomic<u64> fail_seen[64];
std::atomic<int> fail_n{0};

// Sites are told apart by return address alone, whatever kind of allocation failed. Once 64 are
// recorded, a site not among them is logged at each failure.
void fail_once(const char* what, u64 size, u64 lr) {
    int n = fail_n.load(std::memory_order_relaxed);
    for (int i = 0; i < n && i < 64; i++)
        if (fail_seen[i].load(std::memory_order_relaxed) == lr) return;
    if (n < 64) {
        fail_seen[n].store(lr, std::memory_order_relaxed);
        fail_n.store(n + 1, std::memory_order_relaxed);
    }
    rt_log("[heaps] %s FAILED (size %#llx) from lr %llx\n", what, (unsigned long long)size,
           (unsigned long long)lr);
}

}  // namespace

int heap_create_unit(GuestCpu* cpu) {
    // Arguments are read before run_own, because the call may overwrite these registers and x0
    // comes back as the result.
    u64 size = cpu->x[1], unit = cpu->x[2], head = cpu->x[5], lr = cpu->x[30];
    int scale = unit_scale();
    void* block = nullptr;
    // A size whose enlarged value does not fit 64 bits is left as the game asked.
    if (scale >= 2 && unit != 0 && size <= (~0ull - 4095) / (u64)scale) {
        // The limit above leaves 4095 to spare, so neither this product nor the rounding below can
        // wrap.
        u64 big = size * (u64)scale;
        // aligned_alloc wants a multiple of the alignment: 5000 bytes at scale 4 make 20000,
        // rounded up to 20480. The heap is still told 20000. If this returns null, the registers
        // stay untouched and the heap is created in the game's own memory.
        block = aligned_alloc(4096, (big + 4095) & ~4095ull);
        if (block) {
            memset(block, 0, big);
            // The unit size in x2 is left alone, so the larger block means more units: 0x1000
            // bytes of 0x100-byte units has room for 16, and 0x4000 bytes for 64.
            cpu->x[0] = (u64)(uintptr_t)block;
            cpu->x[1] = big;
        }
    }
    run_own(cpu, impl_create_unit);
    if (block) {
        // Taken only after the game's code has returned, so guest code never runs with the lock
        // held.
        std::lock_guard<std::mutex> g(g_unit_lock);
        for (UnitBlock& r : g_unit) {
            if (r.block) continue;
            // The returned handle is the key heap_destroy_unit looks for; the head pointer stands
            // in when the result is zero.
            r = UnitBlock{cpu->x[0] ? cpu->x[0] : head, block};
            break;
        }
    }
    if (log_heaps())
        rt_log("[heaps] unit heap %#llx bytes, unit %#llx (%llu units, x%d) from lr %llx -> %llx\n",
               (unsigned long long)size, (unsigned long long)unit,
               (unsigned long long)(unit ? size / unit : 0), block ? scale : 1,
               (unsigned long long)lr, (unsigned long long)cpu->x[0]);
    return 0;
}

int heap_destroy_unit(GuestCpu* cpu) {
    u64 heap = cpu->x[0];
    // The game's destroy runs first, since it may still touch the heap's memory; freeing the block
    // earlier would pull that away.
    run_own(cpu, impl_destroy_unit);
    std::lock_guard<std::mutex> g(g_unit_lock);
    for (UnitBlock& r : g_unit) {
        // A heap that was never enlarged matches no slot, and nothing is freed.
        if (r.block && r.key == heap) {
            free(r.block);
            r.block = nullptr;
            break;
        }
    }
    return 0;
}

int heap_alloc_unit(GuestCpu* cpu) {
    u64 heap = cpu->x[0], lr = cpu->x[30];
    run_own(cpu, impl_alloc_unit);
    if (cpu->x[0] == 0) fail_once("unit heap allocation", heap, lr);
    return 0;
}

int heap_create_frame(GuestCpu* cpu) {
    u64 size = cpu->x[1], lr = cpu->x[30];
    run_own(cpu, impl_create_frame);
    if (log_heaps())
        rt_log("[heaps] frame heap %#llx bytes from lr %llx\n", (unsigned long long)size,
               (unsigned long long)lr);
    return 0;
}

int heap_alloc_frame(GuestCpu* cpu) {
    u64 size = cpu->x[1], lr = cpu->x[30];
    run_own(cpu, impl_alloc_frame);
    if (cpu->x[0] == 0) fail_once("frame heap allocation", size, lr);
    return 0;
}

int heap_std_init(GuestCpu* cpu) {
    // x0 holds the allocator object and x1 the memory, which puts the size in x2.
    u64 size = cpu->x[2], lr = cpu->x[30];
    run_own(cpu, impl_std_init);
    if (log_heaps())
        rt_log("[heaps] standard allocator %#llx bytes from lr %llx\n", (unsigned long long)size,
               (unsigned long long)lr);
    return 0;
}

int heap_std_init_b(GuestCpu* cpu) {
    u64 size = cpu->x[2], lr = cpu->x[30];
    run_own(cpu, impl_std_init_b);
    if (log_heaps())
        rt_log("[heaps] standard allocator %#llx bytes (b) from lr %llx\n",
               (unsigned long long)size, (unsigned long long)lr);
    return 0;
}

int heap_std_alloc(GuestCpu* cpu) {
    u64 size = cpu->x[1], lr = cpu->x[30];
    run_own(cpu, impl_std_alloc);
    // A null result for zero bytes is not counted as a failure.
    if (cpu->x[0] == 0 && size != 0) fail_once("standard allocation", size, lr);
    return 0;
}

int heap_std_alloc_a(GuestCpu* cpu) {
    u64 size = cpu->x[1], lr = cpu->x[30];
    run_own(cpu, impl_std_alloc_a);
    if (cpu->x[0] == 0 && size != 0) fail_once("standard allocation (aligned)", size, lr);
    return 0;
}

// The heaps' owners vanish with the guest memory at teardown; their enlarged blocks go with them.
void heaps_reset() {
    std::lock_guard<std::mutex> g(g_unit_lock);
    for (UnitBlock& r : g_unit) {
        // Free slots need no test, as free accepts null.
        free(r.block);
        r.block = nullptr;
    }
}

// Each name must match the one in the wrapper's SdkImpl, or a call would run a different function
// from the one the game asked for.
HLE_IMPL("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", heap_create_unit);
HLE_IMPL("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", heap_destroy_unit);
HLE_IMPL("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", heap_alloc_unit);
HLE_IMPL("_ZN2nn4lmem15CreateFrameHeapEPvmi", heap_create_frame);
HLE_IMPL("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", heap_alloc_frame);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvm", heap_std_init);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvmb", heap_std_init_b);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEm", heap_std_alloc);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEmm", heap_std_alloc_a);
RT_RESET(heaps_reset, RESET_HEAPS);
