// What each thread waits for, and the two hooks through which the kernel's hang watch asks the
// render queue for hang reasons and its state. Notes are written by their own thread and read
// without a lock by the hang watch.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/rq_internal.h"
#include "nvn/seams.h"
#include "plat/plat.h"

// Keeps a note per thread of what it waits for, and turns these notes and the queue's counters
// into hang reasons and a state dump. A thread's first rq_watch claims an entry in g_watches,
// which that thread then fills and clears. rq_hang_watch_start registers rq_hang_check and
// rq_hang_state, which read the entries without a lock and rely on the release stores of named and
// what. On the render thread, clearing a note also updates the longest wait that rq_render_longest
// hands out.
#define LOG_AREA "[rq] "

namespace {

constexpr int NAME_CHARS = 24;
constexpr int LOCK_TRIES = 100;
constexpr u64 LOCK_TRY_SLEEP_NS = 1000000;
constexpr u64 LAST_ITEMS = 24;
constexpr size_t ITEMS_TEXT = 600;
// The 32 bytes left hold the longest entry: a space, 20 digits, a colon, "destroy" and the
// terminator make 30.
constexpr size_t ITEMS_TEXT_STOP = 568;

struct Watch {
    std::atomic<const char*> what;
    std::atomic<u64> since;
    std::atomic<u64> value;
    char name[NAME_CHARS];
    std::atomic<bool> named;  // name written (readers skip the entry until then)
    u64 reported_since;  // the hang watch's own: the start time it last reported
};
Watch g_watches[RQ_WATCHES];
std::atomic<int> g_nwatch;
// A thread's entry and whether none was left for it; both reset with the queue (tests) through
// the generation they were taken in.
__thread Watch* t_watch;
__thread bool t_watch_full;
__thread u32 t_watch_gen;
// Starts at 1 while each thread's copy starts at 0, so a thread's first call takes the reset
// branch.
std::atomic<u32> g_watch_gen{1};

std::atomic<const char*> g_longest_what;
std::atomic<u64> g_longest_ns;

// The hang check's memory (only the kernel's hang-watch thread calls it).
struct HangMemo {
    u64 t_start;
    u64 frames;
    u64 frames_since;
    bool stopped_reported;
    bool none_reported;
};
HangMemo g_hang;
std::once_flag g_hooks_once;

Watch* my_watch() {
    // After a reset the old entry may be claimed by another thread, so the cached pointer must be
    // dropped.
    if (t_watch_gen != g_watch_gen.load()) {
        t_watch = nullptr;
        t_watch_full = false;
        t_watch_gen = g_watch_gen.load();
    }
    if (t_watch || t_watch_full) return t_watch;
    // Entries are not given back when a thread ends. The counter runs past the table's size, so
    // readers cap it; a thread that finds no entry remembers this and waits without notes.
    int i = g_nwatch.fetch_add(1);
    if (i >= RQ_WATCHES) {
        t_watch_full = true;
        return nullptr;
    }
    Watch* w = &g_watches[i];
    char name[64];
    if (t_rq_is_render) snprintf(name, sizeof name, "render thread");
    else if (kernel_current_thread())
        snprintf(name, sizeof name, "guest thread %llu", (unsigned long long)kernel_current_thread_id());
    else snprintf(name, sizeof name, "host thread #%d", i);
    // Names are cut to the entry's size.
    memcpy(w->name, name, NAME_CHARS - 1);
    w->name[NAME_CHARS - 1] = 0;
    w->named.store(true, std::memory_order_release);
    t_watch = w;
    return w;
}

// Reads the note back, so rq_watch calls it before clearing what. A clear with no note set, like
// the render thread's first call, changes nothing.
void note_longest(Watch* w) {
    const char* what = w->what.load();
    if (!what) return;
    u64 took = rq_clock() - w->since.load();
    if (took <= g_longest_ns.load()) return;
    g_longest_ns.store(took);
    g_longest_what.store(what);
}

void hang_start_once() {
    // Set before the hooks are registered, so the first check has a start time to measure from.
    g_hang.t_start = rq_clock();
    kernel_hang_hooks(rq_hang_check, rq_hang_state);
}

// Reason 4: a noted wait longer than the limit, reported once per wait.
bool long_waits(u64 now, u64 limit, char* buf, u64 size, bool written) {
    bool any = false;
    int n = g_nwatch.load();
    if (n > RQ_WATCHES) n = RQ_WATCHES;
    for (int i = 0; i < n; i++) {
        Watch& w = g_watches[i];
        if (!w.named.load(std::memory_order_acquire)) continue;
        const char* what = w.what.load(std::memory_order_acquire);
        u64 since = w.since.load();
        // The start time identifies the wait, so the same wait is not reported twice while a later
        // one can be.
        if (!what || now - since <= limit || w.reported_since == since) continue;
        w.reported_since = since;
        any = true;
        if (!written) {
            snprintf(buf, size, "%s: one wait for %llu s (%s)", w.name, (unsigned long long)((now - since) / 1000000000ull),
                     what);
            written = true;
        }
    }
    return any;
}

}  // namespace

void rq_watch(const char* what, u64 value) {
    Watch* w = my_watch();
    if (!w) return;
    if (what) {
        // The text goes last, so a reader that sees it does not pair it with the previous wait's
        // value or start time.
        w->value.store(value);
        w->since.store(rq_clock());
        w->what.store(what, std::memory_order_release);
        return;
    }
    if (t_rq_is_render) note_longest(w);
    w->what.store(nullptr, std::memory_order_release);
}

