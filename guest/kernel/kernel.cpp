// Kernel objects and handles, guest threads, the region table, the alias window, guest ticks and
// the entry of every SVC instruction.
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/hle/ipc.h"
#include "guest/kernel/kernel_internal.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "plat/plat.h"

// Keeps the process-wide tables of objects, handles, threads and memory regions, and runs each
// guest thread on a host thread of its own. A thread goes from kernel_thread_new through
// thread_start to thread_main, which calls the guest code and afterwards marks the thread as
// ended. Guest code comes back in through rt_svc and rt_unwind_point, where a pause can park it or
// a teardown can throw it out with longjmp. g_klock guards the shared tables, with atomics for
// reads made without it. kernel_reset clears the state for the next kernel_init once the guest
// threads are joined.
#define LOG_AREA "[evt] "

// Not recursive: code that already holds it must call new_handle_locked rather than
// kernel_new_handle, or it deadlocks on itself.
pthread_mutex_t g_klock = PTHREAD_MUTEX_INITIALIZER;
extern "C" {
// Nonzero asks guest threads to leave their game code at their next check; kernel_reset sets it
// back to zero.
i32 g_rt_unwind = 0;
// Total time this host thread has spent asleep in kwait, in nanoseconds.
__thread u64 g_blocked_ns = 0;
}
// Set by thread_main for as long as a guest thread runs; null on other host threads.
__thread KernelThread* t_cur = nullptr;

// A null entry is free. Slot 0 is never handed out.
KernelObject* handles[KERNEL_HANDLE_SLOTS];
KernelThread* g_threads = nullptr;
KernelThread* g_main_thread = nullptr;
KernelThread* g_waitlist = nullptr;
KernelThread* g_syncwaiters = nullptr;
// Counted from creation, not from the start, and lowered when thread_main finishes.
i32 g_live_threads = 0;
// A quick gate for unwind_checks: while it is zero, running threads do not look at their own pause
// flag.
i32 g_suspend_reqs = 0;
pthread_cond_t g_suspend_cond;
pthread_cond_t g_nothread_cond;
u64 next_thread_id = KERNEL_FIRST_THREAD_ID;
// Kept sorted by address; region_add inserts at the right place.
MemoryRegion regions[KERNEL_MAX_REGIONS];
int nregions = 0;
u64 heap_size = 0;
// The furthest mapped end, as an offset from KERNEL_ALIAS_BASE; window_mapped only ever raises it.
u64 window_extent = 0;
u64 window_gen = 0;
std::vector<KernelSharedMemory*> g_shmems;
// Events and transfer memory of the current boot that no service keeps; guarded by g_klock.
std::vector<KernelObject*> g_boot_objects;
u64 (*kernel_clock)() = plat_now_ns;

namespace {

u64 tls_used = 0;
// Blocks of ended threads, handed out again before the area grows, so a boot that creates and
// ends many threads never runs out of the 2048 blocks.
std::vector<u64> tls_free;

// Heap-allocated by thread_start and freed by the new host thread, which copies it first.
struct ThreadStartRecord {
    void (*fn)(KernelThread*);
    KernelThread* thread;
};

// A static initializer would leave these condition variables on the realtime clock, while
// deadline_after computes monotonic deadlines.
struct CondInit {
    CondInit() {
        cond_init_monotonic(&g_suspend_cond);
        cond_init_monotonic(&g_nothread_cond);
    }
} cond_init;

void klock() { pthread_mutex_lock(&g_klock); }
void kunlock() { pthread_mutex_unlock(&g_klock); }

}  // namespace

void cond_init_monotonic(pthread_cond_t* c) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // Must match the clock in deadline_after; on a different clock, timed waits would end at the
    // wrong moment.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

// Callers count on this not returning: new_handle_locked, for one, has no value to return after
// it.
void kernel_fatal(const char* text) {
    rt_fatal_msg("%s", text);
    rt_fatal_trace();
}

