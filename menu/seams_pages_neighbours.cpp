// SEAM: weak stand-in for the recorder's last file (see pages_neighbours.h). The recorder's own
// definition replaces it at link time; this file then goes.
#include "menu/pages_neighbours.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM const char* recorder_last_file() { return ""; }
