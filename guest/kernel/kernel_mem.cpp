// The memory, information and debugging calls.
//
// Guest memory is host memory at the same addresses, so no address is translated: the kernel
// commits pages, keeps the region table that QueryMemory answers from, and grows the alias window
// the renderer imports. Mappings copy; no host page is ever visible at two guest addresses.
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

extern "C" {
u64 g_system_resource_size = 0;
}

// SEAM: the game's identity data (game-version description) will provide the program id; until
// it exists, a weak stand-in returns the value the supported version is expected to report.
__attribute__((weak)) u64 game_program_id() { return 0x0100000000010000ull; }

u64 kernel_program_id() { return game_program_id(); }

namespace {

void klock() { pthread_mutex_lock(&g_klock); }
void kunlock() { pthread_mutex_unlock(&g_klock); }

inline void set_w(GuestCpu* cpu, int r, u32 v) { cpu->x[r] = v; }

struct MemInfo {
    u64 base;
    u64 size;
    u32 state;
    u32 attr;
    u32 perm;
    u32 ipc_refs;
    u32 device_refs;
    u32 pad;
};
static_assert(sizeof(MemInfo) == 40);

MemInfo query(u64 a) {
    u64 e = 0;
    klock();
    MemInfo m{};
    bool found = false;
    for (int i = 0; i < nregions && !found; i++) {
        const MemoryRegion& r = regions[i];
        if (a < r.addr) {
            m = MemInfo{e, r.addr - e, KMEM_FREE, 0, 0, 0, 0, 0};
            found = true;
        } else if (a < r.addr + r.size) {
            m = MemInfo{r.addr, r.size, r.state, 0, r.perm, 0, 0, 0};
            found = true;
        } else {
            e = r.addr + r.size;
        }
    }
    if (!found) m = MemInfo{e, KERNEL_ADDRESS_TOP - e, KMEM_FREE, 0, 0, 0, 0, 0};
    kunlock();
    return m;
}

u64 random64() {
    u32 w[2] = {0, 0};
    for (u32& v : w) {
        ssize_t got = 0;
        do got = getrandom(&v, sizeof v, 0);
        while (got < 0 && errno == EINTR);
        if (got != (ssize_t)sizeof v) {
            rt_fatal_msg("no random source for GetInfo (getrandom: %d)\n", errno);
            rt_fatal_trace();
        }
    }
    return ((u64)w[0] << 32) | w[1];
}

void get_info(GuestCpu* cpu) {
    u32 id = (u32)cpu->x[1];
    u64 sub = cpu->x[3];
    u64 v = 0;
    switch (id) {
    case 0: v = 0xF; break;
    case 1: v = ~0ull; break;
    case 2: v = KERNEL_ALIAS_BASE; break;
    case 3: v = KERNEL_ALIAS_SIZE; break;
    case 4: v = KERNEL_HEAP_BASE; break;
    case 5: v = KERNEL_HEAP_MAX; break;
    case 6: case 21: v = 0xCD500000; break;
    case 7: case 22:
        klock();
        v = heap_size + 0x4000000;
        kunlock();
        break;
    case 8: case 9: case 17: case 20: case 28: v = 0; break;
    case 11: v = random64(); break;
    case 12: v = KERNEL_ASLR_BASE; break;
    case 13: v = KERNEL_ASLR_SIZE; break;
    case 14: v = KERNEL_STACK_BASE; break;
    case 15: v = KERNEL_STACK_SIZE; break;
    case 16: v = g_system_resource_size; break;
    case 18: v = kernel_program_id(); break;
    case 24: {
        klock();
        i32 live = g_live_threads < 96 ? g_live_threads : 96;
        kunlock();
        v = (u64)(96 - live);
        break;
    }
    default:
        rt_log("[kernel] GetInfo unknown id %u/%llu\n", id, (unsigned long long)sub);
        set_w(cpu, 0, KRES_INVALID_ENUM);
        cpu->x[1] = 0;
        return;
    }
    set_w(cpu, 0, 0);
    cpu->x[1] = v;
}

// The shared-memory object that the game mapped at addr, or null.
KernelSharedMemory* shmem_at(u64 addr) {
    for (KernelSharedMemory* s : g_shmems)
        if (__atomic_load_n(&s->addr, __ATOMIC_ACQUIRE) == addr) return s;
    return nullptr;
}

}  // namespace

