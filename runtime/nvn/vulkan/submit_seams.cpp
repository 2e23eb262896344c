// SEAM: weak stand-ins for what the submission layer, the upload ring, counter reports and the
// statistics need from the NVN executor, the shader builders and the present path (see
// submit_seams.h). Each owner's own definition replaces the one here at link time; nothing here is
// the finished behaviour of its owner.
#include "runtime/nvn/vulkan/submit_seams.h"

#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/upload.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (executor): no rendering passes, no dynamic-state record, no hang watch.
ZV_SEAM void vk_end_pass_at(int) {}
ZV_SEAM void vk_dyn_state_forget() {}
ZV_SEAM void rq_watch(const char*, u64) {}
// SEAM (executor): the NVN window origin.
ZV_SEAM int nvn_window_origin() { return 0; }

// SEAM (shader builders): no build table.
ZV_SEAM int builds_take_long(u64, u64, LongBuild*, int) { return 0; }

// SEAM (present path): no frame interpolation.
ZV_SEAM bool interp_in_between() { return false; }
ZV_SEAM void interp_compose_gpu(double) {}
ZV_SEAM void interp_replay_gpu(double) {}
ZV_SEAM void vk_frame_waits(u64 out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }
