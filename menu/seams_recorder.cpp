// SEAM: weak stand-ins for the video recorder's controls (see menu_neighbours.h): nothing records.
// The recorder's own definitions replace these at link time; this file then goes.
#include "menu/menu_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void recorder_toggle() {}
ZV_SEAM bool recorder_active() { return false; }
