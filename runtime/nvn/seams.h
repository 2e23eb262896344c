// What the NVN front end calls in parts of the renderer that are being built separately.
//
// SEAM: each group below is owned by another part (its owner named at the group). Until the owner
// exists, the seams_*.cpp file named for it gives a weak stand-in with the same signature; the
// owner's own definition replaces it at link time and that seams file goes. The signatures here
// are the ones the owners are asked to keep.
#pragma once
#include "runtime/nvn/cmd_format.h"
#include "runtime/nvn/rq.h"
#include "runtime/types.h"

// ---- Frame interpolation (seams_interp.cpp) ---------------------------------------------------------

// Nanoseconds the render thread has spent replaying in-between frames up to now.
u64 interp_replay_ns(u64 now_ns);
// Bracket every free of a memory pool (kind 0, with its size), sampler (1) or program (2).
void interp_free_begin(u32 kind, u64 bytes);
void interp_free_end();
