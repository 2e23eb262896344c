// The render queue's producer side: start, enqueue, the waits for items, drain, flush and stop.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf.h"
#include "nvn/nvn.h"
#include "nvn/rq_internal.h"
#include "nvn/seams.h"
#include "plat/plat.h"

// Guest threads use this code to hand work to one render thread. Producer calls fill an RqItem and
// go through enqueue, which waits for room, assigns the next sequence number, records times and
// wakes the render thread. Blocking calls share wait_until, which sleeps on cv_done and tests
// counters that advance as items finish. g_rq holds the shared state under one lock. rq_on has to
// be asked first, since it decides whether a render thread exists; without one, RqDirect makes
// guest threads take turns.
#define LOG_AREA "[rq] "

RqState g_rq;
__thread bool t_rq_is_render;
__thread u64 g_rq_lock_ns;
__thread u64 g_rq_wait_ns;
u64 (*rq_clock)() = plat_now_ns;

namespace {

constexpr u64 WAIT_PASS_NS = 50000000;         // every wait re-tests its condition this often
constexpr u64 WAIT_LOG_AFTER_NS = 2000000000;  // a wait longer than this is logged once
constexpr u32 WAIT_LOG_LINES = 20;             // long-wait lines printed per process
constexpr u64 STOP_WAIT_NS = 3000000000ull;
constexpr size_t RENDER_STACK = 16u << 20;
constexpr u32 PRESCAN_ON_STACK = 32;

__thread u64 t_fence_q;  // the fence rq_fence_info last looked at
std::mutex g_start_lock;
// Never destroyed: guest threads may still take turns while the process ends.
std::recursive_mutex& g_direct = *new std::recursive_mutex;
pthread_t g_thread;

bool tearing_down() { return __atomic_load_n(&g_rt_unwind, __ATOMIC_ACQUIRE) != 0; }

void init_state() {
    pthread_mutex_init(&g_rq.lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // rq_deadline_after takes its deadlines from CLOCK_MONOTONIC, while condition variables
    // default to the realtime clock. Mixing the two would make every timeout wrong.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_rq.cv_work, &ca);
    pthread_cond_init(&g_rq.cv_done, &ca);
    pthread_condattr_destroy(&ca);
    // Zero would read as decided and off, so undecided needs its own value.
    g_rq.on = -1;
}

struct StateInit {
    StateInit() { init_state(); }
} s_state_init;

// Producer-side locking: contention is timed into the caller's g_rq_lock_ns.
void lock_timed() {
    // A free lock returns without reading the clock, so only contention adds to the total.
    if (pthread_mutex_trylock(&g_rq.lock) == 0) return;
    u64 t0 = plat_now_ns();
    pthread_mutex_lock(&g_rq.lock);
    g_rq_lock_ns += plat_now_ns() - t0;
}
void unlock() { pthread_mutex_unlock(&g_rq.lock); }

// Callers hold the lock, so relaxed loads are enough. The running item still counts, because
// q_done moves only when it finishes.
u64 pending() { return g_rq.q_enq.load(std::memory_order_relaxed) - g_rq.q_done.load(std::memory_order_relaxed); }


enum WaitEnd { WAIT_DONE, WAIT_GAVE_UP };

// The one wait of the queue: lock held, 50 ms passes on cv_done until done() holds. It gives up
// when the render thread has parked (nothing will ever finish again) and, when
// give_up_at_teardown, when the game is being torn down. A wait over 2 s logs one line.
template <typename Done>
WaitEnd wait_until(const char* note, u64 value, bool give_up_at_teardown, Done done) {
    WaitEnd end = WAIT_DONE;
    if (done()) return end;
    rq_watch(note, value);
    g_rq.game_waiting.fetch_add(1);
    u64 mark = 0;
    bool logged = false;
    for (int pass = 0;; pass++) {
        // Tested before each sleep, so a wait begun after the thread parked ends at once. done()
        // has been tested just before, so a condition that holds wins over giving up.
        if (g_rq.parked.load() || (give_up_at_teardown && tearing_down())) {
            end = WAIT_GAVE_UP;
            break;
        }
        // Sleeping releases the lock, so other producers may change the queue meanwhile and done()
        // must be tested afresh. The short pass is also how a teardown is noticed, as the teardown
        // flag does not signal cv_done.
        rq_timed_wait(&g_rq.cv_done, WAIT_PASS_NS);
        if (done()) break;
        u64 now = rq_clock();
        if (pass == 0) mark = now;
        if (!logged && now - mark > WAIT_LOG_AFTER_NS) {
            logged = true;
            if (g_rq.long_wait_lines.fetch_add(1) < WAIT_LOG_LINES)
                rt_log(LOG_AREA "%s: waiting %llu ms (queued %llu, done %llu, running %llu, presents pending %d)\n",
                       note, (unsigned long long)((now - mark) / 1000000), (unsigned long long)g_rq.q_enq.load(),
                       (unsigned long long)g_rq.q_done.load(), (unsigned long long)g_rq.q_cur.load(),
                       g_rq.presents_pending.load());
        }
    }
    g_rq.game_waiting.fetch_sub(1);
    rq_watch(nullptr, 0);
    return end;
}

// Unset means on. Otherwise the leading decimal number decides: nonzero is on, while 0, an empty
// value or text without a number is off.
bool want_thread() {
    const char* v = getenv("YQVUZURA_RENDER_THREAD");
    return !v || (*v && strtoll(v, nullptr, 10) != 0);
}

void start() {
    u64 asker = kernel_current_thread_id();
    i64 delay = nvn_env_int("YQVUZURA_RQ_START_DELAY_MS", 0);
    if (delay > 0) plat_sleep_until_ns(plat_now_ns() + (u64)delay * 1000000);
    bool started = false;
    if (want_thread()) {
        rq_watch("starting the render thread", 0);
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setstacksize(&a, RENDER_STACK);
        // Nobody joins this thread; rq_stop waits for its parked flag instead.
        pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&g_thread, &a, rq_thread_main, nullptr) == 0;
        pthread_attr_destroy(&a);
        rq_watch(nullptr, 0);
        if (!started) rt_log(LOG_AREA "cannot start the render thread: running on the game thread\n");
    }
    rt_log(LOG_AREA "render thread %s (first asked by guest thread %llu)\n", started ? "on" : "off",
           (unsigned long long)asker);
    // Published only once the outcome of pthread_create is known, because rq_on's fast path takes
    // any value from 0 up as final.
    g_rq.on.exchange(started ? 1 : 0);
    rq_hang_watch_start();
}

// Queues one item and stamps the syncs with its sequence. 0: dropped at teardown (queue full).
u64 enqueue(const RqItem& item, const u64* syncs, u32 nsync) {
    lock_timed();
    u64 t0 = rq_clock();
    bool waited = pending() >= RQ_RING;
    // Item 1025 would use ring slot 1, the slot of item 1, so a full queue has to wait for its
    // oldest item to finish.
    WaitEnd end = wait_until("queue full", g_rq.q_enq.load(), true, [] { return pending() < RQ_RING; });
    if (end == WAIT_GAVE_UP) {
        unlock();
        RT_LOG_CAPPED(5, LOG_AREA "a %s item is dropped: the queue stayed full while %s\n", rq_kind_name(item.kind),
                      g_rq.parked.load() ? "the render thread is stopped" : "the game is torn down");
        // The item owned this copy and no upload will run to free it.
        if (item.kind == RQ_UPLOAD) free(item.pixels);
        return 0;
    }
    if (item.kind == RQ_PRESENT) {
        wait_until("present (the previous one to finish)", g_rq.last_present_q, true,
                   [] { return g_rq.presents_pending.load(std::memory_order_relaxed) == 0; });
        g_rq.presents_pending.fetch_add(1);
        g_rq.last_present_q = g_rq.q_enq.load() + 1;
    }
    if (waited || item.kind == RQ_PRESENT) g_blocked_ns += rq_clock() - t0;
    u64 seq = g_rq.q_enq.load() + 1;
    g_rq.items[rq_slot(seq)] = item;
    // The history is four times as long as the ring, so these entries outlive the item's slot:
    // item 1025 shares a slot with item 1 but has its own history entry.
    g_rq.kind_of[rq_hist(seq)] = (u8)item.kind;
    g_rq.enq_ns[rq_hist(seq)] = rq_clock();
    g_rq.asked_ns[rq_hist(seq)] = t0;
    g_rq.q_enq.store(seq);
    // Still under the lock, which the render thread needs to take the item, so each collected
    // fence carries its number before the list can run.
    for (u32 i = 0; i < nsync; i++) nvn_sync_set_seq(syncs[i], seq);
    pthread_cond_signal(&g_rq.cv_work);
    unlock();
    return seq;
}

// The FenceSync records of a list and the lists it calls, so each fence carries the list's item.
struct Prescan {
    // Up to 32 fences need no heap. syncs starts out pointing into the object itself, so a Prescan
    // must not be copied.
    u64 on_stack[PRESCAN_ON_STACK];
    u64* syncs = on_stack;
    u32 n = 0, cap = PRESCAN_ON_STACK;
    ~Prescan() {
        if (syncs != on_stack) free(syncs);
    }
};

// Returns true to go on to the next record, also past those that are no fence or name no usable
// object, and false only when memory runs out.
bool prescan_record(void* user, const u8* r, u32) {
    if (nvn_cmd_op(r) != NVN_OP_FENCE_SYNC) return true;
    u64 sync = nvn_cmd_slot(r, 1);
    if (!sync) return true;
    if (!nvn_guest_span_ok(sync, 8)) {
        RT_LOG_CAPPED(5, LOG_AREA "fence record names no sync object (%llx): not stamped\n", (unsigned long long)sync);
        return true;
    }
    Prescan* p = static_cast<Prescan*>(user);
    // Doubles when full, from 32 to 64 to 128. Only a heap block is freed, never the array inside
    // the Prescan.
    if (p->n == p->cap) {
        u32 cap = p->cap * 2;
        u64* grown = static_cast<u64*>(malloc(cap * sizeof(u64)));
        if (!grown) return false;  // the fences found so far are stamped; the rest keep older numbers
        memcpy(grown, p->syncs, p->n * sizeof(u64));
        if (p->syncs != p->on_stack) free(p->syncs);
        p->syncs = grown;
        p->cap = cap;
    }
    p->syncs[p->n++] = sync;
    return true;
}

// The GPU number of a finished item. Once more than the history's length of items finished after
// it, its entry holds a newer item's number: never smaller, so a waiter may wait longer, never less.
u64 gpu_of_done(u64 target) {
    u64 done = g_rq.q_done.load(std::memory_order_relaxed);
    // With 5000 items done and target 100, the entry of item 100 has been reused. The target
    // becomes 905, the oldest of the 4096 items still held.
    if (done - target >= RQ_HISTORY) target = done - (RQ_HISTORY - 1);
    return g_rq.gpu_seq_of[rq_hist(target)];
}

bool on_guest_thread() { return kernel_current_thread() != nullptr; }

}  // namespace

