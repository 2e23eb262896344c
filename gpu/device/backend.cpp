// Hands the device to the NVN front end when the device is linked in.
#include "gpu/device/backend.h"

#include "nvn/backend.h"
#include "nvn/format_table.h"
#include "gpu/device/device.h"
#include "gpu/shaders/prep.h"

namespace {

const NvnBackend k_device_backend = {
    backend_init,
    shader_prep_boot,
    backend_execute,
    backend_present,
    backend_present_now,
    backend_upload_now,
    backend_texture_view_format,
    backend_texture_destroyed,
    backend_pool_written,
    renderer_sync,
    renderer_flush,
    renderer_fence_seq,
    renderer_wait_seq,
    renderer_seq_done,
    renderer_issued_seq,
    renderer_submit_seq,
    renderer_present_count,
    depth24_stencil8,
};

[[maybe_unused]] const bool k_registered = (nvn_set_backend(&k_device_backend), true);

}  // namespace
