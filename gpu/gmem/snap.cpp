// Storage snapshots: storage ranges the CPU rewrites while the GPU may still read them are copied,
// per bind, into a 16 MiB ring placed in the window right after the game's heap, so the imported
// heap covers the copies too. A state machine per range decides, by content hashes and by the page
// write generations, which ranges need copies. Render thread only, except the ring's end, which
// the heap limit reads.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "guest/guest.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// Gives bound storage ranges the addresses of copies. snap_apply takes over a stage's bound list,
// passes the masked ranges below the ring through bind_range and puts in the address of a copy
// where one comes back; snap_effective then hands out that list. A 0 along this path means the
// range is read where it lies. The table holds one entry per exact address and length, whose
// state, use bits and past writes make the choice. Space comes from ring_take, which fills the
// ring's two halves in turn.
#define LOG_AREA "[vk] "

namespace {

constexpr u64 SNAP_RING = 16ull << 20;
constexpr u64 SNAP_HALF = 8ull << 20;
// A compute-bound range takes twice its length, copy and pristine together, so 4 MiB is the
// largest whose 8 MiB still fit in one half.
constexpr u64 SNAP_MAX_RANGE = 4ull << 20;
constexpr u64 ONE_SHOT_MAX = 64ull << 10;
constexpr int RS_MAX = 512;
constexpr u64 PAGE = 4096;
constexpr u64 SMALL = 256;
constexpr u64 HEAP_ROUND = 0x10000;
constexpr u64 SWEEP_FRAMES = 600;
constexpr u64 RECENT_FRAMES = 9;
constexpr u64 STORE_RUN_FRAMES = 29;
constexpr u32 LOOKS_MAX = 600;
constexpr u32 POOL_FLAG_GPU_ONLY = 0x1, POOL_FLAG_UNLISTED = 0x80000000u;
constexpr u32 POOL_FLAGS_ONE_SHOT = 0x2 | 0x10;

// A probe holds a copy until the next comparison shows whether the CPU rewrote the range; an
// in-place entry has no copy.
enum RsState : u8 { RS_PROBE = 0, RS_COPY = 1, RS_IN_PLACE = 2 };
enum RsUse : u8 { USE_STORES = 1, USE_INPUT = 2, USE_UNKNOWN = 4 };

// -1 is undecided, 0 off, 1 on. Off lasts until snap_reset; on also ends when the heap grows into
// the ring.
std::atomic<int> snap_state{-1};
std::atomic<u64> snap_base{0};
int snap_half;
u64 snap_off;
u64 snap_half_seq[2];
u64 last_sweep;
bool sweep_started;

RsEntry rs_tab[RS_MAX];
int nrs;
// Parallel to rs_tab, index for index: the frame of the last CPU write that counted for an
// in-place entry, 0 for none.
u64 rs_store_frame[RS_MAX];
u32 rs_level_gen = 1;
char rs_level_name[64];

SbufRange sb_eff[GMEM_STAGES][GMEM_SBUF_SLOTS];
bool sb_eff_on[GMEM_STAGES];

int s_watch = -1;
const char* watch_why = "";
u64 s_small_lines, s_all_lines, s_remade_lines, s_gpu_lines;

// Both round to a page boundary: ru(0x1100) is 0x2000, rd(0x3080) is 0x3000. The pages wholly
// inside a range run from ru(start) to rd(end), if that is the higher.
u64 ru(u64 a) { return (a + PAGE - 1) & ~(PAGE - 1); }
u64 rd(u64 a) { return a & ~(PAGE - 1); }
u64 r256(u64 v) { return (v + 255) & ~255ull; }
u64 entry_end(const RsEntry& e) { return e.address + e.length; }

void copy_guest(u64 dst, u64 src, u64 n) { memcpy((void*)(uintptr_t)dst, (const void*)(uintptr_t)src, n); }

void level_check() {
    const char* name = game_level_name();
    char now[64] = {};
    if (name) strncpy(now, name, 63);
    if (strncmp(now, rs_level_name, 63) != 0) {
        memcpy(rs_level_name, now, sizeof now);
        rs_level_gen++;
    }
}

// Whether another compute-bound entry under 256 bytes touches the page at p.
bool small_neighbour_on(const RsEntry& self, u64 p) {
    for (int i = 0; i < nrs; i++) {
        const RsEntry& o = rs_tab[i];
        if (&o == &self || !o.compute || o.length >= SMALL) continue;
        if (o.address < p + PAGE && entry_end(o) > p) return true;
    }
    return false;
}

bool seen_above(u64 a, u64 n, u32 g) { return n && pages_seen_written(a, n, g) == 1; }

// Judges a range that programs store into; r is the tracker's answer for the whole range. A write
// on an edge page may belong to a neighbour, so what counts is a page wholly inside it, or wholly
// inside a nearby range already marked cpu_own.
int watch_stores(RsEntry& e, int r, u32 g0, u32 gn) {
    if (r != 1) return 0;
    u64 lo = e.address, hi = entry_end(e);
    // Repeats after growth, because a range passed over earlier may now be within 256 bytes: from
    // 0x1000..0x1400, 0x1480..0x1800 joins and brings 0x1880..0x1C00 into reach.
    for (bool grew = true; grew;) {
        grew = false;
        for (int i = 0; i < nrs; i++) {
            const RsEntry& o = rs_tab[i];
            if (!o.compute || o.length < SMALL) continue;
            if (o.address >= hi + SMALL || entry_end(o) + SMALL <= lo) continue;
            if (o.address < lo) lo = o.address, grew = true;
            if (entry_end(o) > hi) hi = entry_end(o), grew = true;
        }
    }
    u64 own_lo = ru(e.address), own_hi = rd(entry_end(e));
    u32 g = 0;
    if (own_hi > own_lo && pages_written(own_lo, own_hi - own_lo, g0, &g, false) == 1) {
        watch_why = "a page wholly its own";
        return 1;
    }
    for (int i = 0; i < nrs; i++) {
        const RsEntry& o = rs_tab[i];
        if (&o == &e || !o.cpu_own || !o.compute || o.length < SMALL) continue;
        if (o.address < lo || entry_end(o) > hi) continue;
        u64 a = ru(o.address), b = rd(entry_end(o));
        if (b > a && seen_above(a, b - a, g0)) {
            watch_why = "a page of a rewritten range beside it";
            return 1;
        }
    }
    return 0;
}

// Notes the parts of an input whose bytes changed with no CPU write: the GPU wrote them.
void watch_gpu_parts(RsEntry& e, u32 g0, u32 gn, const u64 part[3][2]) {
    static const char* const k_names[3] = {"first page", "inner pages", "last page"};
    if (e.gpu_parts == 7 || e.checks >= LOOKS_MAX) return;
    for (int k = 0; k < 3; k++) {
        u64 a = part[k][0], b = part[k][1];
        if (b <= a || (e.gpu_parts >> k) & 1) continue;
        u64 n = b - a < PAGE ? b - a : PAGE;
        u64 h = snap_hash((const void*)(uintptr_t)a, n);
        u32 g = 0;
        // The first look just stores the hash. Later, a changed hash is laid to the GPU if the
        // tracker saw no CPU write since the previous check (g0) and none since this one (gn),
        // which rules out a write landing during the hashing.
        if (e.checks && h != e.part_hash[k] && a >= GMEM_BASE && b <= GMEM_GUEST_END && !seen_above(a, n, g0) &&
            pages_written(a, n, gn, &g, false) == 0) {
            e.gpu_parts |= (u8)(1u << k);
            if (s_gpu_lines++ < 200)
                snap_log_gpu_written(&e, k_names[k]);
        }
        e.part_hash[k] = h;
    }
    e.checks++;
}

}  // namespace

