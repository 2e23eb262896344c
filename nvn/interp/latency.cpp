// The latency of frame interpolation: from the game's present to its image on screen, logged with
// the statistics' period.
#include <algorithm>
#include <mutex>

#include "nvn/interp/interp.h"
#include "nvn/interp/internal.h"
#include "plat/log.h"

// Sums two delays for tagged frames, both counted from the frame's 'called' stamp, in totals
// shared under one mutex. Only a shown image can end the period, which logs and clears both.
#define LOG_AREA "[latency] "

namespace {

std::mutex lat_mx;
double s_lag_sum = 0, s_shown_sum = 0, s_shown_max = 0;
u64 s_lag_n = 0, s_shown_n = 0, s_lat_start = 0;

}  // namespace

void interp_latency_lag(u32 tag, u64 now) {
    u64 called = interp_called_stamp(tag);
    // A stamp later than now would wrap the unsigned difference below into a huge lag.
    if (!called || called > now) return;
    std::lock_guard<std::mutex> g(lat_mx);
    s_lag_sum += (now - called) / 1e6;
    s_lag_n++;
}

void interp_latency_shown(u32 tag, double shown_s, bool on) {
    u64 called = interp_called_stamp(tag);
    if (!(shown_s > 0) || !called) return;
    // Seconds against nanoseconds, both brought to ms: shown at 12.05 s, called at 12000000000 ns,
    // gives 50.
    double ms = 1000 * shown_s - called / 1e6;
    if (ms < 0 || ms > 500) return;
    std::lock_guard<std::mutex> g(lat_mx);
    s_shown_sum += ms;
    s_shown_n++;
    s_shown_max = std::max(s_shown_max, ms);
    u64 now = (u64)(shown_s * 1e9);
    // The first accepted image starts the period, on display time.
    if (!s_lat_start) s_lat_start = now;
    double every = interp_log_seconds();
    if (every > 0 && now - s_lat_start >= (u64)(every * 1e9)) {
        // This call's sample makes s_shown_n at least 1; the lag count may still be 0.
        rt_log(LOG_AREA "frame interpolation %s: game present -> its image on screen %.1f ms avg, %.1f max (render thread reached the present after %.1f ms)\n",
               on ? "on" : "off", s_shown_sum / s_shown_n, s_shown_max, s_lag_n ? s_lag_sum / s_lag_n : 0.0);
        s_shown_sum = s_shown_max = s_lag_sum = 0;
        s_shown_n = s_lag_n = 0;
        s_lat_start = now;
    }
}