timespec rq_deadline_after(u64 ns) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Carries whole seconds, as a timed wait rejects a tv_nsec of 1000000000 or more. At 0.9 s
    // past a second, adding 2.25 s gives 1150000000 here, so tv_sec grows by 3 and tv_nsec becomes
    // 150000000.
    u64 nsec = (u64)ts.tv_nsec + ns % 1000000000ull;
    ts.tv_sec += (time_t)(ns / 1000000000ull + nsec / 1000000000ull);
    ts.tv_nsec = (long)(nsec % 1000000000ull);
    return ts;
}

// May return early and does not say why, so callers test their condition again.
void rq_timed_wait(pthread_cond_t* cv, u64 ns) {
    timespec ts = rq_deadline_after(ns);
    pthread_cond_timedwait(cv, &g_rq.lock, &ts);
}

const char* rq_kind_name(u32 kind) {
    static const char* const names[RQ_KINDS] = {"exec", "present", "destroy", "upload", "flush"};
    return names[kind % RQ_KINDS];
}

bool rq_on() {
    i32 v = g_rq.on.load(std::memory_order_acquire);
    if (v >= 0) return v == 1;
    // fetch_add returns the old count, so only the second asker logs, however many follow.
    if (g_rq.askers.fetch_add(1) == 1)
        rt_log(LOG_AREA "guest thread %llu asked too while the render thread was being started (started once)\n",
               (unsigned long long)kernel_current_thread_id());
    std::lock_guard<std::mutex> g(g_start_lock);
    // Tested again under the lock: a thread that waited here finds the decision made and must not
    // start a second render thread.
    if (g_rq.on.load() < 0) start();
    return g_rq.on.load() == 1;
}