u64 snap_hash(const void* bytes, u64 n) {
    const u8* p = (const u8*)bytes;
    u64 h = 0x14650FB0739D0383ull;
    for (u64 i = 0; i + 8 <= n; i += 8) {
        u64 w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
    }
    return h;
}

u64 snap_ring_end() { return snap_state.load(std::memory_order_relaxed) == 1 ? snap_base.load() + SNAP_RING : 0; }

bool snap_on() {
    int s = snap_state.load(std::memory_order_relaxed);
    if (s >= 0) return s == 1;
    u64 used = kernel_heap_size();
    // With no heap yet the state stays undecided and a later bind asks again; the refusals below
    // are stored.
    if (used == 0) return false;
    const char* env = getenv("YQVUZURA_OVERLAP_SNAP");
    bool want = env && *env && strtoll(env, nullptr, 10) != 0;
    if (!want || !overlap_on() || gmir_on()) {
        rt_log(LOG_AREA "storage snapshots off: the game maps its memory anywhere in the window\n");
        snap_state.store(0);
        return false;
    }
    u64 base = (used + HEAP_ROUND - 1) & ~(HEAP_ROUND - 1);
    if (base + SNAP_RING > GMEM_WINDOW) {
        rt_log(LOG_AREA "storage snapshots off: the game's heap fills the range\n");
        snap_state.store(0);
        return false;
    }
    plat_commit(GMEM_BASE + base, SNAP_RING);
    rt_log(LOG_AREA "storage buffers the CPU rewrites: copies at %llx (%llu MB ring after the game's heap)\n",
           (unsigned long long)(GMEM_BASE + base), (unsigned long long)(SNAP_RING >> 20));
    snap_base.store(base);
    snap_state.store(1);
    return true;
}

