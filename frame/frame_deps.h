// What the frame code takes from neighbours that have no header of their own yet.
//
// SEAM: the in-between frames and the in-game menu are being built separately; frame/seams_*.cpp,
// one file per owner, gives weak stand-ins with these signatures, replaced at link time by the owners' definitions.
#pragma once
#include "runtime/nvn/rq.h"
#include "runtime/types.h"

// In-between frames (seams_interp.cpp).
u64 interp_replay_ns(u64 now);
void interp_budget_reset();

// In-game menu (seams_menu.cpp).
bool menu_is_open();
