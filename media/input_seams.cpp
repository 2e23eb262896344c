// SEAM (menu, recorder): the in-game menu and the video recorder are built separately. Until they
// exist, these weak stand-ins answer for them: the menu is never open and never captures input, and
// the recorder never starts. Their owners' definitions replace these at link time; this file then
// goes.
#include "media/input.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM bool menu_is_open() { return false; }
ZV_SEAM bool menu_input_captured() { return false; }
