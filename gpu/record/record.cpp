// The recorder's ring and thread: packets in, replays out, in order; waits, drain and quit.
#include <pthread.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/record/internal.h"
#include "gpu/submit/submit.h"
#include "nvn/rq.h"

#define LOG_AREA "[vk] "

RecRing g_rec;
__thread u8 t_rec_producer_tag;

RecVk g_rec_vk = {
#define REC_VK_LOADER(name) vk##name,
    REC_VK_FUNCS(REC_VK_LOADER)
#undef REC_VK_LOADER
    nullptr,
};

namespace {

constexpr u64 MIB = 1ull << 20;
constexpr u64 RING_DEFAULT_MB = 16;
// Filler sizes are 32-bit: a ring above 1 GiB could not be crossed.
constexpr u64 RING_MAX_MB = 1024;
constexpr u32 ARM_VENDOR = 0x13B5;
constexpr u64 SLOW_WAIT_NS = 250'000'000;
constexpr int SLOW_WAIT_LOGS = 20;
constexpr u64 QUIT_WAIT_NS = 5'000'000'000ull;
constexpr u64 SUBMIT_WAIT_STEP_NS = 20'000'000;
constexpr u64 PRESENT_WAIT_STEP_NS = 200'000'000;

// Never destroyed: the thread may still wait on them while the process exits.
struct Sync {
    std::mutex mu;
    std::condition_variable cv_work;  // the thread waits for published work
    std::condition_variable cv_done;  // producers and waiters wait for replay progress
    // Present waits have their own, so the frame's submissions do not wake them for nothing.
    std::condition_variable cv_present;
};
Sync& s_sync = *new Sync;
std::mutex& s_mu = s_sync.mu;
std::condition_variable& s_cv_work = s_sync.cv_work;
std::condition_variable& s_cv_done = s_sync.cv_done;
std::condition_variable& s_cv_present = s_sync.cv_present;
std::atomic<u64> s_submitted{0};
std::atomic<u64> s_presents_queued{0};
std::atomic<u64> s_presents_done{0};
std::atomic<int> s_present_recreate{0};
std::atomic<RecPipeResolver> s_resolve{nullptr};
int s_wait_pipes = -1;
thread_local bool t_recorder = false;
std::atomic<int> s_slow_wait_logs{0};
std::atomic<int> s_slow_drain_logs{0};
std::atomic<u64> s_drops_since_take{0};

// ---- Switches and set-up ----

}  // namespace

bool rec_decide_on(const char* v, u32 vendor, bool* arm_default) {
    *arm_default = false;
    if (!v) {
        *arm_default = vendor == ARM_VENDOR;
        return !*arm_default;
    }
    char* end = nullptr;
    long long n = strtoll(v, &end, 0);
    return !(*v == 0 || (end != v && n == 0));
}

u64 rec_decide_ring_bytes(const char* v) {
    long long mb = v ? strtoll(v, nullptr, 0) : 0;
    if (mb <= 0) mb = RING_DEFAULT_MB;
    if ((u64)mb > RING_MAX_MB) mb = RING_MAX_MB;
    u64 bytes = (u64)mb * MIB;
    while (bytes & (bytes - 1)) bytes &= bytes - 1;
    return bytes;
}

