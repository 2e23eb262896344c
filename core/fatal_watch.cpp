// The write watch: a debugging aid that reports which code touches one guest page.
//
// A thread keeps the 16 KiB page holding the watched range inaccessible; every access faults, the
// fault handler reports it (once per frame and code address, and once per distinct writer) and
// makes the page accessible so the access is retried and succeeds; the thread protects the page
// again within 100 microseconds. Reports are written from the fault handler, so they use the crash
// path's signal-safe formatter, and the report state is updated without a lock.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/fatal.h"
#include "core/fatal_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

extern "C" {
u64 g_watch_lo = 0;
u64 g_watch_hi = 0;
u64 g_fault_lr = 0;
u8 g_watch_stop = 0;
}

namespace {

constexpr u64 kPage = 16 * 1024;
constexpr u32 kMaxReports = 4000;
constexpr int kMaxWriters = 64;
constexpr size_t kWriterLen = 48;  // 47 characters and the terminator

std::atomic<RtWatchHook> watch_hook{nullptr};
std::atomic<u64> watch_page{0};
std::atomic<bool> watch_started{false};
std::atomic<bool> watch_env{false};

std::atomic<u64> last_frame{~0ull};
std::atomic<u64> last_pc{~0ull};
std::atomic<u32> reports{0};

char writers[kMaxWriters][kWriterLen];
std::atomic<bool> writer_ready[kMaxWriters];
std::atomic<int> writer_count{0};

u64 load(const u64& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

void watch_thread() {
    rt_crash_thread_init();
    u64 page = watch_page.load();
    rt_log("[watch] page %llx protect -> %d\n", (unsigned long long)page, plat_protect(page, kPage, 0));
    while (!__atomic_load_n(&g_watch_stop, __ATOMIC_ACQUIRE)) {
        struct timespec ts = {0, 100 * 1000};
        nanosleep(&ts, nullptr);
        plat_protect(page, kPage, 0);
    }
    plat_protect(page, kPage, 2);
    rt_log("[watch] page %llx released\n", (unsigned long long)page);
}

bool known_writer(const char* w) {
    int n = writer_count.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < kMaxWriters; i++)
        if (writer_ready[i].load(std::memory_order_acquire) && strcmp(writers[i], w) == 0) return true;
    return false;
}

}  // namespace

void watch_arm() {
    if (load(g_watch_lo) == 0) {
        const char* s = getenv("YQVUZURA_WATCH_ADDR");
        if (s) {
            watch_env.store(true);
            char* end = nullptr;
            u64 lo = strtoull(s, &end, 16);
            if (end && *end == ',') __atomic_store_n(&g_watch_hi, (u64)strtoull(end + 1, nullptr, 16), __ATOMIC_RELEASE);
            __atomic_store_n(&g_watch_lo, lo, __ATOMIC_RELEASE);
        }
    }
    u64 lo = load(g_watch_lo);
    if (lo == 0 || watch_started.exchange(true)) return;
    watch_page.store(lo & ~(kPage - 1));
    std::thread(watch_thread).detach();
}

bool rt_fault_watch(u64 a, u64 pc) {
    int saved = errno;
    RtWatchHook hook = watch_hook.load(std::memory_order_acquire);
    if (hook && hook(a, pc)) {
        errno = saved;
        return true;
    }
    u64 page = watch_page.load(std::memory_order_acquire);
    if (page == 0 || a < page || a - page >= kPage) {
        errno = saved;
        return false;
    }
    u64 lo = load(g_watch_lo), hi = load(g_watch_hi);
    if (lo <= a && a < hi) {
        u64 off = a - lo, frame = fatal_present_count();
        u64 pc_off = 0;
        const char* pc_name = fatal_host_name((const void*)(uintptr_t)pc, &pc_off);
        if (watch_env.load() && (frame != last_frame.load() || pc != last_pc.load()) &&
            reports.load() < kMaxReports) {
            reports.fetch_add(1);
            last_frame.store(frame);
            last_pc.store(pc);
            u64 lr = load(g_fault_lr), lr_off = 0;
            const char* lr_name = fatal_host_name((const void*)(uintptr_t)lr, &lr_off);
            // An unnamed return address is shown as it stands.
            if (!lr_name) lr_off = lr;
            fatal_say("[watch] frame %llu +%#llx pc %s lr %s+%llx\n", (unsigned long long)frame,
                      (unsigned long long)off, pc_name ? pc_name : "?", lr_name ? lr_name : "?",
                      (unsigned long long)lr_off);
        }
        char writer[kWriterLen];
        fatal_fmt(writer, sizeof writer, "%.36s+%llx", pc_name ? pc_name : "?", (unsigned long long)off);
        if (!known_writer(writer) && writer_count.load() < kMaxWriters) {
            int slot = writer_count.fetch_add(1);
            if (slot < kMaxWriters) {
                memcpy(writers[slot], writer, sizeof writer);
                writer_ready[slot].store(true, std::memory_order_release);
                fatal_say("[watch] +%#llx by %s\n", (unsigned long long)off, pc_name ? pc_name : "?");
            }
        }
    }
    plat_protect(page, kPage, 2);
    errno = saved;
    return true;
}

void rt_fault_watch_hook(RtWatchHook hook) { watch_hook.store(hook, std::memory_order_release); }