namespace {

u64 half_addr(int h) { return GMEM_BASE + snap_base.load() + (u64)h * SNAP_HALF; }

// The first offset at or after o in half h where n bytes overlap no live copy; ~0 when none.
u64 fit_in_half(int h, u64 o, u64 n) {
    u64 base = half_addr(h);
    o = r256(o);
    // Each overlap moves o past the live copy and restarts the scan, as an entry checked earlier
    // may overlap the new place. A compute copy of 300 bytes at offset 0 blocks r256(600) = 768
    // bytes, pristine included, so the search goes on at 768.
    while (o + n <= SNAP_HALF) {
        bool moved = false;
        for (int i = 0; i < nrs && !moved; i++) {
            const RsEntry& e = rs_tab[i];
            if (!e.copy || e.copy < base || e.copy >= base + SNAP_HALF) continue;
            u64 s = e.copy - base, len = r256(e.pristine ? 2 * e.length : e.length);
            if (s < o + n && o < s + len) {
                o = r256(s + len);
                moved = true;
            }
        }
        if (!moved) return o;
    }
    return ~0ull;
}

}  // namespace

u64 ring_take(u64 n) {
    u64 o = n <= SNAP_HALF ? fit_in_half(snap_half, snap_off, n) : ~0ull;
    if (o != ~0ull) {
        snap_off = o + n;
        return half_addr(snap_half) + o;
    }
    if (n <= SNAP_HALF) {
        int other = snap_half ^ 1;
        u64 need = snap_half_seq[other];
        if (vk_completed_seq() < need) {
            // Waiting is kept for sequences already issued: one still being recorded would not
            // complete during the wait.
            if (renderer_issued_seq() < need) goto full;
            vk_wait_why("storage snapshot ring");
            vk_wait_seq(need);
        }
        // The pending submission may use the half being left, so its next reuse waits for that
        // sequence. Copies that entries still hold in the other half stay, and fit_in_half steps
        // around them.
        snap_half_seq[snap_half] = vk_pending_seq();
        snap_half = other;
        snap_off = 0;
        o = fit_in_half(snap_half, 0, n);
        if (o != ~0ull) {
            snap_off = o + n;
            return half_addr(snap_half) + o;
        }
    }
full:
    snap_log_ring_full(n);
    return 0;
}

u64 rs_copy_make(RsEntry* e, u64 hash) {
    u64 n = r256(e->compute ? 2 * e->length : e->length);
    // e->copy still names the old copy here, so fit_in_half counts it as live and the new place
    // cannot overlap the bytes merged below.
    u64 at = ring_take(n);
    if (!at) return 0;
    copy_guest(at, e->address, e->length);
    // Programs stored into the old copy, not into guest memory, so a plain copy would lose their
    // results. Pristine 5, old 9, guest 5 gives 9; with guest 7 the CPU's write wins and gives 7.
    if (e->compute && e->copy && e->pristine) {
        const u8* old = (const u8*)(uintptr_t)e->copy;
        const u8* pri = (const u8*)(uintptr_t)e->pristine;
        const u8* guest = (const u8*)(uintptr_t)e->address;
        u8* dst = (u8*)(uintptr_t)at;
        u64 kept = 0;
        for (u64 i = 0; i < e->length; i++)
            if (old[i] != pri[i] && guest[i] == pri[i]) {
                dst[i] = old[i];
                kept++;
            }
        static int s_binds = -1;
        if (kept && (s_remade_lines++ < 20 || rt_env_flag(&s_binds, "YQVUZURA_LOG_BINDS")))
            snap_log_remade(e, kept, renderer_exec_frame());
    }
    e->copy = at;
    e->pristine = 0;
    if (e->compute) {
        // Taken from the guest and not from the merged copy, so bytes carried over still differ
        // from pristine and survive the next remake too.
        e->pristine = at + e->length;
        copy_guest(e->pristine, e->address, e->length);
    }
    e->hash = hash;
    stat_add(g_rstat.stat_snap_bytes, e->length);
    stat_add(g_rstat.stat_snap_copies, 1);
    return at;
}

