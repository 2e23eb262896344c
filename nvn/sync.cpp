// NVN syncs and events. A sync connects the game's CPU waits to the render queue's items and the
// GPU's submission numbers; an event is a 32-bit value in the game's memory-pool storage that only
// the CPU writes.
#include <cstdlib>
#include <cstring>

#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "nvn/seams.h"
#include "nvn/sync_wait.h"
#include "plat/plat.h"

#define LOG_AREA "[nvn] "

namespace {

// Time-outs from this long up wait as "forever" does, through the render queue's and the GPU's
// own bounded waits (a GPU wait beyond 10 s is fatal anyway); shorter ones poll to a deadline.
constexpr u64 SYNC_POLL_LIMIT_NS = 10000000000ull;
// Polls of a sync with a finite time-out sleep this long between looks.
constexpr u64 SYNC_POLL_NS = 100000;
constexpr u64 LOG_SYNC_EVERY = 60;

// Listed with the other NVN records, so a reboot frees the syncs the game never finalized.
NvnSync* new_sync() { return static_cast<NvnSync*>(nvn_alloc_record(sizeof(NvnSync), "a sync")); }

// ---- The normal wait ----------------------------------------------------------------------------------

// The sync's work is done: its item ran and the GPU completed its submission.
bool sync_done(u64 s, bool threaded) {
    u64 g = s;
    if (threaded && !rq_item_done(s, &g)) return false;
    return nvn_backend().seq_done(g);
}

// A sync nothing was fenced on yet: waits until a fence is placed on it (another thread may) or the
// time-out passes; answers whether it was fenced. *timeout_ns becomes what is left of the time-out.
bool wait_fenced(const NvnSync* rec, u64* timeout_ns) {
    if (__atomic_load_n(&rec->state, __ATOMIC_ACQUIRE)) return true;
    if (*timeout_ns == 0) return false;
    rq_watch("SyncWait: a sync no fence was placed on", 0);
    bool forever = *timeout_ns >= SYNC_POLL_LIMIT_NS;
    u64 deadline = plat_now_ns() + *timeout_ns;
    for (;;) {
        plat_sleep_until_ns(plat_now_ns() + SYNC_POLL_NS);
        u64 now = plat_now_ns();
        if (__atomic_load_n(&rec->state, __ATOMIC_ACQUIRE)) {
            if (!forever) *timeout_ns = now < deadline ? deadline - now : 0;
            return true;
        }
        // A teardown stops every wait on the game's progress.
        if ((!forever && now >= deadline) || __atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) return false;
    }
}

// Waits for the fence of sequence s (non-zero) up to the time-out; answers whether it completed.
// *t0 gets the time the wait for the GPU began (after the wait for the render queue's item).
bool wait_fence(u64 s, u64 timeout_ns, bool threaded, u64* g_out, FenceFacts* f, u64* t0) {
    static int log_pace = -1;
    if (timeout_ns < SYNC_POLL_LIMIT_NS) {
        *t0 = plat_now_ns();
        u64 deadline = *t0 + timeout_ns;
        for (;;) {
            if (sync_done(s, threaded)) return true;
            u64 now = plat_now_ns();
            // A teardown stops every wait on the game's progress.
            if (now >= deadline || __atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) return false;
            plat_sleep_until_ns(now + SYNC_POLL_NS < deadline ? now + SYNC_POLL_NS : deadline);
        }
    }
    u64 g = s;
    if (threaded) {
        if (rt_env_flag(&log_pace, "YQVUZURA_LOG_PACE")) {
            f->taken = true;
            f->this_frame = rq_fence_info(s, &f->queued_after, &f->not_done);
            f->t1 = plat_now_ns();
        }
        g = rq_wait_item(s);
    }
    *g_out = g;
    *t0 = plat_now_ns();
    rq_watch("SyncWait: the GPU, submission", g);
    nvn_backend().wait_seq(g);
    return true;
}

// x0 sync object, x1 time-out in ns (0 polls).
int hle_nvnSyncWait(GuestCpu* cpu) {
    static int flush = -1, all = -1, log_pace = -1;
    static u64 waits;
    // Not cached: read at every wait.
    const char* log_sync = getenv("YQVUZURA_LOG_SYNC");
    if (log_sync && *log_sync && strcmp(log_sync, "0") != 0 && waits++ % LOG_SYNC_EVERY == 0)
        rt_log(LOG_AREA "SyncWait #%llu (lr %llx)\n", (unsigned long long)waits, (unsigned long long)cpu->x[30]);
    u64 sync_object = cpu->x[0], timeout_ns = cpu->x[1];
    bool threaded = rq_on();
    u64 t0 = plat_now_ns();
    u32 answer = NVN_SYNC_ALREADY_SIGNALED;
    if (rt_env_flag(&flush, "YQVUZURA_SYNC_FLUSH")) {
        if (threaded) {
            rq_flush();
            rq_watch(nullptr, 0);
            cpu->x[0] = answer;
            return 0;
        }
        RqDirect direct(true);
        nvn_backend().flush();
    } else if (rt_env_flag(&all, "YQVUZURA_SYNC_ALL")) {
        if (threaded) rq_drain();
        t0 = plat_now_ns();
        rq_watch("SyncWait (all): the GPU", 0);
        nvn_backend().sync();
    } else {
        const NvnSync* rec = nvn_sync_of(sync_object);
        FenceFacts f{};
        u64 s = 0, g = 0;
        // Fenced with sequence 0 (before anything was queued) or signalled by a window acquire:
        // nothing to wait for. Never fenced: nothing signals it unless a fence comes in time.
        bool fenced = wait_fenced(rec, &timeout_ns);
        if (fenced) s = __atomic_load_n(&rec->seq, __ATOMIC_RELAXED);
        if (!fenced || (s && !wait_fence(s, timeout_ns, threaded, &g, &f, &t0))) answer = NVN_SYNC_TIMEOUT_EXPIRED;
        u64 now = plat_now_ns();
        nvn_wait_trace(s, g, f, t0, now);
        if (f.taken && rt_env_flag(&log_pace, "YQVUZURA_LOG_PACE")) nvn_wait_stats_note(f, t0, now);
    }
    rq_watch(nullptr, 0);
    g_gpu_wait_ns += plat_now_ns() - t0;
    cpu->x[0] = answer;
    return 0;
}

int hle_nvnSyncInitialize(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[0], 8, "nvnSyncInitialize");
    // The object's word may hold anything before initialization: it is replaced, not consulted.
    __atomic_store_n(reinterpret_cast<NvnSync**>(cpu->x[0]), new_sync(), __ATOMIC_RELEASE);
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnSyncFinalize(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[0], 8, "nvnSyncFinalize");
    nvn_free_record(__atomic_exchange_n(reinterpret_cast<NvnSync**>(cpu->x[0]), nullptr, __ATOMIC_ACQ_REL));
    return 0;
}

