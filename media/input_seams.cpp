// SEAM (menu): the in-game menu is built separately. Until it exists, these weak stand-ins answer
// for it: the menu is never open and never captures input. Its definitions replace these at link
// time; this file then goes. (The recorder is reached through media/recorder_link.h.)
#include "media/input.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM bool menu_input_captured() { return false; }
