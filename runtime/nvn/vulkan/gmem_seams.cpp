// SEAM: weak stand-ins for what guest memory needs from parts of the renderer built separately:
// deferred destruction, the executor's compute store knowledge, the memory pools and the present
// path. Each owner's own definition replaces the one here at link time; nothing here is the
// finished behaviour of its owner.
#include <vector>

#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/gmem_internal.h"
#include "runtime/nvn/vulkan/submit.h"

namespace {
struct Dead {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u64 seq;
};
std::vector<Dead> g_seam_dead;
}  // namespace

// SEAM (deferred destruction): buffers wait until the submission pending when they were handed
// over completed.
__attribute__((weak)) void vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory) {
    u64 done = vk_completed_seq();
    size_t j = 0;
    for (const Dead& d : g_seam_dead) {
        if (d.seq <= done) {
            vkDestroyBuffer(g_vk.dev, d.buffer, nullptr);
            vkFreeMemory(g_vk.dev, d.memory, nullptr);
        } else {
            g_seam_dead[j++] = d;
        }
    }
    g_seam_dead.resize(j);
    g_seam_dead.push_back(Dead{buffer, memory, vk_pending_seq()});
}

// SEAM (present path): no frames are counted.
__attribute__((weak)) u64 renderer_exec_frame() { return 0; }
// SEAM (memory pools): no pool is listed, so every range is read in place.
__attribute__((weak)) u32 nvn_pool_flags_at(u64) { return 0x80000000u; }