namespace {

void load_dispatch() {
    if (g_vk.dev) {
#define REC_VK_DEVICE(name)                                                                     \
    if (auto fn = (PFN_vk##name)vkGetDeviceProcAddr(g_vk.dev, "vk" #name)) g_rec_vk.name = fn;
        REC_VK_FUNCS(REC_VK_DEVICE)
#undef REC_VK_DEVICE
    }
    if (g_vk.set_vertex_input) g_rec_vk.CmdSetVertexInputEXT = g_vk.set_vertex_input;
}

// Threads waiting for the ring's tail to move. Only they need a wake-up after every replayed
// batch; waits for a submission or a present are woken by those packets, so a frame of many small
// batches does not wake the present wait once per batch.
std::atomic<int> s_tail_waiters{0};

// After a replayed batch. The fence orders the tail's store before the count's load, against the
// waiter's count increment before its check of the tail; a wake-up missed all the same only costs
// the waiter one step.
void notify_tail_waiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s_tail_waiters.load(std::memory_order_relaxed) > 0) rec_notify_done();
}

// ---- The thread ----

void replay_until(u64* r, u64 head) {
    RecRing& g = g_rec;
    while (*r != head) {
        u8* p = g.ring + (*r & (g.cap - 1));
        RecReplay fn;
        u32 size;
        memcpy(&fn, p, sizeof fn);
        memcpy(&size, p + 8, sizeof size);
        if (fn && !g.quitting.load(std::memory_order_relaxed)) fn(p + REC_HEADER);
        *r += size;
        g.tail.store(*r, std::memory_order_release);
    }
}

void* run(void*) {
    t_recorder = true;
    // Named so profilers and benchmarks can tell its CPU time from the rest.
    pthread_setname_np(pthread_self(), REC_THREAD_NAME);
    rt_crash_thread_init();
    plat_thread_perf_core(PLAT_THREAD_RENDER);
    rq_watch(nullptr, 0);
    RecRing& g = g_rec;
    u64 r = 0;
    for (;;) {
        u64 head = g.head.load(std::memory_order_acquire);
        if (head == r) {
            std::unique_lock<std::mutex> lk(s_mu);
            g.asleep.exchange(1);
            while ((head = g.head.load(std::memory_order_acquire)) == r) s_cv_work.wait(lk);
            g.asleep.store(0);
            lk.unlock();
            rec_count(REC_WAKEUPS, 1);
        }
        u64 t0 = g.prof ? plat_now_ns() : 0;
        replay_until(&r, head);
        if (t0) rec_count(REC_BUSY_NS, plat_now_ns() - t0);
        notify_tail_waiters();
    }
    return nullptr;
}

bool start_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, MIB);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, run, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// ---- Waiting ----

// Waits on cv in steps until done() holds or the deadline (0: none) passed.
template <typename Done>
bool wait_done(std::condition_variable& cv, u64 step_ns, u64 deadline, Done done) {
    std::unique_lock<std::mutex> lk(s_mu);
    while (!done()) {
        if (deadline && plat_now_ns() >= deadline) return false;
        cv.wait_for(lk, std::chrono::nanoseconds(step_ns));
    }
    return true;
}

u64 tail_now() { return g_rec.tail.load(std::memory_order_acquire); }

template <typename Done>
bool wait_tail(u64 step_ns, u64 deadline, Done done) {
    s_tail_waiters.fetch_add(1);
    bool ok = wait_done(s_cv_done, step_ns, deadline, done);
    s_tail_waiters.fetch_sub(1);
    return ok;
}

void log_slow_wait(const char* what, u64 ns) {
    if (ns <= SLOW_WAIT_NS || s_slow_wait_logs.fetch_add(1) >= SLOW_WAIT_LOGS) return;
    rt_log(LOG_AREA "recorder: a wait for %s took %llu ms\n", what, (unsigned long long)(ns / 1000000));
}

// A wait for replay progress by number on cv, counted when it had to wait. The packets that make
// the progress wake these waits themselves: the step is only a safety net, long enough that a slow
// GPU does not make the waiting thread wake again and again (each wake-up costs the waiting thread
// tens of microseconds of CPU).
template <typename Done>
void wait_counted(std::condition_variable& cv, u64 step_ns, const char* note, u64 value, RecCounter count,
                  Done done, const char* what) {
    if (!rec_on_fast() || done()) return;
    u64 t0 = plat_now_ns();
    rq_watch(note, value);
    wait_done(cv, step_ns, 0, done);
    rq_watch(nullptr, 0);
    u64 ns = plat_now_ns() - t0;
    rec_count(count, 1);
    rec_count((RecCounter)(count + 1), ns);
    log_slow_wait(what, ns);
}

}  // namespace

// ---- Packets ----

