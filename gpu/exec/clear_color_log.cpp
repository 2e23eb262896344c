// The colour-clear lines of YQVUZURA_LOG_CLEARS.
#include <cstring>

#include "plat/log.h"
#include "gpu/exec/internal.h"
#include "gpu/textures/seams.h"
#include "gpu/present/present.h"

// Decides whether clears are logged and prints one line per colour clear.
#define LOG_AREA "[cclear] "

// A debug frame turns the logging on by itself; the environment flag is consulted only outside
// one.
bool exec_log_clears() {
    static int s_log_clears = -1;
    return exec_debug_frame() || rt_env_flag(&s_log_clears, "YQVUZURA_LOG_CLEARS");
}

void exec_log_clear_color(NvnTexture* t, int index, u32 mask, const u32* rgba) {
    if (!exec_log_clears()) return;
    u32 w, h;
    renderer_texture_size(t, &w, &h);
    float f[4];
    // The clear value arrives as raw bits and is printed as floats: 0x3f800000 shows as 1.
    memcpy(f, rgba, sizeof f);
    rt_log(LOG_AREA "frame %llu idx %d %ux%u f%#x %p mask %#x rgba %g %g %g %g\n",
           (unsigned long long)vk_frame_counter(), index, w, h, renderer_texture_nvn_format(t), (void*)t, mask, f[0],
           f[1], f[2], f[3]);
}
