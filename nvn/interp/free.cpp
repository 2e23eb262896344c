// Keeps freed NVN objects out of a replay: finalizers of pools, samplers and programs bracket their
// free with the free lock, and the in-betweens of one frame hold it across their replays.
//
// The render thread only tries the lock: a finalizer may hold it while it waits for the render
// thread (a finish inside the bracket, or the queue run inline on the finalizer's own thread), and
// waiting there would never end. The frame then goes without in-betweens ("busy").
#include <atomic>
#include <mutex>
#include <thread>

#include "nvn/interp/internal.h"
#include "guest/kernel/kernel.h"
#include "plat/plat.h"

namespace {

std::mutex s_free_lock;
std::atomic<std::thread::id> s_owner{};
std::atomic<u64> s_free_gen{0};
std::atomic<u32> s_free_kinds{0};
// Counted on the finalizers' threads, taken by the statistics line on the render thread.
std::atomic<u64> s_freed[INTERP_FREE_KINDS], s_freed_pool_bytes{0};

}  // namespace

u64 interp_free_gen_now() { return s_free_gen.load(std::memory_order_acquire); }
void interp_free_kinds_clear() { s_free_kinds.exchange(0, std::memory_order_acq_rel); }

void interp_free_begin(u32 kind, u64 bytes) {
    if (!s_free_lock.try_lock()) {
        u64 t0 = plat_now_ns();
        s_free_lock.lock();
        g_blocked_ns += plat_now_ns() - t0;
    }
    s_owner.store(std::this_thread::get_id(), std::memory_order_release);
    s_free_gen.fetch_add(1, std::memory_order_acq_rel);
    if (kind < INTERP_FREE_KINDS) {
        s_freed[kind].fetch_add(1, std::memory_order_relaxed);
        if (kind == INTERP_FREE_POOL) s_freed_pool_bytes.fetch_add(bytes, std::memory_order_relaxed);
        s_free_kinds.fetch_or(1u << kind, std::memory_order_acq_rel);
    }
}

void interp_free_end() {
    s_owner.store(std::thread::id{}, std::memory_order_release);
    s_free_lock.unlock();
}

bool interp_replay_lock() {
    if (s_owner.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
    if (!s_free_lock.try_lock()) return false;
    if (s_free_gen.load(std::memory_order_acquire) == interp_cur()->free_gen) {
        s_owner.store(std::this_thread::get_id(), std::memory_order_release);
        return true;
    }
    u32 kinds = s_free_kinds.load(std::memory_order_acquire);
    InterpStats& st = interp_stats();
    for (u32 k = 0; k < INTERP_FREE_KINDS; k++)
        if (kinds & (1u << k)) st.refused_after[k]++;
    s_free_lock.unlock();
    return false;
}

void interp_replay_unlock() { interp_free_end(); }

void interp_freed_take(u64 freed[INTERP_FREE_KINDS], u64* pool_bytes) {
    for (u32 k = 0; k < INTERP_FREE_KINDS; k++) freed[k] = s_freed[k].exchange(0, std::memory_order_relaxed);
    *pool_bytes = s_freed_pool_bytes.exchange(0, std::memory_order_relaxed);
}
