// SEAM: the in-game menu (see frame_deps.h): never open.
#include "frame/frame_deps.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM bool menu_is_open() { return false; }
