// What the frame code takes from neighbours that have no header of their own yet.
//
// SEAM: the in-game menu is being built separately; frame/seams_menu.cpp gives a weak stand-in
// with this signature, replaced at link time by the owner's definition.
#pragma once
#include "frame/interp.h"
#include "runtime/nvn/rq.h"
#include "runtime/types.h"

// Present path.
extern __thread u64 g_present_ns;
extern __thread u64 g_hooks_ns;

// In-game menu (seams_menu.cpp).
bool menu_is_open();
