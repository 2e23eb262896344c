// SEAM (menu): the in-game menu sits floors above the input code, which asks it whether the game's
// input must read as idle. A program that links the menu (the boot, the menu's own tests) gets its
// definitions, which replace these weak ones at link time; the programs of the floors below it
// (their tests and benchmarks) keep these: the menu is never open and never captures input. (The
// recorder is reached through media/recorder_link.h.)
#include "media/input.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM bool menu_input_captured() { return false; }
