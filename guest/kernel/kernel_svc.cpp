// The SVC dispatcher and the thread, event, wait, mutex, condition-variable and address-arbitration
// calls. The guest's synchronisation primitives live in guest memory in the console's word
// formats; the kernel touches those words only with atomic exchanges and compare-and-exchanges,
// because the guest's fast paths change them without entering the kernel.
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/fatal.h"
#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

// Runs the guest's supervisor calls: svc_impl picks a handler by call number, takes arguments from
// cpu->x and writes results back there, and offers numbers it does not know to svc_mem. A call
// that blocks records what it waits for in a KernelThread and sleeps in block_current or
// svc_wait_synchronization. Wakers find the first kind through g_waitlist and settle wait_kind and
// wait_result before waking it; the second kind scans its handles again. g_klock guards the lists
// and the wait fields, and is held from the test of a guest word until the sleep begins.
#define LOG_AREA "[kernel] "

// A ring: ktrace_n counts records ever added, so the newest sits at (ktrace_n - 1) % KTRACE_SIZE
// and a full ring overwrites its oldest entry.
KtraceEntry ktrace[KTRACE_SIZE];
u64 ktrace_n = 0;

namespace {

// Set in a mutex word while threads wait in the kernel; the other bits name the owner. Owner
// 0x8003 with waiters reads 0x40008003.
constexpr u32 MUTEX_WAITERS = 0x40000000;

void klock() { pthread_mutex_lock(&g_klock); }
void kunlock() { pthread_mutex_unlock(&g_klock); }

inline u32* word_at(u64 addr) { return reinterpret_cast<u32*>(addr); }
inline u32 word_load(u64 addr) { return __atomic_load_n(word_at(addr), __ATOMIC_ACQUIRE); }
inline u32 word_xchg(u64 addr, u32 v) { return __atomic_exchange_n(word_at(addr), v, __ATOMIC_ACQ_REL); }
// expect is a by-value copy, so a failed exchange does not tell the caller what it saw; retry
// loops must load the word again. The strong form fails only when the word really differs.
inline bool word_cas(u64 addr, u32 expect, u32 v) {
    return __atomic_compare_exchange_n(word_at(addr), &expect, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Storing a u32 in the 64-bit register clears its upper half, as a W-register write does on the
// CPU.
inline void set_w(GuestCpu* cpu, int r, u32 v) { cpu->x[r] = v; }

// Tracing is on when the variable is unset and off when its text parses as 0. It is read once, so
// later changes to the environment have no effect.
bool ktrace_on() {
    static const bool on = [] {
        const char* s = getenv("YQVUZURA_KTRACE");
        return !s || atoi(s) != 0;
    }();
    return on;
}

// ---- Wait lists ---------------------------------------------------------------------------------

void waitlist_append(KernelThread* t) {
    t->next_wait = nullptr;
    // Walks to the tail to keep arrival order, which best_waiter relies on to settle equal
    // priorities.
    KernelThread** p = &g_waitlist;
    while (*p) p = &(*p)->next_wait;
    *p = t;
}

void waitlist_remove(KernelThread* t) {
    // p is the link that leads to the current entry, so removing the head needs no special case. A
    // thread that is not on the list changes nothing.
    for (KernelThread** p = &g_waitlist; *p; p = &(*p)->next_wait) {
        if (*p == t) {
            *p = t->next_wait;
            t->next_wait = nullptr;
            return;
        }
    }
}

void syncwaiters_remove(KernelThread* t) {
    for (KernelThread** p = &g_syncwaiters; *p; p = &(*p)->next_sync) {
        if (*p == t) {
            *p = t->next_sync;
            t->next_sync = nullptr;
            return;
        }
    }
}

// The waiter of that kind on addr with the lowest priority number; the earliest among equals.
KernelThread* best_waiter(i32 kind, u64 addr, int* count) {
    KernelThread* best = nullptr;
    int n = 0;
    for (KernelThread* w = g_waitlist; w; w = w->next_wait) {
        if (w->wait_kind != kind || w->wait_addr != addr) continue;
        n++;
        // The strict comparison keeps the earlier waiter on a tie: priorities 44, 40, 40 in
        // arrival order pick the second. count still covers all three.
        if (!best || w->priority < best->priority) best = w;
    }
    if (count) *count = n;
    return best;
}

// Call with g_klock held. The thread stays linked in g_waitlist until it runs and removes itself,
// but KWAIT_NONE stops best_waiter from picking it again.
void end_wait(KernelThread* w, u32 result) {
    w->wait_result = result;
    w->wait_kind = KWAIT_NONE;
    wake_thread(w);
}

// Hands the mutex to its best waiter, or frees it. Returns the word written.
u32 release_mutex(u64 word) {
    int n = 0;
    KernelThread* best = best_waiter(KWAIT_MUTEX, word, &n);
    if (!best) {
        word_xchg(word, 0);
        return 0;
    }
    // n includes the chosen waiter, so 2 or more means somebody stays behind and the new owner's
    // unlock must enter the kernel again. Handle 0x8005 gives 0x8005 when alone and 0x40008005
    // otherwise.
    u32 v = best->handle | (n >= 2 ? MUTEX_WAITERS : 0);
    word_xchg(word, v);
    end_wait(best, 0);
    return v;
}

// Wakes up to count waiters of an address (all when count <= 0); returns how many.
int wake_arbiter(u64 addr, i32 count) {
    int woken = 0;
    // end_wait changes the waiter's kind, so each pass finds a different one and the loop ends
    // even without a limit.
    while (count <= 0 || woken < count) {
        KernelThread* w = best_waiter(KWAIT_ARBITER, addr, nullptr);
        if (!w) break;
        end_wait(w, 0);
        woken++;
    }
    return woken;
}

// Zero stands for a host thread that runs no guest thread.
u64 caller_tid() { return t_cur ? t_cur->id : 0; }

// ---- Thread calls -------------------------------------------------------------------------------

void svc_sleep_thread(i64 ns) {
    // Zero and negative times only give up the processor; they never reach the deadline
    // arithmetic, where a negative value would turn into a huge one.
    if (ns <= 0) {
        sched_yield();
        return;
    }
    u64 deadline = plat_now_ns() + (u64)ns;
    if (__atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) return;
    for (;;) {
        u64 now = plat_now_ns();
        if (now >= deadline) return;
        u64 slice = deadline - now;
        // Sleeping at most 50 ms at a time lets g_rt_unwind be noticed soon: 120 ms becomes about
        // 50, 50 and 20. The remainder is worked out from the fixed deadline, so slices that end
        // early or late do not add up to an error.
        if (slice > 50000000) slice = 50000000;
        timespec ts{(time_t)(slice / 1000000000), (long)(slice % 1000000000)};
        nanosleep(&ts, nullptr);
        g_blocked_ns += plat_now_ns() - now;
        if (__atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) return;
    }
}

// Other object types never count as signalled, so a wait on them ends only through another handle,
// the timeout, a cancel or the unwind.
bool is_signalled(KernelObject* o) {
    if (o->type == KOBJ_EVENT) return reinterpret_cast<KernelEvent*>(o)->signalled != 0;
    if (o->type == KOBJ_THREAD) return reinterpret_cast<KernelThread*>(o)->signalled != 0;
    return false;
}

// Returns the lowest signalled index and leaves the object signalled; clearing an event is a
// separate call. Each pass checks in a fixed order: handles, timeout, cancel, unwind. A signal
// therefore wins over a timeout or a pending cancel. A negative timeout waits without limit.
void svc_wait_synchronization(GuestCpu* cpu) {
    const u32* hs = reinterpret_cast<const u32*>(cpu->x[1]);
    i32 count = (i32)cpu->x[2];
    i64 timeout = (i64)cpu->x[3];
    klock();
    timespec dl{};
    if (timeout > 0) dl = deadline_after(timeout);
    svc_vsync_backtrace(cpu, hs, count, timeout);
    KernelThread* t = t_cur;
    u32 result;
    i32 index = -1;
    bool expired = false;
    for (;;) {
        // Marks that no outcome is known yet; any other value leaves the outer loop.
        result = 0xFFFFFFFF;
        for (i32 i = 0; i < count; i++) {
            KernelObject* o = handle_get(hs[i]);
            if (!o) {
                result = KRES_INVALID_HANDLE;
                break;
            }
            if (is_signalled(o)) {
                result = 0;
                index = i;
                break;
            }
        }
        if (result != 0xFFFFFFFF) break;
        // A zero timeout is a poll: one scan and no sleep.
        if (timeout == 0 || expired) {
            result = KRES_TIMED_OUT;
            break;
        }
        // The cancel is used up only here. A wait that ends by signal or timeout leaves it pending
        // for a later wait.
        if (t && t->cancel_pending) {
            t->cancel_pending = 0;
            result = KRES_CANCELLED;
            break;
        }
        if (__atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) {
            result = KRES_CANCELLED;
            break;
        }
        if (t) {
            // The thread joins g_syncwaiters under the same hold of g_klock as the scan, so a
            // signal made under that lock cannot slip in between. The handle array is not copied:
            // it stays in guest memory and is read again on each pass.
            t->in_waitsync = 1;
            t->wait_since = k_now();
            t->sync_handles = hs;
            t->sync_count = count;
            t->next_sync = g_syncwaiters;
            g_syncwaiters = t;
        }
        // A host caller has no record on the list and sleeps on the shared condition, which may
        // wake it for somebody else; the new scan sorts that out.
        bool in_time = kwait(t ? &t->cond : &g_nothread_cond, timeout > 0 ? &dl : nullptr);
        if (t) {
            syncwaiters_remove(t);
            t->in_waitsync = 0;
        }
        // A signal that raced the deadline still counts: the handles are scanned once more.
        if (!in_time) expired = true;
    }
    kunlock();
    set_w(cpu, 0, result);
    // Without a signalled handle the index is -1, which the guest sees as 0xFFFFFFFF.
    set_w(cpu, 1, (u32)index);
}

// ---- Mutexes, condition variables, address arbitration --------------------------------------------

void svc_arbitrate_lock(GuestCpu* cpu) {
    u32 owner = (u32)cpu->x[0];
    u64 word = cpu->x[1];
    u32 tag = (u32)cpu->x[2];
    klock();
    u32 w = word_load(word);
    ktrace_add(3, word, 0, w, 0, owner, tag);
    // The owner may have released the mutex since the guest looked at it. Sleeping is right only
    // if the word still names that owner with the waiters bit set; otherwise the call returns at
    // once and the guest can look again.
    if (w == (owner | MUTEX_WAITERS)) {
        KernelThread* t = caller_rec();
        t->wait_kind = KWAIT_MUTEX;
        t->wait_addr = word;
        t->tag = tag;
        // Sleeps without a deadline. The waker has already written the new owner into the word
        // when this returns normally.
        u32 r = block_current(-1);
        ktrace_add(4, word, 0, word_load(word), 0, 0, r);
    }
    kunlock();
    set_w(cpu, 0, 0);
}

void svc_arbitrate_unlock(GuestCpu* cpu) {
    u64 word = cpu->x[0];
    klock();
    u32 before = word_load(word);
    u32 after = release_mutex(word);
    ktrace_add(5, word, 0, before, after, 0, 0);
    kunlock();
    set_w(cpu, 0, 0);
}

void svc_wait_process_wide_key(GuestCpu* cpu) {
    u64 mutex = cpu->x[0];
    u64 key = cpu->x[1];
    u32 tag = (u32)cpu->x[2];
    i64 timeout = (i64)cpu->x[3];
    // A debugging delay in microseconds, read once and applied before g_klock is taken, which
    // widens the gap between the guest's decision to wait and its registration as a waiter.
    static const long late_us = [] {
        const char* s = getenv("YQVUZURA_DEBUG_CV_LATE_WAIT");
        return s ? atol(s) : 0L;
    }();
    if (late_us > 0) {
        timespec ts{(time_t)(late_us / 1000000), (long)(late_us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
    klock();
    // A nonzero key tells signallers that a waiter exists. It must be set before the mutex is
    // released: from then on another thread can take the mutex, change the condition and look at
    // the key.
    u32 key_before = word_xchg(key, 1);
    u32 mutex_before = word_load(mutex);
    u32 mutex_after = release_mutex(mutex);
    // Keys that have seen a timed wait stay out of the trace.
    bool timed = kt_timed_key(key, timeout >= 0);
    if (!timed) ktrace_add(0, key, mutex, key_before, mutex_before, mutex_after, 0xFFFFFFFF);
    KernelThread* t = caller_rec();
    t->wait_kind = KWAIT_CONDVAR;
    t->wait_addr = key;
    t->wait_mutex = mutex;
    t->tag = tag;
    // g_klock has been held since before the mutex was released, so a signal call cannot run until
    // this thread is on the list. On a timeout the guest returns without owning the mutex.
    u32 r = block_current(timeout);
    if (!timed) ktrace_add(1, key, mutex, word_load(key), word_load(mutex), 0, r);
    kunlock();
    set_w(cpu, 0, r);
}

// Moves waiters from the condition variable towards their mutex, waking only one that can own it
// at once.
void svc_signal_process_wide_key(GuestCpu* cpu) {
    u64 key = cpu->x[0];
    i32 count = (i32)cpu->x[1];
    klock();
    u32 key_before = word_load(key);
    u32 taken = 0;
    while (count <= 0 || taken < (u32)count) {
        KernelThread* w = best_waiter(KWAIT_CONDVAR, key, nullptr);
        if (!w) break;
        // Set now because a waiter passed on to the mutex queue no longer counts as waiting on the
        // key.
        w->wait_result = 0;
        u64 mutex = w->wait_mutex;
        // Guest code can lock or unlock between the load and the exchange, so a failed exchange
        // starts over with a fresh value. A free word takes the waiter's tag and the thread wakes
        // as owner. A word of 0x8003 becomes 0x40008003 and the thread sleeps on.
        for (;;) {
            u32 m = word_load(mutex);
            if (m == 0) {
                if (word_cas(mutex, 0, w->tag)) {
                    end_wait(w, 0);
                    break;
                }
            } else if ((m & MUTEX_WAITERS) || word_cas(mutex, m, m | MUTEX_WAITERS)) {
                // Handed over later by ArbitrateUnlock, without waking now.
                w->wait_kind = KWAIT_MUTEX;
                // The record keeps its place in g_waitlist; changing kind and address is enough
                // for release_mutex to find it.
                w->wait_addr = mutex;
                break;
            }
        }
        taken++;
    }
    // Cleared only when no waiter is left on the key; clearing it earlier would hide the remaining
    // ones from signallers.
    if (!best_waiter(KWAIT_CONDVAR, key, nullptr)) word_xchg(key, 0);
    // Passing false only looks the key up and does not add it to the table.
    if (!kt_timed_key(key, false)) ktrace_add(2, key, 0, key_before, word_load(key), taken, (u32)count);
    kunlock();
    set_w(cpu, 0, 0);
}

// Kind 0 waits if the word is less than value, kind 1 does the same and also takes one off, kind 2
// waits if it is equal. Comparisons are signed. The test and the sleep share one hold of g_klock,
// which svc_signal_to_address also takes, so no signal falls between them.
void svc_wait_for_address(GuestCpu* cpu) {
    u64 addr = cpu->x[0];
    u32 kind = (u32)cpu->x[1];
    i32 value = (i32)cpu->x[2];
    i64 timeout = (i64)cpu->x[3];
    u32 r = 0;
    klock();
    switch (kind) {
    case 0:
        if (!((i32)word_load(addr) < value)) r = KRES_INVALID_STATE;
        break;
    case 1:
        for (;;) {
            i32 w = (i32)word_load(addr);
            if (!(w < value)) {
                r = KRES_INVALID_STATE;
                break;
            }
            // The exchange fails if the guest changed the word since the load, and the comparison
            // is then made again. With value 1, a word of 0 becomes -1 and the thread goes on to
            // wait; a word of 1 is refused.
            if (word_cas(addr, (u32)w, (u32)(w - 1))) break;
        }
        break;
    case 2:
        if ((i32)word_load(addr) != value) r = KRES_INVALID_STATE;
        break;
    default:
        r = KRES_INVALID_ENUM;
    }
    if (r == 0) {
        // The word has been tested, and for kind 1 already lowered, before a zero timeout is
        // reported.
        if (timeout == 0) {
            r = KRES_TIMED_OUT;
        } else {
            KernelThread* t = caller_rec();
            t->wait_kind = KWAIT_ARBITER;
            t->wait_addr = addr;
            r = block_current(timeout);
        }
    }
    kunlock();
    set_w(cpu, 0, r);
}

// Kind 0 only wakes. Kinds 1 and 2 first change the word, and wake nobody if it no longer holds
// value.
void svc_signal_to_address(GuestCpu* cpu) {
    u64 addr = cpu->x[0];
    u32 kind = (u32)cpu->x[1];
    i32 value = (i32)cpu->x[2];
    i32 count = (i32)cpu->x[3];
    u32 r = 0;
    klock();
    switch (kind) {
    case 0:
        wake_arbiter(addr, count);
        break;
    case 1:
        if (word_cas(addr, (u32)value, (u32)(value + 1))) wake_arbiter(addr, count);
        else r = KRES_INVALID_STATE;
        break;
    case 2: {
        int n = 0;
        best_waiter(KWAIT_ARBITER, addr, &n);
        // The change depends on who will be left waiting. With value 5 and three waiters, count 2
        // leaves 5, count 3 gives 4 and count 0 (wake all) gives 3; with no waiters the word
        // becomes 6. Even a change of 0 goes through the exchange, which checks that the word
        // still equals value.
        i32 change = n == 0 ? 1 : count <= 0 ? -2 : n <= count ? -1 : 0;
        if (word_cas(addr, (u32)value, (u32)(value + change))) wake_arbiter(addr, count);
        else r = KRES_INVALID_STATE;
        break;
    }
    default:
        r = KRES_INVALID_ENUM;
    }
    kunlock();
    set_w(cpu, 0, r);
}

// ---- Events -------------------------------------------------------------------------------------

KernelEvent* event_get(u32 h) { return reinterpret_cast<KernelEvent*>(handle_get_typed(h, KOBJ_EVENT)); }

// op 0 signals, 1 clears whatever the state, and 2 clears only a signalled event, reporting
// KRES_INVALID_STATE otherwise.
u32 svc_event_op(u32 h, int op) {
    klock();
    KernelEvent* ev = event_get(h);
    u32 r = 0;
    if (!ev) r = KRES_INVALID_HANDLE;
    else if (op == 0) kernel_signal(ev);
    else if (op == 1) ev->signalled = 0;
    else if (ev->signalled) ev->signalled = 0;
    else r = KRES_INVALID_STATE;
    kunlock();
    return r;
}

// Always succeeds: the SDK treats a failed close as fatal, and a handle the runtime already
// retired (a reset, a closed session) must not end the game.
u32 svc_close_handle(u32 h) {
    // The subtraction wraps for handles below the base, so the next line compares h itself as
    // well. The base value, slot 0, is also turned away.
    u32 slot = h - KERNEL_HANDLE_BASE;
    if (h <= KERNEL_HANDLE_BASE || slot >= KERNEL_HANDLE_SLOTS) return 0;
    klock();
    KernelObject* o = handles[slot];
    if (o) {
        // The slot is emptied before the table's reference is given up. Nothing is freed here,
        // even when the count reaches zero.
        __atomic_store_n(&handles[slot], nullptr, __ATOMIC_RELEASE);
        o->refs--;
    }
    kunlock();
    return 0;
}

// ---- IPC ----------------------------------------------------------------------------------------

void svc_connect_to_named_port(GuestCpu* cpu) {
    // Port names are at most 11 characters; read no further than that.
    char name[12] = {};
    const char* src = reinterpret_cast<const char*>(cpu->x[1]);
    // Copying at most 11 bytes into a zeroed buffer of 12 leaves the terminator in place.
    for (int i = 0; i < 11 && src[i]; i++) name[i] = src[i];
    u32 h = ipc_connect_named_port(name);
    // A zero handle means that no such port was found.
    set_w(cpu, 0, h ? 0 : KRES_NOT_FOUND);
    set_w(cpu, 1, h);
}

u32 send_sync_request(GuestCpu* cpu, u32 h) { return ipc_handle_request(cpu, h); }

}  // namespace

// ---- Shared pieces ------------------------------------------------------------------------------

void ktrace_add(u32 kind, u64 addr, u64 addr2, u32 a, u32 b, u32 c, u32 d) {
    if (!ktrace_on()) return;
    u64 i = __atomic_fetch_add(&ktrace_n, 1, __ATOMIC_RELAXED);
    // Every writer holds g_klock, so records never tear.
    ktrace[i % KTRACE_SIZE] = KtraceEntry{k_now(), caller_tid(), addr, addr2, a, b, c, d, kind, 0};
}

// Remembers up to 16 keys that were waited on with a timeout, and tells whether key is one of
// them. Entries are never removed, and once the table is full further timed keys are traced like
// the rest. Callers hold g_klock, which guards the static table.
bool kt_timed_key(u64 key, bool timed) {
    static u64 keys[16];
    for (u64 k : keys)
        if (k == key && key != 0) return true;
    if (!timed) return false;
    for (u64& k : keys) {
        if (k == 0) {
            k = key;
            return true;
        }
    }
    return false;
}

// Call with g_klock held and with wait_kind and the fields that go with it already filled in,
// because the thread becomes visible to wakers here. A negative timeout sets no deadline.
u32 block_current(i64 timeout_ns) {
    KernelThread* t = caller_rec();
    timespec dl{};
    if (timeout_ns >= 0) dl = deadline_after(timeout_ns);
    t->wait_since = k_now();
    waitlist_append(t);
    // Only wait_kind tells that the wait is over. A wakeup alone proves nothing, since conditions
    // can wake without cause and host callers share g_nothread_cond.
    while (t->wait_kind != KWAIT_NONE) {
        if (__atomic_load_n(&g_rt_unwind, __ATOMIC_RELAXED)) {
            t->wait_kind = KWAIT_NONE;
            t->wait_result = KRES_CANCELLED;
            break;
        }
        bool in_time = kwait(t->handle ? &t->cond : &g_nothread_cond, timeout_ns >= 0 ? &dl : nullptr);
        // A waker may have finished the wait just as the deadline passed; its result then stands
        // and is not replaced by a timeout.
        if (!in_time && t->wait_kind != KWAIT_NONE) {
            t->wait_kind = KWAIT_NONE;
            t->wait_result = KRES_TIMED_OUT;
        }
    }
    // The thread unlinks itself on each way out, whether woken, timed out or cancelled.
    waitlist_remove(t);
    return t->wait_result;
}

// Activity 1 pauses and 0 resumes. A pause normally returns only once the target has stopped
// running guest code.
u32 set_thread_activity(KernelThread* t, u32 activity) {
    if (activity > 1) return KRES_INVALID_ENUM;
    klock();
    if (activity == 0) {
        // The exchange shows whether a pause was really pending, so g_suspend_reqs changes only on
        // a transition: two pauses followed by one resume leave it where it began.
        if (__atomic_exchange_n(&t->pause_asked, 0, __ATOMIC_ACQ_REL)) {
            __atomic_sub_fetch(&g_suspend_reqs, 1, __ATOMIC_ACQ_REL);
            pthread_cond_broadcast(&g_suspend_cond);
        }
        kunlock();
        return 0;
    }
    if (!__atomic_exchange_n(&t->pause_asked, 1, __ATOMIC_ACQ_REL)) __atomic_add_fetch(&g_suspend_reqs, 1, __ATOMIC_ACQ_REL);
    if (t != t_cur) {
        u64 t0 = plat_now_ns();
        bool logged = false;
        // A thread inside a supervisor call counts as stopped, as does one not started or already
        // ended. A thread pausing itself skips this wait, which it could never satisfy.
        while (!t->parked && !ld8(&t->in_svc) && t->start_claimed && !t->exited && !g_rt_unwind) {
            // Waking at least every millisecond picks up a change of in_svc even if nobody
            // broadcasts the condition.
            timespec dl = deadline_after(1000000);
            kwait(&g_suspend_cond, &dl);
            if (!logged && plat_now_ns() - t0 > 2000000000) {
                logged = true;
                rt_log(LOG_AREA "pausing thread %llu: still running after 2 s (pc %llx)\n", (unsigned long long)t->id,
                       (unsigned long long)t->cpu.pc);
            }
        }
    }
    kunlock();
    return 0;
}

// Copies the registers of a thread that is not running guest code. The caller itself and a thread
// still running are refused with KRES_TIMED_OUT, as their saved state would be changing.
u32 get_thread_context(u8* rec, KernelThread* t) {
    klock();
    bool busy = t == t_cur || (t->start_claimed && !t->parked && !ld8(&t->in_svc) && !t->exited);
    bool in_svc = ld8(&t->in_svc);
    kunlock();
    if (busy) return KRES_TIMED_OUT;
    const GuestCpu& c = t->cpu;
    // 800 bytes is 0x320, the end of the last field: 0x318 plus 8.
    memset(rec, 0, 800);
    // x0 to x28 take 29 * 8 = 0xE8 bytes, so x29 follows directly at 0xE8.
    memcpy(rec, c.x, 29 * 8);
    memcpy(rec + 0xE8, &c.x[29], 8);
    memcpy(rec + 0xF0, &c.x[30], 8);
    memcpy(rec + 0xF8, &c.sp, 8);
    // Inside a call the thread resumes after the svc instruction, which is 4 bytes long.
    u64 pc = in_svc ? t->svc_pc + 4 : c.pc;
    memcpy(rec + 0x100, &pc, 8);
    memcpy(rec + 0x108, &c.pstate, 4);
    // 32 vector registers of 16 bytes fill 0x110 to 0x310, where fpcr begins.
    memcpy(rec + 0x110, c.v, 512);
    u32 fpcr = (u32)c.fpcr, fpsr = (u32)c.fpsr;
    memcpy(rec + 0x310, &fpcr, 4);
    memcpy(rec + 0x314, &fpsr, 4);
    memcpy(rec + 0x318, &c.tpidr, 8);
    return 0;
}

// Argument and result registers overlap, so each case must read its inputs before it stores a
// result: GetThreadId, for one, takes the handle from x1 and returns the id there.
void svc_impl(GuestCpu* cpu, u32 n, u64 pc) {
    u64* x = cpu->x;
    switch (n) {
    case SVC_CREATE_THREAD: {
        KernelThread* t = kernel_thread_new(x[1], x[2], x[3], (i32)x[4], (i32)x[5]);
        rt_log(LOG_AREA "CreateThread entry=%llx stack=%llx prio=%d -> %x\n", (unsigned long long)x[1],
               (unsigned long long)x[3], (i32)x[4], t->handle);
        set_w(cpu, 0, 0);
        set_w(cpu, 1, t->handle);
        return;
    }
    case SVC_START_THREAD: {
        KernelThread* t = thread_get((u32)x[0]);
        if (t) thread_start(t);
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        return;
    }
    case SVC_EXIT_THREAD:  // rt_svc unwinds once this call has returned
        if (t_cur) t_cur->exit_asked = 1;
        return;
    case SVC_SLEEP_THREAD:
        svc_sleep_thread((i64)x[0]);
        return;
    case SVC_GET_THREAD_PRIORITY: {
        KernelThread* t = thread_get((u32)x[1]);
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        set_w(cpu, 1, t ? (u32)__atomic_load_n(&t->priority, __ATOMIC_RELAXED) : 0);
        return;
    }
    case SVC_SET_THREAD_PRIORITY: {
        KernelThread* t = thread_get((u32)x[0]);
        if (t) __atomic_store_n(&t->priority, (i32)x[1], __ATOMIC_RELAXED);
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        return;
    }
    case SVC_GET_THREAD_CORE_MASK: {
        KernelThread* t = thread_get((u32)x[2]);
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        set_w(cpu, 1, t ? (u32)t->core : 0);
        // Bits 0 to 3: the thread is reported as allowed on four cores, whatever its own core is.
        x[2] = 0xF;
        return;
    }
    case SVC_SET_THREAD_CORE_MASK:  // host threads are not moved
        set_w(cpu, 0, 0);
        return;
    case SVC_GET_CURRENT_PROCESSOR_NUMBER:
        x[0] = t_cur ? (u64)(u32)t_cur->core : 0;
        return;
    case SVC_SIGNAL_EVENT:
        set_w(cpu, 0, svc_event_op((u32)x[0], 0));
        return;
    case SVC_CLEAR_EVENT:
        set_w(cpu, 0, svc_event_op((u32)x[0], 1));
        return;
    case SVC_CLOSE_HANDLE:
        set_w(cpu, 0, svc_close_handle((u32)x[0]));
        return;
    case SVC_RESET_SIGNAL:
        set_w(cpu, 0, svc_event_op((u32)x[0], 2));
        return;
    case SVC_WAIT_SYNCHRONIZATION:
        svc_wait_synchronization(cpu);
        return;
    case SVC_CANCEL_SYNCHRONIZATION: {
        // The flag is set under g_klock, so a waiting target either has yet to check it or is
        // asleep and gets the signal. If the target is not waiting, the flag stays for its next
        // WaitSynchronization.
        klock();
        KernelThread* t = thread_get((u32)x[0]);
        if (t) {
            t->cancel_pending = 1;
            pthread_cond_signal(&t->cond);
        }
        kunlock();
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        return;
    }
    case SVC_ARBITRATE_LOCK:
        svc_arbitrate_lock(cpu);
        return;
    case SVC_ARBITRATE_UNLOCK:
        svc_arbitrate_unlock(cpu);
        return;
    case SVC_WAIT_PROCESS_WIDE_KEY_ATOMIC:
        svc_wait_process_wide_key(cpu);
        return;
    case SVC_SIGNAL_PROCESS_WIDE_KEY:
        svc_signal_process_wide_key(cpu);
        return;
    case SVC_CONNECT_TO_NAMED_PORT:
        svc_connect_to_named_port(cpu);
        return;
    case SVC_SEND_SYNC_REQUEST:
        set_w(cpu, 0, send_sync_request(cpu, (u32)x[0]));
        return;
    case SVC_SEND_SYNC_REQUEST_WITH_USER_BUFFER: {
        // The message lives in the given buffer meanwhile.
        u64 tls = cpu->tls;
        // The request handler is given only cpu, so the buffer is passed by swapping tls for the
        // length of the call. It must be put back before the guest runs on.
        cpu->tls = x[0];
        u32 r = send_sync_request(cpu, (u32)x[2]);
        cpu->tls = tls;
        set_w(cpu, 0, r);
        return;
    }
    case SVC_GET_THREAD_ID: {
        KernelThread* t = thread_get((u32)x[1]);
        set_w(cpu, 0, t ? 0 : KRES_INVALID_HANDLE);
        x[1] = t ? t->id : 0;
        return;
    }
    case SVC_SET_THREAD_ACTIVITY: {
        KernelThread* t = thread_get((u32)x[0]);
        set_w(cpu, 0, t ? set_thread_activity(t, (u32)x[1]) : KRES_INVALID_HANDLE);
        return;
    }
    case SVC_GET_THREAD_CONTEXT3: {
        KernelThread* t = thread_get((u32)x[1]);
        set_w(cpu, 0, t ? get_thread_context(reinterpret_cast<u8*>(x[0]), t) : KRES_INVALID_HANDLE);
        return;
    }
    case SVC_WAIT_FOR_ADDRESS:
        svc_wait_for_address(cpu);
        return;
    case SVC_SIGNAL_TO_ADDRESS:
        svc_signal_to_address(cpu);
        return;
    case SVC_CREATE_EVENT: {
        u32 w = 0, r = 0;
        kernel_create_game_event(&w, &r);
        // x30 is the link register, so this records where the game called from.
        kernel_note_game_event(w, r, x[30]);
        set_w(cpu, 0, 0);
        set_w(cpu, 1, w);
        set_w(cpu, 2, r);
        return;
    }
    default:
        // svc_mem returns false for a number it does not handle, and only then is the call fatal.
        if (svc_mem(cpu, n, pc)) return;
        rt_fatal_msg("unimplemented svc 0x%x at %llx (x0=%llx x1=%llx x2=%llx)\n", n, (unsigned long long)pc,
                     (unsigned long long)x[0], (unsigned long long)x[1], (unsigned long long)x[2]);
        rt_fatal_trace();
    }
}