u8* rec_push_slow(RecReplay fn, u64 size) {
    RecRing& r = g_rec;
    if (size > r.cap / 4)
        rec_fatal(LOG_AREA "recorder: a packet of %llu bytes does not fit the ring\n", (unsigned long long)size);
    auto wait_room = [&r](u64 n) {
        if (r.wpos + n - r.tail_seen <= r.cap) return;
        r.tail_seen = tail_now();
        if (r.wpos + n - r.tail_seen <= r.cap) return;
        if (r.wpos != r.published) rec_publish_now();
        u64 t0 = plat_now_ns();
        rq_watch("the recorder (ring full)", r.wpos);
        wait_tail(1'000'000, 0, [&] { return r.wpos + n - tail_now() <= r.cap; });
        rq_watch(nullptr, 0);
        r.tail_seen = tail_now();
        rec_count_producer(REC_RING_FULL_WAITS, 1);
        rec_count_producer(REC_RING_FULL_NS, plat_now_ns() - t0);
    };
    u64 off = r.wpos & (r.cap - 1);
    if (off + size > r.cap) {
        u64 fill = r.cap - off;
        wait_room(fill);
        rec_write_header(r.ring + off, nullptr, fill);
        r.wpos += fill;
    }
    wait_room(size);
    // A wait for room published what was written, which ends a packet; this one goes on.
    r.producer.store(rec_producer_tag(), std::memory_order_relaxed);
    u8* p = r.ring + (r.wpos & (r.cap - 1));
    rec_write_header(p, fn, size);
    r.wpos += size;
    rec_count_producer(REC_PACKETS, 1);
    rec_count_producer(REC_BYTES, size);
    return p + REC_HEADER;
}

void rec_publish_now() {
    RecRing& r = g_rec;
    rec_producer_leave();
    r.published = r.wpos;
    // The exchange orders the packet bytes before head and head before the asleep check; the thread
    // sets asleep before it reads head, so one of the two sees the other.
    r.head.exchange(r.wpos);
    if (r.asleep.load() == 1) {
        std::lock_guard<std::mutex> lk(s_mu);
        s_cv_work.notify_one();
    }
}

void rec_notify_done() {
    std::lock_guard<std::mutex> lk(s_mu);
    s_cv_done.notify_all();
}

void rec_set_submitted(u64 n) { s_submitted.store(n, std::memory_order_release); }
void rec_add_present_done() {
    s_presents_done.fetch_add(1, std::memory_order_acq_rel);
    if (!rec_on_fast()) return;
    std::lock_guard<std::mutex> lk(s_mu);
    s_cv_present.notify_all();
}
bool rec_on_recorder_thread() { return t_recorder; }

// ---- Failures ----

void rec_fatal(const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rt_fatal_msg("%s", msg);
    rt_fatal_trace();
}

void rec_producer_clash(u64 other) {
    rec_fatal(LOG_AREA "recorder: two threads write packets at once (thread %llx began one while thread %llx was "
                       "writing its own): the ring has one producer\n",
              (unsigned long long)rec_producer_tag(), (unsigned long long)other);
}

void rec_vk_fail(const char* call, VkResult r, bool devlost_dump, const char* file, int line) {
    if (devlost_dump && r == VK_ERROR_DEVICE_LOST) vk_devlost_dump();
    vk_fail(call, r, file, line);
}

// ---- Interface ----

void rec_init(bool profile) {
    RecRing& g = g_rec;
    if (g.on.load() >= 0) return;
    g.prof = profile ? 1 : 0;
    load_dispatch();
    bool arm = false;
    int on = 0;
    const char* why = "";
    if (rec_decide_on(getenv("YQVUZURA_VK_RECORDER"), g_vk.props.vendorID, &arm)) {
        u64 cap = rec_decide_ring_bytes(getenv("YQVUZURA_VK_RECORDER_MB"));
        g.ring = (u8*)aligned_alloc(64, cap);
        g.cap = cap;
        // Touched once now, so the first laps of the ring do not page-fault inside frames.
        if (g.ring) memset(g.ring, 0, cap);
        const char* failed = !g.ring ? "memory" : !start_thread() ? "thread" : nullptr;
        if (failed) {
            rt_log(LOG_AREA "recorder thread: could not start (%s): Vulkan calls on the render thread\n", failed);
            free(g.ring);
            g.ring = nullptr;
            g.cap = 0;
        } else {
            on = 1;
        }
    } else if (arm) {
        why = " (Mali driver)";
    }
    RecStats discard;
    rec_stats_take(&discard);
    if (on && rec_wait_pipes()) why = " (draws wait for their pipelines)";
    g.on.store(on, std::memory_order_release);
    rt_log(LOG_AREA "recorder thread %s%s\n", on ? "on" : "off", why);
}

