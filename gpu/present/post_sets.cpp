// Descriptor sets of the present and post passes, kept across frames in a pool of their own.
#include "gpu/present/post_sets.h"

#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"

#define LOG_AREA "[post] "

namespace {

// Room for a few pictures the game alternates between (each needs about six sets with SMAA and
// FSR on); past it, the least recently used set the GPU is done with makes room.
constexpr int SET_CACHE = 64;
constexpr int MAX_BINDINGS = 3;

enum SetState : u8 { SET_FREE, SET_LIVE, SET_DEAD };

struct SetEntry {
    VkDescriptorSetLayout layout;
    VkSampler sampler;
    VkImageView views[MAX_BINDINGS];
    int count;
    VkDescriptorSet set;
    u64 seq;  // the last submission that binds it (live), or that may still bind it (dead)
    SetState state;
};

SetEntry g_sets[SET_CACHE];
// Forgotten sets not yet freed: while none wait, a frame asks the device nothing.
int g_dead;
VkDescriptorPool g_pool;
bool g_pool_failed;

bool same(const SetEntry& e, VkDescriptorSetLayout layout, VkSampler sampler, const VkImageView* views, int count) {
    return e.state == SET_LIVE && e.layout == layout && e.sampler == sampler && e.count == count &&
           memcmp(e.views, views, sizeof(VkImageView) * (size_t)count) == 0;
}

bool pool_ready() {
    if (g_pool) return true;
    if (g_pool_failed) return false;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SET_CACHE * MAX_BINDINGS};
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    ci.maxSets = SET_CACHE;
    ci.poolSizeCount = 1;
    ci.pPoolSizes = &size;
    VkResult r = vkCreateDescriptorPool(g_vk.dev, &ci, nullptr, &g_pool);
    if (r != VK_SUCCESS) {
        g_pool_failed = true;
        g_pool = VK_NULL_HANDLE;
        rt_log(LOG_AREA "no pool for kept descriptor sets (%d): sets are made every frame\n", (int)r);
    }
    return g_pool != VK_NULL_HANDLE;
}

void free_entry(SetEntry& e) {
    vkFreeDescriptorSets(g_vk.dev, g_pool, 1, &e.set);
    e = SetEntry{};
}

// An entry to fill: a free one, else the least recently used live one the GPU is done with.
SetEntry* room() {
    SetEntry* oldest = nullptr;
    u64 done = vk_completed_seq();
    for (SetEntry& e : g_sets) {
        if (e.state == SET_FREE) return &e;
        if (e.state == SET_LIVE && e.seq <= done && (!oldest || e.seq < oldest->seq)) oldest = &e;
    }
    if (oldest) free_entry(*oldest);
    return oldest;
}

void write_set(VkDescriptorSet set, VkSampler sampler, const VkImageView* views, int count, bool recorded) {
    VkDescriptorImageInfo ii[MAX_BINDINGS];
    VkWriteDescriptorSet w[MAX_BINDINGS] = {};
    for (int i = 0; i < count; i++) {
        ii[i] = {sampler, views[i], VK_IMAGE_LAYOUT_GENERAL};
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = (u32)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    // A kept set is new and bound by nothing yet, so it is written at once; a submission's set may
    // be a placeholder the recorder resolves.
    if (recorded) rec_vkUpdateDescriptorSets(g_vk.dev, (u32)count, w, 0, nullptr);
    else vkUpdateDescriptorSets(g_vk.dev, (u32)count, w, 0, nullptr);
}

bool make(SetEntry& e, VkDescriptorSetLayout layout, VkSampler sampler, const VkImageView* views, int count) {
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = g_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) != VK_SUCCESS) return false;
    write_set(set, sampler, views, count, false);
    e.layout = layout;
    e.sampler = sampler;
    memcpy(e.views, views, sizeof(VkImageView) * (size_t)count);
    e.count = count;
    e.set = set;
    e.state = SET_LIVE;
    return true;
}

}  // namespace

VkDescriptorSet post_set(VkDescriptorSetLayout layout, VkSampler sampler, const VkImageView* views, int count) {
    if (count < 1 || count > MAX_BINDINGS) return VK_NULL_HANDLE;
    u64 seq = vk_pending_seq();
    for (SetEntry& e : g_sets)
        if (same(e, layout, sampler, views, count)) {
            e.seq = seq;
            return e.set;
        }
    SetEntry* e = pool_ready() ? room() : nullptr;
    if (e && make(*e, layout, sampler, views, count)) {
        e->seq = seq;
        return e->set;
    }
    VkDescriptorSet set = vk_alloc_set(layout);
    write_set(set, sampler, views, count, true);
    return set;
}

void post_sets_forget_view(VkImageView view) {
    u64 seq = vk_pending_seq();
    for (SetEntry& e : g_sets) {
        if (e.state != SET_LIVE) continue;
        for (int i = 0; i < e.count; i++)
            if (e.views[i] == view) {
                e.state = SET_DEAD;
                e.seq = seq;
                g_dead++;
                break;
            }
    }
}

void post_sets_collect() {
    if (!g_dead) return;
    u64 done = vk_completed_seq();
    for (SetEntry& e : g_sets)
        if (e.state == SET_DEAD && e.seq <= done) {
            free_entry(e);
            g_dead--;
        }
}
