// The bookkeeping around in-betweens: the counters the present path reports into, frame stamps and
// the periodic statistics lines.
#include <algorithm>
#include <atomic>

#include "frame/frame_env.h"
#include "nvn/interp/internal.h"
#include "nvn/interp/match.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "plat/plat.h"

// Counts pile up in one shared InterpStats, filled through interp_stats() and the note functions,
// until interp_log_stats finds the interval over. It then prints them as rates and averages and
// zeroes them, so a line covers what came since the line before. GPU times, freed-object counts
// and geometry counts are fetched from elsewhere while printing. The frame stamps live apart in
// two atomic tables, which neither the printing nor the reset touches.
#define LOG_AREA "[interp] "

i64 g_interp_present_frame = 0;

namespace {

InterpStats s_stats;
// Indexed by the low eight bits of the tag, so tags 256 apart share an entry and the later stamp
// replaces the earlier. An entry reads 0 until its first stamp.
std::atomic<u64> s_stamps[256], s_called[256];

// s_last_try is when an interval last ran out, s_last_line when a line was last printed; they part
// when an interval ends without frames. 0 means not yet.
u64 s_last_try = 0, s_last_line = 0;

// A zero count gives 0, so a line printed without any replay shows zeros instead of NaN.
double per(double v, double n) { return n > 0 ? v / n : 0; }

// " name count" for every non-zero counter, clamped to the buffer.
void cut_list(char* out, size_t size, const u64* cuts) {
    size_t pos = 0;
    out[0] = 0;
    for (int r = 0; r < CUT_REASONS; r++) {
        if (!cuts[r] || pos >= size) continue;
        int n = snprintf(out + pos, size - pos, " %s %llu", interp_cut_name(r), (unsigned long long)cuts[r]);
        if (n < 0) break;
        // snprintf returns the length it wanted, not what it wrote. With 10 bytes left and 20
        // wanted, pos stops at size - 1, and later calls have room for the terminator alone.
        pos = std::min(pos + (size_t)n, size - 1);
    }
    if (!out[0]) snprintf(out, size, " none");
}

void log_main(const InterpStats& s, double secs) {
    double f = (double)s.frames, images = (double)s.replays;
    InterpGpuStats gpu = interp_gpu_stats_take();
    char cuts[512];
    cut_list(cuts, sizeof cuts, s.cuts);
    const char* level = game_level_name();
    // Both counts are unsigned, so a plain subtraction would wrap to a huge number if jumps
    // exceeded changed.
    u64 blended = s.changed > s.jumps ? s.changed - s.jumps : 0;
    // Three divisors are in play: game frames for the /f values, replays for the /image values,
    // and seconds for the rates. 120 frames in 2 s print as 60.0 game frames/s.
    rt_log(LOG_AREA "%s: %.1f game frames/s, draws %.0f/frame matched %.1f%% (by object %.0f/f, by content %.0f/f, by order %.1f/f, new objects %.1f/f), buffers blended %.0f/f jumps %.0f/f (+%.0f/f with their class), toggling elements %.0f/image, whole-number %.0f, wraps %.1f, discontinuities %.1f, lists switched %.1f, rotations %.0f (switched %.1f), split buffers %.1f/f, reused %.0f/image | images %.1f/s planned (in-between %.1f/s), late %llu, skipped %llu, gave way %llu, no GPU time %llu | replay cpu %.2f ms avg %.2f max, gpu %.2f ms; present pass gpu %.2f ms; window image gpu %.2f ms; prep %.2f ms/f | latency %.1f ms | cuts:%s\n",
           level ? level : "", per(f, secs), per(s.draws, f), 100 * per(s.matched, s.draws), per(s.by_object, f),
           per(s.by_content, f), per(s.by_order, f), per(s.new_objects, f), per(blended, f), per(s.jumps, f),
           per(s.class_snaps, f), per(s.toggles, images), per(s.whole, images), per(s.wraps, images),
           per(s.discontinuities, images), per(s.zero_switched, images), per(s.rotations, images),
           per(s.rot_switched, images), per(s.splits, f), per(s.reused, images), per(s.shots, secs),
           per(s.mids, secs), (unsigned long long)s.late, (unsigned long long)s.skipped,
           (unsigned long long)s.gave_way, (unsigned long long)s.no_gpu, per(s.replay_cpu_ms, images),
           s.replay_cpu_max, per(gpu.replay_ms, (double)gpu.replay_n), per(gpu.compose_ms, (double)gpu.compose_n),
           interp_present_min_ms(), per(s.prep_ms, f), per(s.latency_sum, f), cuts);
}

InterpGeoStatsFn s_geo_stats;

void log_extra(const InterpStats& s) {
    u64 reused = 0, rewritten = 0, missed = 0;
    if (s_geo_stats) s_geo_stats(&reused, &rewritten, &missed);
    // Without a callback all three counts stay 0 and the line is left out.
    if (reused || missed)
        rt_log(LOG_AREA "replay geometry: %llu binds from the frame's copies, %llu of them rewritten live since, %llu not found\n",
               (unsigned long long)reused, (unsigned long long)rewritten, (unsigned long long)missed);
    u64 freed[INTERP_FREE_KINDS], bytes = 0;
    interp_freed_take(freed, &bytes);
    if (freed[0] || freed[1] || freed[2])
        rt_log(LOG_AREA "freed by the game: pools %llu (%.1f MB), samplers %llu, programs %llu | frames without in-betweens after: a pool %llu, a sampler %llu, a program %llu\n",
               (unsigned long long)freed[0], bytes / 1048576.0, (unsigned long long)freed[1],
               (unsigned long long)freed[2], (unsigned long long)s.refused_after[0],
               (unsigned long long)s.refused_after[1], (unsigned long long)s.refused_after[2]);
    if (s.draw_misses || s.uniform_misses)
        rt_log(LOG_AREA "replay draw misses %llu/%llu, uniform misses %llu\n", (unsigned long long)s.draw_misses,
               (unsigned long long)s.replayed_draws, (unsigned long long)s.uniform_misses);
}

}  // namespace

