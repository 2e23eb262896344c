// The render thread: takes the queue's items one by one, in order, and runs them with the lock
// released; afterwards records when each finished and which GPU submission holds its work.
#include <pthread.h>

#include <cstdlib>

#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf.h"
#include "nvn/objects.h"
#include "nvn/rq_internal.h"
#include "nvn/seams.h"
#include "plat/plat.h"

#define LOG_AREA "[rq] "

namespace {

constexpr i32 RENDER_PRIORITY = 44;
constexpr u64 IDLE_PASS_NS = 50000000;
constexpr u64 STATS_EVERY = 1200;
constexpr u64 STALL_NS = 60000000000ull;
constexpr u64 STALL_POLL_NS = 50000000;

struct KindStats {
    u64 items, wall_ns, cpu_ns;
};
KindStats g_stats[RQ_KINDS];
u64 g_stats_items;

// Test hook: the item of this sequence stalls the thread for 60 s, or until the game is torn down
// (so a reboot test is not held up by its own stall).
void maybe_stall(u64 seq) {
    static i64 stall_at = nvn_env_int("YQVUZURA_RQ_STALL_AT", 0);
    if (!stall_at || (u64)stall_at != seq) return;
    rq_watch("YQVUZURA_RQ_STALL_AT (test)", seq);
    u64 end = plat_now_ns() + STALL_NS;
    while (plat_now_ns() < end && !__atomic_load_n(&g_rt_unwind, __ATOMIC_ACQUIRE))
        plat_sleep_until_ns(plat_now_ns() + STALL_POLL_NS);
    rq_watch(nullptr, 0);
}

void run_item(const RqItem& it) {
    switch (it.kind) {
        case RQ_EXEC: nvn_backend().execute(it.list); break;
        case RQ_PRESENT: nvn_backend().present_now(it.texture, it.present_counter); break;
        case RQ_DESTROY: nvn_texture_destroy(it.texture); break;
        case RQ_UPLOAD:
            nvn_backend().upload_now(it.texture, it.nv12, it.pixels, it.width, it.height, it.pitch, it.chroma_offset);
            break;
        case RQ_FLUSH: nvn_backend().flush(); break;
        default: RT_LOG_CAPPED(5, LOG_AREA "item of unknown kind %u skipped\n", it.kind); break;
    }
}

bool stats_on() {
    static int log_pace = -1;
    return rt_env_flag(&log_pace, "YQVUZURA_LOG_PACE");
}

void note_stats(u32 kind, u64 wall_ns, u64 cpu_ns) {
    KindStats& k = g_stats[kind % RQ_KINDS];
    k.items++;
    k.wall_ns += wall_ns;
    k.cpu_ns += cpu_ns;
    if (++g_stats_items % STATS_EVERY) return;
    for (u32 i = 0; i < RQ_KINDS; i++) {
        KindStats& s = g_stats[i];
        if (!s.items) continue;
        rt_log(LOG_AREA "render thread %s items: %llu, avg %.3f ms wall, %.3f ms CPU\n", rq_kind_name(i),
               (unsigned long long)s.items, plat_ms_of(s.wall_ns) / (double)s.items,
               plat_ms_of(s.cpu_ns) / (double)s.items);
        s = KindStats{};
    }
}

void finish_item(u64 seq, const RqItem& it, u64 gpu) {
    pthread_mutex_lock(&g_rq.lock);
    g_rq.gpu_seq_of[rq_hist(seq)] = gpu;
    g_rq.done_ns[rq_hist(seq)] = rq_clock();
    if (it.kind == RQ_PRESENT) {
        g_rq.presents_pending.fetch_sub(1);
        g_rq.presents_done.fetch_add(1);
        g_rq.exec_frame.store(it.present_counter + (it.new_frame & 1));
    }
    g_rq.q_cur.store(0);
    g_rq.q_done.store(seq);
    pthread_cond_broadcast(&g_rq.cv_done);
    pthread_mutex_unlock(&g_rq.lock);
}

// Lock held. The next item to run, or false when stopping.
bool take_item(u64* seq, RqItem* it) {
    while (g_rq.q_enq.load() == g_rq.q_done.load() && !g_rq.stopping.load()) rq_timed_wait(&g_rq.cv_work, IDLE_PASS_NS);
    if (g_rq.stopping.load()) return false;
    *seq = g_rq.q_done.load() + 1;
    *it = g_rq.items[rq_slot(*seq)];
    g_rq.cur_since.store(rq_clock());
    g_rq.q_cur.store(*seq);
    return true;
}

void park() {
    pthread_mutex_lock(&g_rq.lock);
    g_rq.parked.store(1);
    pthread_cond_broadcast(&g_rq.cv_done);
    // Never joined: parked for good (tests retire it to start afresh).
    while (!g_rq.retire) pthread_cond_wait(&g_rq.cv_work, &g_rq.lock);
    g_rq.exited = 1;
    pthread_cond_broadcast(&g_rq.cv_done);
    pthread_mutex_unlock(&g_rq.lock);
}

}  // namespace

void* rq_thread_main(void*) {
    plat_thread_guest(RENDER_PRIORITY);
    plat_thread_perf_core(PLAT_THREAD_RENDER);
    t_rq_is_render = true;
    rq_watch(nullptr, 0);  // takes the thread's note entry, named "render thread"
    for (;;) {
        u64 seq;
        RqItem it;
        pthread_mutex_lock(&g_rq.lock);
        bool got = take_item(&seq, &it);
        pthread_mutex_unlock(&g_rq.lock);
        if (!got) break;
        maybe_stall(seq);
        // The thread's CPU clock is a system call: read before the item only for the statistics.
        bool stats = stats_on();
        u64 started = rq_clock(), cpu0 = stats ? plat_thread_cpu_ns() : 0;
        run_item(it);
        u64 gpu = nvn_backend().issued_seq();
        u64 cpu1 = plat_thread_cpu_ns();
        g_rq.render_cpu_ns.store(cpu1);
        u64 done = rq_clock();
        if (stats) note_stats(it.kind, done - started, cpu1 - cpu0);
        rq_note_trace(seq, it.kind, started, done, gpu);
        finish_item(seq, it, gpu);
    }
    park();
    return nullptr;
}

void rq_thread_stats_reset() {
    for (KindStats& k : g_stats) k = KindStats{};
    g_stats_items = 0;
}
