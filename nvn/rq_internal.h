// The render queue's shared state, for its own files only.
#pragma once
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "nvn/rq.h"

// Counters the hang dump may read without the lock are atomics; everything else is guarded by
// lock (relaxed atomics are written under it too).
struct RqState {
    pthread_mutex_t lock;
    pthread_cond_t cv_work;  // an item was queued, or stop: only the render thread waits on it
    pthread_cond_t cv_done;  // an item finished, or the thread parked
    RqItem items[RQ_RING];
    std::atomic<u64> q_enq, q_done, q_cur, cur_since;
    u8 kind_of[RQ_HISTORY];
    u64 enq_ns[RQ_HISTORY];
    u64 asked_ns[RQ_HISTORY];  // when the producer asked, before any wait for room or a present
    u64 done_ns[RQ_HISTORY];
    u64 gpu_seq_of[RQ_HISTORY];
    std::atomic<i32> presents_pending;
    u64 last_present_q;
    std::atomic<u64> presents_done;
    std::atomic<u64> exec_frame;
    std::atomic<i32> game_waiting;
    std::atomic<u64> render_cpu_ns;
    std::atomic<i32> on;  // -1 undecided, 0 off, 1 running
    std::atomic<u8> stopping, parked;
    u8 retire, exited;    // tests: the parked thread ends
    std::atomic<u32> askers;
    std::atomic<u32> long_wait_lines;
};

extern RqState g_rq;
extern __thread bool t_rq_is_render;

inline u64 rq_slot(u64 seq) { return seq & (RQ_RING - 1); }
inline u64 rq_hist(u64 seq) { return seq & (RQ_HISTORY - 1); }
const char* rq_kind_name(u32 kind);
// Absolute CLOCK_MONOTONIC time ns from now, the clock the queue's condition variables use.
timespec rq_deadline_after(u64 ns);
// One timed wait of at most ns on cv, with the queue's lock held.
void rq_timed_wait(pthread_cond_t* cv, u64 ns);

// The render thread's body (rq_thread.cpp).
void* rq_thread_main(void*);
// Forgets the render thread's per-kind statistics (rq_thread.cpp).
void rq_thread_stats_reset();
// Render thread: traces item seq when its frame is one of those YQVUZURA_RQ_TRACE asks for
// (rq_trace.cpp).
void rq_note_trace(u64 seq, u32 kind, u64 started, u64 done, u64 gpu);
// Wait notes and hang hooks (rq_watch.cpp).
void rq_watch_reset();
