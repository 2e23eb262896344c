// Guest memory: the reservation of the guest range, protection, reset, the written-page query and
// the SIGSEGV/SIGBUS handler that the range needs.
//
// The range is one private anonymous mapping made with MAP_NORESERVE, so the kernel commits a
// page when it is first touched and the reservation costs nothing until then. Written pages are
// tracked by one of three mechanisms, chosen once at reservation time:
//   - userfaultfd in asynchronous write-protect mode, read and re-armed with the PAGEMAP_SCAN
//     ioctl (kernel 6.7 and later): exact 4 KiB pages, no signal per write;
//   - an mprotect tracker: clean 64 KiB granules are read-only, the first write to one faults, the
//     handler marks it written and makes it writable; a query reports every page of the written
//     granules and makes them read-only again;
//   - none: every query answers -1 and callers assume everything may have been written.
// YQVUZURA_PLAT_WRITE_WATCH ("uffd", "mprotect" or "0") forces one of them.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "plat/log.h"
#include "plat/plat.h"

// Debian 12's kernel headers predate the asynchronous write-protect mode and PAGEMAP_SCAN (Linux
// 6.7); the values are part of the kernel's stable interface.
#ifndef UFFD_FEATURE_WP_UNPOPULATED
#define UFFD_FEATURE_WP_UNPOPULATED (1ull << 13)
#endif
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_ASYNC (1ull << 15)
#endif
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif

namespace {

struct PmScanArg {
    u64 size, flags, start, end, walk_end, vec, vec_len, max_pages;
    u64 category_inverted, category_mask, category_anyof_mask, return_mask;
};
struct PmPageRegion {
    u64 start, end, categories;
};
constexpr unsigned long PM_PAGEMAP_SCAN = _IOWR('f', 16, PmScanArg);
constexpr u64 PM_SCAN_WP_MATCHING = 1u << 0;
constexpr u64 PM_SCAN_CHECK_WPASYNC = 1u << 1;
constexpr u64 PM_PAGE_IS_WRITTEN = 1u << 1;

constexpr u64 PAGE = 4096;
constexpr u64 GRANULE = 0x10000;  // the mprotect tracker's unit: fewer faults and mappings
constexpr u64 PAGES_PER_GRANULE = GRANULE / PAGE;

enum WatchKind { WATCH_NONE = 0, WATCH_UFFD = 1, WATCH_MPROTECT = 2 };

// Set before the fault handler is installed and never changed afterwards (except that the
// tracker can switch itself off), so the handler reads them without locks.
u64 g_lo, g_hi;
std::atomic<bool> g_write_watch{false};
std::atomic<int> g_watch_kind{WATCH_NONE};
int g_uffd = -1;
int g_pagemap = -1;

std::atomic<PlatFaultWatch> g_hook_watch{nullptr};
std::atomic<PlatCrashHandler> g_hook_crash{nullptr};

// mprotect tracker state. A granule is clean (read-only, unwritten since the last query), written
// (read-write) or held (some of its pages were given another protection through plat_protect; the
// tracker leaves it alone and reports its pages on every query, since it cannot see writes there,
// until every such page is read-write again). Pages of written granules that lie outside a query's
// range keep a pending bit until a query covers them.
enum : u8 { GR_CLEAN = 0, GR_WRITTEN = 1, GR_HELD = 2 };
u8* g_gran;         // one state per granule
u64* g_pending;     // one bit per 4 KiB page
u64* g_held;        // one bit per 4 KiB page: protection set through plat_protect, not read-write
u64 g_gran_count;
std::atomic_flag g_track_lock = ATOMIC_FLAG_INIT;

// The holder never touches guest memory while it holds the lock, so the fault handler can take
// it without deadlocking against its own thread.
void track_lock() {
    while (g_track_lock.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
}
void track_unlock() { g_track_lock.clear(std::memory_order_release); }

u64 gran_base(u64 gi) { return g_lo + gi * GRANULE; }
u64 gran_end(u64 gi) {
    u64 e = gran_base(gi) + GRANULE;
    return e < g_hi ? e : g_hi;
}

void pending_set(u64 page_addr) {
    u64 i = (page_addr - g_lo) / PAGE;
    g_pending[i / 64] |= 1ull << (i % 64);
}

int prot_of(int mode) { return mode == 0 ? PROT_NONE : mode == 1 ? PROT_READ : PROT_READ | PROT_WRITE; }

void write_str(const char* s) {
    ssize_t r = write(2, s, strlen(s));
    (void)r;
}

// Called from the fault handler when the tracker could not make a granule writable (the kernel's
// limit on mappings): tracking stops for the rest of the process, queries answer -1, and the whole
// range becomes writable so the game goes on.
void tracker_give_up() {
    g_write_watch.store(false, std::memory_order_relaxed);
    g_watch_kind.store(WATCH_NONE, std::memory_order_relaxed);
    mprotect((void*)g_lo, g_hi - g_lo, PROT_READ | PROT_WRITE);
    write_str("[plat] write watch off: a written granule could not be made writable\n");
}

// A write to a clean granule: make it writable and note it. True when the fault was the tracker's.
bool tracker_claim(u64 a) {
    u64 gi = (a - g_lo) / GRANULE;
    bool claimed = false;
    track_lock();
    if (g_watch_kind.load(std::memory_order_relaxed) != WATCH_MPROTECT) {
        claimed = true;  // the tracker gave up meanwhile and made everything writable
    } else if (g_gran[gi] == GR_CLEAN) {
        if (mprotect((void*)gran_base(gi), gran_end(gi) - gran_base(gi), PROT_READ | PROT_WRITE) == 0) {
            g_gran[gi] = GR_WRITTEN;
        } else {
            tracker_give_up();
        }
        claimed = true;
    } else if (g_gran[gi] == GR_WRITTEN) {
        claimed = true;  // another thread made it writable between the fault and the lock
    }
    track_unlock();
    return claimed;
}

void fault_handler(int sig, siginfo_t* info, void* uctx) {
    int saved_errno = errno;
    u64 a = (u64)(uintptr_t)info->si_addr;
    const greg_t* regs = ((ucontext_t*)uctx)->uc_mcontext.gregs;
    u64 pc = (u64)regs[REG_RIP];
    bool from_kernel = info->si_code > 0;
    // Page-fault error code bit 4: the fault was an instruction fetch, never a data write.
    bool fetch = (regs[REG_ERR] & 16) != 0;

    if (sig == SIGSEGV && from_kernel && info->si_code == SEGV_ACCERR && !fetch && a >= g_lo && a < g_hi &&
        g_watch_kind.load(std::memory_order_relaxed) == WATCH_MPROTECT && tracker_claim(a)) {
        errno = saved_errno;
        return;
    }
    if (sig == SIGSEGV && from_kernel) {
        PlatFaultWatch watch = g_hook_watch.load(std::memory_order_acquire);
        if (watch && watch(a, pc)) {
            errno = saved_errno;
            return;
        }
    }
    PlatCrashHandler crash = g_hook_crash.load(std::memory_order_acquire);
    if (crash) crash(sig, info, uctx);
    // Nobody took it: the default action runs when the faulting instruction does again (or, for a
    // signal sent by another process, when this handler returns), so a core dump happens as usual.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (!from_kernel) raise(sig);
    errno = saved_errno;
}

void install_fault_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

// ---- Reservation ------------------------------------------------------------------------------

// Why [lo, hi) could not be reserved: the first mapping of /proc/self/maps inside the range.
void taken_reason(u64 lo, u64 hi, int err, char* why, size_t size) {
    snprintf(why, size, "mmap error %d, nothing found in the range", err);
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // maps is generated in pieces; read it whole so lines are not split.
    size_t cap = 1 << 16, len = 0;
    char* text = (char*)malloc(cap);
    while (text) {
        if (len + 4096 > cap) {
            char* grown = (char*)realloc(text, cap * 2);
            if (!grown) break;
            text = grown;
            cap *= 2;
        }
        ssize_t r = read(fd, text + len, cap - len - 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
    }
    close(fd);
    if (!text) return;
    text[len] = 0;

    // Lines become strings of their own, so the second look below can walk them again.
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\n') text[i] = 0;
    auto parse = [](const char* line, unsigned long long* b, unsigned long long* e, char* perms) -> const char* {
        int at = 0;
        if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", b, e, perms, &at) < 3) return nullptr;
        return at > 0 ? line + at : line + strlen(line);
    };
    for (char* line = text; line < text + len; line += strlen(line) + 1) {
        unsigned long long b = 0, e = 0;
        char perms[8] = "";
        const char* name = parse(line, &b, &e, perms);
        if (!name || b >= hi || e <= lo) continue;
        bool file = name[0] == '/';
        // A file some mapping of which is executable is a loaded program or library.
        bool module = false;
        for (char* l = text; file && !module && l < text + len; l += strlen(l) + 1) {
            unsigned long long b2, e2;
            char p2[8] = "";
            const char* n2 = parse(l, &b2, &e2, p2);
            module = n2 && p2[2] == 'x' && strcmp(n2, name) == 0;
        }
        const char* state = strncmp(perms, "---", 3) == 0 && !file ? "reserved" : "committed";
        const char* kind = module ? "module" : file ? "mapped file" : "private memory";
        snprintf(why, size, "%s %s at %llx-%llx%s%s", state, kind, b, e, module ? " " : "",
                 module ? strrchr(name, '/') + 1 : "");
        break;
    }
    free(text);
}

// Asynchronous write protection over the reservation; false when the kernel lacks it.
bool uffd_setup(u64 lo, u64 hi) {
    auto open_uffd = [] {
        int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
        // Unprivileged processes may only handle faults that user mode causes.
        if (fd < 0 && (errno == EPERM || errno == EACCES))
            fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
        return fd;
    };
    // The handshake fixes a descriptor's features, so the supported set is asked on a throw-away one.
    int probe = open_uffd();
    if (probe < 0) return false;
    struct uffdio_api api;
    memset(&api, 0, sizeof api);
    api.api = UFFD_API;
    bool ok = ioctl(probe, UFFDIO_API, &api) == 0;
    close(probe);
    if (!ok || !(api.features & UFFD_FEATURE_WP_ASYNC)) return false;
    u64 want = UFFD_FEATURE_WP_ASYNC | (api.features & UFFD_FEATURE_WP_UNPOPULATED);

    int fd = open_uffd();
    if (fd < 0) return false;
    memset(&api, 0, sizeof api);
    api.api = UFFD_API;
    api.features = want;
    struct uffdio_register reg;
    memset(&reg, 0, sizeof reg);
    reg.range.start = lo;
    reg.range.len = hi - lo;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    int pm = -1;
    if (ioctl(fd, UFFDIO_API, &api) == 0 && ioctl(fd, UFFDIO_REGISTER, &reg) == 0)
        pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm >= 0) {
        // The scan ioctl itself may be missing even where the feature bit exists.
        PmScanArg s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        s.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
        s.start = lo;
        s.end = lo + PAGE;
        s.category_mask = PM_PAGE_IS_WRITTEN;
        s.return_mask = PM_PAGE_IS_WRITTEN;
        if (ioctl(pm, PM_PAGEMAP_SCAN, &s) < 0) {
            close(pm);
            pm = -1;
        }
    }
    if (pm < 0) {
        // Closing the descriptor also drops the registration.
        close(fd);
        return false;
    }
    g_uffd = fd;
    g_pagemap = pm;
    // Memory filled before its first query keeps its huge pages: a query then steps over a clean
    // 2 MiB page in one entry instead of 512. A write splits the page into small ones.
    madvise((void*)lo, hi - lo, MADV_HUGEPAGE);
    return true;
}

bool tracker_setup(u64 lo, u64 hi) {
    u64 grans = (hi - lo + GRANULE - 1) / GRANULE;
    u64 words = ((hi - lo) / PAGE + 63) / 64;
    void* gr = mmap(nullptr, grans, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* pd = mmap(nullptr, words * 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (gr == MAP_FAILED || pd == MAP_FAILED || mprotect((void*)lo, hi - lo, PROT_READ) != 0) {
        if (gr != MAP_FAILED) munmap(gr, grans);
        if (pd != MAP_FAILED) munmap(pd, words * 16);
        return false;
    }
    g_gran = (u8*)gr;
    g_pending = (u64*)pd;
    g_held = (u64*)pd + words;
    g_gran_count = grans;
    return true;
}

// ---- Protection under the tracker -------------------------------------------------------------

// Changes the protection of the page-aligned [a0, a1) inside the range while the tracker runs.
// Clean granules the change only partly covers become wholly writable first, so no read-only rest
// is left that the tracker would not claim. Read-write makes the granules written (reported and
// re-armed by the next query) once none of their pages is held any more; any other protection
// hands them over to the caller.
int tracker_protect(u64 a0, u64 a1, int prot) {
    u64 g0 = (a0 - g_lo) / GRANULE, g1 = (a1 - 1 - g_lo) / GRANULE;
    int rc = 0;
    track_lock();
    for (u64 gi = g0; gi <= g1; gi++) {
        if (g_gran[gi] != GR_CLEAN) continue;
        u64 run = gi;
        while (run + 1 <= g1 && g_gran[run + 1] == GR_CLEAN) run++;
        if (mprotect((void*)gran_base(gi), gran_end(run) - gran_base(gi), PROT_READ | PROT_WRITE) != 0) {
            rc = -1;
            break;
        }
        for (u64 k = gi; k <= run; k++) g_gran[k] = GR_WRITTEN;
        gi = run;
    }
    if (rc == 0) rc = mprotect((void*)a0, a1 - a0, prot) == 0 ? 0 : -1;
    int saved = errno;
    if (rc == 0) {
        bool held = prot != (PROT_READ | PROT_WRITE);
        for (u64 i = (a0 - g_lo) / PAGE; i < (a1 - g_lo) / PAGE; i++) {
            if (held) g_held[i / 64] |= 1ull << (i % 64);
            else g_held[i / 64] &= ~(1ull << (i % 64));
        }
        // A granule's pages share one 16-bit group of the bitmap, as granules start at g_lo.
        for (u64 gi = g0; gi <= g1; gi++) {
            u64 first = gi * PAGES_PER_GRANULE;
            bool any = (g_held[first / 64] >> (first % 64)) & 0xffff;
            g_gran[gi] = any ? GR_HELD : GR_WRITTEN;
        }
    }
    track_unlock();
    errno = saved;
    return rc;
}

// Makes the clean granules of the page-aligned [a0, a1) writable and written, as a write fault
// would; held granules keep the protection their owner gave them. True when any changed.
bool tracker_unarm(u64 a0, u64 a1) {
    u64 g0 = (a0 - g_lo) / GRANULE, g1 = (a1 - 1 - g_lo) / GRANULE;
    bool changed = false;
    track_lock();
    for (u64 gi = g0; gi <= g1 && g_watch_kind.load(std::memory_order_relaxed) == WATCH_MPROTECT; gi++) {
        if (g_gran[gi] != GR_CLEAN) continue;
        u64 run = gi;
        while (run + 1 <= g1 && g_gran[run + 1] == GR_CLEAN) run++;
        if (mprotect((void*)gran_base(gi), gran_end(run) - gran_base(gi), PROT_READ | PROT_WRITE) != 0) {
            tracker_give_up();
            changed = true;
            break;
        }
        for (u64 k = gi; k <= run; k++) g_gran[k] = GR_WRITTEN;
        changed = true;
        gi = run;
    }
    track_unlock();
    return changed;
}

// The same for userfaultfd: write protection is lifted, which is what marks a page written. The
// asynchronous mode resolves a system call's write fault by itself too, so this never makes a
// failed call worth retrying: false.
bool uffd_unarm(u64 a0, u64 a1) {
    struct uffdio_writeprotect wp;
    memset(&wp, 0, sizeof wp);
    wp.range.start = a0;
    wp.range.len = a1 - a0;
    wp.mode = 0;
    ioctl(g_uffd, UFFDIO_WRITEPROTECT, &wp);
    return false;
}

// Protection of the page-aligned [a0, a1) that lies inside the range.
int guest_protect(u64 a0, u64 a1, int prot) {
    if (g_watch_kind.load(std::memory_order_relaxed) == WATCH_MPROTECT) return tracker_protect(a0, a1, prot);
    return mprotect((void*)a0, a1 - a0, prot) == 0 ? 0 : -1;
}

// [addr, addr+len) rounded out to whole pages; false when it wraps around.
bool page_span(u64 addr, u64 len, u64* a0, u64* a1) {
    if (len > ~0ull - addr || addr + len > ~0ull - (PAGE - 1)) return false;
    *a0 = addr & ~(PAGE - 1);
    *a1 = (addr + len + PAGE - 1) & ~(PAGE - 1);
    return true;
}

bool in_guest(u64 a0, u64 a1) { return g_hi != 0 && a0 >= g_lo && a1 <= g_hi && a0 <= a1; }

// ---- Written-page queries ---------------------------------------------------------------------

i64 written_uffd(u64 start, u64 end, u64* addrs, int capacity) {
    i64 n = 0;
    u64 cur = start;
    PmPageRegion regions[256];
    while (cur < end && n < capacity) {
        PmScanArg s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        s.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
        s.start = cur;
        s.end = end;
        s.vec = (u64)(uintptr_t)regions;
        s.vec_len = 256;
        s.max_pages = (u64)(capacity - n);
        s.category_mask = PM_PAGE_IS_WRITTEN;
        s.return_mask = PM_PAGE_IS_WRITTEN;
        long r = ioctl(g_pagemap, PM_PAGEMAP_SCAN, &s);
        if (r < 0) return -1;
        for (long i = 0; i < r; i++)
            for (u64 p = regions[i].start; p < regions[i].end && n < capacity; p += PAGE) addrs[n++] = p;
        if (s.walk_end <= cur) return -1;  // no progress: never spin
        cur = s.walk_end;
    }
    if (n < capacity) return n;
    // Full: the rest of the range is re-armed unread, and the caller assumes all of it written.
    while (cur < end) {
        PmScanArg s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        s.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
        s.start = cur;
        s.end = end;
        s.category_mask = PM_PAGE_IS_WRITTEN;
        s.return_mask = PM_PAGE_IS_WRITTEN;
        if (ioctl(g_pagemap, PM_PAGEMAP_SCAN, &s) < 0 || s.walk_end <= cur) return -1;
        cur = s.walk_end;
    }
    return capacity;
}

i64 written_tracker(u64 start, u64 end, u64* addrs, int capacity) {
    u64 g0 = (start - g_lo) / GRANULE, g1 = (end - 1 - g_lo) / GRANULE;
    track_lock();
    if (g_watch_kind.load(std::memory_order_relaxed) != WATCH_MPROTECT) {
        track_unlock();
        return -1;
    }
    // Written granules: all their pages become pending, and they are re-armed read-only in runs so
    // neighbouring granules merge back into one mapping.
    for (u64 gi = g0; gi <= g1; gi++) {
        // Clean granules are the rule: eight at a time.
        u64 eight;
        if (gi + 8 <= g1 + 1 && (memcpy(&eight, g_gran + gi, 8), eight == 0)) {
            gi += 7;
            continue;
        }
        u8 st = g_gran[gi];
        if (st == GR_CLEAN) continue;
        for (u64 p = gran_base(gi); p < gran_end(gi); p += PAGE) pending_set(p);
        if (st == GR_HELD) continue;
        u64 run = gi;
        while (run + 1 <= g1 && g_gran[run + 1] == GR_WRITTEN) {
            run++;
            for (u64 p = gran_base(run); p < gran_end(run); p += PAGE) pending_set(p);
        }
        // When the kernel refuses (its limit on mappings), the granules stay written and are
        // simply reported again next time.
        if (mprotect((void*)gran_base(gi), gran_end(run) - gran_base(gi), PROT_READ) == 0)
            for (u64 k = gi; k <= run; k++) g_gran[k] = GR_CLEAN;
        gi = run;
    }
    i64 n = 0;
    u64 i0 = (start - g_lo) / PAGE, i1 = (end - g_lo) / PAGE;
    for (u64 i = i0; i < i1;) {
        u64 w = i / 64;
        u64 bits = g_pending[w] >> (i % 64);
        if (!bits) {
            i = (w + 1) * 64;
            continue;
        }
        i += (u64)__builtin_ctzll(bits);
        if (i >= i1) break;
        if (n == capacity) {
            // Full: forget the rest of the range too; the caller assumes all of it written.
            for (; i < i1; i++) g_pending[i / 64] &= ~(1ull << (i % 64));
            break;
        }
        addrs[n++] = g_lo + i * PAGE;
        g_pending[w] &= ~(1ull << (i % 64));
        i++;
    }
    track_unlock();
    return n;
}

const char* watch_name(int kind) {
    return kind == WATCH_UFFD ? "userfaultfd write protection with PAGEMAP_SCAN"
           : kind == WATCH_MPROTECT ? "mprotect tracker in 64 KiB granules"
                                    : "off";
}

}  // namespace

bool plat_reserve_guest(u64 lo, u64 hi) {
    char why[200];
    if (lo >= hi || lo % PAGE || hi % PAGE) {
        snprintf(why, sizeof why, "mmap error %d, nothing found in the range", EINVAL);
        setenv("YQVUZURA_REEXEC_WHY", why, 1);
        return false;
    }
    // MAP_FIXED_NOREPLACE never replaces what is there; kernels before 4.17 take it as a hint.
    void* p = mmap((void*)lo, hi - lo, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void*)lo) {
        int err = errno;
        if (p != MAP_FAILED) {
            munmap(p, hi - lo);  // our own fresh mapping at another address
            err = EEXIST;
        }
        taken_reason(lo, hi, err, why, sizeof why);
        setenv("YQVUZURA_REEXEC_WHY", why, 1);
        return false;
    }
    g_lo = lo;
    g_hi = hi;

    const char* want = getenv("YQVUZURA_PLAT_WRITE_WATCH");
    bool any = !want || !*want;
    int kind = WATCH_NONE;
    if ((any || strcmp(want, "uffd") == 0) && uffd_setup(lo, hi)) kind = WATCH_UFFD;
    else if ((any || strcmp(want, "mprotect") == 0) && tracker_setup(lo, hi)) kind = WATCH_MPROTECT;
    g_watch_kind.store(kind, std::memory_order_relaxed);
    g_write_watch.store(kind != WATCH_NONE, std::memory_order_relaxed);
    install_fault_handler();
    rt_log("[plat] guest range %llx-%llx reserved; write watch: %s\n", (unsigned long long)lo,
           (unsigned long long)hi, watch_name(kind));
    return true;
}

i64 plat_written_pages(u64 base, u64 size, u64* addrs, int capacity, u64* page_size) {
    if (!g_write_watch.load(std::memory_order_relaxed) || capacity <= 0 || !addrs || base < g_lo || base > g_hi ||
        size > g_hi - base)
        return -1;
    if (page_size) *page_size = PAGE;
    // Every page that holds a byte of the range counts; g_hi is page-aligned, so this stays inside.
    u64 start = base & ~(PAGE - 1);
    u64 end = (base + size + PAGE - 1) & ~(PAGE - 1);
    if (start == end) return 0;
    int kind = g_watch_kind.load(std::memory_order_relaxed);
    if (kind == WATCH_UFFD) return written_uffd(start, end, addrs, capacity);
    if (kind == WATCH_MPROTECT) return written_tracker(start, end, addrs, capacity);
    return -1;
}

bool plat_reset_guest(u64 lo, u64 hi) {
    u64 a0, a1;
    if (hi < lo || !page_span(lo, hi - lo, &a0, &a1) || !in_guest(a0, a1)) return false;
    if (a0 == a1) return true;
    if (madvise((void*)a0, a1 - a0, MADV_DONTNEED) != 0) return false;
    // Emptied pages come back read-write, whatever protection they had.
    return guest_protect(a0, a1, PROT_READ | PROT_WRITE) == 0;
}

void plat_commit(u64 addr, u64 len) {
    if (len == 0) return;
    u64 a0, a1;
    int err = 0;
    // The kernel commits on first touch; what remains is to make the pages read-write again.
    if (!page_span(addr, len, &a0, &a1) || !in_guest(a0, a1)) err = EINVAL;
    else if (guest_protect(a0, a1, PROT_READ | PROT_WRITE) != 0) err = errno;
    if (err)
        rt_log("[plat] commit %llx+%llx failed (%lu)\n", (unsigned long long)addr, (unsigned long long)len,
               (unsigned long)err);
}

i32 plat_protect(u64 addr, u64 size, int mode) {
    u64 a0, a1;
    if (!page_span(addr, size, &a0, &a1)) return -1;
    if (a0 == a1) return 0;
    int prot = prot_of(mode);
    bool starts_inside = g_hi != 0 && addr >= g_lo && addr < g_hi;
    if (starts_inside) {
        // A range that runs past the end of the reservation is refused whole.
        if (a1 > g_hi) return -1;
        return guest_protect(a0, a1, prot);
    }
    // Host memory: the range must not reach into the reservation either.
    if (g_hi != 0 && a0 < g_hi && a1 > g_lo) return -1;
    return mprotect((void*)a0, a1 - a0, prot) == 0 ? 0 : -1;
}

u64 plat_mem_used_bytes() {
    // The anonymous memory the process has touched, resident or swapped: the closest Linux figure
    // to the private bytes the process has committed.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    size_t len = 0;
    for (;;) {
        ssize_t r = read(fd, buf + len, sizeof buf - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
        if (len == sizeof buf - 1) break;
    }
    close(fd);
    buf[len] = 0;
    unsigned long long anon = 0, swap = 0;
    bool found = false;
    for (char* line = buf; line && *line;) {
        if (sscanf(line, "RssAnon: %llu kB", &anon) == 1) found = true;
        sscanf(line, "VmSwap: %llu kB", &swap);
        line = strchr(line, '\n');
        if (line) line++;
    }
    return found ? (u64)(anon + swap) * 1024 : 0;
}

void plat_set_fault_hooks(PlatFaultWatch watch, PlatCrashHandler crash) {
    g_hook_watch.store(watch, std::memory_order_release);
    g_hook_crash.store(crash, std::memory_order_release);
}

bool plat_guest_prepare_write(u64 addr, u64 len) {
    u64 a0, a1;
    if (len == 0 || !page_span(addr, len, &a0, &a1) || !in_guest(a0, a1)) return false;
    int kind = g_watch_kind.load(std::memory_order_relaxed);
    if (kind == WATCH_MPROTECT) return tracker_unarm(a0, a1);
    if (kind == WATCH_UFFD) return uffd_unarm(a0, a1);
    return false;
}

ssize_t plat_pread(int fd, void* buf, size_t n, off_t off) {
    u64 a = (u64)(uintptr_t)buf;
    plat_guest_prepare_write(a, n);
    // A query of written pages on another thread may re-arm the buffer between the preparation and
    // the read, which then fails with EFAULT (or stops short, and the caller's next read fails):
    // prepare again and retry while that made a difference. A buffer the game protected itself
    // changes nothing, and its EFAULT is the answer.
    for (int tries = 0;; tries++) {
        ssize_t r = pread(fd, buf, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EFAULT && tries < 64 && plat_guest_prepare_write(a, n)) continue;
        return r;
    }
}