timespec deadline_after(i64 timeout_ns) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const i64 limit = (i64)1 << 61;  // far beyond any real wait, and no overflow below
    if (timeout_ns > limit) timeout_ns = limit;
    // A negative timeout becomes a deadline that is due at once.
    if (timeout_ns < 0) timeout_ns = 0;
    // The nanosecond sum can exceed a second and is carried over: at 10.9 s a timeout of 1.3 s
    // sums to 1,200,000,000 ns, which gives 12 s and 200,000,000 ns.
    i64 ns = now.tv_nsec + timeout_ns % 1000000000;
    timespec d;
    d.tv_sec = now.tv_sec + (time_t)(timeout_ns / 1000000000) + (time_t)(ns / 1000000000);
    d.tv_nsec = (long)(ns % 1000000000);
    return d;
}

// The caller must hold g_klock, which is released during the sleep and held again on return. False
// means timeout only; true can also be a spurious wake-up, so callers have to test their condition
// again. A null deadline waits without limit.
bool kwait(pthread_cond_t* c, const timespec* deadline) {
    u64 t0 = plat_now_ns();
    int r = deadline ? pthread_cond_timedwait(c, &g_klock, deadline) : pthread_cond_wait(c, &g_klock);
    g_blocked_ns += plat_now_ns() - t0;
    return r != ETIMEDOUT;
}

void wake_thread(KernelThread* t) {
    // Handle 0 marks a host thread's record, whose own condition variable is never initialized, so
    // it is reached through the shared one.
    if (t->handle == 0) pthread_cond_broadcast(&g_nothread_cond);
    else pthread_cond_signal(&t->cond);
}

KernelThread* caller_rec() {
    if (t_cur) return t_cur;
    // Host threads that run no guest thread may still wait in the kernel; the record carries
    // their wait state. Handle 0 marks it: such records sleep on g_nothread_cond.
    static __thread KernelThread host_rec;
    // The record starts out zeroed, so type 0 means this host thread has not set it up yet.
    if (host_rec.head.type == 0) {
        host_rec.head.type = KOBJ_THREAD;
        host_rec.priority = 64;
    }
    return &host_rec;
}

void wake_syncwaiters() {
    // The caller must hold g_klock so the list cannot change. Everyone is woken, and each waiter
    // checks for itself whether its object is ready.
    for (KernelThread* w = g_syncwaiters; w; w = w->next_sync) pthread_cond_signal(&w->cond);
    pthread_cond_broadcast(&g_nothread_cond);
}

// ---- Handles ------------------------------------------------------------------------------------

KernelObject* handle_get(u32 h) {
    if (h == KERNEL_CURRENT_THREAD) return t_cur ? &t_cur->head : nullptr;
    u32 slot = h - KERNEL_HANDLE_BASE;
    // KERNEL_HANDLE_BASE itself would be slot 0 and is refused. The lower bound matters because
    // the subtraction above is unsigned and wraps for small values.
    if (h <= KERNEL_HANDLE_BASE || slot >= KERNEL_HANDLE_SLOTS) return nullptr;
    // Adds no reference, so the pointer is good only while something else keeps the object alive.
    return __atomic_load_n(&handles[slot], __ATOMIC_ACQUIRE);
}

KernelObject* handle_get_typed(u32 h, i32 type) {
    KernelObject* o = handle_get(h);
    return o && o->type == type ? o : nullptr;
}

// The cast relies on head being at the very start of KernelThread, as with the other object types.
KernelThread* thread_get(u32 h) { return reinterpret_cast<KernelThread*>(handle_get_typed(h, KOBJ_THREAD)); }

u32 new_handle_locked(KernelObject* obj) {
    // Takes the lowest free slot, so the first handle is KERNEL_HANDLE_BASE + 1 and a freed number
    // can come back for another object. The caller must hold g_klock.
    for (u32 s = 1; s < KERNEL_HANDLE_SLOTS; s++) {
        if (handles[s]) continue;
        __atomic_store_n(&handles[s], obj, __ATOMIC_RELEASE);
        // Each handle counts as one reference, so an event with both of its handles has two.
        obj->refs++;
        return KERNEL_HANDLE_BASE + s;
    }
    kernel_fatal("out of handles\n");
}

