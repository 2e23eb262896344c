// SEAM (deferred destruction): a weak stand-in for the renderer's dead list until that part exists;
// its own definition replaces this one at link time. Buffers wait here until the submission that
// was pending when they were handed over completed.
#include <vector>

#include "runtime/nvn/vulkan/device.h"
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
