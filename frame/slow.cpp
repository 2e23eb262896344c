// The slow-frame report: one "[slow]" line per frame that took longer than the limit, naming the
// one-off work and the waits of that frame; lines are capped per minute.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame/frame_env.h"
#include "frame/frame_units.h"
#include "frame/pace.h"
#include "frame/slow_internal.h"
#include "plat/log.h"

#define LOG_AREA "[slow] "

namespace {

constexpr u64 LINES_PER_MINUTE = 20;
constexpr int LEVEL_CHARS = 63;
constexpr int LINE_SIZE = 640;
constexpr u64 MIB = 1048576;

enum SnapIndex {
    SN_PIPES, SN_PIPE_NS, SN_HITS, SN_PROGS, SN_PROG_NS, SN_TR, SN_TR_NS, SN_UPLOADS, SN_UPLOAD_BYTES, SN_HASHES,
    SN_CHUNKS, SN_SUBMITS, SN_GPU_WAIT, SN_RENDER_CPU, SN_GAME_CPU, SN_RQ_WAIT, SN_BLOCKED, SN_PRESENT, SN_COUNT
};

struct Snapshot {
    u64 v[SN_COUNT];
};

struct SlowState {
    i64 limit = -1;
    u64 last, frames;
    char level[64];
    u64 changed_at;
    u64 win_start, win_lines, win_busy, win_load;
    Snapshot prev;
};

SlowState g_slow;

Snapshot take_snapshot(const FrameSources& src, u64 game_cpu) {
    SlowCounters& c = slow_counters();
    Snapshot s{};
    auto ld = [](const std::atomic<u64>& a) { return a.load(std::memory_order_relaxed); };
    u64 vals[] = {ld(c.n_pipes), ld(c.pipe_ns), ld(c.n_hits), ld(c.n_progs), ld(c.prog_ns),
                  ld(c.n_tr), ld(c.tr_ns), ld(c.n_uploads), ld(c.upload_bytes), ld(c.n_hashes)};
    memcpy(s.v, vals, sizeof vals);
    int chunks = 0;
    src.renderer_counters(&s.v[SN_SUBMITS], &s.v[SN_GPU_WAIT], &chunks);
    s.v[SN_CHUNKS] = chunks > 0 ? (u64)chunks : 0;
    s.v[SN_RENDER_CPU] = src.render_cpu_ns();
    s.v[SN_GAME_CPU] = game_cpu;
    PaceWaits w{};
    src.waits(&w);
    s.v[SN_RQ_WAIT] = w.rq_wait;
    s.v[SN_BLOCKED] = w.blocked;
    s.v[SN_PRESENT] = w.present;
    return s;
}

// A line built by appends; the position never passes the buffer, so a long line is cut, never
// overrun.
struct Line {
    char text[LINE_SIZE];
    int n;
};

void __attribute__((format(printf, 2, 3))) append(Line* l, const char* fmt, ...) {
    if (l->n >= LINE_SIZE - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(l->text + l->n, (size_t)(LINE_SIZE - l->n), fmt, ap);
    va_end(ap);
    if (w > 0) l->n += w;
    if (l->n > LINE_SIZE - 1) l->n = LINE_SIZE - 1;
}

const char* plural(u64 n, const char* ending) { return n == 1 ? "" : ending; }

void close_minute(SlowState& s, u64 now) {
    if (!s.win_start || now - s.win_start < 60 * NS_PER_S) return;
    if (s.win_busy || s.win_load) {
        Line why{};
        if (s.win_busy) append(&why, "%llu past the limit of %d lines", (unsigned long long)s.win_busy, (int)LINES_PER_MINUTE);
        if (s.win_load) append(&why, "%s%llu during loads", s.win_busy ? ", " : "", (unsigned long long)s.win_load);
        u64 total = s.win_busy + s.win_load;
        rt_log(LOG_AREA "%llu more slow frame%s in the last minute, not logged (%s)\n", (unsigned long long)total,
               plural(total, "s"), why.text);
    }
    s.win_load = s.win_busy = s.win_lines = s.win_start = 0;
}

void log_line(const SlowState& s, const FrameSources& src, u64 period, const Snapshot& now) {
    u64 d[SN_COUNT];
    for (int i = 0; i < SN_COUNT; i++) d[i] = now.v[i] > s.prev.v[i] ? now.v[i] - s.prev.v[i] : 0;
    auto msf = [](u64 ns) { return (double)ns / 1e6; };
    Line l{};
    append(&l, LOG_AREA "frame %llu %llu ms in %s:", (unsigned long long)src.present_count(),
           (unsigned long long)(period / NS_PER_MS), s.level);
    const char* sep = " ";
    if (d[SN_PIPES]) {
        append(&l, "%s%llu pipeline%s built (%.0f ms", sep, (unsigned long long)d[SN_PIPES], plural(d[SN_PIPES], "s"),
               msf(d[SN_PIPE_NS]));
        if (d[SN_HITS]) append(&l, ", %llu from cache", (unsigned long long)d[SN_HITS]);
        append(&l, ")");
        sep = ", ";
    }
    if (d[SN_PROGS]) {
        append(&l, "%s%llu program%s compiled (%.0f ms)", sep, (unsigned long long)d[SN_PROGS], plural(d[SN_PROGS], "s"),
               msf(d[SN_PROG_NS]));
        sep = ", ";
    }
    if (d[SN_TR]) {
        append(&l, "%s%llu shader%s translated (%.0f ms)", sep, (unsigned long long)d[SN_TR], plural(d[SN_TR], "s"),
               msf(d[SN_TR_NS]));
        sep = ", ";
    }
    if (d[SN_UPLOADS]) {
        u64 b = d[SN_UPLOAD_BYTES];
        if (b < MIB)
            append(&l, "%s%llu texture upload%s %llu KB", sep, (unsigned long long)d[SN_UPLOADS],
                   plural(d[SN_UPLOADS], "s"), (unsigned long long)((b + 1023) / 1024));
        else
            append(&l, "%s%llu texture upload%s %.1f MB", sep, (unsigned long long)d[SN_UPLOADS],
                   plural(d[SN_UPLOADS], "s"), (double)b / (double)MIB);
        sep = ", ";
    }
    if (d[SN_HASHES]) {
        append(&l, "%s%llu full texture hash%s", sep, (unsigned long long)d[SN_HASHES], plural(d[SN_HASHES], "es"));
        sep = ", ";
    }
    if (d[SN_CHUNKS]) {
        append(&l, "%s%llu heap import%s", sep, (unsigned long long)d[SN_CHUNKS], plural(d[SN_CHUNKS], "s"));
        sep = ", ";
    }
    append(&l, "%s%llu submission%s", sep, (unsigned long long)d[SN_SUBMITS], plural(d[SN_SUBMITS], "s"));
    append(&l, ", gpu wait %.0f ms", msf(d[SN_GPU_WAIT]));
    if (s.prev.v[SN_RENDER_CPU]) append(&l, ", render cpu %.0f ms", msf(d[SN_RENDER_CPU]));
    append(&l, ", game cpu %.0f ms", msf(d[SN_GAME_CPU]));
    append(&l, ", queue wait %.0f ms", msf(d[SN_RQ_WAIT]));
    append(&l, ", vsync/pace wait %.0f ms", msf(d[SN_BLOCKED]));
    if (d[SN_PRESENT] >= NS_PER_MS) append(&l, ", present %.0f ms", msf(d[SN_PRESENT]));
    u64 longest_ns = 0;
    const char* longest = src.render_longest(&longest_ns);
    if (longest && longest_ns >= 5 * NS_PER_MS) append(&l, ", render thread longest: %s %.0f ms", longest, msf(longest_ns));
    rt_log("%s\n", l.text);
}

void note_level(SlowState& s, const FrameSources& src, u64 now) {
    const char* name = src.level_name();
    if (!name) name = "";
    if (strncmp(name, s.level, LEVEL_CHARS) == 0) return;
    snprintf(s.level, sizeof s.level, "%.*s", LEVEL_CHARS, name);
    s.changed_at = now;
}

}  // namespace

void slow_frame_present(u64 now, u64 game_cpu_ns) {
    SlowState& s = g_slow;
    if (s.limit < 0) {
        double v = frame_env_num("YQVUZURA_SLOW_FRAME_MS", 50);
        s.limit = v > 0 ? (i64)(v * 1e6) : 0;
    }
    if (s.limit == 0) return;
    const FrameSources& src = *pace_sources();
    Snapshot snap = take_snapshot(src, game_cpu_ns);
    u64 period = s.frames ? now - s.last : 0;
    s.last = now;
    s.frames++;
    bool slow = period > (u64)s.limit;
    if (s.frames % 16 == 0 || slow) note_level(s, src, now);
    close_minute(s, now);
    if (slow) {
        if (!s.win_start) s.win_start = now;
        if (src.in_play() && now - s.changed_at >= 2 * NS_PER_S) {
            if (s.win_lines < LINES_PER_MINUTE) {
                s.win_lines++;
                log_line(s, src, period, snap);
            } else {
                s.win_busy++;
            }
        } else {
            s.win_load++;
        }
    }
    s.prev = snap;
}

void slow_reset_for_test() {
    g_slow.~SlowState();
    new (&g_slow) SlowState{};
    SlowCounters& c = slow_counters();
    for (std::atomic<u64>* a : {&c.n_pipes, &c.pipe_ns, &c.n_progs, &c.prog_ns, &c.n_hits, &c.n_uploads,
                                &c.upload_bytes, &c.n_hashes, &c.n_tr, &c.tr_ns})
        a->store(0);
}