double interp_log_seconds() {
    // The sentinel marks a setting not read yet, so the environment is read once per process.
    static double s = -1e300;
    if (s == -1e300) s = frame_env_num("YQVUZURA_INTERP_LOG", 2);
    return s;
}

InterpStats& interp_stats() { return s_stats; }

// n counts the in-betweens, and the real image is added here: n = 1 gives two shots and one mid. n
// must not be negative, as it is cast to unsigned.
void interp_note_images(int n) {
    s_stats.shots += (u64)n + 1;
    s_stats.mids += (u64)n;
}
void interp_note_no_gpu() { s_stats.no_gpu++; }
void interp_note_skipped() { s_stats.skipped++; }
void interp_note_given_way() { s_stats.gave_way++; }

void interp_stamp(u32 tag, u64 t1, u64 t2) {
    s_stamps[tag & 255].exchange(t1);
    s_called[tag & 255].exchange(t2);
}
u64 interp_stamp_of(u32 tag) { return s_stamps[tag & 255].load(); }
u64 interp_called_stamp(u32 tag) { return s_called[tag & 255].load(); }


// The interval of a statistics line is the time since the previous line; the first line has no
// previous one and takes the configured interval.
double interp_stats_interval(u64 now, u64 last_line, double every) {
    // Nanoseconds to seconds. A clock that has not moved past last_line also takes the configured
    // interval, which keeps the unsigned difference from wrapping.
    return last_line && now > last_line ? (now - last_line) / 1e9 : every;
}

void interp_log_stats() {
    double every = interp_log_seconds();
    // An interval of zero or less turns the statistics off, and the counters then keep adding up.
    if (every <= 0) return;
    u64 now = plat_now_ns();
    // The first call only starts the clock.
    if (!s_last_try) {
        s_last_try = now;
        return;
    }
    if (now - s_last_try < (u64)(every * 1e9)) return;
    // Moved on even when there is nothing to print, while s_last_line stays. With a 2 s interval,
    // a line at 10 s, no frames by 12 s and a line at 14 s, the rates divide by 4 s.
    s_last_try = now;
    if (!s_stats.frames) return;
    log_main(s_stats, interp_stats_interval(now, s_last_line, every));
    log_extra(s_stats);
    s_last_line = now;
    // Must follow both log calls, which read the counters by reference.
    s_stats = InterpStats{};
}

void interp_set_geo_stats(InterpGeoStatsFn fn) { s_geo_stats = fn; }

// The stamps, the geometry callback and the interval already read stay as they are.
void interp_stats_reset_for_test() {
    s_stats = InterpStats{};
    s_last_try = s_last_line = 0;
}
