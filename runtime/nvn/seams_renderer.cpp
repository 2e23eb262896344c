// SEAM: the present path and shader preparation are being built separately.
// Until each exists, these weak stand-ins keep the front end whole: no frame has been presented
// and nothing is prepared.
// The owners' definitions replace these at link time; this file then goes.
#include "runtime/nvn/seams.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM u64 renderer_present_count() { return 0; }
ZV_SEAM int shader_prep_boot(const char*) { return 0; }