RqDirect::RqDirect(bool take) : held(take) {
    // Trying first means only a real wait leaves a note for the hang watch. Nested calls by the
    // owner succeed here too, as the mutex is recursive.
    if (!take || g_direct.try_lock()) return;
    rq_watch("the renderer (another guest thread's work, no render thread)", 0);
    g_direct.lock();
    rq_watch(nullptr, 0);
}

RqDirect::~RqDirect() {
    if (held) g_direct.unlock();
}

u64 rq_submit(NvnCmdHandle list) {
    Prescan p;
    // A list recorded whole names its fences without being read; any other is walked.
    if (!nvn_cmd_known_fences(list, prescan_record, &p)) nvn_cmd_walk(list, prescan_record, &p);
    RqItem it{};
    it.kind = RQ_EXEC;
    it.list = list;
    return enqueue(it, p.syncs, p.n);
}

u64 rq_present(NvnTexture* tex, u64 present_counter, bool new_frame) {
    RqItem it{};
    it.kind = RQ_PRESENT;
    it.texture = tex;
    it.present_counter = present_counter;
    it.new_frame = new_frame ? 1 : 0;
    return enqueue(it, nullptr, 0);
}

u64 rq_destroy_texture(NvnTexture* tex) {
    RqItem it{};
    it.kind = RQ_DESTROY;
    it.texture = tex;
    return enqueue(it, nullptr, 0);
}

