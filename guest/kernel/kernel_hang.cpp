// The hang watch and the kernel's diagnostic dump of the guest threads.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

// Polls once a second for a stalled guest and writes a diagnostic dump to the log. A pass looks at
// the main guest thread's current kernel wait under g_klock, releases the lock, then asks an
// installed check hook for a second opinion. If either reports a hang, the state hook runs first,
// followed by the dump of guest threads, optional memory searches and the kernel trace. The hooks
// are swapped atomically, so they can be installed while the watch runs.
#define LOG_AREA_TAG "[hang]"
#define LOG_AREA LOG_AREA_TAG " "

namespace {

HangCheckFn hang_check_fn = nullptr;
HangStateFn hang_state_fn = nullptr;
HangPausedFn hang_paused_fn = nullptr;

using ull = unsigned long long;

}  // namespace

// The two pointers are published separately, so a pass may briefly see a new check beside an old
// state hook. A null pointer turns that step off.
void kernel_hang_hooks(HangCheckFn check, HangStateFn state) {
    __atomic_store_n(&hang_check_fn, check, __ATOMIC_RELEASE);
    __atomic_store_n(&hang_state_fn, state, __ATOMIC_RELEASE);
}

extern "C" void kernel_hang_paused_hook(HangPausedFn paused) {
    __atomic_store_n(&hang_paused_fn, paused, __ATOMIC_RELEASE);
}

// ---- Hang watch ---------------------------------------------------------------------------------

bool hang_watch_pass(u64 seconds) {
    // Plain statics with no lock of their own: passes must not run concurrently.
    static int grace = 0;
    // Start time of the last wait reported, so one long wait is reported once. A later wait has a
    // new start time and can be reported again.
    static u64 last_since = 0;
    HangPausedFn paused = __atomic_load_n(&hang_paused_fn, __ATOMIC_ACQUIRE);
    if (paused && paused()) {
        // The first two passes after a pause ends are skipped as well; the third one checks again.
        grace = 2;
        return false;
    }
    if (grace > 0) {
        grace--;
        return false;
    }
    const u64 threshold = seconds * 1000000000ull;
    char buf[256];
    buf[0] = 0;
    size_t len = 0;
    pthread_mutex_lock(&g_klock);
    KernelThread* m = g_main_thread;
    u64 now = k_now();
    // `wait_since <= now` has to come before the subtraction, which is unsigned and would wrap to
    // a huge wait.
    if (m && m->started && !m->exited && (m->wait_kind != KWAIT_NONE || m->in_waitsync) && m->wait_since &&
        m->wait_since <= now && now - m->wait_since >= threshold && m->wait_since != last_since) {
        len = (size_t)snprintf(buf, sizeof buf, "main guest thread in one kernel wait for %llu s", (ull)seconds);
        last_since = m->wait_since;
    }
    pthread_mutex_unlock(&g_klock);
    bool rq = false;
    // Called with g_klock released, because the hook may take locks of its own and nothing may be
    // locked under g_klock.
    if (HangCheckFn check = __atomic_load_n(&hang_check_fn, __ATOMIC_ACQUIRE)) {
        // Leaves two bytes for "; " between the messages. With a 45-character first message the
        // hook writes at buf + 47 and gets 209 bytes, ending exactly at 256. The separator goes in
        // only if the hook reports something; until then the terminator at buf[len] hides its
        // text.
        char* at = len ? buf + len + 2 : buf;
        rq = check(threshold, at, 254 - len);
        if (rq && len) {
            buf[len] = ';';
            buf[len + 1] = ' ';
        }
    }
    if (!len && !rq) return false;
    buf[sizeof buf - 1] = 0;
    rt_log(LOG_AREA "===== %s =====\n", buf);
    if (HangStateFn state = __atomic_load_n(&hang_state_fn, __ATOMIC_ACQUIRE)) state(LOG_AREA_TAG);
    kernel_dump_threads(LOG_AREA_TAG);
    rt_log(LOG_AREA "=====\n");
    return true;
}

// Returns after six dumps, which bounds the log output; passes that find nothing don't count.
void hang_watch(int seconds) {
    for (int dumps = 0; dumps < 6;) {
        k_sleep_ns(1000000000);
        if (hang_watch_pass((u64)seconds)) dumps++;
    }
}

// ---- Dump ---------------------------------------------------------------------------------------