void rs_log(const RsEntry* e, const char* text, bool compute, u64 frame) {
    // The wording matters: text that begins with "new" falls under the small cap even for a range
    // with stores.
    bool small = e->length <= 2039 && (!(e->use & USE_STORES) || !strncmp(text, "new", 3));
    if (small) {
        if (s_small_lines++ >= 200) return;
    } else if (s_all_lines++ >= 100000) {
        return;
    }
    snap_log_range(e, text, compute, frame);
}

// Decided once and kept, even across snap_reset. Unset means on, provided a trial query on the
// last guest page works.
bool watch_on() {
    if (s_watch >= 0) return s_watch == 1;
    const char* env = getenv("YQVUZURA_OVERLAP_WATCH");
    static const char k_line[] = LOG_AREA "storage write watch %s (compute-bound ranges copied once the OS's page write "
                                          "tracking sees a CPU write; no page protection)\n";
    if (env && *env && strtoll(env, nullptr, 10) == 0) {
        rt_log(k_line, "off (YQVUZURA_OVERLAP_WATCH=0)");
        s_watch = 0;
        return false;
    }
    u32 g = 0;
    if (!pt_init() || pages_written(GMEM_GUEST_END - PAGE, PAGE, 0, &g, false) < 0) {
        rt_log(LOG_AREA "storage write watch off: no page write tracking%s (the hash probe instead)\n", "");
        s_watch = 0;
        return false;
    }
    rt_log(k_line, "on");
    s_watch = 1;
    return true;
}

const char* snap_watch_why() { return watch_why; }

// Returns 1 when a CPU write since the last check counts, 0 when none does, -1 when the tracker
// fails. Stores are judged by whole pages, unknown use also by edge pages after some looks, and a
// pure input by each page it touches.
int watch_check(RsEntry* ep) {
    RsEntry& e = *ep;
    u32 g0 = e.watch_gen, gn = 0;
    int r = pages_written(e.address, e.length, g0, &gn, false);
    e.watch_gen = gn;
    if (r < 0) return -1;
    if (e.use & USE_STORES) return watch_stores(e, r, g0, gn);
    watch_why = "a page of a small range";
    if (e.length < SMALL) return r;
    watch_why = "a page of an input";
    // Splits at page boundaries: 0x1100..0x3080 gives 0x1100..0x2000, 0x2000..0x3000 and
    // 0x3000..0x3080. Within one page, as in 0x1100..0x1900, the first part takes it all and the
    // others are empty.
    u64 a = e.address, end = entry_end(e);
    u64 fa = ru(a) < end ? ru(a) : end;
    u64 ia = ru(a), ib = rd(end) > ru(a) ? rd(end) : ru(a);
    u64 la = rd(end) < ru(a) ? end : rd(end);
    if (la < fa) la = fa;
    const u64 part[3][2] = {{a, fa}, {ia, ib}, {la, end}};
    if (e.use != USE_INPUT) {
        watch_gpu_parts(e, g0, gn, part);
        if (r != 1) return 0;
        watch_why = "a page wholly its own";
        if (ib > ia && seen_above(ia, ib - ia, g0)) return 1;
        watch_why = "its first / last page, shared";
        // Edge pages wait for the third look: the first stores hashes and the next two compare
        // them, so GPU writes have had a chance to show.
        if (e.checks > 2) {
            // An edge is ruled out when the GPU wrote it or the part beside it, which is the inner
            // pages or, without any, the opposite edge.
            bool first_ok = fa > a && !(e.gpu_parts & 1) && !(e.gpu_parts & 2) && (ib > ia || !(e.gpu_parts & 4));
            if (first_ok && !small_neighbour_on(e, rd(a)) && seen_above(rd(a), PAGE, g0)) return 1;
            if (end > la) {
                bool gpu = (e.gpu_parts & 2) || (e.gpu_parts & 4) || (ib <= ia && (e.gpu_parts & 1));
                if (gpu) return 0;
                if (!small_neighbour_on(e, rd(end - 1)) && seen_above(rd(end - 1), PAGE, g0)) return 1;
            }
        }
        return 0;
    }
    if (r != 1) return 0;
    for (u64 p = rd(a); p < end; p += PAGE)
        if (!small_neighbour_on(e, p) && seen_above(p, PAGE, g0)) return 1;
    return 0;
}

