// What the frame code takes from neighbours that have no header of their own yet.
//
// SEAM: the in-game menu sits above this library; its definition replaces, at link time, the weak
// one of media/input_seams.cpp that programs without the menu keep (the menu is never open).
#pragma once
#include "nvn/interp/interp.h"
#include "nvn/rq.h"
#include "plat/types.h"

// In-game menu.
bool menu_is_open();
