// The diagnostic of bound ranges the CPU rewrites (YQVUZURA_LOG_BINDS): what draws and dispatches
// bound each frame, and how much of it changed by the time the next frame began binding.
#include "plat/log.h"
#include "gpu/gmem/gmem.h"

// Totals the ranges bound in a frame and finds those whose bytes differ once the next frame starts
// binding. bind_note checks and adds up each bind, and keeps a hash of a range the first time the
// frame binds it. The first accepted bind with a new frame number makes report hash those ranges
// again, log the totals and clear both list and totals. A frame is therefore reported only when a
// later one binds something.
#define LOG_AREA "[binds] "

namespace {

constexpr int BIND_MAX = 8192;
constexpr int KINDS = 4;
// Frames whose number is a multiple of this are logged even when nothing changed.
constexpr u64 REPORT_EVERY = 120;
constexpr int RACE_LINES = 12;

struct Bound {
    u64 address, length, hash;
    u32 kind, pool_flags;
};

struct KindTotals {
    // bytes and binds count repeats, distinct and cpu_writable don't: a 4096-byte range bound
    // three times adds 12288 to bytes, 3 to binds and 4096 to distinct.
    u64 bytes, binds, distinct, cpu_writable, rewritten_bytes, rewritten;
};

int s_on = -1;
Bound s_list[BIND_MAX];
int s_n;
KindTotals s_tot[KINDS];
// All ones means no frame has been noted yet, so the first bind has nothing to report.
u64 s_frame = ~0ull;

const char* const k_kind_names[KINDS] = {"vertex", "index", "storage", "compute"};

u64 kb(u64 b) { return b >> 10; }

void report(u64 frame) {
    int changed = 0;
    for (int i = 0; i < s_n; i++) {
        const Bound& b = s_list[i];
        if (snap_hash((const void*)(uintptr_t)b.address, b.length) == b.hash) continue;
        s_tot[b.kind].rewritten_bytes += b.length;
        s_tot[b.kind].rewritten++;
        // Single ranges are named only in every 120th frame and at most 12 times; changed goes on
        // counting past that.
        if (frame % REPORT_EVERY == 0 && changed < RACE_LINES)
            gmem_log_race(frame, k_kind_names[b.kind], b.address, b.length, b.pool_flags);
        changed++;
    }
    if (changed || frame % REPORT_EVERY == 0) {
        const KindTotals *v = &s_tot[0], *x = &s_tot[1], *s = &s_tot[2], *c = &s_tot[3];
        rt_log(LOG_AREA "frame %llu: vertex %llu KB (%llu KB distinct, %u binds), index %llu KB (%llu), storage %llu KB "
               "(%llu, %u), compute %llu KB (%llu) | in CPU-writable pools: %llu/%llu/%llu/%llu KB | rewritten since: "
               "vertex %llu KB/%llu, index %llu KB/%llu, storage %llu KB/%llu, compute %llu KB/%llu\n",
               (unsigned long long)frame, (unsigned long long)kb(v->bytes), (unsigned long long)kb(v->distinct),
               (unsigned)v->binds, (unsigned long long)kb(x->bytes), (unsigned long long)kb(x->distinct),
               (unsigned long long)kb(s->bytes), (unsigned long long)kb(s->distinct), (unsigned)s->binds,
               (unsigned long long)kb(c->bytes), (unsigned long long)kb(c->distinct),
               (unsigned long long)kb(v->cpu_writable), (unsigned long long)kb(x->cpu_writable),
               (unsigned long long)kb(s->cpu_writable), (unsigned long long)kb(c->cpu_writable),
               (unsigned long long)kb(v->rewritten_bytes), (unsigned long long)v->rewritten,
               (unsigned long long)kb(x->rewritten_bytes), (unsigned long long)x->rewritten,
               (unsigned long long)kb(s->rewritten_bytes), (unsigned long long)s->rewritten,
               (unsigned long long)kb(c->rewritten_bytes), (unsigned long long)c->rewritten);
    }
    s_n = 0;
    for (KindTotals& t : s_tot) t = KindTotals{};
}

}  // namespace

void bind_note(int kind, u64 address, u64 length) {
    if (!rt_env_flag(&s_on, "YQVUZURA_LOG_BINDS")) return;
    if (kind < 0 || kind >= KINDS || address < GMEM_BASE || length < 8 || length > GMEM_GUEST_END - address) return;
    u64 frame = renderer_exec_frame();
    if (frame != s_frame) {
        if (s_frame != ~0ull) report(s_frame);
        s_frame = frame;
    }
    KindTotals& t = s_tot[kind];
    t.bytes += length;
    t.binds++;
    // The kind is part of the match, so a range bound both as vertex and as storage data is listed
    // and hashed twice.
    for (int i = 0; i < s_n; i++)
        if (s_list[i].address == address && s_list[i].length == length && s_list[i].kind == (u32)kind) return;
    // With the list full, a new range still counts in bytes and binds but is not watched for
    // rewrites.
    if (s_n == BIND_MAX) return;
    u32 flags = nvn_pool_flags_at(address);
    s_list[s_n++] = Bound{address, length, snap_hash((const void*)(uintptr_t)address, length), (u32)kind, flags};
    t.distinct += length;
    // Bit 0 clear in the pool's flags counts as CPU-writable.
    if (!(flags & 1)) t.cpu_writable += length;
}
