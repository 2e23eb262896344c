// A request round trip through the IPC layer (parse, handler, reply) for a small command on a
// plain session, against copying the 256-byte message buffer twice (the least any round trip
// does). Goal: under 2 us per round trip, with no heap allocation on the path
// ("allocs_per_iter" must read 0).
//
// BM_IpcVsPlainCall: the game's own path (the SendSyncRequest system call through rt_svc) and a
// plain call of the same handler, measured alternately in one run; "ratio" is IPC time over
// plain-call time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "guest/guest.h"
#include "guest/hle/ipc.h"
#include "guest/kernel/kernel.h"
#include "plat/plat.h"

namespace {
std::atomic<u64> g_allocs{0};
}

// The replaced pair matches (malloc and free); GCC cannot see that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

constexpr u64 TLS = 0x7500001000;

void small(Service*, IpcRequest* rq, IpcResponse* rs) { ipc_out_u32(rs, 0, rq->cmd + ipc_in_u32(rq, 0)); }

// Request type 4, command 1, one u32 argument: 2 header words, 4 padding, SFCI header, argument.
const u32 k_msg[] = {4, 9, 0, 0, 0x49434653, 0, 1, 0, 41, 0, 0};

// The bench session's handle; false (the benchmark skipped) without the guest range.
bool setup(benchmark::State& state, u32* handle) {
    static bool ok = plat_reserve_guest(0x7000000000ull, 0x7640000000ull);
    if (!ok) {
        state.SkipWithError("guest range unavailable");
        return false;
    }
    static u32 h = 0;
    if (!h) {
        kernel_init();
        h = session_new(service_new("bench", small, nullptr));
    }
    *handle = h;
    return true;
}

void BM_IpcRoundTrip(benchmark::State& state) {
    u32 h;
    if (!setup(state, &h)) return;
    GuestCpu cpu{};
    cpu.tls = TLS;
    u64 before = g_allocs.load();
    for (auto _ : state) {
        memcpy(reinterpret_cast<void*>(TLS), k_msg, sizeof k_msg);
        benchmark::DoNotOptimize(ipc_handle_request(&cpu, h));
    }
    state.counters["allocs_per_iter"] = (double)(g_allocs.load() - before) / (double)state.iterations();
}
BENCHMARK(BM_IpcRoundTrip);

// Reference: writing the request and copying the whole buffer back, as a reply would.
void BM_Reference_BufferCopies(benchmark::State& state) {
    alignas(16) u8 buf[256], out[256];
    for (auto _ : state) {
        memcpy(buf, k_msg, sizeof k_msg);
        benchmark::DoNotOptimize(buf);
        memcpy(out, buf, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Reference_BufferCopies);

__attribute__((noinline)) void run_ipc(GuestCpu* cpu, u32 h, int n) {
    for (int i = 0; i < n; i++) {
        memcpy(reinterpret_cast<void*>(TLS), k_msg, sizeof k_msg);
        cpu->x[0] = h;
        rt_svc(cpu, 0x21, 0x7000001000);  // SendSyncRequest
        benchmark::DoNotOptimize(cpu->x[0]);
    }
}

// The handler reached through a pointer the compiler cannot see through, with its request
// already parsed: what the same work costs as an ordinary call.
ServiceHandler volatile g_plain_handler = small;
__attribute__((noinline)) void run_plain(IpcRequest* rq, IpcResponse* rs, int n) {
    for (int i = 0; i < n; i++) {
        rs->raw_len = 0;
        g_plain_handler(nullptr, rq, rs);
        benchmark::DoNotOptimize(rs->raw[0]);
    }
}

void BM_IpcVsPlainCall(benchmark::State& state) {
    u32 h;
    if (!setup(state, &h)) return;
    GuestCpu cpu{};
    cpu.tls = TLS;
    u32 arg = 41;
    IpcRequest rq{};
    rq.type = 4;
    rq.cmd = 1;
    rq.raw = reinterpret_cast<const u8*>(&arg);
    rq.raw_size = sizeof arg;
    static IpcResponse rs{};
    constexpr int kBatch = 1000;
    using clk = std::chrono::steady_clock;
    double ipc = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        run_plain(&rq, &rs, kBatch);
        auto t1 = clk::now();
        run_ipc(&cpu, h, kBatch);
        auto t2 = clk::now();
        plain += std::chrono::duration<double>(t1 - t0).count();
        ipc += std::chrono::duration<double>(t2 - t1).count();
    }
    double calls = (double)state.iterations() * kBatch;
    state.counters["ratio"] = plain > 0 ? ipc / plain : 0;
    state.counters["ipc_ns"] = calls > 0 ? ipc * 1e9 / calls : 0;
    state.counters["plain_ns"] = calls > 0 ? plain * 1e9 / calls : 0;
}
BENCHMARK(BM_IpcVsPlainCall);

}  // namespace

BENCHMARK_MAIN();
