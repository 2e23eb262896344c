// Teardown of guest threads between two boots.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[reboot] "

namespace {

using ull = unsigned long long;

// Counts the threads still running game code and wakes each of them; the caller holds g_klock.
// A thread whose start is under way counts too: its host thread may already run.
int wake_running_threads() {
    int count = 0;
    for (KernelThread* t = g_threads; t; t = t->next) {
        if (!t->start_claimed || t->exited) continue;
        count++;
        pthread_cond_signal(&t->cond);
    }
    pthread_cond_broadcast(&g_nothread_cond);
    pthread_cond_broadcast(&g_suspend_cond);
    return count;
}

void report_running_threads(int count, u64 waited_ns) {
    rt_log(LOG_AREA "still waiting for %d guest threads after %llums:\n", count, (ull)(waited_ns / 1000000));
    for (KernelThread* t = g_threads; t; t = t->next) {
        if (!t->start_claimed || t->exited) continue;
        rt_log(LOG_AREA "  thread %llu (entry %llx) pc %llx lr %llx wait %d sync %d\n", (ull)t->id, (ull)t->entry,
               (ull)t->cpu.pc, (ull)t->cpu.x[30], t->wait_kind, t->in_waitsync);
    }
}

// The next thread to join, marked joined; null when none is left. A thread whose starter has not
// stored its host handle yet is waited for.
KernelThread* next_to_join() {
    for (;;) {
        bool pending = false;
        pthread_mutex_lock(&g_klock);
        for (KernelThread* c = g_threads; c; c = c->next) {
            if (!c->start_claimed || c->joined) continue;
            if (!c->started) {
                pending = true;
                continue;
            }
            c->joined = 1;
            pthread_mutex_unlock(&g_klock);
            return c;
        }
        pthread_mutex_unlock(&g_klock);
        if (!pending) return nullptr;
        k_sleep_ns(1000000);
    }
}

}  // namespace

void kernel_stop_threads(void (*idle)()) {
    __atomic_store_n(&g_rt_unwind, 1, __ATOMIC_RELEASE);
    u64 start = k_now();
    u64 reported = start;
    for (;;) {
        pthread_mutex_lock(&g_klock);
        int count = wake_running_threads();
        u64 now = k_now();
        // A thread that never enters the kernel again (a loop without system calls) cannot be
        // unwound: the teardown keeps waiting and names it, since the next boot would reset the
        // guest memory and kernel state under it.
        if (count && now - reported > 3000000000ull) {
            reported = now;
            report_running_threads(count, now - start);
        }
        pthread_mutex_unlock(&g_klock);
        if (count == 0) break;
        if (idle) idle();
        k_sleep_ns(2000000);
    }
    int joined = 0;
    while (KernelThread* t = next_to_join()) {
        if (pthread_join(t->host, nullptr) != 0) kernel_fatal("Could not join a game thread.\n");
        joined++;
    }
    rt_log(LOG_AREA "%d guest threads stopped in %llums\n", joined, (ull)((k_now() - start) / 1000000));
}
