// CPU-written guest pages copied into their GPU copies before each submission.
#include <algorithm>
#include <cstdlib>

#include "core/fatal.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

namespace {

// Brings buffer copies of guest memory up to date while copying only pages that changed. Records
// queued with vc_pend wait in s_pending until vc_flush hands them to vc_plan, which asks the
// platform which pages were written, stamps those pages with a new generation, and compares each
// page's stamp with the generation its record was last copied at. Pages with a newer stamp are
// merged into regions and emitted as buffer copies. Generation 0 means never stamped on a page and
// never copied on a record.
constexpr u64 VC_PAGES = VC_WINDOW_SIZE / VC_PAGE;

u32 s_gen;
VcRecord* s_pending[VC_MAX_PENDING];
int s_npending;
u64 s_addrs[VC_QUERY_ROOM];
// The newest stamp of each block of pages, so a question about a large range skips quiet blocks.
u32 s_block_gen[VC_WINDOW_SIZE / VC_BLOCK];

// One generation per page of the window; untouched parts of the table cost no memory.
u32* page_table() {
    static u32* table = [] {
        u32* t = (u32*)calloc(VC_PAGES, sizeof(u32));
        if (!t) {
            rt_fatal_msg("out of memory for the guest page table\n");
            rt_fatal_trace();
        }
        return t;
    }();
    return table;
}

// Stamps the pages one run's query reported; the whole run when it knows nothing useful.
void stamp_run(u64 start, u64 end, VcQuery query, u32 g, VcPlanStats* st) {
    // A negative count is a failed query and a full s_addrs may be a cut-off list, so both stamp
    // the whole run: copying too much is harmless, missing a written page is not.
    u64 t0 = plat_now_ns();
    u64 psize = VC_PAGE;
    i64 n = query(VC_WINDOW_BASE + start, end - start, s_addrs, VC_QUERY_ROOM, &psize);
    st->queries++;
    if (n > 0) st->pages += (u64)n;
    if (n < 0 || n >= VC_QUERY_ROOM) {
        vc_stamp(start, end, g);
    } else {
        // The table is no finer than VC_PAGE, so a smaller reported size is raised. A larger one
        // stamps several entries per address, clipped to the run.
        if (psize < VC_PAGE) psize = VC_PAGE;
        for (i64 i = 0; i < n; i++) {
            // An address below the window would wrap round in the unsigned subtraction.
            if (s_addrs[i] < VC_WINDOW_BASE) continue;
            u64 off = s_addrs[i] - VC_WINDOW_BASE;
            u64 hi = off + psize;
            vc_stamp(off > start ? off : start, hi < end ? hi : end, g);
        }
    }
    st->scan_ns += plat_now_ns() - t0;
}

// Fills out with the stale pieces of one record and returns their count, at most VC_MAX_REGIONS.
// For a record at generation 5 whose pages carry 5, 6, 6, 4, 7, the result is two regions: pages
// 1-2 and page 4.
int record_regions(const VcRecord* r, const u32* gen, VcRegion* out) {
    int n = 0;
    // A record reaching past the window has no pages there to copy.
    u64 end = r->end < VC_WINDOW_SIZE ? r->end : VC_WINDOW_SIZE;
    for (u64 p = r->start; p < end; p += VC_PAGE) {
        if (r->gen != 0 && r->gen >= __atomic_load_n(&gen[p / VC_PAGE], __ATOMIC_RELAXED)) continue;
        if (n && out[n - 1].src + out[n - 1].size == p) {
            out[n - 1].size += VC_PAGE;
            continue;
        }
        if (n == VC_MAX_REGIONS) {
            // Out of room: everything gathered so far is replaced by one region covering the whole
            // record.
            out[0] = {r->start, 0, end - r->start};
            return 1;
        }
        out[n++] = {p, p - r->start, VC_PAGE};
    }
    return n;
}

struct FlushCtx {
    VkCommandBuffer cb;
    u64 bytes;
};

void flush_emit(VcRecord* rec, const VcRegion* regions, int count, void* ctx) {
    // Vulkan does not allow a buffer copy with zero regions.
    if (count == 0) return;
    FlushCtx* f = (FlushCtx*)ctx;
    VkBufferCopy copies[VC_MAX_REGIONS];
    for (int i = 0; i < count; i++) {
        copies[i] = VkBufferCopy{regions[i].src, regions[i].dst, regions[i].size};
        f->bytes += regions[i].size;
    }
    gmem_copy(f->cb, rec->buffer, copies, count, false);
}

}  // namespace

