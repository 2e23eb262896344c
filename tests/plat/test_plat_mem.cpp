// Guest memory: reservation of the real guest range, reset, protection, the fault hooks and the
// written-page query under each write-watch mechanism.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/plat.h"
#include "tests/plat/plat_self_run.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_ASAN 1
#endif
#endif
#ifndef ZV_ASAN
#define ZV_ASAN 0
#endif

namespace {

constexpr u64 LO = 0x7000000000ull, HI = 0x7640000000ull;
constexpr u64 PAGE = 4096;

bool guest() {
    static bool ok = plat_reserve_guest(LO, HI);
    return ok;
}

// AddressSanitizer keeps its shadow gap over the guest range, so the range cannot be reserved there.
#define NEED_GUEST()                                                                 \
    do {                                                                             \
        if (ZV_ASAN) GTEST_SKIP() << "AddressSanitizer's shadow gap covers the guest range"; \
        ASSERT_TRUE(guest()) << getenv("YQVUZURA_REEXEC_WHY");                      \
    } while (0)

volatile u8* at(u64 a) { return (volatile u8*)(uintptr_t)a; }

std::string why() {
    const char* w = getenv("YQVUZURA_REEXEC_WHY");
    return w ? w : "";
}

// Each case of the written-page checks works on its own 16 MiB of the guest heap area.
u64 area(int n) { return LO + 0x100000000ull + (u64)n * 0x1000000; }

std::vector<u64> query(u64 base, u64 size, int capacity = 4096) {
    std::vector<u64> out((size_t)std::max(capacity, 1));
    u64 ps = 0;
    i64 n = plat_written_pages(base, size, out.data(), capacity, &ps);
    EXPECT_GE(n, 0);
    EXPECT_EQ(ps, PAGE);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// The mechanism the child runs with decides how finely writes are seen.
u64 granule() {
    const char* m = getenv("YQVUZURA_PLAT_WRITE_WATCH");
    return m && strcmp(m, "mprotect") == 0 ? 0x10000 : PAGE;
}

bool watch_off() {
    const char* m = getenv("YQVUZURA_PLAT_WRITE_WATCH");
    return m && strcmp(m, "0") == 0;
}

// The pages a query reports after writes at the given addresses: every page of each written
// granule, limited to [lo, hi).
std::vector<u64> expect_pages(const std::vector<u64>& writes, u64 lo, u64 hi) {
    std::set<u64> s;
    u64 g = granule();
    for (u64 w : writes)
        for (u64 p = w & ~(g - 1); p < (w & ~(g - 1)) + g; p += PAGE)
            if (p >= lo && p < hi) s.insert(p);
    return {s.begin(), s.end()};
}

std::vector<u64> sorted(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    return v;
}

#define CHILD_ONLY() \
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by WriteWatch.EachMechanism"

}  // namespace

// ---- Reservation ---------------------------------------------------------------------------------

TEST(GuestRange, ReservedAtItsAddressAndResetPagesReadZero) {
    NEED_GUEST();
    u64 a = LO + 0x200000, b = HI - 1;
    *at(a) = 0x5a;
    *at(a + 0x10000) = 0x5b;
    *at(b) = 0x5c;
    EXPECT_EQ(*at(b), 0x5c);
    ASSERT_TRUE(plat_reset_guest(a, a + 0x10000));
    EXPECT_EQ(*at(a), 0);
    EXPECT_EQ(*at(a + 0x10000), 0x5b) << "a page past the reset range was dropped";
    // Pages come back writable and keep working.
    *at(a) = 1;
    EXPECT_EQ(*at(a), 1);
    // An unaligned range drops every page it touches.
    ASSERT_TRUE(plat_reset_guest(a + 0x10, a + 0x11));
    EXPECT_EQ(*at(a), 0);
    EXPECT_TRUE(plat_reset_guest(b - 10, HI));
    EXPECT_EQ(*at(b), 0);
}

TEST(GuestRange, ResetRefusesRangesOutsideTheReservation) {
    NEED_GUEST();
    struct Case { u64 lo, hi; } cases[] = {
        {LO - PAGE, LO + PAGE},  // starts below
        {HI - PAGE, HI + PAGE},  // ends above
        {LO + PAGE, LO},         // backwards
        {~0ull - 100, ~0ull},    // wraps around when rounded
        {0x1000, 0x2000},        // host memory
    };
    for (const Case& c : cases) EXPECT_FALSE(plat_reset_guest(c.lo, c.hi)) << std::hex << c.lo << "-" << c.hi;
}

namespace {
int module_marker() { return 42; }
}

TEST(GuestRange, TakenRangeIsRefusedWithItsReasonAndLeftAlone) {
    // Three pages kept reserved by the test; the middle one becomes the mapping in the way.
    u8* area3 = (u8*)mmap(nullptr, 3 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area3, MAP_FAILED);
    u64 mid = (u64)(uintptr_t)(area3 + PAGE);
    char tmpl[] = "/tmp/zv-plat-mem-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    unlink(tmpl);
    ASSERT_EQ(ftruncate(fd, PAGE), 0);

    char range[64];
    snprintf(range, sizeof range, " at %llx-%llx", (unsigned long long)mid, (unsigned long long)(mid + PAGE));
    struct Case {
        const char* what;
        int prot;
        bool file;
        std::string reason;
    } cases[] = {
        {"private page", PROT_READ | PROT_WRITE, false, std::string("committed private memory") + range},
        {"inaccessible page", PROT_NONE, false, std::string("reserved private memory") + range},
        {"file page", PROT_READ | PROT_WRITE, true, std::string("committed mapped file") + range},
    };
    for (const Case& c : cases) {
        void* m = c.file ? mmap((void*)mid, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0)
                         : mmap((void*)mid, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        ASSERT_EQ(m, (void*)mid) << c.what;
        memset(m, 0xa5, PAGE);
        ASSERT_EQ(mprotect(m, PAGE, c.prot), 0);
        unsetenv("YQVUZURA_REEXEC_WHY");
        EXPECT_FALSE(plat_reserve_guest(mid, mid + 2 * PAGE)) << c.what;
        EXPECT_EQ(why(), c.reason) << c.what;
        // Whatever was there is still there, with its bytes.
        ASSERT_EQ(mprotect(m, PAGE, PROT_READ), 0) << c.what;
        for (u64 i = 0; i < PAGE; i += 512) ASSERT_EQ(((u8*)m)[i], 0xa5) << c.what;
        mmap((void*)mid, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    close(fd);
    munmap(area3, 3 * PAGE);

    // The test program's own code: a module, named by its file.
    u64 code = (u64)(uintptr_t)&module_marker & ~(PAGE - 1);
    EXPECT_FALSE(plat_reserve_guest(code, code + PAGE));
    EXPECT_EQ(why().rfind("committed module at ", 0), 0u) << why();
    EXPECT_NE(why().find(" test_plat_mem"), std::string::npos) << why();
    EXPECT_EQ(module_marker(), 42);
}

TEST(GuestRange, SecondReservationOfTheGuestRangeIsRefused) {
    NEED_GUEST();
    *at(LO + 0x300000) = 7;
    EXPECT_FALSE(plat_reserve_guest(LO, HI));
    EXPECT_EQ(why().rfind("committed private memory at 7000000000-", 0), 0u) << why();
    EXPECT_EQ(*at(LO + 0x300000), 7);
}

TEST(GuestRange, MalformedReservationsAreRefused) {
    struct Case { u64 lo, hi; } cases[] = {{LO, LO}, {HI, LO}, {LO + 1, HI}, {LO, HI - 1}};
    for (const Case& c : cases) {
        unsetenv("YQVUZURA_REEXEC_WHY");
        EXPECT_FALSE(plat_reserve_guest(c.lo, c.hi));
        EXPECT_EQ(why(), "mmap error 22, nothing found in the range");
    }
}

// ---- Protection, commit and the fault hooks ---------------------------------------------------

namespace {
std::atomic<u64> g_seen_addr{0};
std::atomic<int> g_seen_count{0};
// Claims a fault by making the page read-write again, as the crash-report code's watch does.
bool reopen_watch(u64 addr, u64 pc) {
    g_seen_addr = addr;
    g_seen_count++;
    return plat_protect(addr & ~(PAGE - 1), PAGE, 2) == 0;
}
bool decline_watch(u64, u64) { return false; }
void exit_crash(int sig, siginfo_t*, void*) {
    char msg[32];
    int n = snprintf(msg, sizeof msg, "crash hook %d\n", sig);
    ssize_t w = write(2, msg, (size_t)n);
    (void)w;
    _exit(7);
}
}  // namespace

TEST(FaultHooks, WatchClaimsFaultsOnProtectedPagesInAndOutsideTheRange) {
    NEED_GUEST();
    u8* host = (u8*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(host, MAP_FAILED);
    struct Case {
        const char* what;
        u64 page;
        int mode;
        bool read_faults;
    } cases[] = {
        {"guest, no access", LO + 0x400000, 0, true},
        {"guest, read-only", LO + 0x410000, 1, false},
        {"host, no access", (u64)(uintptr_t)host, 0, true},
    };
    plat_set_fault_hooks(reopen_watch, nullptr);
    for (const Case& c : cases) {
        *at(c.page + 8) = 3;
        ASSERT_EQ(plat_protect(c.page, PAGE, c.mode), 0) << c.what;
        g_seen_count = 0;
        EXPECT_EQ(*at(c.page + 8), 3) << c.what;
        EXPECT_EQ(g_seen_count.load(), c.read_faults ? 1 : 0) << c.what;
        ASSERT_EQ(plat_protect(c.page, PAGE, c.mode), 0) << c.what;
        g_seen_count = 0;
        *at(c.page + 16) = 4;
        EXPECT_EQ(g_seen_count.load(), 1) << c.what;
        EXPECT_EQ(g_seen_addr.load(), c.page + 16) << c.what;
        EXPECT_EQ(*at(c.page + 16), 4) << c.what;
    }
    plat_set_fault_hooks(nullptr, nullptr);
    munmap(host, PAGE);
}

TEST(FaultHooks, UnclaimedFaultsReachTheCrashHookOrKillTheProcess) {
    NEED_GUEST();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u64 page = LO + 0x420000;
    auto touch = [page] {
        ASSERT_TRUE(guest());
        plat_protect(page, PAGE, 0);
        *at(page) = 1;
    };
    EXPECT_EXIT(
        {
            plat_set_fault_hooks(decline_watch, exit_crash);
            touch();
        },
        testing::ExitedWithCode(7), "crash hook 11");
    EXPECT_EXIT(
        {
            plat_set_fault_hooks(nullptr, nullptr);
            touch();
        },
        testing::KilledBySignal(SIGSEGV), "");
    // A bus error (a file page beyond the file's end) goes to the crash hook without the watch.
    EXPECT_EXIT(
        {
            ASSERT_TRUE(guest());
            plat_set_fault_hooks(reopen_watch, exit_crash);
            FILE* f = tmpfile();
            u8* m = (u8*)mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fileno(f), 0);
            volatile u8 v = m[0];
            (void)v;
        },
        testing::ExitedWithCode(7), "crash hook 7");
}

TEST(Protect, RefusesRangesThatCrossTheReservationOrWrap) {
    NEED_GUEST();
    struct Case { u64 addr, size; int want; } cases[] = {
        {HI - PAGE, 2 * PAGE, -1},     // runs past the end of the range
        {LO - PAGE, 2 * PAGE, -1},     // host range reaching into it
        {~0ull - PAGE, 2 * PAGE, -1},  // wraps
        {LO + 0x430000, 0, 0},         // nothing to do
        {LO + 0x430010, 8, 0},         // unaligned: its page
    };
    for (const Case& c : cases) EXPECT_EQ(plat_protect(c.addr, c.size, 2), c.want) << std::hex << c.addr;
}

TEST(Commit, OpensProtectedPagesAndLogsRangesItCannotCommit) {
    NEED_GUEST();
    u64 page = LO + 0x440000;
    *at(page) = 9;
    ASSERT_EQ(plat_protect(page, PAGE, 0), 0);
    testing::internal::CaptureStderr();
    plat_commit(page + 100, 1);
    plat_commit(0x10000, 0);
    plat_commit(0x10000, 0x1000);
    plat_commit(HI - 0x800, 0x1000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*at(page), 9);
    *at(page) = 10;
    EXPECT_EQ(err,
              "[plat] commit 10000+1000 failed (22)\n"
              "[plat] commit 763ffff800+1000 failed (22)\n");
}

TEST(MemUsed, CountsTouchedGuestPages) {
    NEED_GUEST();
    u64 a = LO + 0x10000000, n = 64ull << 20;
    u64 before = plat_mem_used_bytes();
    EXPECT_GT(before, 0u);
    for (u64 p = a; p < a + n; p += PAGE) *at(p) = 1;
    u64 touched = plat_mem_used_bytes();
    EXPECT_GE(touched, before + n / 2);
    ASSERT_TRUE(plat_reset_guest(a, a + n));
    EXPECT_LE(plat_mem_used_bytes(), touched - n / 2);
}

// ---- Written pages ----------------------------------------------------------------------------

// Each mechanism in a process of its own: the mechanism is chosen once, at reservation.
TEST(WriteWatch, EachMechanism) {
    if (ZV_ASAN) GTEST_SKIP() << "AddressSanitizer's shadow gap covers the guest range";
    if (plat_self::child_mode()) GTEST_SKIP();
    struct Case { const char* value; const char* line; } cases[] = {
        {"uffd", "write watch: userfaultfd write protection with PAGEMAP_SCAN"},
        {"mprotect", "write watch: mprotect tracker in 64 KiB granules"},
        {"0", "write watch: off"},
    };
    for (const Case& c : cases) {
        plat_self::Result r = plat_self::run("WriteWatchChild.*", {std::string("YQVUZURA_PLAT_WRITE_WATCH=") + c.value});
        EXPECT_TRUE(plat_self::passed(r)) << c.value << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, c.line), 1) << c.value << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[  SKIPPED ]"), 0) << c.value << "\n" << r.output;
        EXPECT_GE(plat_self::count(r.output, "[       OK ]"), 5) << c.value << "\n" << r.output;
    }
}

TEST(WriteWatchChild, ReportsExactlyThePagesWrittenSinceTheLastQuery) {
    CHILD_ONLY();
    NEED_GUEST();
    u64 base = area(0), size = 4 << 20;
    if (watch_off()) {
        u64 out[4], ps = 0;
        EXPECT_EQ(plat_written_pages(base, size, out, 4, &ps), -1);
        return;
    }
    query(base, size);  // a range's first look may report pages never written
    EXPECT_EQ(query(base, size).size(), 0u);

    std::vector<u64> writes = {base, base + 0x3000, base + 0x10000, base + 0x11000, base + size - PAGE};
    for (u64 w : writes) *at(w + 5) = 1;
    EXPECT_EQ(sorted(query(base, size)), expect_pages(writes, base, base + size));
    EXPECT_EQ(query(base, size).size(), 0u);

    // Reading is not writing.
    volatile u8 v = *at(base + 0x3000) + *at(base + 0x200000);
    (void)v;
    EXPECT_EQ(query(base, size).size(), 0u);

    // A query of part of the range leaves the rest of it for the next query.
    std::vector<u64> pair = {base + 0x20000, base + 0x2f000};
    for (u64 w : pair) *at(w) = 2;
    EXPECT_EQ(sorted(query(base + 0x20000, PAGE)), std::vector<u64>{base + 0x20000});
    std::vector<u64> rest = expect_pages(pair, base, base + size);
    rest.erase(rest.begin());
    EXPECT_EQ(sorted(query(base, size)), rest);

    // An unaligned range covers the pages it touches.
    *at(base + 0x50000) = 3;
    EXPECT_EQ(sorted(query(base + 0x50010, 1)), std::vector<u64>{base + 0x50000});
    query(base, size);
}

TEST(WriteWatchChild, FullArrayMeansEverythingAndTheNextQueryStartsClean) {
    CHILD_ONLY();
    NEED_GUEST();
    if (watch_off()) return;
    u64 base = area(1), size = 4 << 20;
    query(base, size);
    for (int i = 0; i < 10; i++) *at(base + (u64)i * 0x40000) = 1;
    std::vector<u64> got = query(base, size, 4);
    EXPECT_EQ(got.size(), 4u);
    for (u64 p : got) EXPECT_TRUE(p >= base && p < base + size && p % PAGE == 0) << std::hex << p;
    EXPECT_EQ(query(base, size).size(), 0u);
    // Exactly as many pages as there is room for also counts as full.
    for (int i = 0; i < 3; i++) *at(base + (u64)i * 0x40000) = 1;
    u64 g = granule() / PAGE;
    EXPECT_EQ(query(base, size, (int)(3 * g)).size(), 3 * g);
    EXPECT_EQ(query(base, size).size(), 0u);
}

TEST(WriteWatchChild, AnswersMinusOneForQueriesItCannotAnswer) {
    CHILD_ONLY();
    NEED_GUEST();
    u64 out[8], ps = 0;
    struct Case { const char* what; u64 base, size; int cap; u64* out; } cases[] = {
        {"below the range", LO - PAGE, 2 * PAGE, 8, out},
        {"past the end", HI - PAGE, 2 * PAGE, 8, out},
        {"wrapping size", LO, ~0ull, 8, out},
        {"host memory", 0x10000, PAGE, 8, out},
        {"capacity 0", area(2), PAGE, 0, out},
        {"negative capacity", area(2), PAGE, -1, out},
        {"no array", area(2), PAGE, 8, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_written_pages(c.base, c.size, c.out, c.cap, &ps), -1) << c.what;
    EXPECT_EQ(plat_written_pages(area(2), 0, out, 8, &ps), watch_off() ? -1 : 0);
}

TEST(WriteWatchChild, ThreadsWritingOneFreshBlockAllContinue) {
    CHILD_ONLY();
    NEED_GUEST();
    u64 base = area(3);
    if (!watch_off()) query(base, 0x10000);
    constexpr int N = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < N; t++)
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < N) {
            }
            for (int i = 0; i < 1000; i++) *at(base + (u64)(t % 4) * PAGE + (u64)t) = (u8)i;
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < N; t++) EXPECT_EQ(*at(base + (u64)(t % 4) * PAGE + (u64)t), (u8)999);
    if (watch_off()) return;
    std::vector<u64> want = expect_pages({base, base + PAGE, base + 2 * PAGE, base + 3 * PAGE}, base, base + 0x10000);
    EXPECT_EQ(sorted(query(base, 0x10000)), want);
}

