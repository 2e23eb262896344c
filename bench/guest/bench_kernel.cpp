// Kernel costs: uncontended guest mutex and event calls against a host mutex in the same run, and
// the hand-off latency from an unlock or a signal to the waiting guest thread running (p50, p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "tests/guest/kernel_test_util.h"

using namespace ktest;

namespace {

// The static local runs its body once per process, so the later benchmarks that call this get the
// kernel as it stands. The hand-off benchmarks, which reset the kernel, therefore have to start it
// again themselves.
void setup_once() {
    static bool done = [] {
        setenv("YQVUZURA_HANG_DUMP", "0", 1);
        setenv("YQVUZURA_KTRACE", "0", 1);
        plat_reserve_guest(0x7000000000ull, 0x7640000000ull);
        kernel_init();
        return true;
    }();
    (void)done;
}

// Reference: a host mutex lock/unlock pair.
void BM_HostMutexPair(benchmark::State& st) {
    std::mutex m;
    for (auto _ : st) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_HostMutexPair);

// The SDK's uncontended lock/unlock: atomics only, no system call.
void BM_GuestMutexUncontended(benchmark::State& st) {
    setup_once();
    u32* m = word(0x10);
    for (auto _ : st) {
        // The word goes 0, 0x1FF, 0, so every iteration starts from a free lock.
        cas(m, 0, 0x1FF);
        cas(m, 0x1FF, 0);
    }
}
BENCHMARK(BM_GuestMutexUncontended);

// ArbitrateUnlock with nobody waiting: the kernel path of an unlock.
void BM_SvcArbitrateUnlockNoWaiter(benchmark::State& st) {
    setup_once();
    GuestCpu cpu{};
    for (auto _ : st) svc(&cpu, 0x1B, {(u64)word(0x20)});
}
BENCHMARK(BM_SvcArbitrateUnlockNoWaiter);

void BM_SvcSignalEventNoWaiter(benchmark::State& st) {
    setup_once();
    GuestCpu cpu{};
    svc(&cpu, 0x45, {});
    u32 w = (u32)cpu.x[1];
    // Nothing in this loop waits on the event or clears it, so only the signal call itself is
    // timed.
    for (auto _ : st) svc(&cpu, 0x11, {w});
}
BENCHMARK(BM_SvcSignalEventNoWaiter);

// ---- Hand-off latency ---------------------------------------------------------------------------

constexpr int SAMPLES = 2000;
std::atomic<u64> g_t0{0};
std::atomic<int> g_round{0};
// Means two things: in the event test, that the waiter is about to wait for round i + 1; in the
// mutex test, that round i + 1 is over and the lock word restored.
std::atomic<int> g_ready{0};
std::vector<u64> g_lat;
u32 g_ev_r = 0;

void record() { g_lat.push_back(plat_now_ns() - g_t0.load(std::memory_order_acquire)); }

int event_waiter(GuestCpu* cpu) {
    for (int i = 0; i < SAMPLES; i++) {
        g_ready.store(i + 1, std::memory_order_release);
        wait_one(g_ev_r);
        record();
        // Cleared after the sample, so its cost is not counted, and before the next g_ready store.
        // The signaller waits for that store, so this cannot wipe out the next round's signal.
        svc(cpu, 0x17, {g_ev_r});
    }
    return 0;
}

int mutex_waiter(GuestCpu* cpu) {
    u32* m = word(0x40);
    for (int i = 0; i < SAMPLES; i++) {
        until([&] { return g_round.load(std::memory_order_acquire) == i + 1; });
        svc(cpu, 0x1A, {0x1FF, (u64)m, self_handle()});
        record();
        __atomic_store_n(m, 0x1FF | HAS_WAITERS, __ATOMIC_RELEASE);  // back to "held, with waiters"
        // Published after the word is restored, because the unlocking thread opens the next round
        // as soon as it sees this value.
        g_ready.store(i + 1, std::memory_order_release);
    }
    return 0;
}

// Needs at least one sample. With 2000 sorted samples, p50 is element 1000 and p99 element 1980,
// turned from nanoseconds into microseconds.
void report(benchmark::State& st) {
    std::sort(g_lat.begin(), g_lat.end());
    st.counters["p50_us"] = (double)g_lat[g_lat.size() / 2] / 1000.0;
    st.counters["p99_us"] = (double)g_lat[g_lat.size() * 99 / 100] / 1000.0;
}

void BM_HandoffEventSignalToWaiter(benchmark::State& st) {
    setup_once();
    GuestCpu cpu{};
    svc(&cpu, 0x45, {});
    u32 w = (u32)cpu.x[1];
    g_ev_r = (u32)cpu.x[2];
    for (auto _ : st) {
        g_lat.clear();
        // Zeroed before the spawn: the waiter stores 1 at once, and clearing it later could erase
        // that and leave the loop below waiting forever.
        g_ready = 0;
        u32 h = spawn("bench_ev_waiter", event_waiter, 0);
        for (int i = 0; i < SAMPLES; i++) {
            until([&] { return g_ready.load(std::memory_order_acquire) == i + 1; });
            // Let it block in the kernel first.
            until([&] { return waiters_on(0) == 0 && thread_of(h) && thread_of(h)->in_waitsync; });
            g_t0.store(plat_now_ns(), std::memory_order_release);
            svc(&cpu, 0x11, {w});
            until([&] { return (int)g_lat.size() == i + 1; });
        }
        wait_one(h);
    }
    report(st);
    // Leaves a freshly started kernel for the next benchmark, since setup_once will not run its
    // body again.
    kernel_stop_threads(nullptr);
    kernel_reset();
    kernel_init();
}
// One iteration already holds 2000 hand-offs; the percentiles are in the counters, and the
// reported time is that of the whole pass.
BENCHMARK(BM_HandoffEventSignalToWaiter)->Iterations(1)->UseRealTime();

void BM_HandoffMutexUnlockToWaiter(benchmark::State& st) {
    setup_once();
    GuestCpu cpu{};
    u32* m = word(0x40);
    for (auto _ : st) {
        g_lat.clear();
        g_ready = 0;
        g_round = 0;
        *m = 0x1FF | HAS_WAITERS;
        u32 h = spawn("bench_mutex_waiter", mutex_waiter, 0);
        for (int i = 0; i < SAMPLES; i++) {
            g_round.store(i + 1, std::memory_order_release);
            // The unlock must find the waiter already queued on the word, or there would be no
            // hand-off to time.
            until([&] { return waiters_on((u64)m) == 1; });
            g_t0.store(plat_now_ns(), std::memory_order_release);
            svc(&cpu, 0x1B, {(u64)m});
            until([&] { return g_ready.load(std::memory_order_acquire) == i + 1; });
        }
        wait_one(h);
    }
    report(st);
    kernel_stop_threads(nullptr);
    kernel_reset();
    kernel_init();
}
BENCHMARK(BM_HandoffMutexUnlockToWaiter)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