int hle_nvnSyncAnswerZero(GuestCpu* cpu) {
    cpu->x[0] = 0;
    return 0;
}
int hle_nvnSyncNothing(GuestCpu*) { return 0; }

// ---- Events ---------------------------------------------------------------------------------------------

// The program's fields in the game's objects.
struct EventBuilder {
    u64 pool;
    u64 offset;
};
struct Event {
    u64 value_addr;
    u64 pool;
    u64 offset;
};

template <typename T>
T* object_of(const GuestCpu* cpu, const char* call) {
    nvn_guest_check(cpu->x[0], sizeof(T), call);
    return reinterpret_cast<T*>(cpu->x[0]);
}

int hle_nvnEventBuilderSetDefaults(GuestCpu* cpu) {
    *object_of<EventBuilder>(cpu, "nvnEventBuilderSetDefaults") = EventBuilder{0, 0};
    return 0;
}
int hle_nvnEventBuilderSetStorage(GuestCpu* cpu) {
    *object_of<EventBuilder>(cpu, "nvnEventBuilderSetStorage") = EventBuilder{cpu->x[1], cpu->x[2]};
    return 0;
}
int hle_nvnEventBuilderGetMemoryPool(GuestCpu* cpu) {
    cpu->x[0] = object_of<EventBuilder>(cpu, "nvnEventBuilderGetMemoryPool")->pool;
    return 0;
}
int hle_nvnEventBuilderGetMemoryOffset(GuestCpu* cpu) {
    cpu->x[0] = object_of<EventBuilder>(cpu, "nvnEventBuilderGetMemoryOffset")->offset;
    return 0;
}

// x1 the builder: the value lives in the pool's storage at the offset.
int hle_nvnEventInitialize(GuestCpu* cpu) {
    const char* call = "nvnEventInitialize";
    Event* e = object_of<Event>(cpu, call);
    nvn_guest_check(cpu->x[1], sizeof(EventBuilder), call);
    EventBuilder b = *reinterpret_cast<const EventBuilder*>(cpu->x[1]);
    u64 pool = nvn_object_record(b.pool, call);
    u64 storage = pool ? *reinterpret_cast<const u64*>(pool) : 0;
    u64 addr = storage + b.offset;
    if (!storage || !nvn_guest_span_ok(addr, 4) || addr % 4 != 0) {
        RT_LOG_CAPPED(5, LOG_AREA "EventInitialize: pool %llx offset %llx is no storage for an event\n",
                      (unsigned long long)b.pool, (unsigned long long)b.offset);
        *e = Event{0, b.pool, b.offset};
        cpu->x[0] = 0;
        return 0;
    }
    *e = Event{addr, b.pool, b.offset};
    cpu->x[0] = 1;
    return 0;
}

