// SEAM: weak stand-ins for what the submission layer, the upload ring, counter reports and the
// statistics need from the NVN executor, the shader builders and the present path (see
// submit_seams.h). Each owner's own definition replaces the one here at link time; nothing here is
// the finished behaviour of its owner.
#include "runtime/nvn/vulkan/submit_seams.h"

#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/upload.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (executor): no rendering passes, no dynamic-state record, no deferred objects, no hang watch.
ZV_SEAM void vk_end_pass_at(int) {}
ZV_SEAM void vk_dyn_state_forget() {}
ZV_SEAM void vk_collect_dead() {}
ZV_SEAM void rq_watch(const char*, u64) {}
// SEAM (executor): shader global memory is not served by copies; no GPU-write records.
ZV_SEAM void gmir_merge_if_present() {}
ZV_SEAM bool gmir_on() { return false; }
ZV_SEAM bool pt_init() { return true; }
ZV_SEAM void gw_inv_drop_done(u64) {}
// SEAM (executor): no guest-heap chunks.
ZV_SEAM bool gc_lazy_active() { return false; }
ZV_SEAM int gc_chunk_count() { return 0; }
ZV_SEAM u64 gc_chunk_offset(int) { return 0; }
ZV_SEAM u32 gc_take_misses(int, u32* lowest) {
    *lowest = 0xFFFFFFFF;
    return 0;
}
ZV_SEAM bool gc_imported(int) { return false; }
ZV_SEAM void gc_import(int) {}
ZV_SEAM void gc_remember(int) {}
ZV_SEAM ChunkStats gc_stats() { return ChunkStats{}; }
ZV_SEAM int nvn_window_origin() { return 0; }
ZV_SEAM int vk_tex_live() { return 0; }
ZV_SEAM u64 vk_tex_live_bytes() { return 0; }

// SEAM (executor): guest bytes reach the GPU copy through the upload ring.
ZV_SEAM void gmem_copy(VkCommandBuffer cb, VkBuffer dst, const VcRegion* regions, int count) {
    for (int i = 0; i < count; i++) {
        TransientAlloc t = vk_transient_copy((const void*)(uintptr_t)(VC_WINDOW_BASE + regions[i].src),
                                             regions[i].size, 16);
        VkBufferCopy c{t.offset, regions[i].dst, regions[i].size};
        rec_vkCmdCopyBuffer(cb, t.buffer, dst, 1, &c);
    }
}

// SEAM (shader builders): no build table.
ZV_SEAM int builds_take_long(u64, u64, LongBuild*, int) { return 0; }

// SEAM (present path): no frame interpolation, no pacer.
ZV_SEAM bool interp_in_between() { return false; }
ZV_SEAM void interp_compose_gpu(double) {}
ZV_SEAM void interp_replay_gpu(double) {}
ZV_SEAM u64 pace_end_counter(u64, u64, u64 ticks) { return ticks; }
ZV_SEAM bool pace_is_slow() { return false; }
ZV_SEAM u64 pace_frames_over() { return 0; }
