// Shared between the guest-memory files; not for other modules.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// The remembered-chunk file: written whole and renamed into place; read back into marks (chunks
// newly marked are counted). A damaged file is ignored with a log line.
bool gc_remember_write(const u8* marks, int count, int shift);
int gc_remember_load(u8* marks, int count, int shift, int n);

// Deferred destruction of an imported buffer and its memory once the GPU finished the pending work.
u64 vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory);

// Storage snapshots: the heap offset the imported heap must reach while they are on (0: off), and
// their reset on a reboot of the game.
u64 snap_ring_end();
void snap_reset();

// Copies mode: every slot, the ring and the memo emptied.
void gmir_reset();

// The reset forgets which pages the GPU may write.
void pt_reset_gpu_marks();
