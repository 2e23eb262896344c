// Page write generations over the window: every answer of the OS's write tracking (which forgets
// what it answered) becomes a stamp per 4 KiB page, so any number of consumers can ask "written
// since my last look?" by comparing stamps.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "gpu/submit/submit.h"
#include "gpu/gmem/vcache.h"
#include "plat/plat.h"

#define LOG_AREA "[vk] "

namespace {

constexpr u64 PAGE = VC_PAGE;
constexpr u64 PAGES = GMEM_WINDOW / PAGE;
constexpr int QUERY_ROOM = 4096;
constexpr int GW_INV_MAX = 8192;
constexpr u64 BLOCK = VC_BLOCK;
constexpr u64 BLOCK_PAGES = BLOCK / PAGE;

struct GwInv {
    u64 start, end, seq;
};

std::atomic<int> pt_state{-1};
std::once_flag pt_once;
u8* vc_page_gpu;
u8 gpu_block[GMEM_WINDOW / BLOCK];  // a page of the block is marked in vc_page_gpu
u64 s_addrs[QUERY_ROOM];
PtQuery s_query = plat_written_pages;

std::mutex gw_inv_lock;
GwInv gw_inv[GW_INV_MAX];
int ngw_inv;

bool range_ok(u64 a, u64 len) { return len && a >= GMEM_BASE && len <= GMEM_GUEST_END - a; }

}  // namespace

void pt_set_query(PtQuery q) { s_query = q ? q : plat_written_pages; }

bool pt_init() {
    std::call_once(pt_once, [] {
        u64 page = 0;
        u64 last = GMEM_GUEST_END - PAGE;
        i64 r = s_query(last, PAGE, s_addrs, 1, &page);
        if (r < 0 || page != PAGE) {
            rt_log(LOG_AREA "no page write tracking (%d, page %llu)\n", (int)r, (unsigned long long)page);
            pt_state.store(0);
            return;
        }
        vc_page_gpu = (u8*)calloc(PAGES, 1);
        if (!vc_page_gpu) {
            pt_state.store(0);
            return;
        }
        vc_stamp(0, PAGE, vc_next_gen());
        pt_state.store(1);
    });
    return pt_state.load() == 1;
}

namespace {

// 1 when a page of [lo, hi) (window offsets, page-aligned) has a stamp above since, -1 with the GPU
// check when one may be written by the GPU, else 0. Quiet blocks are skipped whole.
int stamps_above(u64 lo, u64 hi, u32 since, bool gpu_check) {
    int answer = 0;
    for (u64 p = lo; p < hi;) {
        u64 block_end = (p / BLOCK + 1) * BLOCK;
        u64 stop = block_end < hi ? block_end : hi;
        bool gpu = gpu_check && __atomic_load_n(&gpu_block[p / BLOCK], __ATOMIC_RELAXED);
        if (!gpu && (answer || vc_block_gen(p) <= since)) {
            p = stop;
            continue;
        }
        for (; p < stop; p += PAGE) {
            if (gpu && __atomic_load_n(&vc_page_gpu[p / PAGE], __ATOMIC_RELAXED)) return -1;
            if (vc_page_gen(p) > since) answer = 1;
        }
    }
    return answer;
}

}  // namespace

namespace {

int seen_above(u64 a, u64 len, u32 since, bool gpu_check) {
    if (!range_ok(a, len) || !pt_init()) return -1;
    return stamps_above((a - GMEM_BASE) & ~(PAGE - 1), ((a + len - GMEM_BASE) + PAGE - 1) & ~(PAGE - 1), since,
                        gpu_check);
}

}  // namespace

int pages_seen_written(u64 a, u64 len, u32 since) { return seen_above(a, len, since, false); }

int vk_pages_seen_changed(u64 a, u64 len, u32 since) { return seen_above(a, len, since, true); }