u32 vc_next_gen() { return __atomic_add_fetch(&s_gen, 1, __ATOMIC_RELAXED); }

void vc_stamp(u64 start, u64 end, u32 g) {
    u32* t = page_table();
    if (end > VC_WINDOW_SIZE) end = VC_WINDOW_SIZE;
    // The overlap probe may stamp from a waiting game thread while the recording thread reads.
    for (u64 p = start / VC_PAGE; p * VC_PAGE < end; p++) __atomic_store_n(&t[p], g, __ATOMIC_RELAXED);
    for (u64 b = start / VC_BLOCK; b * VC_BLOCK < end; b++) {
        // Raises the block's stamp to g but never lowers it. A failed exchange reloads old, so the
        // loop ends once another thread has stored g or something newer.
        u32 old = __atomic_load_n(&s_block_gen[b], __ATOMIC_RELAXED);
        while (old < g && !__atomic_compare_exchange_n(&s_block_gen[b], &old, g, true, __ATOMIC_RELAXED,
                                                       __ATOMIC_RELAXED)) {
        }
    }
}

u32 vc_block_gen(u64 off) {
    return off < VC_WINDOW_SIZE ? __atomic_load_n(&s_block_gen[off / VC_BLOCK], __ATOMIC_RELAXED) : 0;
}

u32 vc_page_gen(u64 off) {
    return off < VC_WINDOW_SIZE ? __atomic_load_n(&page_table()[off / VC_PAGE], __ATOMIC_RELAXED) : 0;
}

// Returns false and queues nothing when the list is full. The record must stay alive until the
// flush or vc_pend_clear, since only its pointer is kept.
bool vc_pend(VcRecord* rec) {
    if (s_npending == VC_MAX_PENDING) return false;
    s_pending[s_npending++] = rec;
    return true;
}

void vc_pend_clear() { s_npending = 0; }

void vc_plan(VcRecord** recs, int n, VcQuery query, VcEmit emit, void* ctx, VcPlanStats* st) {
    // Sorting by start lets one pass join neighbours into runs. It reorders the caller's array in
    // place.
    std::sort(recs, recs + n, [](const VcRecord* a, const VcRecord* b) { return a->start < b->start; });
    u32 g = vc_next_gen();
    for (int i = 0; i < n;) {
        u64 start = recs[i]->start, end = recs[i]->end;
        int j = i + 1;
        // The maximum matters when one record contains another: after 0-10, a record at 2-4 must
        // not shorten the run to 4.
        for (; j < n && recs[j]->start <= end + VC_RUN_GAP; j++) end = std::max(end, recs[j]->end);
        stamp_run(start, end, query, g, st);
        i = j;
    }
    const u32* gen = page_table();
    VcRegion regions[VC_MAX_REGIONS];
    for (int i = 0; i < n; i++) {
        // Regions are computed only after every run is stamped. The record then takes g, so pages
        // stamped g count as copied, while a stamp made meanwhile with a later generation still
        // triggers a copy next time.
        emit(recs[i], regions, record_regions(recs[i], gen, regions), ctx);
        recs[i]->gen = g;
    }
}

void vc_flush() {
    if (s_npending == 0) return;
    FlushCtx f{vk_upload_cmd(), 0};
    VcPlanStats st{};
    vc_plan(s_pending, s_npending, plat_written_pages, flush_emit, &f, &st);
    s_npending = 0;
    stat_add(g_rstat.prof_vc_queries, st.queries);
    stat_add(g_rstat.prof_vc_scan_pages, st.pages);
    stat_add(g_rstat.prof_vc_scan_ns, st.scan_ns);
    stat_add(g_rstat.prof_vc_copied, f.bytes);
}
