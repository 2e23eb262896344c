// The back end the NVN front end hands its work to: the Vulkan device registers its functions here
// (it sits above the front end and reads its command lists, formats and pools), so the front end
// never calls up into it. Until one registers, the table does nothing: no work runs, every
// submission counts as done, and format 53 is the depth format every device holds.
#pragma once
#include <vulkan/vulkan.h>

#include "nvn/cmd_format.h"
#include "plat/types.h"

struct NvnTexture;

struct NvnBackend {
    // Device start-up on the first device made, then shader preparation ahead of play.
    void (*init)();
    void (*shader_prep_boot)(const char* romfs_dir);
    // What the render thread runs (or the calling thread, without one).
    void (*execute)(NvnCmdHandle list);
    void (*present)(NvnTexture* tex);
    void (*present_now)(NvnTexture* tex, u64 present_counter);
    void (*upload_now)(NvnTexture* tex, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch, i32 chroma_offset);
    // What the texture cache is told.
    void (*texture_view_format)(NvnTexture* tex, u32 format);
    void (*texture_destroyed)(NvnTexture* tex);
    void (*pool_written)(u64 addr, u64 size);
    // The submission layer.
    void (*sync)();
    void (*flush)();
    u64 (*fence_seq)();
    void (*wait_seq)(u64 seq);
    bool (*seq_done)(u64 seq);
    u64 (*issued_seq)();
    u64 (*submit_seq)();
    u64 (*present_count)();
    // The VkFormat that holds NVN format 53 on this device.
    VkFormat (*depth24_stencil8)();
};

// Every entry must be set; the table must outlive the program. Null brings back the empty table.
void nvn_set_backend(const NvnBackend* backend);
const NvnBackend& nvn_backend();
