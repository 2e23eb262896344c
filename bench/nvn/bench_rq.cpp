// The render queue's costs, each against a bare reference in the same run:
// - enqueue, uncontended (goal: at most 1 us): rq_submit of an empty list against a bare
//   lock-copy-signal of a 64-byte item into a ring with no prescan and no bookkeeping;
// - submit of a game-shaped list (goal: at most 20 us on the game thread): 20,000 records with a
//   fence every 2,000, recorded through the command-buffer entry points as a game records them,
//   against the same records at another address, which submit must read through ("walked_us",
//   what every list cost before lists noted their fences); "load" is the machine's load;
// - wake-up of the idle render thread, p99 (goal: at most 200 us): against a bare condition
//   variable hand-over to an idle thread;
// - throughput (goal: at least 200k items/s): items queued by one producer and run by the render
//   thread, against the same count through a bare mutex-and-condition-variable queue.
// The ratios are printed as counters (ratio = ours / reference).
// Run: build/bench/bench_rq
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "guest/code/cpu.h"
#include "guest/hle/hle.h"
#include "nvn/backend.h"
#include "nvn/cmd_format.h"
#include "nvn/rq.h"
#include "plat/plat.h"

namespace {

constexpr u64 LIST_AT = 0x7390000000ull;  // one empty command list, as the game's memory holds them
std::atomic<u64> g_started_ns{0};
std::atomic<u64> g_ran{0};

// The render thread's work is only to note when it started each list.
void note_start(NvnCmdHandle) {
    g_started_ns.store(plat_now_ns(), std::memory_order_relaxed);
    g_ran.fetch_add(1, std::memory_order_relaxed);
}

void setup_once() {
    static bool up = [] {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) abort();
        static NvnBackend scripted = nvn_backend();
        scripted.execute = note_start;
        nvn_set_backend(&scripted);
        memset(reinterpret_cast<void*>(LIST_AT), 0, 4096);
        return rq_on();
    }();
    if (!up) abort();
}

// The bare queue the references use: the same item size, one lock, two condition variables.
struct BareQueue {
    std::mutex m;
    std::condition_variable work, done;
    RqItem ring[RQ_RING];
    u64 enq = 0, deq = 0;
    bool quit = false;
    std::thread consumer;
    std::atomic<u64> started_ns{0};
    void start() {
        consumer = std::thread([this] {
            std::unique_lock<std::mutex> g(m);
            for (;;) {
                work.wait(g, [this] { return quit || enq != deq; });
                if (quit) return;
                started_ns = plat_now_ns();
                RqItem it = ring[(deq + 1) & (RQ_RING - 1)];
                benchmark::DoNotOptimize(it);
                deq++;
                done.notify_all();
            }
        });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(m);
            quit = true;
        }
        work.notify_all();
        consumer.join();
    }
    void push(const RqItem& it) {
        std::unique_lock<std::mutex> g(m);
        done.wait(g, [this] { return enq - deq < RQ_RING; });
        enq++;
        ring[enq & (RQ_RING - 1)] = it;
        work.notify_one();
    }
    void drain() {
        std::unique_lock<std::mutex> g(m);
        done.wait(g, [this] { return enq == deq; });
    }
};

RqItem exec_item() {
    RqItem it{};
    it.list = LIST_AT;
    return it;
}

// ---- Enqueue --------------------------------------------------------------------------------

void BM_EnqueueRef(benchmark::State& state) {
    BareQueue q;
    q.start();
    RqItem it = exec_item();
    u64 n = 0;
    for (auto _ : state) {
        q.push(it);
        if (++n % 512 == 0) {
            state.PauseTiming();
            q.drain();
            state.ResumeTiming();
        }
    }
    q.drain();
    q.stop();
}

void BM_Enqueue(benchmark::State& state) {
    setup_once();
    u64 n = 0;
    for (auto _ : state) {
        rq_submit(LIST_AT);
        if (++n % 512 == 0) {
            state.PauseTiming();
            rq_drain();
            state.ResumeTiming();
        }
    }
    rq_drain();
}

// ---- Submit of a game-shaped list ----------------------------------------------------------------

constexpr u64 SCENE_AT = 0x73A0000000ull;  // objects, syncs and command memory of the recorded list
constexpr u64 SCENE_COPY_AT = 0x73B0000000ull;
constexpr u64 SCENE_BLOCK = 4u << 20;
constexpr int SCENE_RECORDS = 20000, SCENE_FENCE_EVERY = 2000;

u64 call(GuestCpu* cpu, const char* name, std::initializer_list<u64> x) {
    int i = 0;
    for (u64 v : x) cpu->x[i++] = v;
    GuestFn fn = hle_lookup_impl(name);
    if (!fn) abort();
    fn(cpu);
    return cpu->x[0];
}

// The list as a game records it, and the same bytes copied elsewhere (one block: no continuation
// records to fix up).
struct Scene {
    NvnCmdHandle recorded = 0, copied = 0;
};

