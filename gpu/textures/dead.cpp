// Deferred destruction: one dead list of images, views, samplers, pipelines and imported buffers,
// each stamped with the submission being recorded when it was retired, and the end of a texture's
// Vulkan life.
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/post.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"

// Vulkan objects the GPU may still be using are queued here and destroyed once the submission they
// were stamped with has completed. The vk_defer_ functions each fill one entry and hand it to
// defer, which stamps it; vk_collect_dead later destroys what is due. Texture teardown first drops
// the texture from the alias, live and present bookkeeping, then puts its image on the same list.
// The list is plain global state without a lock, so calls must not overlap.
#define LOG_AREA "[vk] "

namespace {

// An entry carries one object and leaves the other kinds' handles null; destroy tells the kind by
// which handle is set.
struct Dead {
    VkImage image;
    VmaAllocation allocation;
    VkImageView view;
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkSampler sampler;
    u64 submission;
    VkPipeline pipeline;
};

constexpr u32 DEAD_FIRST_CAPACITY = 256;

Dead* g_dead;
u32 g_ndead, g_cap_dead;
u32 g_view_gen;

u64 defer(const Dead& d) {
    if (g_ndead == g_cap_dead) {
        // Capacity goes 256, 512, 1024 and never shrinks; realloc may move the list, so no pointer
        // into it may be kept across a call.
        u32 cap = g_cap_dead ? g_cap_dead * 2 : DEAD_FIRST_CAPACITY;
        Dead* grown = static_cast<Dead*>(realloc(g_dead, (size_t)cap * sizeof(Dead)));
        if (!grown) rt_fatal_msg("out of memory for the dead-object list");
        g_dead = grown;
        g_cap_dead = cap;
    }
    g_dead[g_ndead] = d;
    g_dead[g_ndead].submission = vk_pending_seq();
    return g_dead[g_ndead++].submission;
}

void destroy(const Dead& d) {
    if (d.pipeline) {
        vkDestroyPipeline(g_vk.dev, d.pipeline, nullptr);
    } else if (d.view) {
        vkDestroyImageView(g_vk.dev, d.view, nullptr);
    } else if (d.sampler) {
        vk_sampler_destroyed(d.sampler);
    } else if (d.buffer) {
        vkDestroyBuffer(g_vk.dev, d.buffer, nullptr);
        vkFreeMemory(g_vk.dev, d.memory, nullptr);
    } else {
        vmaDestroyImage(g_vk.vma, d.image, d.allocation);
    }
}

}  // namespace

u64 vk_defer_image(VkImage image, VmaAllocation allocation) {
    return defer(Dead{image, allocation, {}, {}, {}, {}, 0, {}});
}
u64 vk_defer_view(VkImageView view) { return defer(Dead{{}, {}, view, {}, {}, {}, 0, {}}); }
u64 vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory) { return defer(Dead{{}, {}, {}, buffer, memory, {}, 0, {}}); }
u64 vk_defer_sampler(VkSampler sampler) { return defer(Dead{{}, {}, {}, {}, {}, sampler, 0, {}}); }
u64 vk_defer_pipeline(VkPipeline pipeline) { return defer(Dead{{}, {}, {}, {}, {}, {}, 0, pipeline}); }

// Survivors are moved down in place; kept never passes i, so no unread entry is overwritten. With
// 7 completed, stamps 6, 8, 7 leave only the 8 and the result is 1.
int vk_collect_dead() {
    u64 done = vk_completed_seq();
    u32 kept = 0;
    for (u32 i = 0; i < g_ndead; i++) {
        if (g_dead[i].submission > done)
            g_dead[kept++] = g_dead[i];
        else
            destroy(g_dead[i]);
    }
    g_ndead = kept;
    return (int)kept;
}

u32 vk_view_gen() { return g_view_gen; }
void tex_view_gen_bump() { g_view_gen++; }

// Clears both handles after queuing them, so a second call defers nothing.
void destroy_image(TexBackend* b) {
    if (b->image && b->allocation) tex_live_forget_image(b->allocation);
    vk_views_forget(b);
    // The present path caches a view per VkImage; a handle the driver hands out again must not
    // find the old image's view.
    if (b->image) present_image_forget(b->image);
    if (b->image || b->allocation) vk_defer_image(b->image, b->allocation);
    b->image = VK_NULL_HANDLE;
    b->allocation = nullptr;
}

void backend_texture_destroyed(NvnTexture* t) {
    if (!t) return;
    interp_texture_destroyed(t);
    TexBackend* b = t->backend;
    if (b) {
        vk_alias_texture_destroyed(t);
        tex_live_remove(t);
        destroy_image(b);
        tex_drop_pending(b);
        free(b);
    }
    t->backend = nullptr;
}

void vk_textures_reset() {
    // Counted up front, because the loop below empties the live list before the log line.
    u32 n = tex_live_count();
    vk_alias_reset();
    while (tex_live_count() > 0) backend_texture_destroyed(tex_live_at(tex_live_count() - 1));
    vk_samplers_reset();
    // Destroys only what has completed; later entries stay queued for another collection.
    vk_collect_dead();
    rt_log(LOG_AREA "reboot: %d textures released\n", (int)n);
}