bool svc_mem(GuestCpu* cpu, u32 n, u64 pc) {
    u64* x = cpu->x;
    switch (n) {
    case SVC_SET_HEAP_SIZE: {  // the contents are neither cleared nor decommitted
        u64 size = x[1];
        if (size > KERNEL_HEAP_MAX) {
            set_w(cpu, 0, KRES_OUT_OF_MEMORY);
            return true;
        }
        klock();
        heap_size = size;
        region_remove(KERNEL_HEAP_BASE);
        if (size) region_add(KERNEL_HEAP_BASE, size, KMEM_NORMAL, KPERM_R | KPERM_W);
        kunlock();
        set_w(cpu, 0, 0);
        x[1] = KERNEL_HEAP_BASE;
        return true;
    }
    case SVC_SET_MEMORY_PERMISSION:  // permissions are not enforced
    case SVC_SET_MEMORY_ATTRIBUTE:
        set_w(cpu, 0, 0);
        return true;
    case SVC_MAP_MEMORY: {  // a copy, not an alias
        u64 dst = x[0], src = x[1], size = x[2];
        klock();
        window_mapped(dst, size);
        region_add(dst, size, KMEM_STACK, KPERM_R | KPERM_W);  // commits before the copy
        kunlock();
        memcpy((void*)dst, (const void*)src, size);
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_UNMAP_MEMORY: {  // the destination's contents go back to the source
        u64 dst = x[0], src = x[1], size = x[2];
        memcpy((void*)src, (const void*)dst, size);
        klock();
        region_remove(dst);
        kunlock();
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_QUERY_MEMORY: {
        MemInfo m = query(x[2]);
        memcpy((void*)x[0], &m, sizeof m);
        set_w(cpu, 0, 0);
        set_w(cpu, 1, 0);
        return true;
    }
    case SVC_EXIT_PROCESS:
        rt_log("ExitProcess\n");
        // A leak-checking build checks now, while everything made once per process is still
        // reachable: the exit below runs library destructors that drop the references the driver's
        // objects hang from.
        plat_leak_check();
        // The game's own end runs the exit work of every other exit: the session log is
        // published, child processes are stopped and, once the window exists, the renderer is
        // shut down by its exit handler.
        exit(0);
    case SVC_MAP_SHARED_MEMORY: {
        auto* shm = reinterpret_cast<KernelSharedMemory*>(handle_get_typed((u32)x[0], KOBJ_SHARED_MEMORY));
        if (!shm) {
            set_w(cpu, 0, KRES_INVALID_HANDLE);
            return true;
        }
        u64 addr = x[1], size = x[2];
        klock();
        window_mapped(addr, size);
        region_add(addr, size, KMEM_SHARED, KPERM_R | KPERM_W);
        kunlock();
        pthread_mutex_lock(&shm->write_lock);
        memset((void*)addr, 0, size);
        __atomic_store_n(&shm->addr, addr, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&shm->write_lock);
        if (shm->map) shm->map(shm);
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_UNMAP_SHARED_MEMORY: {
        u64 addr = x[1];
        klock();
        region_remove(addr);
        KernelSharedMemory* shm = shmem_at(addr);
        kunlock();
        // The owner stops writing here: its next kernel_shmem_lock sees no address, and a write
        // in progress finishes before the game gets the range back.
        if (shm) {
            pthread_mutex_lock(&shm->write_lock);
            if (shm->addr == addr) __atomic_store_n(&shm->addr, 0, __ATOMIC_RELEASE);
            pthread_mutex_unlock(&shm->write_lock);
        }
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_CREATE_TRANSFER_MEMORY: {  // the memory stays usable by the game
        auto* tm = new KernelTransferMemory{};
        tm->head.type = KOBJ_TRANSFER_MEMORY;
        tm->addr = x[1];
        tm->size = x[2];
        kernel_own_for_boot(&tm->head);
        u32 h = kernel_new_handle(&tm->head);
        set_w(cpu, 0, 0);
        set_w(cpu, 1, h);
        return true;
    }
    case SVC_GET_SYSTEM_TICK:
        x[0] = rt_ticks();
        return true;
    case SVC_GET_PROCESS_ID:
        set_w(cpu, 0, 0);
        x[1] = 0x81;
        return true;
    case SVC_BREAK: {
        u64 reason = x[0];
        if (reason & 0x80000000ull) {
            rt_log("[kernel] Break notification %llx\n", (unsigned long long)reason);
            set_w(cpu, 0, 0);
            return true;
        }
        rt_fatal_msg("svcBreak(reason=%llx, info=%llx, size=%llx) at %llx\n", (unsigned long long)reason,
                     (unsigned long long)x[1], (unsigned long long)x[2], (unsigned long long)pc);
        rt_fatal_trace();
    }
    case SVC_OUTPUT_DEBUG_STRING: {
        const char* text = reinterpret_cast<const char*>(x[0]);
        u32 len = (u32)x[1];
        // One write for the text, whatever its length, so lines of two threads rarely mix.
        iovec v[2] = {{(void*)"[guest] ", 8}, {(void*)text, len}};
        ssize_t w = writev(2, v, 2);
        (void)w;
        if (len != 0 && text[len - 1] != '\n') {
            w = write(2, "\n", 1);
            (void)w;
        }
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_GET_INFO:
        get_info(cpu);
        return true;
    case SVC_MAP_PHYSICAL_MEMORY: {
        u64 addr = x[0], size = x[1];
        klock();
        window_mapped(addr, size);
        region_add(addr, size, KMEM_ALIAS, KPERM_R | KPERM_W);
        kunlock();
        memset((void*)addr, 0, size);
        set_w(cpu, 0, 0);
        return true;
    }
    case SVC_UNMAP_PHYSICAL_MEMORY:
        klock();
        region_remove(x[0]);
        kunlock();
        set_w(cpu, 0, 0);
        return true;
    default:
        return false;
    }
}