const Scene& scene() {
    static Scene s = [] {
        setup_once();
        static GuestCpu cpu{};
        u64 builder = SCENE_AT, pool = SCENE_AT + 0x100, object = SCENE_AT + 0x200, syncs = SCENE_AT + 0x1000;
        u64 storage = SCENE_AT + 0x100000;
        memset(reinterpret_cast<void*>(SCENE_AT), 0, 0x100000);
        call(&cpu, "nvnMemoryPoolBuilderSetDefaults", {builder});
        call(&cpu, "nvnMemoryPoolBuilderSetStorage", {builder, storage, SCENE_BLOCK});
        call(&cpu, "nvnMemoryPoolInitialize", {pool, builder});
        call(&cpu, "nvnCommandBufferInitialize", {object, 0});
        call(&cpu, "nvnCommandBufferAddCommandMemory", {object, pool, 0, SCENE_BLOCK});
        call(&cpu, "nvnCommandBufferBeginRecording", {object});
        for (int i = 1; i < SCENE_RECORDS; i++) {
            if (i % SCENE_FENCE_EVERY == 0)
                call(&cpu, "nvnCommandBufferFenceSync", {object, syncs + 64 * (u64)(i / SCENE_FENCE_EVERY), 0, 0});
            else
                call(&cpu, "nvnCommandBufferDrawArrays", {object, 4, (u64)i, 3});
        }
        Scene out;
        out.recorded = call(&cpu, "nvnCommandBufferEndRecording", {object});
        u64 used = call(&cpu, "nvnCommandBufferGetCommandMemoryUsed", {object});
        memcpy(reinterpret_cast<void*>(SCENE_COPY_AT), reinterpret_cast<const void*>(out.recorded), used);
        out.copied = SCENE_COPY_AT;
        return out;
    }();
    return s;
}

double g_walked_us = 0;

double submit_us(benchmark::State& state, NvnCmdHandle list) {
    u64 n = 0, spent = 0;
    for (auto _ : state) {
        u64 t0 = plat_now_ns();
        rq_submit(list);
        spent += plat_now_ns() - t0;
        if (++n % 512 == 0) {
            state.PauseTiming();
            rq_drain();
            state.ResumeTiming();
        }
    }
    rq_drain();
    return n ? (double)spent / (double)n / 1000.0 : 0;
}

void BM_SubmitListWalked(benchmark::State& state) {
    g_walked_us = submit_us(state, scene().copied);
    state.counters["us"] = g_walked_us;
    state.counters["load"] = bench_load();
}

void BM_SubmitList(benchmark::State& state) {
    double us = submit_us(state, scene().recorded);
    state.counters["us"] = us;
    state.counters["walked_us"] = g_walked_us;
    state.counters["over_walked"] = g_walked_us > 0 ? us / g_walked_us : 0;
    state.counters["load"] = bench_load();
}

// ---- Wake-up of the idle thread -------------------------------------------------------------

constexpr int WAKE_SAMPLES = 2000;

u64 p99(std::vector<u64>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

void BM_WakeRef(benchmark::State& state) {
    BareQueue q;
    q.start();
    std::vector<u64> lat;
    for (auto _ : state) {
        for (int i = 0; i < WAKE_SAMPLES; i++) {
            plat_sleep_until_ns(plat_now_ns() + 200000);  // idle again
            u64 t0 = plat_now_ns();
            q.push(exec_item());
            q.drain();
            lat.push_back(q.started_ns - t0);
        }
    }
    q.stop();
    state.counters["p99_us"] = (double)p99(lat) / 1000.0;
}

void BM_Wake(benchmark::State& state) {
    setup_once();
    std::vector<u64> lat;
    for (auto _ : state) {
        for (int i = 0; i < WAKE_SAMPLES; i++) {
            plat_sleep_until_ns(plat_now_ns() + 200000);
            u64 t0 = plat_now_ns();
            rq_submit(LIST_AT);
            rq_drain();
            lat.push_back(g_started_ns - t0);
        }
    }
    state.counters["p99_us"] = (double)p99(lat) / 1000.0;
}

// ---- Throughput -----------------------------------------------------------------------------

constexpr u64 BATCH = 100000;

void BM_ThroughputRef(benchmark::State& state) {
    BareQueue q;
    q.start();
    for (auto _ : state) {
        for (u64 i = 0; i < BATCH; i++) q.push(exec_item());
        q.drain();
    }
    q.stop();
    state.counters["items_per_s"] = benchmark::Counter((double)(BATCH * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Throughput(benchmark::State& state) {
    setup_once();
    for (auto _ : state) {
        for (u64 i = 0; i < BATCH; i++) rq_submit(LIST_AT);
        rq_drain();
    }
    state.counters["items_per_s"] = benchmark::Counter((double)(BATCH * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace


BENCHMARK(BM_EnqueueRef);
BENCHMARK(BM_Enqueue);
BENCHMARK(BM_SubmitListWalked);
BENCHMARK(BM_SubmitList);
BENCHMARK(BM_WakeRef)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