// The value's address of an initialized event, else 0 (an uninitialized event reads 0).
u64 event_value(const GuestCpu* cpu, const char* call) {
    u64 addr = object_of<Event>(cpu, call)->value_addr;
    return nvn_guest_span_ok(addr, 4) && addr % 4 == 0 ? addr : 0;
}

int hle_nvnEventGetValue(GuestCpu* cpu) {
    u64 addr = event_value(cpu, "nvnEventGetValue");
    cpu->x[0] = addr ? __atomic_load_n(reinterpret_cast<const u32*>(addr), __ATOMIC_ACQUIRE) : 0;
    return 0;
}
// x1 the mode (not used), x2 the value.
int hle_nvnEventSignal(GuestCpu* cpu) {
    u64 addr = event_value(cpu, "nvnEventSignal");
    if (addr) __atomic_store_n(reinterpret_cast<u32*>(addr), (u32)cpu->x[2], __ATOMIC_RELEASE);
    return 0;
}
int hle_nvnEventGetMemoryPool(GuestCpu* cpu) {
    cpu->x[0] = object_of<Event>(cpu, "nvnEventGetMemoryPool")->pool;
    return 0;
}
int hle_nvnEventGetMemoryOffset(GuestCpu* cpu) {
    cpu->x[0] = object_of<Event>(cpu, "nvnEventGetMemoryOffset")->offset;
    return 0;
}

}  // namespace

NvnSync* nvn_sync_of(u64 sync_object) {
    nvn_guest_check(sync_object, 8, "a sync call");
    NvnSync** word = reinterpret_cast<NvnSync**>(sync_object);
    NvnSync* s = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (s) return s;
    NvnSync* made = new_sync();
    // Two threads may find the word empty at once: the first install wins, the other's goes.
    if (__atomic_compare_exchange_n(word, &s, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return made;
    nvn_free_record(made);
    return s;
}

void nvn_sync_set_seq(u64 sync_object, u64 seq) {
    if (rq_current_item()) return;
    nvn_sync_fence(nvn_sync_of(sync_object), seq);
}

void nvn_sync_fence(NvnSync* s, u64 seq) {
    __atomic_store_n(&s->seq, seq, __ATOMIC_RELAXED);
    __atomic_store_n(&s->state, 1u, __ATOMIC_RELEASE);
}

HLE_IMPL("nvnSyncInitialize", hle_nvnSyncInitialize);
HLE_IMPL("nvnSyncFinalize", hle_nvnSyncFinalize);
HLE_IMPL("nvnSyncWait", hle_nvnSyncWait);
HLE_IMPL("nvnSyncCreateGLSync", hle_nvnSyncAnswerZero);
HLE_IMPL("nvnSyncInitializeFromFencedGLSync", hle_nvnSyncAnswerZero);
HLE_IMPL("nvnSyncSetDebugLabel", hle_nvnSyncNothing);
HLE_IMPL("nvnEventBuilderSetDefaults", hle_nvnEventBuilderSetDefaults);
HLE_IMPL("nvnEventBuilderSetStorage", hle_nvnEventBuilderSetStorage);
HLE_IMPL("nvnEventBuilderGetStorage", hle_nvnEventBuilderGetMemoryPool);
HLE_IMPL("nvnEventBuilderGetMemoryPool", hle_nvnEventBuilderGetMemoryPool);
HLE_IMPL("nvnEventBuilderGetMemoryOffset", hle_nvnEventBuilderGetMemoryOffset);
HLE_IMPL("nvnEventInitialize", hle_nvnEventInitialize);
HLE_IMPL("nvnEventGetValue", hle_nvnEventGetValue);
HLE_IMPL("nvnEventSignal", hle_nvnEventSignal);
HLE_IMPL("nvnEventGetMemoryPool", hle_nvnEventGetMemoryPool);
HLE_IMPL("nvnEventGetMemoryOffset", hle_nvnEventGetMemoryOffset);
HLE_IMPL("nvnEventFinalize", hle_nvnSyncNothing);
