// What shader resources ask of frame interpolation while it records or replays a game frame.
//
// SEAM: frame interpolation is built separately; seams_interp.cpp gives weak stand-ins (nothing is
// recorded, every entry comes back as given), replaced at link time by its own definitions.
#pragma once
#include "runtime/types.h"

// Frame interpolation records (or replays) the frame: the executor's hooks run only then.
extern u8 g_interp_log;
// A constant buffer a draw reads (kind: the stage, 0 or 1; slot: the NVN uniform buffer): while
// recording it is kept, during a replay its recorded or blended copy comes back (src when none).
const void* interp_cbuf(u32 kind, u32 binding, u32 slot, const void* src, u32 size, u32 copy_len);
// A texture-pool entry a draw reads: while recording it is kept, during a replay the recorded
// entry comes back (entry itself when nothing matches).
const void* interp_texentry(u32 stage, u32 slot, const void* entry, u32 size);