u32 kernel_new_handle(KernelObject* obj) {
    klock();
    u32 h = new_handle_locked(obj);
    kunlock();
    return h;
}

void kernel_signal(KernelEvent* ev) {
    // The caller must hold g_klock. The flag goes up before the wake-up, so a waiter that tests it
    // again finds it set.
    ev->signalled = 1;
    wake_syncwaiters();
}

// Both handles name one event. It is not added to g_boot_objects, so it outlives a reset, which
// vi_vsync_handles depends on.
KernelEvent* kernel_create_event_pair(u32* writable, u32* readable) {
    auto* ev = new KernelEvent{};
    ev->head.type = KOBJ_EVENT;
    klock();
    *writable = new_handle_locked(&ev->head);
    *readable = new_handle_locked(&ev->head);
    kunlock();
    static int prof = -1;
    if (rt_env_flag(&prof, "YQVUZURA_PROF_SVC")) {
        u64 off = 0;
        const char* sym = plat_symbol(__builtin_return_address(0), &off);
        rt_log(LOG_AREA "hle w=%x r=%x from %s\n", *writable, *readable, sym ? sym : "?");
    }
    return ev;
}

void kernel_note_game_event(u32 w, u32 r, u64 lr) {
    static int prof = -1;
    if (rt_env_flag(&prof, "YQVUZURA_PROF_SVC"))
        rt_log(LOG_AREA "guest w=%llx r=%llx lr=%llx\n", (unsigned long long)w, (unsigned long long)r,
               (unsigned long long)lr);
}

KernelEvent* kernel_create_game_event(u32* writable, u32* readable) {
    auto* ev = new KernelEvent{};
    ev->head.type = KOBJ_EVENT;
    klock();
    // The one difference in ownership from kernel_create_event_pair: kernel_reset deletes this
    // event.
    g_boot_objects.push_back(&ev->head);
    *writable = new_handle_locked(&ev->head);
    *readable = new_handle_locked(&ev->head);
    kunlock();
    return ev;
}

// From here on kernel_reset deletes the object if it is an event or transfer memory, so no pointer
// to it may be kept across a reset.
void kernel_own_for_boot(KernelObject* obj) {
    klock();
    g_boot_objects.push_back(obj);
    kunlock();
}

i32 kernel_boot_objects() {
    klock();
    i32 n = (i32)g_boot_objects.size();
    kunlock();
    return n;
}

KernelSharedMemory* kernel_create_shared_memory(u64 size, KernelShmemMap map, u32* handle) {
    auto* shm = new KernelSharedMemory{};
    shm->head.type = KOBJ_SHARED_MEMORY;
    shm->size = size;
    // Only stored here. The address is still zero at this point, as nothing has been mapped.
    shm->map = map;
    pthread_mutex_init(&shm->write_lock, nullptr);
    klock();
    g_shmems.push_back(shm);
    *handle = new_handle_locked(&shm->head);
    kunlock();
    return shm;
}

// Returns zero for memory without an address. The lock is taken either way, so each call needs its
// kernel_shmem_unlock.
u64 kernel_shmem_lock(KernelSharedMemory* shm) {
    pthread_mutex_lock(&shm->write_lock);
    return shm->addr;
}

void kernel_shmem_unlock(KernelSharedMemory* shm) { pthread_mutex_unlock(&shm->write_lock); }

// ---- Threads ------------------------------------------------------------------------------------

KernelThread* kernel_current_thread() { return t_cur; }
GuestCpu* kernel_current_cpu() { return t_cur ? &t_cur->cpu : nullptr; }
u32 kernel_current_thread_handle() { return t_cur ? t_cur->handle : 0; }
u64 kernel_current_thread_id() { return t_cur ? t_cur->id : 0; }