u64 rq_render_longest(const char** what) {
    *what = g_longest_what.exchange(nullptr);
    return g_longest_ns.exchange(0);
}

void rq_hang_watch_start() { std::call_once(g_hooks_once, hang_start_once); }

bool rq_hang_check(u64 limit_ns, char* buf, u64 size) {
    u64 now = rq_clock();
    u64 frames = nvn_backend().present_count() + g_rq.presents_done.load();
    bool unwinding = __atomic_load_n(&g_rt_unwind, __ATOMIC_ACQUIRE) != 0;
    // Teardown restarts the timer too, so time spent unwinding does not count as presenting having
    // stopped.
    if (frames != g_hang.frames || unwinding) {
        g_hang.frames = frames;
        g_hang.frames_since = now;
        g_hang.stopped_reported = false;
    }
    bool hang = false;
    if (size) buf[0] = 0;
    // The first frame gets twice the limit: with 10 s, this is reported after more than 20 s, and
    // once until a reset.
    if (frames == 0 && !g_hang.none_reported && now - g_hang.t_start > 2 * limit_ns) {
        g_hang.none_reported = true;
        snprintf(buf, size, "no frame presented since the GPU device was set up");
        hang = true;
    } else if (frames != 0 && !g_hang.stopped_reported && now - g_hang.frames_since > limit_ns) {
        g_hang.stopped_reported = true;
        snprintf(buf, size, "presenting stopped");
        hang = true;
    }
    if (long_waits(now, limit_ns, buf, size, hang)) hang = true;
    return hang;
}

namespace {

void log_last_items(const char* prefix, u64 enq) {
    char text[ITEMS_TEXT];
    size_t len = 0;
    text[0] = 0;
    // Taking the larger of enq and 24 keeps the unsigned start from going below item 1: 30 queued
    // lists 7 to 30, 5 queued lists 1 to 5.
    u64 from = (enq > LAST_ITEMS ? enq : LAST_ITEMS) - (LAST_ITEMS - 1);
    for (u64 s = from; s <= enq && len < ITEMS_TEXT_STOP; s++) {
        int n = snprintf(text + len, sizeof text - len, " %llu:%s", (unsigned long long)s,
                         rq_kind_name(g_rq.kind_of[rq_hist(s)]));
        if (n < 0) break;
        // snprintf returns the length it wanted, not what it wrote, so len is capped inside the
        // buffer.
        len += (size_t)n < sizeof text - len ? (size_t)n : sizeof text - len - 1;
    }
    rt_log("%s render queue, last items:%s\n", prefix, text);
}

}  // namespace

void rq_hang_state(const char* prefix) {
    bool locked = false;
    // Tries for about 100 ms and then goes on without the lock, so a hung thread that holds it
    // cannot block the dump.
    for (int i = 0; i < LOCK_TRIES && !locked; i++) {
        locked = pthread_mutex_trylock(&g_rq.lock) == 0;
        if (!locked) plat_sleep_until_ns(plat_now_ns() + LOCK_TRY_SLEEP_NS);
    }
    u64 enq = g_rq.q_enq.load(), done = g_rq.q_done.load(), cur = g_rq.q_cur.load();
    u64 since = g_rq.cur_since.load(), now = rq_clock();
    rt_log("%s render thread %s; queued %llu, done %llu, running %llu%s%s (for %llu ms), presents pending %d, "
           "presents done %llu, game frames %llu, backend submissions %llu%s\n",
           prefix, g_rq.on.load() == 1 ? "on" : "off", (unsigned long long)enq, (unsigned long long)done,
           (unsigned long long)cur, cur ? " " : "", cur ? rq_kind_name(g_rq.kind_of[rq_hist(cur)]) : "",
           (unsigned long long)(cur && now > since ? (now - since) / 1000000 : 0), g_rq.presents_pending.load(),
           (unsigned long long)g_rq.presents_done.load(), (unsigned long long)nvn_backend().present_count(),
           (unsigned long long)nvn_backend().submit_seq(), locked ? "" : " (queue lock held 100+ ms: read without it)");
    // Without the lock the kinds may be a moment old; they are one byte each and only printed.
    if (enq) log_last_items(prefix, enq);
    if (locked) pthread_mutex_unlock(&g_rq.lock);
    int n = g_nwatch.load();
    if (n > RQ_WATCHES) n = RQ_WATCHES;
    for (int i = 0; i < n; i++) {
        const Watch& w = g_watches[i];
        if (!w.named.load(std::memory_order_acquire)) continue;
        const char* what = w.what.load(std::memory_order_acquire);
        if (what)
            rt_log("%s %s: waiting on %s (%llu) for %llu ms\n", prefix, w.name, what, (unsigned long long)w.value.load(),
                   (unsigned long long)((now - w.since.load()) / 1000000));
        else rt_log("%s %s: no noted wait\n", prefix, w.name);
    }
}

void rq_watch_reset() {
    for (Watch& w : g_watches) {
        w.what.store(nullptr);
        w.since.store(0);
        w.value.store(0);
        w.name[0] = 0;
        w.named.store(false);
        w.reported_since = 0;
    }
    g_nwatch.store(0);
    // Makes each thread claim a fresh entry at its next rq_watch.
    g_watch_gen.fetch_add(1);
    g_longest_what.store(nullptr);
    g_longest_ns.store(0);
    u64 t_start = g_hang.t_start;
    g_hang = HangMemo{};
    // The hooks are registered once per process, so hang_start_once will not run again. A timer
    // already started restarts here, and one never started stays 0 until registration.
    g_hang.t_start = t_start ? rq_clock() : 0;
}