namespace {

const char* wait_name(i32 k) {
    switch (k) {
    case KWAIT_NONE: return "-";
    case KWAIT_MUTEX: return "mutex";
    case KWAIT_CONDVAR: return "condvar";
    case KWAIT_ARBITER: return "arbiter";
    default: return "?";
    }
}

inline bool in_stack_region(u64 a) { return a >= KERNEL_STACK_BASE && a < KERNEL_STACK_BASE + KERNEL_STACK_SIZE; }

void dump_thread(const char* tag, KernelThread* t, u64 now) {
    if (ld8(&t->pause_asked) || t->parked)
        rt_log("%s thread %llu: PAUSED (asked %d, parked %d, in svc %d)\n", tag, (ull)t->id, ld8(&t->pause_asked),
               t->parked, ld8(&t->in_svc));
    const char* hle = hle_in_stub_window(t->cpu.pc) ? hle_name_at(t->cpu.pc) : nullptr;
    bool waiting = t->wait_kind != KWAIT_NONE || t->in_waitsync;
    // Stays 0 for a thread that isn't waiting, or whose wait began after `now` was read, which
    // would otherwise underflow.
    u64 ms = waiting && now >= t->wait_since ? (now - t->wait_since) / 1000000 : 0;
    rt_log("%s thread %llu h %x prio %d core %d entry %llx pc %llx%s%s%s lr %llx wait %s addr %llx mutex %llx tag %x%s%s "
           "for %llu ms\n",
           tag, (ull)t->id, t->handle, __atomic_load_n(&t->priority, __ATOMIC_RELAXED), t->core, (ull)t->entry,
           (ull)t->cpu.pc, hle ? " (" : "", hle ? hle : "", hle ? ")" : "", (ull)t->cpu.x[30], wait_name(t->wait_kind),
           (ull)t->wait_addr, (ull)t->wait_mutex, t->tag, t->in_waitsync ? " in WaitSynchronization" : "",
           t->cancel_pending ? " (cancel pending)" : "", (ull)ms);
    // The mutex word is at wait_addr for a mutex wait but at wait_mutex for a condvar wait.
    if (t->wait_kind == KWAIT_MUTEX)
        rt_log("%s   mutex word %x%s\n", tag, __atomic_load_n((u32*)t->wait_addr, __ATOMIC_RELAXED),
               " (waiting to be handed it)");
    else if (t->wait_kind == KWAIT_CONDVAR)
        rt_log("%s   mutex word %x%s\n", tag, __atomic_load_n((u32*)t->wait_mutex, __ATOMIC_RELAXED), "");
    if (t->in_waitsync && t->sync_handles) {
        for (i32 i = 0; i < t->sync_count && i < 8; i++) {
            u32 h = t->sync_handles[i];
            // Accepts 0x101 to 0x10FF. Anything else, such as the current-thread pseudo-handle,
            // skips the lookup and is logged as type 0.
            bool in_table = h > KERNEL_HANDLE_BASE && h - KERNEL_HANDLE_BASE < KERNEL_HANDLE_SLOTS;
            KernelObject* o = in_table ? handle_get(h) : nullptr;
            bool sig = o && ((o->type == KOBJ_EVENT && ((KernelEvent*)o)->signalled) ||
                             (o->type == KOBJ_THREAD && ((KernelThread*)o)->signalled));
            rt_log("%s   handle %x type %d%s\n", tag, h, o ? o->type : 0, sig ? " signaled" : "");
        }
    }
    // Walks the AArch64 frame records: word 0 is the caller's frame pointer, word 1 the return
    // address.
    u64 fp = t->cpu.x[29];
    if (in_stack_region(fp) && (fp & 15) == 0) {
        for (int i = 0; i < 12; i++) {
            const u64* rec = (const u64*)fp;
            rt_log("%s   frame %d: lr %llx\n", tag, i, (ull)rec[1]);
            u64 next = rec[0];
            // Callers' frames lie higher on the stack, so requiring an increase rules out loops in
            // a corrupt chain. Checking next + 15 keeps the whole 16-byte record inside the stack
            // region.
            if (next <= fp || !in_stack_region(next) || !in_stack_region(next + 15)) break;
            fp = next;
        }
    }
    static int regs = -1;
    if (rt_env_flag(&regs, "YQVUZURA_HANG_REGS")) {
        for (int r = 0; r < 32; r += 4)
            rt_log("%s   x%-2d %llx %llx %llx %llx\n", tag, r, (ull)t->cpu.x[r], (ull)t->cpu.x[r + 1],
                   (ull)t->cpu.x[r + 2], (ull)t->cpu.x[r + 3]);
        rt_log("%s   sp %llx\n", tag, (ull)t->cpu.sp);
    }
}

// Takes hex values separated by ';' and logs up to 16 places for each where an aligned 8-byte word
// holds that value, searching recorded regions within 16 MiB either side of it.
void find_pointers(const char* tag) {
    const char* s = getenv("YQVUZURA_HANG_FINDPTR");
    if (!s) return;
    const u64 span = 16ull << 20;
    while (*s) {
        char* end = nullptr;
        u64 v = strtoull(s, &end, 16);
        if (end == s) break;
        // Up to 16 MiB above the guest base, subtracting the span would start below guest memory,
        // so the search begins at the base instead.
        u64 lo = v <= 0x7001000000ull ? KERNEL_ASLR_BASE : (v & ~7ull) - span;
        u64 hi = v + span < KERNEL_ALIAS_END ? v + span : KERNEL_ALIAS_END;
        int hits = 0;
        for (int i = 0; i < nregions && hits < 16; i++) {
            u64 a = regions[i].addr > lo ? regions[i].addr : lo;
            u64 b = regions[i].addr + regions[i].size < hi ? regions[i].addr + regions[i].size : hi;
            for (a = (a + 7) & ~7ull; a + 8 <= b && hits < 16; a += 8) {
                if (*(const u64*)a != v) continue;
                rt_log("%s ptr to %llx at %llx\n", tag, (ull)v, (ull)a);
                hits++;
            }
        }
        s = end;
        if (*s != ';') break;
        s++;
    }
}

// Takes "address,length" pairs in hex, separated by ';'. Rows are 16 bytes, so a length of 0x18
// prints two full rows.
void dump_memory(const char* tag) {
    const char* s = getenv("YQVUZURA_HANG_MEM");
    if (!s) return;
    while (*s) {
        unsigned long long addr = 0, len = 0;
        if (sscanf(s, "%llx,%llx", &addr, &len) != 2) break;
        for (u64 off = 0; off < len; off += 16) {
            u64 a = addr + off;
            // The last row allowed starts 16 bytes before the end of the guest range, so no read
            // crosses it.
            if (a < KERNEL_ASLR_BASE || a > KERNEL_ALIAS_END - 16) break;
            const u32* w = (const u32*)a;
            rt_log("%s mem %llx: %08x %08x %08x %08x\n", tag, (ull)a, w[0], w[1], w[2], w[3]);
        }
        const char* semi = strchr(s, ';');
        if (!semi) break;
        s = semi + 1;
    }
}

void dump_trace(const char* tag, u64 now) {
    u64 n = __atomic_load_n(&ktrace_n, __ATOMIC_ACQUIRE);
    u64 m = n < KTRACE_SIZE ? n : KTRACE_SIZE;
    rt_log("%s kernel trace, last %llu of %llu (ms before now; words before -> after):\n", tag, (ull)m, (ull)n);
    static const char* const names[] = {"cv-wait", "cv-wait-end", "cv-signal", "arb-lock", "arb-lock-end", "arb-unlock"};
    // ktrace_n counts every entry ever added and the array is a ring. With n = 300 this prints
    // entries 44 to 299, oldest first, the last one from slot 43.
    for (u64 i = n - m; i < n; i++) {
        const KtraceEntry& e = ktrace[i % KTRACE_SIZE];
        // Signed, so an entry added after `now` was read gives a small negative age instead of a
        // huge one.
        long long ago = (long long)(now - e.time) / 1000000;
        switch (e.kind) {
        case 0:
            rt_log("%s  -%lld t%llu cv-wait key %llx (%x) mutex %llx %x -> %x\n", tag, ago, (ull)e.tid, (ull)e.addr, e.a,
                   (ull)e.addr2, e.b, e.c);
            break;
        case 1:
            rt_log("%s  -%lld t%llu cv-wait-end key %llx (%x) mutex %llx (%x) r %x\n", tag, ago, (ull)e.tid,
                   (ull)e.addr, e.a, (ull)e.addr2, e.b, e.d);
            break;
        case 2:
            rt_log("%s  -%lld t%llu cv-signal key %llx %x -> %x count %d woke %u\n", tag, ago, (ull)e.tid, (ull)e.addr,
                   e.a, e.b, (int)e.d, e.c);
            break;
        default:
            rt_log("%s  -%lld t%llu %s mutex %llx %x -> %x owner %x tag/r %x\n", tag, ago, (ull)e.tid,
                   e.kind <= 5 ? names[e.kind] : "cv-wait", (ull)e.addr, e.a, e.b, e.c, e.d);
        }
    }
}

}  // namespace

// Only tries the lock, for about 100 ms, because the hang being examined may involve a thread that
// never releases g_klock. After that it reads without the lock, so values may change during the
// dump.
void kernel_dump_threads(const char* tag) {
    bool locked = false;
    for (int i = 0; i < 100 && !locked; i++) {
        locked = pthread_mutex_trylock(&g_klock) == 0;
        if (!locked) k_sleep_ns(1000000);
    }
    if (!locked) rt_log("%s g_klock held for 100+ ms: read without it\n", tag);
    u64 now = k_now();
    for (KernelThread* t = g_threads; t; t = t->next)
        if (t->started && !t->exited) dump_thread(tag, t, now);
    find_pointers(tag);
    dump_memory(tag);
    dump_trace(tag, now);
    if (locked) pthread_mutex_unlock(&g_klock);
}