// Only prepares the record, its thread-local block and its handle; no guest code runs before
// thread_start.
KernelThread* kernel_thread_new(u64 entry, u64 arg, u64 stack_top, i32 priority, i32 core) {
    auto* t = new KernelThread{};
    cond_init_monotonic(&t->cond);
    t->head.type = KOBJ_THREAD;
    t->entry = entry;
    t->priority = priority;
    t->core = core < 0 ? 0 : core;
    t->cpu.x[0] = arg;
    // AArch64 requires a stack pointer aligned to 16 bytes; one ending in 0x38 is lowered to 0x30.
    t->cpu.sp = stack_top & ~15ull;
    t->cpu.ones = ~0ull;
    t->cpu.owner = t;
    klock();
    u64 tls;
    if (!tls_free.empty()) {
        tls = tls_free.back();
        tls_free.pop_back();
    } else if (tls_used + KERNEL_TLS_BLOCK <= KERNEL_TLS_AREA) {
        tls = KERNEL_TLS_BASE + tls_used;
        tls_used += KERNEL_TLS_BLOCK;
    } else {
        kunlock();
        kernel_fatal("out of thread-local blocks (2048 live guest threads)\n");
    }
    // A new thread finds its block zeroed, also when an ended thread used it before.
    memset((void*)tls, 0, KERNEL_TLS_BLOCK);
    t->id = next_thread_id++;
    g_live_threads++;
    t->tls = tls;
    t->cpu.tls = tls;
    t->next = g_threads;
    g_threads = t;
    t->handle = new_handle_locked(&t->head);
    kunlock();
    return t;
}

KernelThread* kernel_create_main_thread(u64 entry, u64 stack_size, i32 priority) {
    klock();
    if (nregions >= KERNEL_MAX_REGIONS) {
        kunlock();
        kernel_fatal("too many regions\n");
    }
    // The stack lies directly below the alias window, its size rounded up to 64 KiB: 0x12345 bytes
    // put the base 0x20000 below KERNEL_ALIAS_BASE.
    u64 base = KERNEL_ALIAS_BASE - ((stack_size + 0xFFFF) & ~0xFFFFull);
    region_add(base, stack_size, KMEM_STACK, KPERM_R | KPERM_W);
    kunlock();
    KernelThread* t = kernel_thread_new(entry, 0, base + stack_size, priority, 0);
    klock();
    t->is_main = 1;
    kunlock();
    return t;
}

static void thread_main(KernelThread* t) {
    t_cur = t;
    rt_fatal_set_guest_cpu(&t->cpu);
    plat_thread_guest(__atomic_load_n(&t->priority, __ATOMIC_RELAXED));
    if (t->is_main) plat_thread_perf_core(PLAT_THREAD_GAME);
    crash_handler_install();
    // Every longjmp through t->unwind lands here with a nonzero value and goes straight to the
    // cleanup below. The frames in between are dropped without destructors, so none of them may
    // hold a lock.
    if (setjmp(t->unwind) == 0) {
        // Paused before it ever ran: stay put until resumed (or torn down).
        suspend_point(t);
        // A teardown can end the pause above, and then the guest code must not start at all.
        if (!__atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) guest_call(&t->cpu, t->entry);
    }
    rt_fatal_set_guest_cpu(nullptr);
    t_cur = nullptr;
    klock();
    t->exited = 1;
    g_live_threads--;
    t->signalled = 1;
    // The block can be reused at once, but the record and its handle stay until the reset, since a
    // join still needs the record.
    tls_free.push_back(t->tls);
    wake_syncwaiters();
    kunlock();
}

static void* guest_thread_trampoline(void* arg) {
    ThreadStartRecord rec = *static_cast<ThreadStartRecord*>(arg);
    free(arg);
    rec.fn(rec.thread);
    return nullptr;
}

