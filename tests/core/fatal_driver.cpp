// Runs one failure for the crash-report tests, which read its standard error and exit status.
//
//   zv_fatal_driver crash <lib> <how> [cpu] [log <path>]   a failure inside the game-code stand-in
//   zv_fatal_driver fatal                                  two fatal messages, then the report
//   zv_fatal_driver race                                   two threads fail at once
//   zv_fatal_driver overflow <lib>                         a stack overflow on a started thread
//   zv_fatal_driver watch <lib> <lo offset> [hi offset]    accesses to a watched page
//   zv_fatal_driver --crash-notice <title> <text file>     the crash notice helper
// ZV_FATAL_RESERVE=1 reserves a guest range first, so the platform's fault handler takes SIGSEGV.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "guest/code/cpu.h"
#include "core/fatal.h"
#include "plat/plat.h"

namespace {

using StoreFn = void (*)(int, volatile unsigned long long*);
using CallerFn = int (*)(int, volatile unsigned long long*);
using RecurseFn = int (*)(int);

void* sym(const char* lib, const char* name) {
    void* h = dlopen(lib, RTLD_NOW);
    if (!h) {
        fprintf(stderr, "driver: %s\n", dlerror());
        exit(3);
    }
    void* f = dlsym(h, name);
    if (!f) {
        fprintf(stderr, "driver: no %s in %s\n", name, lib);
        exit(3);
    }
    return f;
}

void nap() {
    struct timespec ts = {0, 200 * 1000};
    nanosleep(&ts, nullptr);
}

// Whether the page holding addr is currently inaccessible, from the kernel's map of this process.
bool page_protected(unsigned long long addr) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return false;
    char line[512];
    bool prot = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long long lo, hi;
        char perms[8];
        if (sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) == 3 && lo <= addr && addr < hi) {
            prot = perms[0] == '-' && perms[1] == '-' && perms[2] == '-';
            break;
        }
    }
    fclose(f);
    return prot;
}

int thread_count() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

void wait_protected(unsigned long long addr, bool want) {
    while (page_protected(addr) != want) nap();
}

int watch(const char* lib, const char* lo_arg, const char* hi_arg) {
    auto store = (StoreFn)sym(lib, "f_7000001234");
    const size_t page = 16 * 1024;
    void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 3;
    unsigned long long base = ((unsigned long long)(uintptr_t)m + page - 1) & ~(unsigned long long)(page - 1);
    unsigned long long lo = base + strtoull(lo_arg, nullptr, 16);
    char env[64];
    if (hi_arg)
        snprintf(env, sizeof env, "%llx,%llx", lo, base + strtoull(hi_arg, nullptr, 16));
    else
        snprintf(env, sizeof env, "%llx", lo);
    setenv("YQVUZURA_WATCH_ADDR", env, 1);
    fprintf(stderr, "driver: page %llx\n", base);
    crash_handler_install();
    watch_arm();
    watch_arm();  // once per frame: a second call starts nothing new
    auto* p = (volatile unsigned long long*)(uintptr_t)lo;
    wait_protected(base, true);
    store(0, p + 2);  // game code, +0x10
    wait_protected(base, true);
    store(0, p + 2);  // same code, same place, same frame: nothing new
    wait_protected(base, true);
    store(0, p + 4);  // same code, a new place: a new writer only
    wait_protected(base, true);
    p[2] = 7;  // other code (the program itself), +0x10
    wait_protected(base, true);
    *(volatile unsigned long long*)(uintptr_t)(base + 0x3000) = 1;  // in the page, outside the range
    wait_protected(base, true);
    __atomic_store_n(&g_watch_stop, 1, __ATOMIC_RELEASE);
    // The watch thread releases the page, logs that and ends: wait until it is gone.
    while (thread_count() > 1) nap();
    fprintf(stderr, "driver: value %llx\n", (unsigned long long)p[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--crash-notice") == 0) return rt_crash_notice_main(argc, argv);
    // Failures are the point here: no core files.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (argc < 2) return 2;
    // With ZV_FATAL_RESERVE set, the platform layer's guest-memory fault handler owns SIGSEGV and
    // passes faults on through its hooks, as in the program.
    if (const char* r = getenv("ZV_FATAL_RESERVE"); r && *r) {
        if (!plat_reserve_guest(0x7000000000ull, 0x7000200000ull)) {
            fprintf(stderr, "driver: no reservation\n");
            return 3;
        }
        fprintf(stderr, "driver: reserved\n");
    }
    const char* mode = argv[1];
    if (strcmp(mode, "crash") == 0 && argc >= 4) {
        auto caller = (CallerFn)sym(argv[2], "f_7000000100");
        static GuestCpu cpu;
        for (int i = 4; i < argc; i++) {
            if (strcmp(argv[i], "cpu") == 0) {
                for (int r = 0; r < 32; r++) cpu.x[r] = 0x1000 + (unsigned)r;
                cpu.x[30] = 0x7000000abc;
                cpu.sp = 0x7200fff000;
                rt_fatal_set_guest_cpu(&cpu);
            } else if (strcmp(argv[i], "log") == 0 && i + 1 < argc) {
                snprintf(g_log_path, sizeof g_log_path, "%s", argv[++i]);
            }
        }
        crash_handler_install();
        caller(atoi(argv[3]), (volatile unsigned long long*)(uintptr_t)0x10);
        fprintf(stderr, "driver: no failure\n");
        return 0;
    }
    if (strcmp(mode, "fatal") == 0) {
        crash_handler_install();
        rt_fatal_msg("first failure: %s %d\n", "out of memory", 1);
        rt_fatal_msg("second failure: %s", "VK_ERROR_DEVICE_LOST");
        rt_fatal_trace();
    }
    if (strcmp(mode, "race") == 0) {
        crash_handler_install();
        std::atomic<int> ready{0}, said{0};
        auto fail = [&](const char* text) {
            rt_crash_thread_init();
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            rt_fatal_msg("%s", text);
            // Both messages are out before either thread reports, so both reports race too.
            said.fetch_add(1);
            while (said.load() < 2) {
            }
            rt_fatal_trace();
        };
        std::thread a(fail, "thread a: the game's text doesn't fit its language");
        std::thread b(fail, "thread b: out of memory");
        a.join();
        b.join();
        return 0;
    }
    if (strcmp(mode, "overflow") == 0 && argc >= 3) {
        auto recurse = (RecurseFn)sym(argv[2], "f_7000002000");
        crash_handler_install();
        std::thread t([&] {
            rt_crash_thread_init();
            recurse(0);
        });
        t.join();
        return 0;
    }
    if (strcmp(mode, "watch") == 0 && argc >= 4) return watch(argv[2], argv[3], argc >= 5 ? argv[4] : nullptr);
    fprintf(stderr, "driver: bad arguments\n");
    return 2;
}
