// The statistics text of the frame-rate line, its side lines and the profile suffixes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "frame/pace.h"
#include "gpu/exec/counter.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/internal.h"
#include "gpu/present/frames.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

// Turns the shared counters in g_rstat into one line of text in a static buffer, and logs a few
// side lines on the way. renderer_stats drives it all: side lines first, then the basic counts,
// then, while profiling, a chain of suffix builders that append to the same RtText. Most counters
// are read with stats_take, which also clears them, so a value covers the time since it was last
// taken, and a counter printed twice may only be taken at its last use. The frame waits work
// differently: they arrive as running totals and are differenced against the previous report.
#define LOG_AREA "[vk] "

namespace {

// Sites must exceed this to be listed: a count of 20 is left out, 21 is printed.
constexpr u32 PASS_END_MIN = 20;
constexpr int OPCODE_LINES = 3;
// The first six calls that find aliases log a line, then only every thirtieth: calls 1 to 6, 30,
// 60 and so on.
constexpr int ALIAS_FIRST_LINES = 6;
constexpr int ALIAS_EVERY = 30;

char stats_text[2048];
int s_skips = -1;
int s_no_cbuf_lean = -1, s_no_key_memo = -1, s_no_set_reuse = -1;
int s_opcode_lines;
int s_alias_calls;
// Totals from vk_frame_waits at the last profiled report: three wait times in ns, then the frame
// count that divides them. Starts at zero, so the first report covers everything before it.
u64 s_prev_frame_waits[4];

double mb_of(u64 bytes) { return (double)bytes / (double)(1ull << 20); }
const char* on_off(bool on) { return on ? "on" : "off"; }

void opcode_line() {
    if (s_opcode_lines >= OPCODE_LINES) return;
    s_opcode_lines++;
    char line[2048];
    RtText t{line, sizeof line};
    t.add(LOG_AREA "command counts:");
    for (int i = 0; i < OP_COUNTS; i++) {
        // Loaded without clearing, so this function leaves the counts running from one logged line
        // to the next. Zero entries are left out to keep the line short.
        u64 v = g_rstat.op_counts[i].load(std::memory_order_relaxed);
        if (v) t.add(" %d:%llu", i, (unsigned long long)v);
    }
    t.add("\n");
    rt_log("%s", line);
}

// Reached from both renderer_stats and vk_alias_stats, which therefore share the call count that
// thins out the lines.
void alias_line() {
    RendererCounters& c = g_rstat;
    if (!c.stat_alias_made.load()) return;
    s_alias_calls++;
    // Returns before anything is taken, so skipped calls lose nothing: the line at call 30 also
    // holds what calls 7 to 29 found.
    if (s_alias_calls > ALIAS_FIRST_LINES && s_alias_calls % ALIAS_EVERY != 0) return;
    rt_log(LOG_AREA "copy alias: %llu made, %llu renamed, %llu stencil-only, %llu copied later (live %d)\n",
           (unsigned long long)stats_take(c.stat_alias_made), (unsigned long long)stats_take(c.stat_alias_renamed),
           (unsigned long long)stats_take(c.stat_alias_partial), (unsigned long long)stats_take(c.stat_alias_copied),
           c.naliases.load());
}

void profile_times(RtText& t, const RecStats& rs) {
    RendererCounters& c = g_rstat;
    u64 prof_up = stats_take(c.prof_up_ns);
    // Each counter appears once in the argument list. C++ leaves the evaluation order of arguments
    // open, so a load of a counter beside its own take could print either the old value or zero.
    t.add(
        " | gpu %.0f cpu exec %.0f draw %.0f (pre %.0f key %.0f dyn %.0f sets %.0f tex %.0f (upload %.0f) vtx "
        "%.0f) submit %.0f ms",
        plat_ms_of(c.prof_gpu.load()), plat_ms_of(stats_take(c.prof_exec)), plat_ms_of(stats_take(c.prof_draw)),
        plat_ms_of(stats_take(c.prof_pre)), plat_ms_of(stats_take(c.prof_key)), plat_ms_of(stats_take(c.prof_dyn)),
        plat_ms_of(stats_take(c.prof_sets)), plat_ms_of(stats_take(c.prof_tex)), plat_ms_of(prof_up),
        plat_ms_of(stats_take(c.prof_vtx)), plat_ms_of(rs.submit_ns));
    t.add(" | tex checks %llu samples %llu full %llu (%.1f MB, dynamic %llu)",
          (unsigned long long)stats_take(c.prof_tex_checks), (unsigned long long)stats_take(c.prof_tex_samples),
          (unsigned long long)stats_take(c.prof_tex_full), mb_of(stats_take(c.prof_tex_full_bytes)),
          (unsigned long long)stats_take(c.prof_tex_dyn));
    t.add(" | pass ends:");
    for (int i = 0; i < PASS_END_SITES; i++) {
        // The exchange clears the site even when its count is too small to print, so small counts
        // don't add up over several reports into a listed one.
        u32 v = c.prof_end_line[i].exchange(0, std::memory_order_relaxed);
        if (v > PASS_END_MIN) t.add(" %d:%u", i, v);
    }
}

void profile_memory(RtText& t) {
    RendererCounters& c = g_rstat;
    ChunkStats ch = gc_stats();
    // The misses are taken only when this group is printed; otherwise they stay in the counter.
    if (ch.chunked)
        t.add(" | heap chunks %d imported (%llu MB), %llu misses", ch.imported, (unsigned long long)(ch.bytes >> 20),
              (unsigned long long)stats_take(c.stat_chunk_misses));
    // Continues the heap chunk group, hence the leading comma instead of a bar.
    if (ch.lazy)
        t.add(", pointer scans %llu (%.2f MB), %llu skipped", (unsigned long long)stats_take(c.prof_scan_calls),
              mb_of(stats_take(c.prof_scan_bytes)), (unsigned long long)stats_take(c.prof_scan_skipped));
    t.add(" | views created %llu | counters gpu %llu | pace %s, %llu frames over",
          (unsigned long long)stats_take(c.prof_views_created), (unsigned long long)cq_stat_take(),
          pace_is_slow() ? "30" : "60", (unsigned long long)pace_frames_over());
    t.add(" | vcache %llu hit %llu in place %.1f MB copied, %llu queries %.2f ms, %llu pages written",
          (unsigned long long)stats_take(c.prof_vc_hits), (unsigned long long)stats_take(c.prof_vc_bypass),
          mb_of(stats_take(c.prof_vc_copied)), (unsigned long long)stats_take(c.prof_vc_queries),
          plat_ms_of(stats_take(c.prof_vc_scan_ns)), (unsigned long long)stats_take(c.prof_vc_scan_pages));
    t.add(" | tex unwritten %llu", (unsigned long long)stats_take(c.prof_tex_watch_skips));
}

void profile_features(RtText& t, const RecStats& rs) {
    RendererCounters& c = g_rstat;
    // The environment switches here turn a feature off, so a set flag prints "full", and "off" for
    // the memo and set reuse below.
    t.add(" | const blocks %s: %llu reused %llu copied",
          rt_env_flag(&s_no_cbuf_lean, "YQVUZURA_VK_NO_CBUF_LEAN") ? "full" : "lean",
          (unsigned long long)stats_take(c.prof_cb_reused), (unsigned long long)stats_take(c.prof_cb_copied));
    t.add(" | hook pass %llu draws, %llu with known textures", (unsigned long long)stats_take(c.prof_hook_draws),
          (unsigned long long)stats_take(c.prof_hook_known));
    t.add(" | key memo %s: program %llu pipeline %llu of %llu",
          rt_env_flag(&s_no_key_memo, "YQVUZURA_VK_NO_KEY_MEMO") ? "off" : "on",
          (unsigned long long)stats_take(c.prof_prog_memo), (unsigned long long)stats_take(c.prof_pipe_memo),
          (unsigned long long)stats_take(c.prof_key_draws));
    t.add(
        " | sets (reuse %s, batch %s, recycle %s): %llu reused %llu written, %llu allocated (%llu new from the "
        "pools in %llu calls), pool resets %llu %.2f ms%s",
        on_off(!rt_env_flag(&s_no_set_reuse, "YQVUZURA_VK_NO_SET_REUSE")), on_off(rec_set_batch()),
        on_off(rec_set_recycle()), (unsigned long long)stats_take(c.prof_sets_reused),
        (unsigned long long)stats_take(c.prof_sets_new), (unsigned long long)rs.set_requests,
        (unsigned long long)rs.sets_allocated, (unsigned long long)rs.set_alloc_calls,
        (unsigned long long)rs.pool_resets, plat_ms_of(rs.pool_reset_ns), rec_on() ? " (on the recorder)" : "");
    t.add(" | slot wait %.1f ms", plat_ms_of(stats_take(c.prof_slot_wait)));
    // Each wait is a pair, how often and how long: "drain 3x 1.5 ms" is three waits taking 1.5 ms
    // together.
    t.add(
        " | recorder %s: %llu packets (%.1f MB) enqueue %.1f ms, busy %.1f ms (%llu wakes), waits: drain %llux "
        "%.1f ms, seq %llux %.1f ms, present %llux %.1f ms, full %llux %.1f ms, pipes %llux %.1f ms, dropped %llu",
        on_off(rec_on()), (unsigned long long)rs.packets, mb_of(rs.bytes), plat_ms_of(rs.producer_ns),
        plat_ms_of(rs.busy_ns), (unsigned long long)rs.wakeups, (unsigned long long)rs.drains, plat_ms_of(rs.drain_ns),
        (unsigned long long)rs.submit_waits, plat_ms_of(rs.submit_wait_ns), (unsigned long long)rs.present_waits,
        plat_ms_of(rs.present_wait_ns), (unsigned long long)rs.ring_full_waits, plat_ms_of(rs.ring_full_ns),
        (unsigned long long)rs.pipe_waits, plat_ms_of(rs.pipe_wait_ns), (unsigned long long)rs.dropped_draws);
}

// prof_gpu is printed by the first suffix too and cleared here, after its last use.
void profile_frames(RtText& t) {
    RendererCounters& c = g_rstat;
    u64 gpu = stats_take(c.prof_gpu), win = stats_take(c.prof_win), span = stats_take(c.prof_span),
        frames = stats_take(c.prof_wframes);
    // With no window frames the divisor becomes 1, and the sums are printed undivided.
    double f = frames ? (double)frames : 1.0;
    // Time in the frame spans that neither game nor window work accounts for. Spans of 33.4 ms
    // over 2 frames, with 20.0 ms game and 3.4 ms window, give (33.4 - 20.0 - 3.4) / 2 = 5.0 ms.
    // Without frames it is forced to 0, since game time with no span would come out negative.
    double gap = frames ? (plat_ms_of(span) - plat_ms_of(gpu) - plat_ms_of(win)) / f : 0.0;
    u64 w[4];
    vk_frame_waits(w);
    // Frames since the last report, counted separately from the GPU's frames above. If the total
    // went from 100 to 160 and the slot wait grew by 120 ms, the line shows 2.0 ms per frame.
    u64 df = w[3] - s_prev_frame_waits[3];
    double per = df ? (double)df : 1.0;
    t.add(
        " | gpu/frame game %.1f window %.1f span %.1f gap %.1f ms (%llu frames) | cpu wait/frame slot %.1f acquire "
        "%.1f present %.1f ms",
        plat_ms_of(gpu) / f, plat_ms_of(win) / f, plat_ms_of(span) / f, gap, (unsigned long long)frames,
        plat_ms_of(w[0] - s_prev_frame_waits[0]) / per, plat_ms_of(w[1] - s_prev_frame_waits[1]) / per,
        plat_ms_of(w[2] - s_prev_frame_waits[2]) / per);
    // Moves the baseline forward; without this the next report would count these waits again.
    memcpy(s_prev_frame_waits, w, sizeof w);
}

void wait_rows(RtText& t) {
    WaitRow rows[VK_WAIT_ROWS];
    int n = vk_wait_tab_take(rows);
    // The first row brings the group's label and later ones a comma, so an empty table adds
    // nothing to the text.
    for (int i = 0; i < n && rows[i].reason; i++)
        t.add("%s%s %llux %.0f ms", i ? "," : " | waits:", rows[i].reason, (unsigned long long)rows[i].count,
              plat_ms_of(rows[i].ns));
}

}  // namespace