// Host threads of guest threads that have ended are joined by the next start, so a boot that
// creates many short threads does not keep every finished thread's stack until the teardown.
static void join_ended_threads() {
    KernelThread* ended[64];
    int n = 0;
    klock();
    for (KernelThread* t = g_threads; t && n < 64; t = t->next) {
        // "started" guarantees a valid host handle, and a thread must not join itself. Setting
        // "joined" under the lock keeps two starting threads from joining the same one.
        if (t->started && t->exited && !t->joined && t != t_cur) {
            t->joined = 1;
            ended[n++] = t;
        }
    }
    // The joins run without g_klock, so other threads are not held up. Threads beyond the 64 taken
    // here wait for a later start.
    kunlock();
    for (int i = 0; i < n; i++)
        if (pthread_join(ended[i]->host, nullptr) != 0) kernel_fatal("Could not join a game thread.\n");
}

void thread_start(KernelThread* t) {
    // Before any guest thread runs: a teardown may then unwind it at every stub it enters.
    dispatch_set_stub_hook(rt_unwind_point);
    join_ended_threads();
    klock();
    bool already = t->start_claimed;
    // Claimed before the host thread exists, so a second start of the same thread does nothing.
    t->start_claimed = 1;
    kunlock();
    if (already) return;
    auto* rec = static_cast<ThreadStartRecord*>(malloc(sizeof(ThreadStartRecord)));
    pthread_attr_t attr;
    pthread_t host{};
    bool ok = rec && pthread_attr_init(&attr) == 0;
    if (ok) {
        *rec = ThreadStartRecord{thread_main, t};
        pthread_attr_setstacksize(&attr, 0x10000000);  // 256 MiB, reserved lazily by the OS
        ok = pthread_create(&host, &attr, guest_thread_trampoline, rec) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        // Reached only when no host thread exists, so the record still belongs to this function; a
        // null one is harmless to free.
        free(rec);
        kernel_fatal("Could not create a game thread.\n");
    }
    // Started only together with its host handle: the new thread may already have ended, and
    // whoever joins it (the next start on any thread, or the teardown) needs the handle.
    klock();
    t->host = host;
    t->started = 1;
    kunlock();
}

void kernel_run_main(KernelThread* t, u64 x0, u64 x1, u64 x2, u64 x3, u64 x4) {
    // Set before thread_start because the thread may run at once. This replaces the argument that
    // kernel_thread_new put in x0.
    t->cpu.x[0] = x0;
    t->cpu.x[1] = x1;
    t->cpu.x[2] = x2;
    t->cpu.x[3] = x3;
    t->cpu.x[4] = x4;
    thread_start(t);
    klock();
    g_main_thread = t;
    kunlock();
    // Static, so later boots in the same process do not add another watcher.
    static bool watching = false;
    if (!watching) {
        watching = true;
        static int secs = -1;
        if (secs < 0) {
            const char* s = getenv("YQVUZURA_HANG_DUMP");
            // Unset or empty means 30 seconds. Zero, a negative number or text that is not a
            // number turns the watcher off.
            secs = s && *s ? atoi(s) : 30;
            if (secs < 0) secs = 0;
        }
        if (secs > 0) {
            pthread_t w;
            if (pthread_create(&w, nullptr, [](void* a) -> void* {
                    hang_watch((int)(intptr_t)a);
                    return nullptr;
                }, (void*)(intptr_t)secs) == 0)
                pthread_detach(w);
        }
    }
}

// ---- Unwind points ------------------------------------------------------------------------------

void suspend_point(KernelThread* t) {
    // A cheap test without the lock; the loop below repeats it with the lock held.
    if (!ld8(&t->pause_asked)) return;
    klock();
    t->parked = 1;
    // Tells whoever asked for the pause that this thread has stopped. The same condition variable
    // later wakes the thread itself, hence a broadcast.
    pthread_cond_broadcast(&g_suspend_cond);
    while (ld8(&t->pause_asked) && !g_rt_unwind) kwait(&g_suspend_cond, nullptr);
    t->parked = 0;
    kunlock();
}

static inline bool must_unwind() { return __atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED); }

// Leaves the game code of t when a teardown asks; parks it while its pause is asked.
static inline void unwind_checks(KernelThread* t) {
    if (must_unwind()) longjmp(t->unwind, 1);
    // Parking can last until a teardown begins, so the unwind flag is tested again afterwards.
    if (__atomic_load_n(&g_suspend_reqs, __ATOMIC_RELAXED)) {
        suspend_point(t);
        if (must_unwind()) longjmp(t->unwind, 1);
    }
}

