// Descriptor sets of the present and post passes, kept across frames: a frame that samples the
// same views as an earlier one binds the set it had, so a steady picture costs no descriptor
// allocation or write per frame.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// A set of the layout whose binding i is views[i] (count 1 to 3) with the sampler, for the
// submission being recorded. From the cache when it has the set or room for it, else a set of the
// submission's own pool.
VkDescriptorSet post_set(VkDescriptorSetLayout layout, VkSampler sampler, const VkImageView* views, int count);
// The view goes away: the sets that name it are freed once the GPU is done with them.
void post_sets_forget_view(VkImageView view);
// Frees the forgotten sets whose GPU work has finished (an evicted set is freed when evicted).
void post_sets_collect();
