// Logical CPU count, placement of latency-critical threads on performance cores, real-time
// priority.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "plat/log.h"
#include "plat/plat.h"
#include "plat/plat_pcore.h"

namespace {

// The CPUs of the process affinity; false when it cannot be read.
bool affinity_cpus(std::vector<int>* out) {
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return false;
        size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(getpid(), size, set) == 0) {
            out->clear();
            for (int i = 0; i < n; i++)
                if (CPU_ISSET_S(i, size, set)) out->push_back(i);
            CPU_FREE(set);
            return true;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return false;  // EINVAL: the kernel's mask is larger than ours
    }
    return false;
}

bool read_small(const char* path, char* buf, size_t size) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return n > 0;
}

// A kernel CPU list such as "0-3,8,10-11".
bool parse_cpu_list(const char* s, std::vector<int>* out) {
    out->clear();
    while (*s && *s != '\n') {
        char* end;
        long a = strtol(s, &end, 10);
        if (end == s || a < 0) return false;
        long b = a;
        s = end;
        if (*s == '-') {
            b = strtol(s + 1, &end, 10);
            if (end == s + 1 || b < a) return false;
            s = end;
        }
        for (long i = a; i <= b && i < (1 << 20); i++) out->push_back((int)i);
        if (*s == ',') s++;
    }
    return true;
}

// The online CPUs and their efficiency classes from sysfs. Intel hybrid parts list their
// performance cores under cpu_core; other hybrid designs give lower cpu_capacity to their
// efficiency cores. Without either the CPU is taken as uniform.
bool read_topology(std::vector<PcoreCpu>* cpus, int* err) {
    char buf[4096];
    std::vector<int> online;
    if (!read_small("/sys/devices/system/cpu/online", buf, sizeof buf) || !parse_cpu_list(buf, &online) ||
        online.empty()) {
        *err = errno ? errno : ENOENT;
        return false;
    }
    std::vector<int> big;
    bool intel_hybrid = read_small("/sys/devices/cpu_core/cpus", buf, sizeof buf) && parse_cpu_list(buf, &big);
    cpus->clear();
    bool capacities = !intel_hybrid;
    for (int c : online) {
        int klass = 0;
        if (intel_hybrid) {
            klass = std::find(big.begin(), big.end(), c) != big.end() ? 1 : 0;
        } else if (capacities) {
            char path[96];
            snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpu_capacity", c);
            if (read_small(path, buf, sizeof buf)) klass = atoi(buf);
            else capacities = false;
        }
        cpus->push_back({c, klass});
    }
    if (!intel_hybrid && !capacities)
        for (PcoreCpu& c : *cpus) c.klass = 0;
    return true;
}

pthread_once_t pcore_once = PTHREAD_ONCE_INIT;
bool pcore_off;
std::vector<int> pcore_ids;
const char* pcore_how = "";

void pcore_init() {
    const char* env = getenv("YQVUZURA_PCORE");
    if (env && *env && atoi(env) == 0) {
        pcore_off = true;
        rt_log("[pcore] off (YQVUZURA_PCORE=0): default scheduling, thread power throttling unchanged\n");
        return;
    }
    std::vector<PcoreCpu> cpus;
    int err = 0;
    if (!read_topology(&cpus, &err)) {
        pcore_how = " (CPU sets unavailable)";
        rt_log("[pcore] CPU set information unavailable (error %lu): power throttling off only\n", (unsigned long)err);
        return;
    }
    std::vector<int> allowed;
    bool have_affinity = affinity_cpus(&allowed) && !allowed.empty();
    PcorePlan plan;
    pcore_plan(cpus, have_affinity ? &allowed : nullptr, &plan);
    pcore_ids = plan.ids;
    pcore_how = plan.how;
    rt_log("%s", plan.line);
}

}  // namespace

