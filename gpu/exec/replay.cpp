// What the interpreter reports of in-between replays.
#include "nvn/interp/interp.h"
#include "gpu/exec/exec.h"
#include "gpu/interp/geo_copy.h"

u64 renderer_interp_geo_stats(u64* reused, u64* zero, u64* missed) {
    *reused = iv_binds;
    *zero = 0;
    *missed = iv_missed;
    u64 m = iv_missed;
    iv_binds = iv_missed = 0;
    return m;
}

namespace {

// The statistics line below the renderer reads the counters through this registration.
[[maybe_unused]] const bool k_registered = (interp_set_geo_stats(renderer_interp_geo_stats), true);

}  // namespace
