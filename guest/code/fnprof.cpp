// Function profiler: counts entries of instrumented guest functions during a window of presented
// frames (YQVUZURA_FNPROF="from:to") and writes the counts, most frequent first, when the window
// ends.
//
// fnprof_hit runs on every guest thread at once: a slot is claimed by a compare-and-swap of its
// address word and counted by an atomic increment, so the table needs no lock and no allocation.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fatal.h"
#include "guest/guest.h"
#include "plat/log.h"

#define LOG_AREA "[fnprof] "

extern "C" {
i32 g_fnprof = 0;
}

namespace {

struct Slot {
    std::atomic<u64> addr;
    std::atomic<u64> count;
};
Slot slots[FNPROF_SLOTS];

long win_from = -2;  // -2 not read yet, -1 off or done
long win_to = 0;

}  // namespace

extern "C" void fnprof_hit(u64 a, u64 lr, u64 x0) {
    fnprof_bt_check(a, lr, x0);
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
        rt_log(LOG_AREA "on at frame %llu\n", (unsigned long long)n);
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
    rt_log(LOG_AREA "%d functions, written %s (frames %ld-%ld)\n", (int)rows.size(), out, win_from,
           win_to);
    win_from = -1;
}