extern "C" void rt_svc(GuestCpu* cpu, u32 n, u64 pc) {
    KernelThread* t = t_cur;
    // A host thread without a guest record has no setjmp to return to, so it skips all unwinding.
    if (!t) {
        svc_entry(cpu, n, pc);
        return;
    }
    unwind_checks(t);
    t->svc_pc = pc;
    // Marks the time spent inside the kernel; it is cleared before the checks that follow the
    // call, so a longjmp from those does not leave it set.
    __atomic_exchange_n(&t->in_svc, 1, __ATOMIC_ACQ_REL);
    svc_entry(cpu, n, pc);
    __atomic_exchange_n(&t->in_svc, 0, __ATOMIC_ACQ_REL);
    // ExitThread leaves from here, once no frame of the kernel holds a lock or an object.
    if (t->exit_asked) longjmp(t->unwind, 1);
    // Checked again because the call may have slept for a long time, and the thread should not
    // return to game code during a teardown.
    unwind_checks(t);
}

extern "C" void rt_unwind_point() {
    if (KernelThread* t = t_cur) unwind_checks(t);
}

// ---- Regions and the alias window ---------------------------------------------------------------

void region_add(u64 addr, u64 size, u32 state, u32 perm) {
    if (nregions >= KERNEL_MAX_REGIONS) kernel_fatal("too many regions\n");
    plat_commit(addr, size);
    int i = nregions;
    // Shifts higher regions up one place: adding 0x2000 between 0x1000 and 0x3000 moves only the
    // last.
    while (i > 0 && regions[i - 1].addr > addr) {
        regions[i] = regions[i - 1];
        i--;
    }
    regions[i] = MemoryRegion{addr, size, state, perm};
    nregions++;
}

void region_remove(u64 addr) {
    for (int i = 0; i < nregions; i++) {
        if (regions[i].addr != addr) continue;
        // Only an exact start address matches; any other address changes nothing.
        memmove(&regions[i], &regions[i + 1], sizeof(MemoryRegion) * (size_t)(nregions - i - 1));
        nregions--;
        return;
    }
}

void window_mapped(u64 addr, u64 size) {
    // Compares the size with the space left rather than adding it to addr, so a huge size cannot
    // overflow past the test.
    if (addr < KERNEL_ALIAS_BASE || addr > KERNEL_ALIAS_END || size > KERNEL_ALIAS_END - addr) return;
    const u64 step = 16ull << 20;
    u64 e = addr + size - KERNEL_ALIAS_BASE;
    u64 lo = addr & ~(step - 1);
    // Commits in 16 MiB steps: with an aligned window base, 5 MiB mapped at offset 20 MiB ends at
    // 25 MiB and commits offsets 16 to 32 MiB. The next line caps this at the end of the window.
    u64 up = (e + step - 1) & ~(step - 1);
    u64 hi = KERNEL_ALIAS_BASE + (up < KERNEL_ALIAS_SIZE ? up : KERNEL_ALIAS_SIZE);
    if (hi > lo) plat_commit(lo, hi - lo);
    // Advances for each accepted mapping, even one that does not move the extent.
    __atomic_add_fetch(&window_gen, 1, __ATOMIC_ACQ_REL);
    if (e > __atomic_load_n(&window_extent, __ATOMIC_RELAXED))
        __atomic_store_n(&window_extent, e, __ATOMIC_RELEASE);
}

// This is a reach, not a sum: a single 1 MiB mapping at offset 100 MiB gives 101 MiB.
u64 kernel_heap_size() { return __atomic_load_n(&window_extent, __ATOMIC_ACQUIRE); }
u64 kernel_window_gen() { return __atomic_load_n(&window_gen, __ATOMIC_ACQUIRE); }

