// Pictures of render passes for debug frames: the first colour target saved as PNG where a pass
// begins and ends.
#include <cstdio>

#include "plat/log.h"
#include "gpu/textures/save_texture.h"
#include "gpu/exec/internal.h"
#include "gpu/present/present.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/present/seams.h"
#include "gpu/textures/seams.h"

namespace {

int g_debug_frames = -1;
int g_pass_no;            // running pass number of the dumps
u64 g_frame = ~0ull;      // presented frame of the per-frame numbering
int g_frame_pass;

bool has_image(NvnTexture* t) {
    TexBackend* b = t ? tex_backend(t) : nullptr;
    return b && b->image;
}

}  // namespace

u32 debug_pass_no() { return (u32)g_pass_no; }

bool exec_debug_frame() { return g_debug_frame.load(std::memory_order_relaxed); }

void exec_debug_pass_saved(bool begin, NvnTexture* first_color) {
    if (!exec_debug_frame() || !has_image(first_color)) return;
    char path[64];
    if (begin) {
        snprintf(path, sizeof path, "build/pass_%03d_begin.png", g_pass_no);
    } else if (rt_env_flag(&g_debug_frames, "YQVUZURA_DEBUG_FRAMES")) {
        u64 frame = renderer_present_count();
        if (frame != g_frame) {
            g_frame = frame;
            g_frame_pass = 0;
        }
        snprintf(path, sizeof path, "build/pass_%llu_%03d.png", (unsigned long long)frame, g_frame_pass++);
    } else {
        snprintf(path, sizeof path, "build/pass_%03d.png", g_pass_no++);
    }
    renderer_save_texture_tex(first_color, path, 0);
}
