// SEAM: weak stand-ins for what the present path needs from the video recorder (see
// seams_present.h). Each owner's own definition replaces the one here at link time.
#include "gpu/present/seams.h"

#define ZV_SEAM __attribute__((weak))

// SEAM (video recorder): no recording.
ZV_SEAM bool recorder_wants_frame() { return false; }
ZV_SEAM void recorder_video_frame(const void*, int, int, int, bool, u64) {}