// Returns the static buffer, which the next call overwrites, so a caller that keeps the text must
// copy it first. The buffer and the other statics have no lock, so calls must not overlap.
const char* renderer_stats() {
    RendererCounters& c = g_rstat;
    if (rt_env_flag(&s_skips, "YQVUZURA_LOG_SKIPS")) stats_skip_report();
    stats_long_builds();
    opcode_line();
    // Taken once into a local because the value is needed twice: for the HUD total and for the
    // printed line.
    i32 compiles = c.stat_compiles.exchange(0);
    c.hud_compiles.fetch_add(compiles);
    RtText t{stats_text, sizeof stats_text};
    // Draws, skips, passes, dispatches, flushes and the wait are only loaded here and cleared at
    // the end of the function. Snapshot bytes are shifted to whole KB, rounding down: 1535 bytes
    // print as 1.
    t.add(
        "%llu draws, %llu skipped, %llu passes, %llu dispatches, %llu flushes, wait %.0fms, compile %d, fbcopy "
        "%llu, upload %.1fMB, deferred %llu, snap %lluKB/%llu",
        (unsigned long long)c.stat_draws.load(), (unsigned long long)c.stat_skipped.load(),
        (unsigned long long)c.stat_passes.load(), (unsigned long long)c.stat_dispatches.load(),
        (unsigned long long)c.stat_flushes.load(), plat_ms_of(c.stat_wait_ns.load()), compiles,
        (unsigned long long)stats_take(c.stat_feedback_copies), mb_of(stats_take(c.stat_upload_bytes)),
        (unsigned long long)stats_take(c.stat_deferred), (unsigned long long)(stats_take(c.stat_snap_bytes) >> 10),
        (unsigned long long)stats_take(c.stat_snap_copies));
    alias_line();
    if (vk_profiling()) {
        RecStats rs;
        // Taken once and handed to both builders that print recorder figures, so they describe the
        // same interval.
        rec_stats_take(&rs);
        profile_times(t, rs);
        profile_memory(t);
        profile_features(t, rs);
        profile_frames(t);
        wait_rows(t);
    }
    // Moves the interval's count into the HUD total, which keeps growing while the interval starts
    // again from zero.
    c.hud_draws.fetch_add(stats_take(c.stat_draws));
    c.hud_passes.fetch_add(stats_take(c.stat_passes));
    c.hud_dispatches.fetch_add(stats_take(c.stat_dispatches));
    // These three have no HUD total, so the calls only clear them for the next interval.
    stats_take(c.stat_skipped);
    stats_take(c.stat_flushes);
    stats_take(c.stat_wait_ns);
    return stats_text;
}

void vk_alias_stats() { alias_line(); }
