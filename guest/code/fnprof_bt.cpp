// Host backtraces of chosen guest functions (YQVUZURA_FNPROF_BT="addr,addr,..."), each printed
// the first time the function is entered while the profiler counts.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/fatal.h"
#include "guest/guest.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "plat/plat.h"

// Compares each entered address with a list parsed from the environment on first use; a match
// claims its slot's flag, logs the registers and prints the host stack. Once the list is parsed,
// checks read it without a lock.
#define LOG_AREA "[fnprof-bt] "

extern "C" {
u64 g_bt_first_x0 = 0;
}

namespace {

u64 bt_addrs[FNPROF_BT_MAX];
// -1 until the list is parsed, then its length; the release store publishes bt_addrs to threads
// that acquire the count.
std::atomic<int> bt_n{-1};
std::once_flag bt_once;
std::atomic<u8> bt_done[FNPROF_BT_MAX];

bool in_guest(u64 a) { return kernel_guest_range(a, 0); }

void bt_parse() {
    int n = 0;
    const char* s = getenv("YQVUZURA_FNPROF_BT");
    if (s && *s) {
        while (*s && n < (int)FNPROF_BT_MAX) {
            char* end;
            unsigned long long v = strtoull(s, &end, 16);
            // Text that isn't hex ends the list but keeps earlier entries: "7000001000,zz" gives n
            // = 1.
            if (end == s) break;
            bt_addrs[n++] = v;
            s = end;
            while (*s == ',' || *s == ' ') s++;
        }
    }
    bt_n.store(n, std::memory_order_release);
}

}  // namespace

void fnprof_bt_check(u64 a, u64 lr, u64 x0) {
    int n = bt_n.load(std::memory_order_acquire);
    if (n == 0) return;
    if (n < 0) {
        std::call_once(bt_once, bt_parse);
        n = bt_n.load(std::memory_order_acquire);
    }
    for (int i = 0; i < n; i++) {
        // The address is compared first, so only a match sets the flag, and exchange lets one
        // thread print per slot. An address listed twice prints twice.
        if (bt_addrs[i] != a || bt_done[i].exchange(1)) continue;
        if (i == 0) g_bt_first_x0 = x0;
        u64 v = 0, w = 0, d = 0;
        if (in_guest(x0)) {
            v = *reinterpret_cast<const u64*>(x0);
            if (in_guest(v)) w = *reinterpret_cast<const u64*>(v + 0x100);
            d = *reinterpret_cast<const u64*>(x0 + 8);
        }
        rt_log(LOG_AREA "%llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, "
               "[x0+8] %llx):\n",
               (unsigned long long)a, (unsigned long long)lr, (unsigned long long)x0,
               (unsigned long long)v, (unsigned long long)w, (unsigned long long)d);
        plat_print_backtrace();
    }
}

