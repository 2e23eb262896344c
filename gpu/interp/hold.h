// Copies of the game's images around in-between replays: the output image, which the replays draw
// into, and every other render target the frame draws into, which the next game frame may read
// (history buffers). Render thread only.
#pragma once
#include "plat/types.h"

struct NvnTexture;
struct PresentImage;

// restore false: saves r (the image of the output texture tex) and the frame's other targets;
// false when a copy cannot be made. restore true: copies r's saved image back; false when none.
bool ip_hold(PresentImage* r, NvnTexture* tex, bool restore);
// Copies the saved images of the frame's other targets back, after each replay.
void ip_hold_restore_history();
// A texture can be held: one level, depth 1, one sample.
bool ip_hold_fits(const NvnTexture* tex);
// The distinct render targets the frame's records draw into, other than skip; false when there are
// more than cap.
bool ip_frame_targets(const u8* records, u64 bytes, const NvnTexture* skip, NvnTexture** out, u32 cap, u32* count);
