/*
 * Keeps one pointer to the table of functions the front end calls. Until nvn_set_backend() stores
 * another, it points to functions that do no work and report everything as done.
 */
#include "nvn/backend.h"

#include <atomic>
#include <cstdlib>

namespace {

void no_init() {}
void no_prep(const char*) {}
void no_execute(NvnCmdHandle) {}
void no_present(NvnTexture*) {}
void no_present_now(NvnTexture*, u64) {}
// The pixels are the back end's to free; without one nobody else will.
void no_upload(NvnTexture*, u32, void* pixels, i32, i32, i32, i32) { free(pixels); }
void no_view_format(NvnTexture*, u32) {}
void no_destroyed(NvnTexture*) {}
void no_written(u64, u64) {}
void no_wait() {}
u64 no_seq() { return 0; }
void no_wait_seq(u64) {}
bool all_done(u64) { return true; }
VkFormat d32_s8() { return VK_FORMAT_D32_SFLOAT_S8_UINT; }

// Filled by position, so the order must match NvnBackend; no_wait serves both sync and flush.
const NvnBackend k_no_backend = {no_init, no_prep,     no_execute, no_present, no_present_now, no_upload,
                                 no_view_format, no_destroyed, no_written, no_wait, no_wait, no_seq,
                                 no_wait_seq, all_done, no_seq, no_seq, no_seq, d32_s8};

std::atomic<const NvnBackend*> g_backend{&k_no_backend};

}  // namespace

void nvn_set_backend(const NvnBackend* backend) {
    // Pairs with the acquire load below: whoever reads the new pointer also sees the table's
    // contents.
    g_backend.store(backend ? backend : &k_no_backend, std::memory_order_release);
}

const NvnBackend& nvn_backend() { return *g_backend.load(std::memory_order_acquire); }