// Ownership of pixels passes to the queue even when the item is dropped, so the caller must not
// use them afterwards.
u64 rq_upload(NvnTexture* tex, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch, i32 chroma_offset) {
    RqItem it{};
    it.kind = RQ_UPLOAD;
    it.texture = tex;
    it.nv12 = nv12;
    it.pixels = pixels;
    it.width = width;
    it.height = height;
    it.pitch = pitch;
    it.chroma_offset = chroma_offset;
    return enqueue(it, nullptr, 0);
}

// The condition is an empty queue, not a fixed sequence, so items that other threads add meanwhile
// lengthen the wait.
void rq_drain() {
    if (g_rq.on.load(std::memory_order_acquire) != 1) return;
    // The render thread would be waiting for the very item it is running.
    if (t_rq_is_render) return;
    u64 t0 = plat_now_ns();
    lock_timed();
    // A guest thread gives up when its game is torn down (the teardown then unwinds it); the
    // device's own drains between boots wait for the dying game's items to finish. Nobody waits
    // for a stopped thread.
    wait_until("drain (every queued item)", g_rq.q_enq.load(), on_guest_thread(), [] { return pending() == 0; });
    unlock();
    g_rq_wait_ns += plat_now_ns() - t0;
}

void rq_flush() {
    RqItem it{};
    it.kind = RQ_FLUSH;
    enqueue(it, nullptr, 0);
    rq_drain();
}

u64 rq_wait_item(u64 seq) {
    u64 t0 = plat_now_ns();
    u64 replay0 = interp_replay_ns(t0);
    lock_timed();
    // A number beyond the last queued item is cut down to that item, so the wait has something
    // that can finish. Sequence 0 counts as done at once.
    u64 target = seq < g_rq.q_enq.load() ? seq : g_rq.q_enq.load();
    WaitEnd end = wait_until("fence (its list not translated yet)", target, true,
                             [target] { return g_rq.q_done.load(std::memory_order_relaxed) >= target; });
    u64 g = end == WAIT_DONE ? gpu_of_done(target) : nvn_backend().issued_seq();
    unlock();
    u64 now = plat_now_ns();
    u64 spent = now - t0;
    g_rq_wait_ns += spent;
    u64 replayed = interp_replay_ns(now) - replay0;
    // Adds the smaller of the two: 8 ms spent with 3 ms more on interp_replay_ns adds 3 ms, and
    // the wait's own length is the upper bound.
    g_blocked_ns += replayed < spent ? replayed : spent;
    return g;
}

bool rq_item_done(u64 seq, u64* gpu) {
    lock_timed();
    u64 target = seq < g_rq.q_enq.load() ? seq : g_rq.q_enq.load();
    bool done = g_rq.q_done.load() >= target;
    if (done) *gpu = gpu_of_done(target);
    unlock();
    return done;
}

u64 rq_fence_seq() {
    lock_timed();
    u64 s = g_rq.q_enq.load();
    unlock();
    return s;
}

