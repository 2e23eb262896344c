// Eight guest threads, made with the kernel's own CreateThread, hammer guest mutexes, condition
// variables, a semaphore on address arbitration, an event and timed waits through real system
// calls; the results must add up. Then a second crew is torn down mid-run by kernel_stop_threads,
// which must unwind and join every host thread.
//
// Then six guest threads create, start and close short-lived threads at once: a thread that ends
// before its starter has returned must never be joined without its host handle.
//
// Built a second time under ThreadSanitizer with -DZV_KERNEL_TSAN=ON (target
// test_kernel_stress_tsan), where the guest words' atomics and the kernel lock must show every
// hand-off as ordered.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/guest/kernel_test_util.h"

using namespace ktest;

namespace {

constexpr u32 SEM_CAP = 3;

// Lives in guest memory, as the game's own objects do.
struct Shared {
    u32 mutex;
    u32 cv;
    u32 sem;
    u32 never;  // a word nobody signals: waits on it can only time out
    u64 counter;
    u64 items;
    u64 produced;
    u64 consumed;
};
Shared* sh() { return (Shared*)SCRATCH; }

std::atomic<bool> g_stop{false};
std::atomic<int> g_in_sem{0};
std::atomic<int> g_max_in_sem{0};
std::atomic<u64> g_local_total{0};
std::atomic<u64> g_iters{0};
std::atomic<u64> g_event_hits{0};
std::atomic<u64> g_timeouts{0};
std::atomic<int> g_errors{0};
u32 g_event_w = 0, g_event_r = 0;

void expect_result(u32 r, u32 a, u32 b = 0) {
    if (r != a && r != b) g_errors.fetch_add(1);
}

// No object with a destructor lives across a system call here: a teardown leaves this function
// by longjmp from inside rt_svc.
int worker(GuestCpu* cpu) {
    const u64 idx = cpu->x[0];
    u64 local = 0;
    while (!g_stop.load(std::memory_order_relaxed)) {
        mutex_lock(&sh()->mutex);
        sh()->counter++;
        local++;
        if (local % 4 == 0) {
            sh()->items++;
            sh()->produced++;
            cond_signal(&sh()->cv, 1);
        }
        mutex_unlock(&sh()->mutex);

        if (idx & 1) {  // consumers
            mutex_lock(&sh()->mutex);
            while (sh()->items == 0 && !g_stop.load(std::memory_order_relaxed))
                expect_result(cond_wait(&sh()->mutex, &sh()->cv, 2000000), 0, KRES_TIMED_OUT);
            if (sh()->items) {
                sh()->items--;
                sh()->consumed++;
            }
            mutex_unlock(&sh()->mutex);
        }

        sem_acquire(&sh()->sem);
        int n = g_in_sem.fetch_add(1) + 1;
        int m = g_max_in_sem.load();
        while (n > m && !g_max_in_sem.compare_exchange_weak(m, n)) {
        }
        sched_yield();
        g_in_sem.fetch_sub(1);
        sem_release(&sh()->sem);

        if (idx == 0 && local % 32 == 0) expect_result(svc(cpu, 0x11, {g_event_w}), 0);
        if (idx == 7) {
            u32 r = wait_one(g_event_r, 1000000);
            if (r == 0) {
                expect_result(svc(cpu, 0x17, {g_event_r}), 0, KRES_INVALID_STATE);
                g_event_hits.fetch_add(1);
            } else {
                expect_result(r, KRES_TIMED_OUT);
            }
        }
        if (idx == 5) {
            u32 r = svc(cpu, 0x34, {(u64)&sh()->never, 2, 0, 100000});
            expect_result(r, KRES_TIMED_OUT);
            if (r == KRES_TIMED_OUT) g_timeouts.fetch_add(1);
        }
        if (local % 64 == 0) svc(cpu, 0x0B, {100000});
        g_iters.fetch_add(1, std::memory_order_relaxed);
    }
    g_local_total.fetch_add(local);
    return 0;
}

void start_crew(u32* handles) {
    for (u64 i = 0; i < 8; i++) handles[i] = spawn("stress_worker", worker, i, 40 + (i32)(i % 3));
}

int g_idle_calls = 0;
void idle() { g_idle_calls++; }

class KernelStress : public KernelTest {};

TEST_F(KernelStress, EightThreadsAgreeThenTearDownMidRun) {
    sh()->sem = SEM_CAP;
    GuestCpu* host = me();
    ASSERT_EQ(svc(host, 0x45, {}), 0u);
    g_event_w = (u32)host->x[1];
    g_event_r = (u32)host->x[2];

    // First crew: runs, is told to stop, and every result adds up.
    u32 crew[8];
    start_crew(crew);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_stop = true;
    for (u32 h : crew) EXPECT_EQ(wait_one(h), 0u);

    EXPECT_EQ(g_errors.load(), 0);
    EXPECT_GT(g_local_total.load(), 0u);
    EXPECT_EQ(sh()->counter, g_local_total.load());
    EXPECT_LE(sh()->consumed, sh()->produced);
    EXPECT_EQ(sh()->items, sh()->produced - sh()->consumed);
    EXPECT_GE(g_max_in_sem.load(), 1);
    EXPECT_LE(g_max_in_sem.load(), (int)SEM_CAP);
    EXPECT_EQ(sh()->sem, SEM_CAP);
    EXPECT_EQ(sh()->mutex, 0u);
    EXPECT_GT(g_event_hits.load(), 0u);
    EXPECT_GT(g_timeouts.load(), 0u);

    // Second crew: torn down while it runs.
    g_stop = false;
    u32 crew2[8];
    start_crew(crew2);
    u64 before = g_iters.load();
    until([&] { return g_iters.load() > before + 1000; });
    kernel_stop_threads(idle);

    pthread_mutex_lock(&g_klock);
    int n = 0;
    for (KernelThread* t = g_threads; t; t = t->next, n++) {
        EXPECT_TRUE(t->exited) << "thread " << t->id;
        EXPECT_TRUE(t->joined) << "thread " << t->id;
        EXPECT_EQ(t->wait_kind, KWAIT_NONE);
    }
    EXPECT_EQ(n, 16);
    EXPECT_EQ(g_live_threads, 0);
    pthread_mutex_unlock(&g_klock);
    EXPECT_EQ(g_errors.load(), 0);
}

// Each starter creates, starts and closes short threads as fast as it can; a start also joins the
// ended threads of every starter. Under ThreadSanitizer the hand-over of each host handle must show
// as ordered too.
std::atomic<int> g_short_runs{0};
int short_thread(GuestCpu*) {
    g_short_runs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int starter(GuestCpu* cpu) {
    u64 entry = cpu->x[0];
    for (int i = 0; i < 150; i++) {
        if (svc(cpu, 0x08, {0, entry, 0, 0x7400000000, 44, 0}) != 0) g_errors.fetch_add(1);
        u32 h = (u32)cpu->x[1];
        if (svc(cpu, 0x09, {h}) != 0) g_errors.fetch_add(1);
        if (i % 3 == 0) expect_result(wait_one(h), 0);
        if (svc(cpu, 0x16, {h}) != 0) g_errors.fetch_add(1);
    }
    return 0;
}

TEST_F(KernelStress, ThreadsStartedAtOnceFromManyThreads) {
    g_errors = 0;
    g_short_runs = 0;
    u64 entry = hle_register("stress_short", short_thread);
    u32 starters[6];
    for (u32& h : starters) h = spawn("stress_starter", starter, entry);
    for (u32 h : starters) EXPECT_EQ(wait_one(h), 0u);
    // Every started thread runs (a teardown now would stop the last ones before their entry).
    until([] { return g_short_runs.load() == 6 * 150; });
    kernel_stop_threads(nullptr);
    EXPECT_EQ(g_errors.load(), 0);
    pthread_mutex_lock(&g_klock);
    for (KernelThread* t = g_threads; t; t = t->next) {
        EXPECT_TRUE(t->exited) << "thread " << t->id;
        EXPECT_TRUE(t->joined) << "thread " << t->id;
    }
    EXPECT_EQ(g_live_threads, 0);
    pthread_mutex_unlock(&g_klock);
}

}  // namespace