int pages_written(u64 a, u64 len, u32 since, u32* out, bool gpu_check) {
    if (!range_ok(a, len) || !pt_init()) return -1;
    u64 lo = a & ~(PAGE - 1), hi = (a + len + PAGE - 1) & ~(PAGE - 1);
    u64 psize = PAGE;
    i64 n = s_query(lo, hi - lo, s_addrs, QUERY_ROOM, &psize);
    if (n < 0) return -1;
    u32 g = vc_next_gen();
    if (n >= QUERY_ROOM) {
        vc_stamp(lo - GMEM_BASE, hi - GMEM_BASE, g);
    } else {
        for (i64 i = 0; i < n; i++)
            if (s_addrs[i] >= lo && s_addrs[i] < hi) vc_stamp(s_addrs[i] - GMEM_BASE, s_addrs[i] - GMEM_BASE + PAGE, g);
    }
    if (out) *out = g;
    return stamps_above(lo - GMEM_BASE, hi - GMEM_BASE, since, gpu_check);
}

int vk_pages_changed(u64 a, u64 len, u32 since, u32* out) { return pages_written(a, len, since, out, true); }

void vc_mark_sbufs(const SbufRange* sbufs) {
    bool tracking = pt_init();
    for (int k = 0; k < GMEM_SBUF_SLOTS; k++) {
        const SbufRange& r = sbufs[k];
        if (r.address < GMEM_BASE || r.address >= GMEM_GUEST_END || r.size == 0) continue;
        u64 end = r.size > GMEM_GUEST_END - r.address ? GMEM_GUEST_END : r.address + r.size;
        if (tracking) {
            bool fresh = false;
            for (u64 p = (r.address - GMEM_BASE) / PAGE; p < (end - GMEM_BASE + PAGE - 1) / PAGE; p++) {
                if (__atomic_load_n(&vc_page_gpu[p], __ATOMIC_RELAXED)) continue;
                __atomic_store_n(&vc_page_gpu[p], (u8)1, __ATOMIC_RELAXED);
                __atomic_store_n(&gpu_block[p / BLOCK_PAGES], (u8)1, __ATOMIC_RELAXED);
                fresh = true;
            }
            // Only new marks: a buffer a shader stores into at every draw would otherwise make
            // each vertex cache entry look at its pages again at every use.
            if (fresh) vc_epoch++;
        }
        if (gmem_heap_cc() == 1) {
            std::lock_guard<std::mutex> g(gw_inv_lock);
            if (ngw_inv < GW_INV_MAX) gw_inv[ngw_inv++] = GwInv{r.address, end, vk_pending_seq()};
        }
    }
}

bool pt_gpu_marked(u64 lo, u64 hi) {
    if (!vc_page_gpu) return false;
    if (hi > GMEM_WINDOW) hi = GMEM_WINDOW;
    for (u64 p = lo & ~(PAGE - 1); p < hi;) {
        u64 block_end = (p / BLOCK + 1) * BLOCK;
        if (!__atomic_load_n(&gpu_block[p / BLOCK], __ATOMIC_RELAXED)) {
            p = block_end;
            continue;
        }
        for (; p < hi && p < block_end; p += PAGE)
            if (__atomic_load_n(&vc_page_gpu[p / PAGE], __ATOMIC_RELAXED)) return true;
    }
    return false;
}

void gw_inv_drop_done(u64 done) {
    if (gmem_heap_cc() != 1) return;
    std::lock_guard<std::mutex> g(gw_inv_lock);
    int j = 0;
    for (int i = 0; i < ngw_inv; i++)
        if (gw_inv[i].seq > done) gw_inv[j++] = gw_inv[i];
    ngw_inv = j;
}

int gw_inv_count() {
    std::lock_guard<std::mutex> g(gw_inv_lock);
    return ngw_inv;
}

// The reset forgets which pages the GPU may write.
void pt_reset_gpu_marks() {
    if (vc_page_gpu) memset(vc_page_gpu, 0, PAGES);
    memset(gpu_block, 0, sizeof gpu_block);
}
