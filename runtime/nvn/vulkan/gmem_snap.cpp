// Storage snapshots: storage ranges the CPU rewrites while the GPU may still read them are copied,
// per bind, into a 16 MiB ring placed in the window right after the game's heap.
#include <atomic>

#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/gmem_internal.h"

namespace {

constexpr u64 SNAP_RING = 16ull << 20;

std::atomic<int> snap_state{-1};
std::atomic<u64> snap_base{0};

}  // namespace

u64 snap_ring_end() { return snap_state.load(std::memory_order_relaxed) == 1 ? snap_base.load() + SNAP_RING : 0; }

void snap_reset() {
    snap_state.store(-1);
    snap_base.store(0);
}
