// In-between presents: before a real game frame is shown, the present path shows the in-between
// images the display rate calls for, each on a refresh of the display. Render thread only.
#pragma once
#include "nvn/interp/interp.h"
#include "plat/types.h"

struct NvnTexture;

// The in-between step before a real present that is not a repeat (frame: the present's number,
// mode: interp_wanted()).
void interp_present_between(NvnTexture* tex, u64 frame, int mode);
// Sleeps to the next present slot and records the present; before every window present.
void ip_space();
// Replays the last game frame's lists for one in-between image.
void renderer_interp_replay();
// An in-between image is being recorded (its submissions are booked as in-between GPU time).
extern u8 vk_ip_mid;

// Pure parts, for tests.
struct IpPlan {
    int per_frame;  // E: presents per game frame
    int wanted;     // in-betweens wanted (E - 1), 0 none
};
// The plan for a display rate (Hz): in-betweens only when wanted is above 0; how many a frame gets
// is the refresh schedule's.
IpPlan ip_plan(double rate);
// The spacing target after the last present at rate hz; 0 when no wait is due.
u64 ip_space_target(u64 last, double hz, u64 now);
// target when a wait for it is due at now: ahead, and by less than 50 ms (a stale time never stalls
// the render thread); else 0.
u64 ip_wait_target(u64 target, u64 now);
// Of a frame's schedule (mids in-betweens, then the real frame), the g in-betweens the budget
// allows, spread over it, then the real frame: g + 1 entries into out.
void ip_take_slots(const InterpSlot* all, int mids, int g, InterpSlot* out);