bool rec_on() { return rec_on_fast(); }

bool rec_wait_pipes() { return rt_env_flag(&s_wait_pipes, "YQVUZURA_VK_RECORDER_WAIT_PIPES"); }

void rec_set_pipe_resolver(RecPipeResolver resolver) { s_resolve.store(resolver); }

RecPipeResolver rec_pipe_resolver() { return s_resolve.load(std::memory_order_acquire); }

u64 rec_submitted() { return s_submitted.load(std::memory_order_acquire); }

u64 rec_presents_queued() { return s_presents_queued.load(std::memory_order_relaxed); }

void rec_count_present_queued() { s_presents_queued.fetch_add(1, std::memory_order_relaxed); }

bool rec_present_recreate() { return s_present_recreate.exchange(0) != 0; }

void rec_request_recreate() { s_present_recreate.store(1); }

bool rec_count_dropped_draw() {
    rec_count(REC_DROPPED_DRAWS, 1);
    return s_drops_since_take.fetch_add(1, std::memory_order_relaxed) == 0;
}

void rec_wait_submitted(u64 n) {
    wait_counted(s_cv_done, SUBMIT_WAIT_STEP_NS, "the recorder (submission)", n, REC_SUBMIT_WAITS,
                 [n] { return rec_submitted() >= n; }, "a submission");
}

void rec_wait_presents(u64 n) {
    wait_counted(s_cv_present, PRESENT_WAIT_STEP_NS, "the recorder (present)", n, REC_PRESENT_WAITS,
                 [n] { return s_presents_done.load(std::memory_order_acquire) >= n; }, "the last present");
}

void rec_drain() {
    if (!rec_on_fast()) return;
    RecRing& g = g_rec;
    if (g.wpos != g.published) rec_publish_now();
    u64 end = g.wpos;
    u64 behind = end - tail_now();
    if (behind == 0) return;
    u64 t0 = plat_now_ns();
    rq_watch("the recorder (drain)", end);
    wait_tail(2'000'000, 0, [end] { return tail_now() >= end; });
    rq_watch(nullptr, 0);
    u64 ns = plat_now_ns() - t0;
    rec_count_producer(REC_DRAINS, 1);
    rec_count_producer(REC_DRAIN_NS, ns);
    if (ns > SLOW_WAIT_NS && s_slow_drain_logs.fetch_add(1) < SLOW_WAIT_LOGS)
        rt_log(LOG_AREA "recorder: a drain took %llu ms (%llu KB of packets behind)\n",
               (unsigned long long)(ns / 1000000), (unsigned long long)(behind / 1024));
}

void rec_drain_published() {
    if (!rec_on_fast() || t_recorder) return;
    u64 head = g_rec.head.load(std::memory_order_acquire);
    wait_tail(2'000'000, plat_now_ns() + QUIT_WAIT_NS, [head] { return tail_now() >= head; });
}

void rec_quit() {
    if (!rec_on_fast()) return;
    g_rec.quitting.exchange(1);
    rec_drain_published();
}

void rec_stats_take(RecStats* out) {
    static std::mutex taken_mu;
    static u64 taken[REC_STAT_COUNT];
    std::lock_guard<std::mutex> lk(taken_mu);
    s_drops_since_take.store(0, std::memory_order_relaxed);
    u64 v[REC_STAT_COUNT];
    for (int i = 0; i < REC_STAT_COUNT; i++) {
        u64 now = g_rec.counters[i].v.load(std::memory_order_relaxed);
        v[i] = now - taken[i];
        taken[i] = now;
    }
    memcpy(out, v, sizeof v);
}