extern "C" i32 kernel_data_regions(u64* addrs, u64* sizes, i32 capacity) {
    i32 n = 0;
    klock();
    for (int i = 0; i < nregions && n < capacity; i++) {
        const MemoryRegion& r = regions[i];
        // Leaves only writable data, without the main stack and the thread-local area. Regions
        // beyond capacity are dropped without notice.
        if (!(r.perm & KPERM_W) || r.state == KMEM_STACK || r.state == KMEM_THREAD_LOCAL) continue;
        addrs[n] = r.addr;
        sizes[n] = r.size;
        n++;
    }
    kunlock();
    return n;
}

// ---- Ticks --------------------------------------------------------------------------------------

extern "C" u64 rt_ticks() {
    // The environment is read once, on the first call, so the scale cannot change later and make
    // time jump.
    static const double scale = [] {
        const char* s = getenv("YQVUZURA_TICK_SCALE");
        return s ? atof(s) : 1.0;
    }();
    u64 ns = plat_now_ns();
    // Goes through double only when scaling, because a double cannot hold every nanosecond count
    // above 2^53, about 104 days.
    if (scale != 1.0) ns = (u64)((double)ns * scale);
    return kernel_ns_to_ticks(ns);
}

// 19.2 ticks per microsecond: 1,000,000 ns give 19,200 ticks. The 128-bit product is needed
// because 64 bits would overflow after about three years of nanoseconds.
u64 kernel_ns_to_ticks(u64 ns) { return (u64)((unsigned __int128)ns * 192 / 10000); }

// ---- Boot and reset -----------------------------------------------------------------------------

void kernel_init() {
    // The modules must be loaded before this runs, since their regions come from g_modules.
    region_add(KERNEL_TLS_BASE, KERNEL_TLS_AREA, KMEM_THREAD_LOCAL, KPERM_R | KPERM_W);
    for (int i = 0; i < g_nmodules; i++) {
        const LoaderModule& m = g_modules[i];
        region_add(m.base + m.text_off, m.ro_off - m.text_off, KMEM_CODE, KPERM_R | KPERM_X);
        region_add(m.base + m.ro_off, m.data_off - m.ro_off, KMEM_CODE, KPERM_R);
        // Runs up to m.size, so everything after the start of the module's data is writable.
        region_add(m.base + m.data_off, m.size - m.data_off, KMEM_CODE_DATA, KPERM_R | KPERM_W);
    }
}

static void free_boot_object(KernelObject* o) {
    // Deleted through the real type, because a KernelObject pointer alone does not tell delete
    // what was allocated. Other types are left alone.
    if (o->type == KOBJ_EVENT) delete reinterpret_cast<KernelEvent*>(o);
    else if (o->type == KOBJ_TRANSFER_MEMORY) delete reinterpret_cast<KernelTransferMemory*>(o);
}

void kernel_reset() {
    // The teardown joined every guest thread, so nothing of this boot is in use any more.
    // Sessions first and without g_klock: closing them runs the services' close callbacks.
    ipc_reset_sessions(true);
    klock();
    for (KernelObject* o : g_boot_objects) free_boot_object(o);
    g_boot_objects.clear();
    for (KernelThread* t = g_threads; t;) {
        // Read before the delete, which makes the record's link unusable.
        KernelThread* next = t->next;
        pthread_cond_destroy(&t->cond);
        delete t;
        t = next;
    }
    g_threads = nullptr;
    g_main_thread = nullptr;
    g_waitlist = nullptr;
    g_syncwaiters = nullptr;
    // Cleared without lowering reference counts, as some of these objects have just been deleted.
    for (auto& h : handles) __atomic_store_n(&h, nullptr, __ATOMIC_RELEASE);
    nregions = 0;
    heap_size = 0;
    tls_used = 0;
    tls_free.clear();
    next_thread_id = KERNEL_FIRST_THREAD_ID;
    g_live_threads = 0;
    __atomic_store_n(&g_suspend_reqs, 0, __ATOMIC_RELEASE);
    // Without this, the threads of the next boot would skip their guest code in thread_main.
    __atomic_store_n(&g_rt_unwind, 0, __ATOMIC_RELEASE);
    kunlock();
}
