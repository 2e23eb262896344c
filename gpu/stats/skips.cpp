// YQVUZURA_LOG_SKIPS: the draws and dispatches skipped since the last report, by reason, and the
// programs skipped most.
#include <algorithm>

#include "plat/log.h"
#include "gpu/stats/stats.h"
#include "plat/plat.h"

// Drains the skip counters into one log line, adds the programs with the highest counts, then
// shrinks the table of programs for the next interval.
#define LOG_AREA "[skips] "

namespace {

constexpr int SKIP_TOP_SHOWN = 4;

}  // namespace

void stats_skip_report() {
    RendererCounters& c = g_rstat;
    u64 n[SKIP_REASONS], sum = 0;
    for (int i = 0; i < SKIP_REASONS; i++) sum += n[i] = stats_take(c.skip_n[i]);
    if (sum > 0) {
        static char line[2048];
        RtText t{line, sizeof line};
        t.add(LOG_AREA "%llu:", (unsigned long long)sum);
        for (int i = 0; i < SKIP_REASONS; i++)
            if (n[i]) t.add(" %s %llu", skip_names[i], (unsigned long long)n[i]);
        // Sorts indices and leaves the table in place; the sort is stable, so equal counts keep
        // table order.
        int order[SKIP_TOP];
        int m = 0;
        for (int i = 0; i < c.skip_ntop; i++)
            if (c.skip_top[i].count) order[m++] = i;
        std::stable_sort(order, order + m,
                         [&](int a, int b) { return c.skip_top[a].count > c.skip_top[b].count; });
        u64 now = plat_now_ns();
        for (int k = 0; k < m && k < SKIP_TOP_SHOWN; k++) {
            const SkipTop& s = c.skip_top[order[k]];
            // Reasons 6 and 7 are the two compute entries of skip_names, and such a skip has no
            // fragment shader to print.
            bool compute = s.reason == 6 || s.reason == 7;
            t.add("%s %s: %s %llx (%016llx)", k ? "," : " | top", s.reason < SKIP_REASONS ? skip_names[s.reason] : "?",
                  compute ? "cs" : "vs", (unsigned long long)s.shader, (unsigned long long)s.shader_id);
            if (!compute) t.add(" fs %llx (%016llx)", (unsigned long long)s.fragment, (unsigned long long)s.fragment_id);
            // The count covers this interval, but the age runs from first_ns, which outlives
            // reports. A start later than now prints 0 instead of wrapping.
            t.add(" x%llu, for %llu s", (unsigned long long)s.count,
                  (unsigned long long)((now > s.first_ns ? now - s.first_ns : 0) / 1'000'000'000ull));
        }
        t.add("\n");
        rt_log("%s", line);
    }
    // Entries with skips keep their identity and first_ns with the count back at zero; those still
    // at zero lose their place. An entry must therefore be hit in each interval to keep its age.
    // This also runs when nothing was logged.
    int kept = 0;
    for (int i = 0; i < c.skip_ntop; i++) {
        if (!c.skip_top[i].count) continue;
        c.skip_top[kept] = c.skip_top[i];
        c.skip_top[kept++].count = 0;
    }
    c.skip_ntop = kept;
}