TEST(WriteWatchChild, ProtectResetAndCommitKeepTrackingWorking) {
    CHILD_ONLY();
    NEED_GUEST();
    u64 base = area(4), size = 1 << 20;
    if (!watch_off()) query(base, size);
    // A watched page: the watch makes it writable and the write lands and is seen.
    plat_set_fault_hooks(reopen_watch, nullptr);
    ASSERT_EQ(plat_protect(base + 0x8000, PAGE, 1), 0);
    *at(base + 0x8000) = 5;
    plat_set_fault_hooks(nullptr, nullptr);
    EXPECT_EQ(*at(base + 0x8000), 5);
    if (!watch_off()) {
        std::vector<u64> got = query(base, size);
        EXPECT_NE(std::find(got.begin(), got.end(), base + 0x8000), got.end());
    }
    // After a reset the pages read zero and later writes are still seen.
    ASSERT_TRUE(plat_reset_guest(base, base + size));
    EXPECT_EQ(*at(base + 0x8000), 0);
    if (!watch_off()) query(base, size);
    *at(base + 0x40000) = 1;
    // Commit over pages made inaccessible opens them and keeps them tracked.
    ASSERT_EQ(plat_protect(base + 0x60000, PAGE, 0), 0);
    plat_commit(base + 0x60000, PAGE);
    *at(base + 0x60000) = 1;
    if (watch_off()) return;
    std::vector<u64> got = query(base, size);
    for (u64 w : {base + 0x40000, base + 0x60000})
        EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << std::hex << w;
    EXPECT_EQ(query(base, size).size(), 0u);
    *at(base + 0x60000) = 2;
    EXPECT_EQ(sorted(query(base, size)), expect_pages({base + 0x60000}, base, base + size));
}