bool rq_fence_info(u64 seq, u64* queued_after, bool* not_done) {
    t_fence_q = seq;
    lock_timed();
    // The unsigned difference would wrap for a seq that is not queued yet, so that case reports 0.
    // With 13 queued, seq 10 reports 3.
    u64 enq = g_rq.q_enq.load();
    *queued_after = seq > enq ? 0 : enq - seq;
    *not_done = g_rq.q_done.load() < seq;
    // A present stores its own number, so after a present numbered 20, item 21 belongs to the
    // frame being built and item 20 does not.
    bool this_frame = g_rq.last_present_q < seq;
    unlock();
    return this_frame;
}

void rq_fence_times(u64 now_ns, u64* queued_to_done_ns, u64* done_before_now_ns) {
    // Needs an earlier rq_fence_info on the same thread, which sets t_fence_q. While the item is
    // unfinished, done_ns holds an older item's time or 0, so queued-to-done comes out as 0.
    lock_timed();
    u64 queued = g_rq.enq_ns[rq_hist(t_fence_q)], done = g_rq.done_ns[rq_hist(t_fence_q)];
    unlock();
    *queued_to_done_ns = done > queued ? done - queued : 0;
    *done_before_now_ns = now_ns > done ? now_ns - done : 0;
}

void rq_stop() {
    g_rq.stopping.exchange(1);
    if (g_rq.on.load() != 1 || t_rq_is_render) return;
    pthread_mutex_lock(&g_rq.lock);
    // Sent under the lock, so it cannot fall between the render thread's test of stopping and its
    // sleep.
    pthread_cond_broadcast(&g_rq.cv_work);
    // One absolute deadline serves the whole loop. Finishing items also signal cv_done, and those
    // wakes must not extend the 3 s.
    timespec ts = rq_deadline_after(STOP_WAIT_NS);
    int rc = 0;
    while (!g_rq.parked.load() && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&g_rq.cv_done, &g_rq.lock, &ts);
    if (!g_rq.parked.load())
        rt_log(LOG_AREA "quit: the render thread did not stop in 3 s (running item %llu)\n",
               (unsigned long long)g_rq.q_cur.load());
    pthread_mutex_unlock(&g_rq.lock);
}

bool rq_stopping() { return g_rq.stopping.load() != 0; }
u64 rq_frame() { return g_rq.exec_frame.load(); }
bool rq_game_waiting() { return g_rq.game_waiting.load() > 0; }
u64 rq_render_cpu_ns() { return g_rq.render_cpu_ns.load(); }

// The render thread sets q_cur itself, so its own relaxed read is exact.
u64 rq_current_item() { return t_rq_is_render ? g_rq.q_cur.load(std::memory_order_relaxed) : 0; }

bool rq_current_times(u64* asked_ns, u64* queued_ns) {
    u64 cur = rq_current_item();
    if (!cur) return false;
    *asked_ns = g_rq.asked_ns[rq_hist(cur)];
    *queued_ns = g_rq.enq_ns[rq_hist(cur)];
    return true;
}

bool rq_present_is_repeat() {
    u64 cur = rq_current_item();
    if (!cur) return false;
    const RqItem& it = g_rq.items[rq_slot(cur)];
    return it.kind == RQ_PRESENT && it.new_frame == 0;
}

void rq_reset_for_tests() {
    if (g_rq.on.load() == 1) {
        rq_stop();
        pthread_mutex_lock(&g_rq.lock);
        // rq_stop only parks the thread. retire lets it leave, and the wipe below waits for exited
        // because the parked thread sleeps on these very objects.
        g_rq.retire = 1;
        pthread_cond_broadcast(&g_rq.cv_work);
        while (!g_rq.exited) rq_timed_wait(&g_rq.cv_done, WAIT_PASS_NS);
        pthread_mutex_unlock(&g_rq.lock);
    }
    pthread_mutex_destroy(&g_rq.lock);
    pthread_cond_destroy(&g_rq.cv_work);
    pthread_cond_destroy(&g_rq.cv_done);
    memset(static_cast<void*>(&g_rq), 0, sizeof g_rq);
    // Has to follow the wipe: it rebuilds the lock and condition variables and sets on back to
    // undecided.
    init_state();
    rq_thread_stats_reset();
    rq_watch_reset();
}