// ---- Binding ----------------------------------------------------------------------------------------

namespace {

int use_class(int stage, int slot) {
    if (stage != GMEM_STAGE_COMPUTE) return -1;
    return snap_cs_class(slot);
}

u8 use_bits(int cls) { return cls == 1 ? USE_STORES : cls == 0 ? USE_INPUT : USE_UNKNOWN; }

int find_entry(u64 a, u64 len) {
    for (int i = 0; i < nrs; i++)
        if (rs_tab[i].address == a && rs_tab[i].length == len) return i;
    return -1;
}

// The last entry fills the hole, so an index or pointer to it goes stale; its store frame must
// move along.
void remove_entry(int i) {
    nrs--;
    if (i != nrs) {
        rs_tab[i] = rs_tab[nrs];
        rs_store_frame[i] = rs_store_frame[nrs];
    }
}

// Entries unbound for 601 frames or more lose their copies, which frees ring space. Their states
// stay, and copy_or_new makes a copy again when one is needed.
void sweep(u64 f) {
    if (sweep_started && f < last_sweep + SWEEP_FRAMES) return;
    if (!sweep_started) {
        sweep_started = true;
        last_sweep = f;
        return;
    }
    last_sweep = f;
    for (int i = 0; i < nrs; i++)
        if (f >= rs_tab[i].last_frame + SWEEP_FRAMES + 1) rs_tab[i].copy = rs_tab[i].pristine = 0;
}

u64 range_hash(const RsEntry& e) { return snap_hash((const void*)(uintptr_t)e.address, e.length); }

// A copy for this bind: the existing one, else a new one with the hash given.
u64 copy_or_new(RsEntry& e, u64 hash) { return e.copy ? e.copy : rs_copy_make(&e, hash); }

// Compares the guest bytes with the hash kept from the last copy. An unchanged probe goes in
// place, and a change leads to copying. A stale entry that no draw has bound starts over as a
// probe.
u64 compare(RsEntry& e, bool stale, bool compute, u64 f) {
    u64 h = range_hash(e);
    if (stale && !e.draw) {
        e.state = RS_PROBE;
        rs_log(&e, "probe again (level / unused)", compute, f);
        return rs_copy_make(&e, h);
    }
    if (e.state == RS_PROBE) {
        if (h == e.hash) {
            e.state = RS_IN_PLACE;
            e.copy = e.pristine = 0;
            rs_log(&e, "probe -> in place (unchanged)", compute, f);
            return 0;
        }
        e.state = RS_COPY;
        rs_log(&e, "probe -> copy (the CPU rewrote it)", compute, f);
        return rs_copy_make(&e, h);
    }
    if (e.state == RS_IN_PLACE) {
        if (h == e.hash) return 0;
        e.state = RS_COPY;
        rs_log(&e, "in place -> copy (changed later)", compute, f);
        return rs_copy_make(&e, h);
    }
    if (h != e.hash) return rs_copy_make(&e, h);
    return copy_or_new(e, h);
}

u64 bind_new(u64 a, u64 len, int stage, int cls, u64 f) {
    bool compute = stage == GMEM_STAGE_COMPUTE;
    int i = nrs;
    if (nrs == RS_MAX) {
        i = 0;
        for (int k = 1; k < nrs; k++)
            if (rs_tab[k].last_frame < rs_tab[i].last_frame) i = k;
        rs_log(&rs_tab[i], "evicted (table full, bound longest ago)", rs_tab[i].compute, f);
    } else {
        nrs++;
    }
    RsEntry& e = rs_tab[i];
    e = RsEntry{};
    e.address = a;
    e.length = len;
    e.level = rs_level_gen;
    e.last_frame = f;
    e.compute = compute;
    rs_store_frame[i] = 0;
    if (compute) {
        e.use = use_bits(cls);
        if (watch_on()) {
            e.state = RS_IN_PLACE;
            // The answer is not used: this call sets the generation, and for unknown use the first
            // hashes, that later checks compare with.
            watch_check(&e);
            rs_log(&e, "new: in place, CPU writes tracked", true, f);
            return 0;
        }
        e.state = RS_PROBE;
    } else {
        e.state = RS_COPY;
        e.draw = 1;
    }
    u64 c = rs_copy_make(&e, range_hash(e));
    if (c) {
        rs_log(&e, compute ? "new: probe" : "new: copy (a draw's storage read)", compute, f);
        return c;
    }
    rs_log(&e, "no copy now (the ring's other half is still in flight): in place this once", compute, f);
    // rs_copy_make failed before it stored a hash, so a kept entry would be compared with one
    // never set. The next bind starts afresh.
    remove_entry(i);
    return 0;
}

u64 bind_compute_again(RsEntry& e, int i, bool stale, u64 f) {
    if (e.state == RS_IN_PLACE && watch_on()) {
        u32 g0 = e.watch_gen;
        if (watch_check(&e) != 1) return 0;
        u64 sf = rs_store_frame[i];
        // One write is not enough. For a pure input, writes seen at frames 100 and 108 lead to a
        // copy at 108, while 100 and 109 just start a new run.
        if (sf == 0 || f >= sf + RECENT_FRAMES) {
            rs_store_frame[i] = f;
            e.watch_start = f;
            return 0;
        }
        // Stores or unknown use need a longer run: one begun at frame 100 stays in place through
        // 129 and can turn to copying from 130 on.
        if (e.use != USE_INPUT && f <= e.watch_start + STORE_RUN_FRAMES) {
            rs_store_frame[i] = f;
            return 0;
        }
        u64 own_lo = ru(e.address), own_hi = rd(entry_end(e));
        e.cpu_own = own_hi > own_lo && pages_seen_written(own_lo, own_hi - own_lo, g0) == 1;
        const char* use = e.use & USE_STORES ? "a program stores into it"
                          : e.use == USE_INPUT ? "an input"
                                               : "use not known yet";
        char text[256];
        snprintf(text, sizeof text, "-> copy (CPU writes keep coming on its own pages: %s; %s)", watch_why, use);
        e.state = RS_COPY;
        rs_log(&e, text, true, f);
        return rs_copy_make(&e, range_hash(e));
    }
    // Without the tracker, an in-place entry is not hashed again until a level change or 601
    // frames without a bind make it stale.
    if (e.state == RS_IN_PLACE && !stale) return 0;
    return compare(e, stale, true, f);
}

u64 bind_range(u64 a, u64 len, int stage, int slot, u64 f) {
    bool compute = stage == GMEM_STAGE_COMPUTE;
    int cls = use_class(stage, slot);
    if (len > SNAP_MAX_RANGE) {
        RT_LOG_CAPPED(4, LOG_AREA "storage range %llx+%llu too large for a snapshot: read in place\n",
                      (unsigned long long)a, (unsigned long long)len);
        return 0;
    }
    // Heap and ring would now overlap, so no more copies may go there; snap_apply rechecks the
    // state and skips its remaining slots.
    if (kernel_heap_size() > snap_base.load()) {
        rt_log(LOG_AREA "storage snapshots off: the game's heap grew into the ring\n");
        snap_state.store(0);
        return 0;
    }
    u32 flags = nvn_pool_flags_at(a);
    if (flags & (POOL_FLAG_GPU_ONLY | POOL_FLAG_UNLISTED)) return 0;
    level_check();
    sweep(f);
    // These get a new copy on each bind and no entry, so fit_in_half does not know them: snap_off
    // moving past them and the half's sequence keep them from being overwritten.
    if (!compute && (flags & POOL_FLAGS_ONE_SHOT) == POOL_FLAGS_ONE_SHOT && len <= ONE_SHOT_MAX) {
        u64 at = ring_take(r256(len));
        if (!at) return 0;
        copy_guest(at, a, len);
        stat_add(g_rstat.stat_snap_bytes, len);
        stat_add(g_rstat.stat_snap_copies, 1);
        return at;
    }
    int i = find_entry(a, len);
    if (i < 0) return bind_new(a, len, stage, cls, f);
    RsEntry& e = rs_tab[i];
    // Later binds in a frame share its copy without a comparison, so a draw reads what a compute
    // program stored there.
    if (e.last_frame == f) {
        if (compute) {
            e.compute = 1;
            e.use |= use_bits(cls);
            if (e.state == RS_IN_PLACE) return 0;
            return copy_or_new(e, e.hash);
        }
        e.draw = 1;
        if (e.state == RS_COPY) return copy_or_new(e, range_hash(e));
        e.state = RS_COPY;
        rs_log(&e, "-> copy (a draw's storage read)", false, f);
        return rs_copy_make(&e, range_hash(e));
    }
    bool level_changed = e.level != rs_level_gen;
    bool stale = false;
    // After a gap or a level change the range may serve another purpose, so what was learned about
    // its use is dropped.
    if (e.state == RS_IN_PLACE && (level_changed || f >= e.last_frame + RECENT_FRAMES)) {
        e.gpu_parts = 0;
        e.use = 0;
        e.checks = 0;
    }
    if (!watch_on()) stale = level_changed || f >= e.last_frame + SWEEP_FRAMES + 1;
    e.level = rs_level_gen;
    e.last_frame = f;
    if (!compute) {
        e.draw = 1;
        if (e.state == RS_COPY) return compare(e, stale, false, f);
        e.state = RS_COPY;
        rs_log(&e, "-> copy (a draw's storage read)", false, f);
        return rs_copy_make(&e, range_hash(e));
    }
    e.compute = 1;
    e.use |= use_bits(cls);
    return bind_compute_again(e, i, stale, f);
}

}  // namespace

