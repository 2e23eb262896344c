// What the frame code takes from neighbours that have no header of their own yet.
//
// SEAM: the in-game menu is being built separately; a weak stand-in with this signature
// (media/input_seams.cpp) is replaced at link time by the owner's definition.
#pragma once
#include "nvn/interp/interp.h"
#include "nvn/rq.h"
#include "plat/types.h"

// In-game menu.
bool menu_is_open();