void pcore_plan(const std::vector<PcoreCpu>& cpus, const std::vector<int>* allowed, PcorePlan* out) {
    out->ids.clear();
    int n = (int)cpus.size();
    // Capacities run up to 1024, so the lowest class starts above any of them.
    int lowest = INT_MAX, highest = -1;
    for (const PcoreCpu& c : cpus) {
        lowest = std::min(lowest, c.klass);
        highest = std::max(highest, c.klass);
    }
    bool hybrid = highest > lowest && n > 0;
    int p_total = 0, e_total = 0, p_allowed = 0, e_allowed = 0;
    for (const PcoreCpu& c : cpus) {
        bool perf = c.klass > lowest;
        (perf ? p_total : e_total)++;
        bool ok = !allowed || std::find(allowed->begin(), allowed->end(), c.cpu) != allowed->end();
        if (!ok) continue;
        if (perf) {
            p_allowed++;
            if (hybrid) out->ids.push_back(c.cpu);
        } else {
            e_allowed++;
        }
    }
    if (!hybrid) {
        out->how = " (not hybrid: no CPU sets)";
        snprintf(out->line, sizeof out->line,
                 "[pcore] CPU not hybrid (%d logical processors, one efficiency class): power throttling off, no CPU sets\n",
                 n);
    } else if (p_allowed > 0 && e_allowed > 0) {
        out->how = " (performance-core CPU sets)";
        bool limited = allowed && (p_allowed != p_total || e_allowed != e_total);
        snprintf(out->line, sizeof out->line,
                 "[pcore] hybrid CPU: %d performance + %d efficiency logical processors%s; game/render/vsync threads "
                 "prefer the %d performance ones, power throttling off\n",
                 p_total, e_total, limited ? " (affinity-limited)" : "", p_allowed);
    } else {
        out->ids.clear();
        out->how = " (affinity decides: no CPU sets)";
        snprintf(out->line, sizeof out->line,
                 "[pcore] hybrid CPU: %d performance + %d efficiency logical processors; the process affinity allows "
                 "%d + %d: no CPU sets (the affinity decides), power throttling off\n",
                 p_total, e_total, p_allowed, e_allowed);
    }
}

i64 plat_cpu_count() {
    std::vector<int> cpus;
    return affinity_cpus(&cpus) ? (i64)cpus.size() : 0;
}

// Guest threads run at the default priority; their guest priority only orders them in the kernel.
// Unlike CPU sets elsewhere, a Linux thread inherits its creator's affinity and scheduling policy,
// so a guest thread started by the (performance-core, possibly real-time) game thread would stay
// confined to those cores. Every guest thread calls this first: give it the process's own CPUs
// and ordinary scheduling back.
void plat_thread_guest(int priority) {
    (void)priority;
    std::vector<int> cpus;
    if (affinity_cpus(&cpus) && !cpus.empty()) {
        int n = cpus.back() + 1;
        cpu_set_t* set = CPU_ALLOC(n);
        if (set) {
            size_t size = CPU_ALLOC_SIZE(n);
            CPU_ZERO_S(size, set);
            for (int c : cpus) CPU_SET_S(c, size, set);
            pthread_setaffinity_np(pthread_self(), size, set);
            CPU_FREE(set);
        }
    }
    int policy;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy != SCHED_OTHER) {
        sp.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }
}

void plat_thread_perf_core(int kind) {
    static std::atomic<unsigned> logged{0};
    static const char* const names[] = {"game", "render", "vsync"};
    pthread_once(&pcore_once, pcore_init);
    if (pcore_off) return;
    // Linux has no per-thread power throttling to turn off; the scheduler never slows a thread down
    // on its own, which is the state the other platforms ask for.
    const char* throttling = "off";
    const char* suffix = "";
    if (!pcore_ids.empty()) {
        int top = *std::max_element(pcore_ids.begin(), pcore_ids.end()) + 1;
        cpu_set_t* set = CPU_ALLOC(top);
        size_t size = CPU_ALLOC_SIZE(top);
        bool ok = false;
        if (set) {
            CPU_ZERO_S(size, set);
            for (int c : pcore_ids) CPU_SET_S(c, size, set);
            ok = pthread_setaffinity_np(pthread_self(), size, set) == 0;
            CPU_FREE(set);
        }
        if (!ok) suffix = " (CPU sets refused)";
    }
    if (kind < 0 || kind > 2) return;
    unsigned bit = 1u << kind;
    if (logged.fetch_or(bit) & bit) return;
    rt_log("[pcore] %s thread: power throttling %s%s%s\n", names[kind], throttling, pcore_how, suffix);
}

bool plat_thread_realtime(u64 period_ns) {
    // The lowest real-time priority already runs ahead of every ordinary thread; without the
    // privilege for it, the highest ordinary priority the limits allow is the next best thing.
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return true;
    return setpriority(PRIO_PROCESS, (id_t)gettid(), -20) == 0;
}

// Whether the policy still holds cannot be told apart from a refusal here.
i32 plat_thread_realtime_check(u64 period_ns) { return -1; }