void snap_apply(int stage, u32 mask, const SbufRange* bound) {
    if (stage < 0 || stage >= GMEM_STAGES) return;
    for (int k = 0; k < GMEM_SBUF_SLOTS; k++)
        if ((mask >> k) & 1 && bound[k].address)
            bind_note(stage == GMEM_STAGE_COMPUTE ? 3 : 2, bound[k].address, bound[k].size);
    if (!snap_on()) {
        sb_eff_on[stage] = false;
        return;
    }
    sb_eff_on[stage] = true;
    memcpy(sb_eff[stage], bound, sizeof sb_eff[stage]);
    u64 f = renderer_exec_frame();
    for (int k = 0; k < GMEM_SBUF_SLOTS; k++) {
        if (!((mask >> k) & 1) || !bound[k].address) continue;
        u64 a = bound[k].address, len = bound[k].size;
        // Subtracting before comparing keeps a huge len from wrapping the sum.
        bool in_ring_reach = a >= GMEM_BASE && len && a - GMEM_BASE < GMEM_WINDOW &&
                             len <= GMEM_WINDOW - (a - GMEM_BASE) && a - GMEM_BASE + len <= snap_base.load();
        if (!in_ring_reach || snap_state.load() != 1) continue;
        u64 c = bind_range(a, len, stage, k, f);
        if (c) sb_eff[stage][k].address = c;
    }
}

const SbufRange* snap_effective(int stage, const SbufRange* bound) {
    return stage >= 0 && stage < GMEM_STAGES && sb_eff_on[stage] ? sb_eff[stage] : bound;
}

int snap_entries() { return nrs; }
const RsEntry* snap_entry(u64 address, u64 length) {
    int i = find_entry(address, length);
    return i < 0 ? nullptr : &rs_tab[i];
}

// Zeroed sequences mean ring_take will not wait for earlier submissions, so those must be done
// with the ring before this call.
void snap_reset() {
    snap_state.store(-1);
    snap_base.store(0);
    snap_half = 0;
    snap_off = 0;
    snap_half_seq[0] = snap_half_seq[1] = 0;
    nrs = 0;
    for (bool& on : sb_eff_on) on = false;
}
