// One in-between replay: the last game frame's records run again from the executor state the frame
// began with, while the interpolation hooks hand the draws their blended uniform data.
#include "nvn/interp/interp.h"
#include "gpu/exec/internal.h"
#include "gpu/interp/geo_copy.h"
#include "gpu/interp/present.h"
#include "gpu/submit/submit.h"

namespace {

// Too large for the render thread's stack to hold twice; only that thread replays.
ExecState s_saved;

}  // namespace

void renderer_interp_replay() {
    const u8* records = nullptr;
    u64 bytes = interp_commands(&records);
    s_saved = st;
    st = st_frame_begin;
    u8 log = g_interp_log;
    g_interp_log = 1;
    iv_replay_rewind();
    interp_replay_begin();
    // The copy holds only records the walker accepted, but it is read as carefully as the game's.
    for (u64 at = 0; at + NVN_CMD_HEADER_SIZE <= bytes;) {
        u32 size = nvn_cmd_size(records + at);
        if (!nvn_cmd_size_ok(size) || size > bytes - at) break;
        exec_record(records + at);
        at += size;
    }
    vk_end_pass_at(__LINE__);
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    interp_replay_end();
    g_interp_log = log;
    st = s_saved;
}
