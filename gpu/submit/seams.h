// What the submission layer, the upload ring, counter reports and the statistics need from the
// NVN executor, the shader builders and the present path.
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/pipelines/dstate.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/submit/submit.h"
#include "plat/types.h"

// ---- NVN executor ---------------------------------------------------------------------------------

// Destroys deferred objects whose submission completed; returns how many are left.
int vk_collect_dead();
// Hang diagnostics: what the recording thread waits for (null, 0: nothing).
void rq_watch(const char* what, u64 seq);
// Live backend textures and their bytes.
int vk_tex_live();
u64 vk_tex_live_bytes();

// ---- Shader builders --------------------------------------------------------------------------

struct LongBuild {
    const char* label;
    u64 hash0, hash1;
    u64 age_s;
};
// Under builds_lock (pipe_jobs.cpp): the in-progress builds with a label, not yet reported, started at least
// min_age_ns before now_ns; each is marked reported. Returns how many were written (at most max).
int builds_take_long(u64 now_ns, u64 min_age_ns, LongBuild* out, int max);

// ---- Present path -------------------------------------------------------------------------------

// The submission being ended carries in-between frame work (a replay of game lists, or the
// in-between present).
bool interp_in_between();
// GPU milliseconds of the composed in-between image and of the replayed game lists.
void interp_compose_gpu(double ms);
void interp_replay_gpu(double ms);
