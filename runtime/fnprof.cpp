// Function profiler: counts entries of instrumented guest functions during a window of presented
// frames (YQVUZURA_FNPROF="from:to") and writes the counts, most frequent first, when the window
// ends. Optionally prints a host backtrace the first time listed functions are entered.
//
// fnprof_hit runs on every guest thread at once: a slot is claimed by a compare-and-swap of its
// address word and counted by an atomic increment, so the table needs no lock and no allocation.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/fatal.h"
#include "runtime/guest.h"
#include "runtime/kernel.h"
#include "runtime/log.h"

extern "C" {
i32 g_fnprof = 0;
u64 g_bt_first_x0 = 0;
}

namespace {

struct Slot {
    std::atomic<u64> addr;
    std::atomic<u64> count;
};
Slot slots[FNPROF_SLOTS];

u64 bt_addrs[FNPROF_BT_MAX];
std::atomic<int> bt_n{-1};
std::once_flag bt_once;
std::atomic<u8> bt_done[FNPROF_BT_MAX];

long win_from = -2;  // -2 not read yet, -1 off or done
long win_to = 0;

bool in_guest(u64 a) { return kernel_guest_range(a, 0); }

void bt_parse() {
    int n = 0;
    const char* s = getenv("YQVUZURA_FNPROF_BT");
    if (s && *s) {
        while (*s && n < (int)FNPROF_BT_MAX) {
            char* end;
            unsigned long long v = strtoull(s, &end, 16);
            if (end == s) break;
            bt_addrs[n++] = v;
            s = end;
            while (*s == ',' || *s == ' ') s++;
        }
    }
    bt_n.store(n, std::memory_order_release);
}

void bt_check(u64 a, u64 lr, u64 x0) {
    int n = bt_n.load(std::memory_order_acquire);
    if (n == 0) return;
    if (n < 0) {
        std::call_once(bt_once, bt_parse);
        n = bt_n.load(std::memory_order_acquire);
    }
    for (int i = 0; i < n; i++) {
        if (bt_addrs[i] != a || bt_done[i].exchange(1)) continue;
        if (i == 0) g_bt_first_x0 = x0;
        u64 v = 0, w = 0, d = 0;
        if (in_guest(x0)) {
            v = *reinterpret_cast<const u64*>(x0);
            if (in_guest(v)) w = *reinterpret_cast<const u64*>(v + 0x100);
            d = *reinterpret_cast<const u64*>(x0 + 8);
        }
        rt_log("[fnprof-bt] %llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, "
               "[x0+8] %llx):\n",
               (unsigned long long)a, (unsigned long long)lr, (unsigned long long)x0,
               (unsigned long long)v, (unsigned long long)w, (unsigned long long)d);
        plat_print_backtrace();
    }
}

}  // namespace

extern "C" void fnprof_hit(u64 a, u64 lr, u64 x0) {
    bt_check(a, lr, x0);
    u32 h = ((u32)a >> 2) * 227761u;
    for (u32 k = 0; k < FNPROF_SLOTS; k++) {
        Slot& s = slots[(h + k) & (FNPROF_SLOTS - 1)];
        u64 cur = s.addr.load(std::memory_order_relaxed);
        if (cur == 0) {
            u64 expected = 0;
            if (s.addr.compare_exchange_strong(expected, a, std::memory_order_relaxed) ||
                expected == a) {
                s.count.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            continue;
        }
        if (cur == a) {
            s.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

extern "C" const char* fnprof_early() {
    const char* v = getenv("YQVUZURA_FNPROF");
    if (v && v[0] == '0' && v[1] == ':') g_fnprof = 1;
    return v;
}

void fnprof_frame(u64 n) {
    if (win_from == -2) {
        const char* v = getenv("YQVUZURA_FNPROF");
        long from, to;
        if (v && sscanf(v, "%ld:%ld", &from, &to) == 2 && from >= 0) {
            win_from = from;
            win_to = to;
        } else {
            win_from = -1;
        }
    }
    if (win_from < 0) return;
    if ((long)n == win_from) {
        __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELAXED);
        rt_log("[fnprof] on at frame %llu\n", (unsigned long long)n);
    }
    if ((long)n != win_to) return;
    __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELAXED);
    struct Row {
        u64 addr, count;
    };
    std::vector<Row> rows;
    rows.reserve(FNPROF_SLOTS);
    for (const Slot& s : slots) {
        u64 a = s.addr.load(std::memory_order_relaxed);
        if (a) rows.push_back(Row{a, s.count.load(std::memory_order_relaxed)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.count > y.count; });
    const char* out = getenv("YQVUZURA_FNPROF_OUT");
    if (!out || !*out) out = "build/fnprof.txt";
    if (FILE* f = fopen(out, "w")) {
        for (const Row& r : rows)
            fprintf(f, "%llx %llu\n", (unsigned long long)r.addr, (unsigned long long)r.count);
        fclose(f);
    }
    rt_log("[fnprof] %d functions, written %s (frames %ld-%ld)\n", (int)rows.size(), out, win_from,
           win_to);
    win_from = -1;
}