TEST(WriteWatchChild, SystemCallsWriteIntoArmedPagesWhileQueriesRearmThem) {
    CHILD_ONLY();
    NEED_GUEST();
    // A file read into guest memory again and again while another thread keeps querying (and so
    // re-arming) the same pages: every read completes, and every page it filled is reported.
    u64 base = area(5) + 77, size = 300000;
    char tmpl[] = "/tmp/zv-plat-pread-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    unlink(tmpl);
    std::string data(size, 0);
    for (u64 i = 0; i < size; i++) data[i] = (char)(i * 7 + 1);
    ASSERT_EQ(pwrite(fd, data.data(), size, 0), (ssize_t)size);
    std::atomic<bool> stop{false};
    std::atomic<u64> reported{0};
    std::thread querier([&] {
        std::vector<u64> out(4096);
        u64 ps;
        while (!stop.load()) {
            i64 n = plat_written_pages(base, size, out.data(), (int)out.size(), &ps);
            if (n > 0) reported += (u64)n;
        }
    });
    for (int round = 0; round < 200; round++) {
        memset((void*)(uintptr_t)base, 0, size);
        u64 got = 0;
        while (got < size) {
            ssize_t r = plat_pread(fd, (u8*)(uintptr_t)base + got, size - got, (off_t)got);
            ASSERT_GT(r, 0) << "round " << round << ": " << strerror(errno);
            got += (u64)r;
        }
        ASSERT_EQ(memcmp((void*)(uintptr_t)base, data.data(), size), 0) << "round " << round;
    }
    stop = true;
    querier.join();
    close(fd);
    if (!watch_off()) {
        // The last round's pages were reported by the querier or are still to be: never lost.
        std::vector<u64> out(4096);
        u64 ps;
        i64 n = plat_written_pages(base, size, out.data(), (int)out.size(), &ps);
        ASSERT_GE(n, 0);
        EXPECT_GT(reported.load() + (u64)n, 0u);
    }
    // Host memory and pages the game protected itself are left as they are.
    std::vector<u8> host(100);
    EXPECT_FALSE(plat_guest_prepare_write((u64)(uintptr_t)host.data(), host.size()));
    ASSERT_EQ(plat_protect(area(5) + 0x200000, PAGE, 1), 0);
    EXPECT_FALSE(plat_guest_prepare_write(area(5) + 0x200000, PAGE));
    int zero = open("/dev/zero", O_RDONLY);
    errno = 0;
    EXPECT_EQ(plat_pread(zero, (void*)(uintptr_t)(area(5) + 0x200000), 16, 0), -1);
    EXPECT_EQ(errno, EFAULT);
    close(zero);
    ASSERT_EQ(plat_protect(area(5) + 0x200000, PAGE, 2), 0);
}
